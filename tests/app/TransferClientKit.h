#pragma once
// Small helpers shared by the end-to-end transfer tests: a free TCP port on
// 127.0.0.1, whole-file reads, seeded random files to serve, a client that
// serves a copy of one, whether a client shares a file yet, a download's
// progress as "vd" shows it, and a timed download from scripted peers.
#include "ClientProcess.h"
#include "ScriptedPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace transferkit {

using ::kGreeting;

inline uint16_t freePort() { return uint16_t(::freePort(SOCK_STREAM)); }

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

// A client started in its own HOME on its own door; when sharedFile is
// given, a copy of it lies in the client's incoming directory as big.bin.
struct ServingClient : ClientHome {
    explicit ServingClient(const std::string& sharedFile = "") {
        if (!sharedFile.empty()) {
            makeIncoming();
            std::ofstream(incoming(), std::ios::binary) << readFile(sharedFile);
        }
        process = start();
    }
    std::string incoming() const { return incomingFile("big.bin"); }
    // Whether big.bin has reached the size.
    bool holds(uint64_t size) const {
        struct stat st;
        return ::stat(incoming().c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
    }
    std::string tail() const { return process->tail(); }
    void quit() { process->quit(); }

    std::unique_ptr<ClientProcess> process;
};

// A file link: the name, size and hash of the file, its part hashes ("p=")
// when asked for, and the sources in order.
inline std::string fileLink(const scripted::FileHashes& hashes, const std::vector<std::string>& sources,
                            const std::string& name = "big.bin", bool partHashes = false) {
    std::string text = "ql4z://|file|" + name + "|" + std::to_string(hashes.size) + "|" + hashes.fileHash.toHexString() + "|";
    if (partHashes) {
        text += "p=";
        for (size_t i = 0; i < hashes.parts.size(); ++i) text += (i ? ":" : "") + hashes.parts[i].toHexString();
        text += "|";
    }
    for (const std::string& source : sources) text += "s=" + source + "|";
    return text;
}

// The options of a scripted peer serving the file at path under a name, its
// id from seed; it serves range 0 of each request as an uploader must and
// no better (ScriptedPeer.h).
inline scripted::PeerOptions servingPeer(const std::string& path, const scripted::FileHashes& hashes, uint8_t seed,
                                         const std::string& name = "big.bin") {
    scripted::PeerOptions options;
    options.path = path;
    options.name = name;
    options.idSeed = seed;
    options.hashes = &hashes;
    options.servesRangeZero = true;
    return options;
}

// The locators of scripted peers (held by any pointer), in order.
template <class Peers>
std::vector<std::string> locatorsOf(const Peers& peers) {
    std::vector<std::string> out;
    for (const auto& peer : peers) out.push_back(peer->locator());
    return out;
}

inline std::string rawHash(const Hash128& h) { return std::string(reinterpret_cast<const char*>(h.data()), 16); }

// Whether the client at door shares the file yet: a scripted peer (its id
// from seed, its hook the one given) asks for the file's name until 'Y'
// comes, within a minute.
inline bool sharesFile(uint16_t door, const std::string& path, const scripted::FileHashes& hashes, uint8_t seed,
                       const std::function<bool(scripted::Session&, const scripted::Packet&)>& hook = {}) {
    scripted::PeerOptions options;
    options.path = path;
    options.hashes = &hashes;
    options.idSeed = seed;
    options.hook = hook;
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

// A fresh client downloads the file named big.bin by "dllink" from the
// sources (locators), the first in the list asked first; the time from the link to the
// whole file in the incoming directory, or a negative time (and a failure)
// when it did not arrive within bound. The file must equal original.
inline std::chrono::duration<double> timedDownload(const scripted::FileHashes& hashes, const std::string& original,
                                                  const std::vector<std::string>& locators,
                                                  std::chrono::seconds bound = std::chrono::seconds(120)) {
    ClientHome home;
    ClientProcess client(home.launch());
    if (!client.waitForOutput(kGreeting)) {
        ADD_FAILURE() << client.output();
        return std::chrono::duration<double>(-1);
    }
    // A source added later goes before the earlier ones.
    std::vector<std::string> sources;
    for (auto it = locators.rbegin(); it != locators.rend(); ++it) sources.push_back(*it);
    const std::string target = home.file(".wendrel/incoming/big.bin");
    const auto began = std::chrono::steady_clock::now();
    client.send("dllink " + fileLink(hashes, sources) + "\n");
    const bool arrived = waitFor(
        [&] {
            struct stat st;
            return ::stat(target.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == hashes.size;
        },
        bound, std::chrono::milliseconds(20));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!arrived) {
        ADD_FAILURE() << "the file did not arrive\n" << client.tail();
        return std::chrono::duration<double>(-1);
    }
    EXPECT_TRUE(readFile(target) == original) << "incoming file differs";
    return took;
}

}  // namespace transferkit
