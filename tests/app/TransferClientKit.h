#pragma once
// Small helpers shared by the end-to-end transfer tests: a free TCP port on
// 127.0.0.1, whole-file reads, seeded random files to serve, whether a client
// shares a file yet, and a download's progress as "vd" shows it.
#include "ClientProcess.h"
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace transferkit {

inline const std::string kGreeting = "Welcome to Wendrel command line client 1.3.0\n";

inline uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    for (uint64_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string rawHash(const Hash128& h) { return std::string(reinterpret_cast<const char*>(h.data()), 16); }

// Whether the client at door shares the file yet: a scripted peer (its id
// from seed) asks for the file's name until 'Y' comes, within a minute.
inline bool sharesFile(uint16_t door, const std::string& path, const scripted::FileHashes& hashes, uint8_t seed) {
    scripted::PeerOptions options;
    options.path = path;
    options.hashes = &hashes;
    options.idSeed = seed;
    scripted::ScriptedPeer asker(options);
    return waitFor(
        [&] {
            scripted::Session* session = asker.connectTo(door, std::chrono::seconds(5));
            if (session == nullptr) return false;
            const size_t before = asker.count('Y');
            session->sendFrame('X', rawHash(hashes.fileHash));
            const bool answered = asker.waitForPacket('Y', before + 1, std::chrono::seconds(2));
            session->close();
            return answered;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(300));
}

// A range request ('G') payload: the hash, three starts, three ends.
inline std::string rangeRequest(const Hash128& hash, const uint32_t (&starts)[3], const uint32_t (&ends)[3]) {
    std::string out = rawHash(hash);
    for (uint32_t v : starts) scripted::put32(out, v);
    for (uint32_t v : ends) scripted::put32(out, v);
    return out;
}

// The KiB transferred of the client's first download, named `name`, as "vd"
// shows it ("\t\t<status>\t<size>k\t<transferred>k..."); -1 when not shown.
inline long transferredKiB(ClientProcess& client, const std::string& name) {
    const size_t from = client.output().size();
    client.send("vd\n");
    if (!client.waitForOutput(" sources: ", std::chrono::seconds(10), from)) return -1;
    const std::string out = client.output().substr(from);
    const std::string row = "(1) " + name + ":\n";
    size_t at = out.find(row);
    if (at == std::string::npos) return -1;
    at += row.size();
    for (int field = 0; field < 4; ++field) {
        at = out.find('\t', at);
        if (at == std::string::npos) return -1;
        ++at;
    }
    return std::strtol(out.c_str() + at, nullptr, 10);
}

} // namespace transferkit
