#pragma once
// Helpers of the friend end-to-end tests: clients with their own HOME and
// door, a share list naming directories, whole-file reads.
#include "ClientProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <string>

namespace friends_kit {

using ::kGreeting;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "share.dat": each directory as a u16 little-endian length and its bytes.
inline std::string shareList(std::initializer_list<std::string> paths) {
    std::string bytes;
    for (const std::string& path : paths) {
        bytes += static_cast<char>(path.size() & 0xFF);
        bytes += static_cast<char>(path.size() >> 8);
        bytes += path;
    }
    return bytes;
}

inline uint16_t freeDoor() { return static_cast<uint16_t>(freePort(SOCK_STREAM)); }

inline ClientLaunch launchIn(const TempDir& home, uint16_t door) {
    ClientLaunch launch{{}, home.path(), home.path()};
    launch.doorPort = std::to_string(door);
    return launch;
}

inline void quit(ClientProcess& client) { ASSERT_TRUE(client.quit()) << client.output(); }

}  // namespace friends_kit
