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

inline const std::string kGreeting = "Welcome to Wendrel command line client 1.3.0\n";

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

inline void quit(ClientProcess& client) {
    client.send("q\n");
    ASSERT_TRUE(client.waitForOutput("Are you sure you want to exit?(y or n): ")) << client.output();
    client.send("y\n");
    ASSERT_TRUE(client.waitForExit(30s)) << client.output();
}

}  // namespace friends_kit
