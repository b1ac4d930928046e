#pragma once
// Small helpers shared by the end-to-end transfer tests: a free TCP port on
// 127.0.0.1, whole-file reads, seeded random files to serve, a client that
// serves a copy of one, whether a client shares a file yet, a download's
// progress as "vd" shows it, a timed download from scripted peers, a peer's
// answer with a hash set of the test's choice, and a download's state file
// and data read back.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/CompPartialFile.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileLoader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// A copy of the file at path with the bytes of every nth crumb inverted (with
// below, only of the crumbs before that one), written to copy; its hashes.
inline scripted::FileHashes invertedEveryNth(const std::string& path, uint32_t nth, uint64_t below,
                                             const std::string& copy) {
    std::string bytes = readFile(path);
    for (uint64_t i = 0; i < bytes.size(); ++i) {
        const uint64_t crumb = i / scripted::kCrumbSize;
        if (crumb % nth == 0 && (below == 0 || crumb < below)) bytes[i] = static_cast<char>(~bytes[i]);
    }
    std::ofstream(copy, std::ios::binary) << bytes;
    return scripted::FileHashes::of(copy);
}

// A hook that answers the hash-set request ('i') with the right part hashes
// and these crumb hashes; other packets pass.
inline std::function<bool(scripted::Session&, const scripted::Packet&)> answersHashSet(
    const scripted::FileHashes& right, std::vector<uint64_t> crumbs) {
    return [fileHash = right.fileHash, parts = right.parts, crumbs = std::move(crumbs)](scripted::Session& s,
                                                                                      const scripted::Packet& p) {
        if (p.opcode != 'i') return false;
        s.sendFrame('h', scripted::hashSetBody(fileHash, parts, crumbs));
        return true;
    };
}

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

// A download's state file as the client left it ("N.part.met" or its
// ".bak"): the crumb standings it records and its gaps.
struct SavedDownload {
    std::string path;
    uint8_t version = 0;
    uint64_t size = 0;
    // The MD4 of the crumb-hash set held (16 zero bytes: none); empty when
    // the record carries no standings.
    std::string setDigest;
    // One value per crumb: 0 unchecked, 1 matched, 2 own set, 3 disputed,
    // 4 verified.
    std::vector<uint8_t> standings;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;

    // Matched or verified: counted as the right bytes.
    bool claims(size_t crumb) const {
        return crumb < standings.size() && (standings[crumb] == 1 || standings[crumb] == 4);
    }
    // The standings as one character each ('.' unchecked, 'm' matched, 'o'
    // own set, 'd' disputed, 'V' verified), a space between parts.
    std::string standingText() const {
        std::string text;
        for (size_t c = 0; c < standings.size(); ++c) {
            if (c > 0 && c % 20 == 0) text += ' ';
            text += standings[c] < 5 ? ".modV"[standings[c]] : '?';
        }
        return text;
    }
};

// The state file at path read back; false when it does not read.
inline bool readSavedDownload(const std::string& path, SavedDownload& out) {
    FileMeta record;
    out = SavedDownload{};
    out.path = path;
    if (!PartialFileLoader::readStateRecord(path, out.version, record, false)) return false;
    out.size = record.getSize();
    if (MetaTag* tag = record.findTag(PartialFile::kStandingTag); tag != nullptr && tag->getType() == TAG_BLOB) {
        const std::vector<uint8_t>& blob = static_cast<MetaTagBlob*>(tag)->bytes();
        if (blob.size() >= 16) {
            out.setDigest.assign(blob.begin(), blob.begin() + 16);
            out.standings.assign(blob.begin() + 16, blob.end());
        }
    }
    for (uint32_t i = 0;; ++i) {
        char start[32] = "", end[32] = "";
        const std::string index = std::to_string(i);
        record.getTagText((std::string(1, char(TAGID_GAP_START)) + index).c_str(), start, sizeof start);
        record.getTagText((std::string(1, char(TAGID_GAP_END)) + index).c_str(), end, sizeof end);
        if (start[0] == '\0' || end[0] == '\0') break;
        out.gaps.emplace_back(std::strtoull(start, nullptr, 10), std::strtoull(end, nullptr, 10));
    }
    return true;
}

// The bytes [start, end) of a saved download as its data files hold them:
// the part-split kind's part files "N.<part + 1>.part" beside the state file
// (each from its part's start), else the one data file "N.part". Shorter
// where the files end.
inline std::string savedBytes(const SavedDownload& saved, uint64_t start, uint64_t end) {
    const std::filesystem::path at(saved.path);
    const std::string name = at.filename().string();
    const std::string stem = at.parent_path().string() + "/" + name.substr(0, name.find('.'));
    const bool split = saved.version == CompPartialFile::kCompVersion;
    std::string out;
    while (start < end) {
        const uint64_t part = split ? start / scripted::kPartSize : 0;
        const uint64_t base = part * scripted::kPartSize;
        const uint64_t until = split ? std::min(end, base + scripted::kPartSize) : end;
        std::ifstream in(stem + (split ? "." + std::to_string(part + 1) : std::string()) + ".part", std::ios::binary);
        std::string bytes(static_cast<size_t>(until - start), '\0');
        in.seekg(static_cast<std::streamoff>(start - base));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const auto got = in ? static_cast<std::streamsize>(bytes.size()) : std::max<std::streamsize>(in.gcount(), 0);
        out.append(bytes, 0, static_cast<size_t>(got));
        if (static_cast<uint64_t>(got) < until - start) break;
        start = until;
    }
    return out;
}

// The state files (and their ".bak" copies) under a client's temp
// directory, in path order.
inline std::vector<std::string> stateFilesUnder(const std::string& tempDir) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(tempDir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto endsWith = [&](const std::string& tail) {
            return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (it->is_regular_file() && (endsWith(".part.met") || endsWith(".part.met.bak")))
            found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace transferkit
