#pragma once
// ScriptedPeer: another client of the peer protocol, played by a test. It
// listens on 127.0.0.1 (a port from the system), greets with the real hello
// (record, server field, check trailer) and serves one file from disk:
//   'X' -> 'Y' (hash, name)            'O' -> 'P' (whole file, or given bits)
//   'T' -> 'U' (a slot at once)        'G' -> 'F' blocks of its new ranges
//                                           (not those repeated from the last 'G')
//   'Q' -> 'R' (part hashes)           'i' -> 'h' (hash set with crumb hashes)
//   'e' -> 'g'
// With servesRangeZero it uploads as an uploader must and no better: a 'G'
// sets the three ranges of its upload (a new upload when none runs), a range
// equal to the one it completed last is dropped, the upload sends range 0
// block by block, moves the next range up when range 0 is done, and ends
// when its position is at the end of range 0 (so at once, nothing sent, when
// range 0 is empty); the next 'G' starts a new upload. It records the ranges
// asked and the bytes it served.
// It may misbehave as told: send one crumb's bytes inverted the first time
// it sends them, or every Nth crumb's every time (all of them, or those
// below a given crumb), drop its connection once it has sent so many
// bytes, with sendsData off grant the slot and answer no 'G' at all, or
// trickle: answer the ranges asked one right byte at a time, far apart, or
// send fast at first and then slowly (slowAfterBytes).
// It can also open a connection to a client's door (connectTo). Every packet
// it receives after the hello is logged; a hook sees each one first and may
// answer instead (hostile peers), or stop reading the session altogether.
//
// One thread per peer runs a poll loop over the door and the sessions. The
// accessors are safe from any thread. Header-only; the program links the
// wendrel libraries (hello check, user record).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPort.h"
#include "WaitFor.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "i4min/file/i4_ram_file.h"
#include "net/peer/BWConnection.h"
#include "net/peer/HelloFormat.h"
#include "net/peer/UserMeta.h"

namespace scripted {

constexpr uint8_t kProtocol = 0xE3;
constexpr uint64_t kPartSize = 9'728'000;
constexpr uint64_t kCrumbSize = 486'400;
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first octet lowest

inline void put8(std::string& s, uint8_t v) { s.push_back(static_cast<char>(v)); }
inline void put16(std::string& s, uint16_t v) {
    for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void putHash(std::string& s, const Hash128& h) { s.append(reinterpret_cast<const char*>(h.data()), 16); }
// The body of a hash-set answer ('h'): the file hash, then the part hashes
// and the crumb hashes, each list behind a 1 byte and left out (byte and
// all) when empty.
inline std::string hashSetBody(const Hash128& fileHash, const std::vector<Hash128>& parts,
                               const std::vector<uint64_t>& crumbs) {
    std::string out;
    putHash(out, fileHash);
    if (!parts.empty()) {
        put8(out, 1);
        for (const Hash128& h : parts) putHash(out, h);
    }
    if (!crumbs.empty()) {
        put8(out, 1);
        for (uint64_t c : crumbs) put64(out, c);
    }
    return out;
}
inline void putText(std::string& s, const std::string& t) {
    put16(s, static_cast<uint16_t>(t.size()));
    s += t;
}
inline uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}
inline uint16_t get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
// A frame: protocol byte, u32 body length, opcode, payload.
inline std::string frame(uint8_t opcode, const std::string& payload) {
    std::string out;
    put8(out, kProtocol);
    put32(out, static_cast<uint32_t>(payload.size() + 1));
    put8(out, opcode);
    return out + payload;
}

// The hashes of a file as the network knows it.
struct FileHashes {
    uint64_t size = 0;
    Hash128 fileHash;
    std::vector<Hash128> parts;
    std::vector<uint64_t> crumbs;

    static FileHashes of(const std::string& path) {
        FileHashes h;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return h;
        std::fseek(f, 0, SEEK_END);
        h.size = static_cast<uint64_t>(std::ftell(f));
        std::fseek(f, 0, SEEK_SET);
        const uint64_t parts = std::max<uint64_t>(1, (h.size + kPartSize - 1) / kPartSize);
        std::vector<unsigned char> part(kPartSize);
        for (uint64_t p = 0; p < parts; ++p) {
            const size_t n = static_cast<size_t>(std::min(kPartSize, h.size - p * kPartSize));
            if (std::fread(part.data(), 1, n, f) != n) break;
            Hash128 digest;
            md4HashBuffer(digest, part.data(), n);
            h.parts.push_back(digest);
            for (size_t c = 0; c < n; c += kCrumbSize) {
                Hash128 cd;
                md4HashBuffer(cd, part.data() + c, std::min<size_t>(kCrumbSize, n - c));
                uint64_t v = 0;
                for (int i = 7; i >= 0; --i) v = (v << 8) | cd[static_cast<size_t>(i)];
                h.crumbs.push_back(v);
            }
        }
        std::fclose(f);
        if (h.parts.size() == 1) {
            h.fileHash = h.parts[0];
        } else {
            std::string joined;
            for (const Hash128& p : h.parts) putHash(joined, p);
            md4HashBuffer(h.fileHash, joined.data(), joined.size());
        }
        return h;
    }
};

struct Packet {
    uint8_t opcode;
    std::string payload;  // after the opcode
};

class ScriptedPeer;

// One connection of the peer.
class Session {
public:
    Session(int fd, bool outgoing) : fd_(fd), outgoing_(outgoing) {}
    ~Session() { closeNow(); }

    void sendRaw(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    pollfd p{fd_, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                broken_ = true;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    void sendFrame(uint8_t opcode, const std::string& payload) { sendRaw(frame(opcode, payload)); }
    // Closes the socket (the client sees the connection end).
    void close() { closing_ = true; }
    // From now on nothing more is read from the socket (a peer that takes
    // nothing of what is sent to it); the connection stays open.
    void stopReading() { deaf_ = true; }
    bool helloDone() const { return helloDone_; }
    bool outgoing() const { return outgoing_; }
    // Whether the far end has closed the connection (or it broke), also while
    // bytes it sent are still unread.
    bool peerClosed() {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (fd_ < 0 || broken_) return true;
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    friend class ScriptedPeer;
    void closeNow() {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_;
    bool outgoing_;
    std::string in_;
    // The ranges of the previous request: a request repeats the ranges
    // still open, which an uploader does not send again.
    std::set<std::pair<uint64_t, uint64_t>> previous_;
    // File bytes sent on this connection (the peer's thread only).
    uint64_t sentHere_ = 0;
    // A trickling peer's ranges still to send {next byte, end}, in the order
    // asked, and when the next byte goes (the peer's thread only).
    std::vector<std::pair<uint64_t, uint64_t>> trickle_;
    std::chrono::steady_clock::time_point nextTrickle_{};
    // The upload of a peer that serves range 0 (the peer's thread only):
    // its ranges {start, end}, the range it completed last, its position.
    struct RangeZeroUpload {
        bool active = false;
        std::pair<uint64_t, uint64_t> ranges[3];
        std::pair<uint64_t, uint64_t> last;
        uint64_t position = 0;
    } upload_;
    std::atomic<bool> helloDone_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> broken_{false};
    std::atomic<bool> deaf_{false};
    std::mutex sendMutex_;
};

struct PeerOptions {
    std::string path;           // the file served
    std::string name;           // its name in 'Y' (default: the path's last component)
    uint8_t idSeed = 1;         // makes the peer's 16-byte user id
    uint32_t idNumber = 0;      // when not 0, the id's last four bytes (more peers than seeds)
    std::string userName = "scripted";
    int32_t revision = 1;       // the hello's "pr" tag
    uint32_t blockSize = 10'240;  // bytes per 'F'
    // When not 0, the 'F' blocks go out at about this many bytes a second.
    uint64_t bytesPerSecond = 0;
    bool slotAtOnce = true;     // 'T' answered with 'U'
    // false: range requests ('G') are logged and never answered, not one
    // data byte (a peer that takes the slot and stalls).
    bool sendsData = true;
    // Uploads as described at the top (range 0 only, an upload per slot of
    // requests); trickleEveryMs then sends one byte of range 0 that often,
    // bytesPerSecond paces its blocks.
    bool servesRangeZero = false;
    // When not 0, the ranges of each request ('G') are answered one right
    // byte at a time, the first at once, then a byte every this many ms (a
    // range asked again goes on where it stood; ranges no longer asked are
    // dropped).
    int64_t trickleEveryMs = 0;
    // 'O' answered with these bits (count and bytes as given); empty: count 0
    // (the whole file).
    std::vector<bool> statusBits;
    const FileHashes* hashes = nullptr;  // precomputed (shared by several peers)
    // The bytes of this crumb go out inverted the first time each is sent
    // (-1: none).
    int64_t corruptCrumbOnce = -1;
    // Every data byte goes out inverted, every time (a peer that corrupts
    // all it sends).
    bool invertsAllData = false;
    // When not 0, the bytes of every crumb whose index is a multiple of this
    // go out inverted, every time.
    uint32_t invertsEveryNthCrumb = 0;
    // When not 0, invertsEveryNthCrumb spares the crumbs from this index on
    // (their bytes go out right).
    uint64_t invertsBelowCrumb = 0;
    // Once this many file bytes went out, the connection that carried them
    // is dropped, and so is every later one at its first range request
    // (0: never).
    uint64_t dropAfterBytes = 0;
    // Each connection is closed once this many file bytes went out on it
    // (0: never): a peer that keeps coming back on new connections.
    uint64_t closeEveryBytes = 0;
    // Once this many file bytes went out (0: never), the blocks shrink to
    // slowBlockSize and go out at slowBytesPerSecond: a peer that sends
    // fast, then trickles without ever falling silent.
    uint64_t slowAfterBytes = 0;
    uint64_t slowBytesPerSecond = 2'000;
    uint32_t slowBlockSize = 1'000;
    // Sees each packet first; true: the default answer is skipped.
    std::function<bool(Session&, const Packet&)> hook;
    // When set, runs on the peer's thread before each data block it sends,
    // with the session; it may hold the thread (a test that lets the peer
    // send only so much, a block at most beyond it).
    std::function<void(Session&)> beforeBlock;
    // SO_RCVBUF of its connections (set on its listener, and before each
    // connect it makes); 0: the system's.
    int receiveBuffer = 0;
    // The address of 127.0.0.0/8 its connects come from (host byte order);
    // 0: the system's choice.
    uint32_t localAddress = 0;
    // The address of 127.0.0.0/8 it listens on (host byte order); 0:
    // 127.0.0.1.
    uint32_t listenAddress = 0;
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(PeerOptions options) : options_(std::move(options)) {
        hashes_ = options_.hashes ? *options_.hashes : FileHashes::of(options_.path);
        if (options_.name.empty()) {
            const size_t slash = options_.path.find_last_of('/');
            options_.name = slash == std::string::npos ? options_.path : options_.path.substr(slash + 1);
        }
        file_ = std::fopen(options_.path.c_str(), "rb");
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (options_.receiveBuffer > 0)
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof options_.receiveBuffer);
        port_ = options_.listenAddress ? bindAnyPort(listener_, options_.listenAddress) : bindAnyPort(listener_);
        ::listen(listener_, 16);
        Hash128 id;
        for (uint32_t i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(0xA0 + options_.idSeed * 7 + i);
        if (options_.idNumber != 0)
            for (uint32_t i = 0; i < 4; ++i) id[12 + i] = static_cast<unsigned char>(options_.idNumber >> (8 * i));
        record_.setUserId(id);
        const uint32_t listening = options_.listenAddress;  // host order; its hello tells it first octet lowest
        record_.setAddress(listening ? (listening >> 24) | ((listening >> 8) & 0xFF00u) | ((listening << 8) & 0xFF0000u) |
                                           (listening << 24)
                                     : kLoopback);
        record_.setPort(port_);
        record_.setName(options_.userName.c_str());
        record_.setIntTag(UserMeta::kRevisionTag, options_.revision);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() { stop(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    void stop() {
        if (stopping_.exchange(true)) return;
        {
            // A paced send waiting for its turn ends at once.
            std::lock_guard<std::mutex> lock(paceMutex_);
        }
        paceWake_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.clear();
        retired_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }

    // From now on the peer is slow (as after slowAfterBytes).
    void slowDown() { slowNow_ = true; }
    uint16_t port() const { return port_; }
    std::string locator() const {
        const uint32_t a = options_.listenAddress ? options_.listenAddress : 0x7F000001u;
        return "bcp://" + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
               std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + ":" + std::to_string(port_);
    }
    // Connections it accepted so far.
    size_t acceptedCount() const { return accepted_.load(); }
    const FileHashes& hashes() const { return hashes_; }
    const Hash128& fileHash() const { return hashes_.fileHash; }
    uint64_t fileSize() const { return hashes_.size; }
    const UserMeta& record() const { return record_; }
    // File bytes sent in 'F' blocks.
    uint64_t bytesServed() const { return served_.load(); }
    size_t sessionCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_.size();
    }

    // Its sessions that are still open: the client has not closed them. A
    // session the client closes is soon dropped by the peer's thread, so
    // tests that outlive it count and send through these rather than
    // through the Session a connect handed out.
    size_t openSessions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) {
            return !s->closing_ && !s->broken_ && !s->peerClosed();
        }));
    }
    // Sends the frame on every open session; how many.
    size_t sendToOpenSessions(uint8_t opcode, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& s : sessions_) {
            if (s->closing_ || s->broken_ || s->peerClosed()) continue;
            s->sendFrame(opcode, payload);
            ++n;
        }
        return n;
    }

    // The ranges {start, end} of every 'G' received, empty slots left out,
    // in order.
    std::vector<std::pair<uint64_t, uint64_t>> askedRanges() const {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const Packet& p : packets()) {
            if (p.opcode != 'G' || p.payload.size() < 40) continue;
            for (int k = 0; k < 3; ++k) {
                const uint64_t start = get32(p.payload, 16 + 4 * k);
                const uint64_t end = get32(p.payload, 28 + 4 * k);
                if (start < end) out.emplace_back(start, end);
            }
        }
        return out;
    }
    // The file bytes served, as runs {start, end} in the order sent
    // (consecutive blocks joined).
    std::vector<std::pair<uint64_t, uint64_t>> servedRuns() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }
    // How many of the bytes of [start, end) it served, in the runs from the
    // given one on (servedRuns().size() at some earlier moment).
    uint64_t servedWithin(uint64_t start, uint64_t end, size_t fromRun = 0) const {
        std::vector<std::pair<uint64_t, uint64_t>> runs = servedRuns();
        runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(std::min(fromRun, runs.size())));
        std::sort(runs.begin(), runs.end());
        uint64_t count = 0;
        uint64_t covered = start;  // bytes before this are counted
        for (const auto& [a, b] : runs) {
            const uint64_t from = std::max(a, covered);
            const uint64_t to = std::min(b, end);
            if (from < to) {
                count += to - from;
                covered = to;
            }
        }
        return count;
    }
    // Uploads that ended at once on an empty range 0 while a later range of
    // the request was filled.
    size_t uploadsEndedOnEmptyRangeZero() const { return endedOnEmpty_.load(); }

    std::vector<Packet> packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    size_t count(uint8_t opcode) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(log_.begin(), log_.end(),
                                                  [&](const Packet& p) { return p.opcode == opcode; }));
    }
    bool waitForPacket(uint8_t opcode, size_t n = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitFor([&] { return count(opcode) >= n; }, timeout);
    }

    // Opens a connection to a client's door and sends the hello; the
    // session, once the client answered (or null after the deadline). It
    // comes from fromAddress (of 127.0.0.0/8, host byte order) when that is
    // not 0, else from the peer's localAddress.
    Session* connectTo(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       uint32_t fromAddress = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (options_.receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof options_.receiveBuffer);
        const uint32_t local = fromAddress != 0 ? fromAddress : options_.localAddress;
        if (local != 0) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(local);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(fd);
                return nullptr;
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return nullptr;
        }
        auto session = std::make_unique<Session>(fd, true);
        Session* raw = session.get();
        raw->sendRaw(helloFrame(true));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(std::move(session));
        }
        // The peer's thread retires a session the client closes (it stays
        // readable, closed): one closed before the answer is no session.
        const auto answered = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto held = [&](const std::vector<std::unique_ptr<Session>>& list) {
                return std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.get() == raw; });
            };
            if (!held(sessions_) && !held(pending_)) return -1;
            return raw->helloDone() ? 1 : 0;
        };
        if (!waitFor([&] { return answered() != 0; }, timeout)) return nullptr;
        return answered() == 1 ? raw : nullptr;
    }

    // The peer's hello (0x01) or hello answer (0x4C) as a frame.
    std::string helloFrame(bool hello) const {
        UserMeta copy(record_);
        i4SelfCleaningRamFile file(0, 256);
        copy.toNetwork(&file);
        std::string body;
        put8(body, hello ? 0x01 : 0x4C);
        if (hello) put8(body, 16);
        body.append(reinterpret_cast<const char*>(file.memoryAt(0)), static_cast<size_t>(file.size()));
        put32(body, kDefaultServerIp);
        put16(body, kDefaultServerPort);
        body.append(4, '\0');
        helloCheck(reinterpret_cast<uint8_t*>(body.data()), static_cast<int64_t>(body.size()), port_);
        std::string out;
        put8(out, kProtocol);
        put32(out, static_cast<uint32_t>(body.size()));
        return out + body;
    }

    // Default answers, also for hooks that answer some packets and pass on.
    void answer(Session& s, const Packet& p) {
        const std::string& q = p.payload;
        const bool ours = q.size() >= 16 && std::memcmp(q.data(), hashes_.fileHash.data(), 16) == 0;
        std::string out;
        switch (p.opcode) {
        case 'X':
            if (!ours) return;
            putHash(out, hashes_.fileHash);
            putText(out, options_.name);
            s.sendFrame('Y', out);
            return;
        case 'O':
            putHash(out, ours ? hashes_.fileHash : Hash128());
            if (!ours) return s.sendFrame('H', out);
            put16(out, static_cast<uint16_t>(options_.statusBits.size()));
            if (!options_.statusBits.empty()) {
                std::string bytes((options_.statusBits.size() >> 3) + 1, '\0');
                for (size_t i = 0; i < options_.statusBits.size(); ++i)
                    if (options_.statusBits[i]) bytes[i >> 3] = static_cast<char>(bytes[i >> 3] | (1 << (i & 7)));
                out += bytes;
            }
            s.sendFrame('P', out);
            return;
        case 'T':
            if (ours && options_.slotAtOnce) s.sendFrame('U', "");
            return;
        case 'e':
            if (q.size() >= 16) s.sendFrame('g', q.substr(0, 16));
            return;
        case 'Q':
            if (!ours) return;
            putHash(out, hashes_.fileHash);
            if (hashes_.parts.size() > 1) {
                put16(out, static_cast<uint16_t>(hashes_.parts.size()));
                for (const Hash128& h : hashes_.parts) putHash(out, h);
            } else {
                put16(out, 0);
            }
            s.sendFrame('R', out);
            return;
        case 'i':
            if (!ours) return;
            // A one-part file has no part hashes to send, a one-crumb file
            // no crumb hashes.
            s.sendFrame('h', hashSetBody(hashes_.fileHash, hashes_.parts.size() > 1 ? hashes_.parts : std::vector<Hash128>{},
                                         hashes_.crumbs.size() > 1 ? hashes_.crumbs : std::vector<uint64_t>{}));
            return;
        case 'G':
            if (!ours || q.size() < 40 || !options_.sendsData) return;
            if (options_.dropAfterBytes != 0 && served_.load() >= options_.dropAfterBytes) return s.close();
            if (options_.servesRangeZero) return requestUpload(s, q);
            if (options_.trickleEveryMs != 0) return trickleRanges(s, q);
            {
                std::set<std::pair<uint64_t, uint64_t>> asked;
                for (int k = 0; k < 3; ++k) {
                    const uint64_t start = get32(q, 16 + 4 * k);
                    const uint64_t end = get32(q, 28 + 4 * k);
                    if (end <= start || !asked.insert({start, end}).second) continue;
                    if (s.previous_.count({start, end}) == 0) serveRange(s, start, end);
                }
                s.previous_.swap(asked);
            }
            return;
        default:
            return;
        }
    }

    // 'F' blocks of [start, end) of the file (nothing for a bad range).
    void serveRange(Session& s, uint64_t start, uint64_t end) {
        if (end <= start || end > hashes_.size || !file_) return;
        std::vector<char> data;
        for (uint64_t at = start; at < end;) {
            if (options_.dropAfterBytes != 0 && served_.load() >= options_.dropAfterBytes) {
                s.close();
                return;
            }
            // A slow peer's range may take minutes: it ends with the peer or
            // the connection.
            if (stopping_.load() || s.closing_ || s.broken_) return;
            if (options_.beforeBlock) options_.beforeBlock(s);
            if (stopping_.load() || s.closing_ || s.broken_) return;
            const uint64_t n = std::min<uint64_t>(slow() ? options_.slowBlockSize : options_.blockSize, end - at);
            data.resize(static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> lock(fileMutex_);
                if (::pread(::fileno(file_), data.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return;
                corruptFirstSending(data, at);
            }
            sendData(s, at, data.data(), n);
            at += n;
            s.sentHere_ += n;
            if (options_.closeEveryBytes != 0 && s.sentHere_ >= options_.closeEveryBytes) {
                s.close();
                return;
            }
            pace(n);
        }
    }

    // Whether the peer has sent the bytes of its corrupt crumb (or any
    // bytes, with invertsAllData) inverted.
    bool corrupted() const { return corrupted_.load(); }

private:
    // Inverts the bytes of the corrupt crumb in data (file bytes from at)
    // that go out for the first time; every byte with invertsAllData.
    void corruptFirstSending(std::vector<char>& data, uint64_t at) {
        if (options_.invertsAllData) {
            for (char& byte : data) byte = static_cast<char>(~byte);
            corrupted_ = true;
            return;
        }
        if (options_.invertsEveryNthCrumb != 0) {
            for (size_t i = 0; i < data.size(); ++i) {
                const uint64_t crumb = (at + i) / kCrumbSize;
                if (crumb % options_.invertsEveryNthCrumb != 0) continue;
                if (options_.invertsBelowCrumb != 0 && crumb >= options_.invertsBelowCrumb) continue;
                data[i] = static_cast<char>(~data[i]);
                corrupted_ = true;
            }
            return;
        }
        if (options_.corruptCrumbOnce < 0) return;
        const uint64_t cs = static_cast<uint64_t>(options_.corruptCrumbOnce) * kCrumbSize;
        const uint64_t ce = std::min(cs + kCrumbSize, hashes_.size);
        if (ce <= cs) return;
        if (sentOnce_.empty()) sentOnce_.assign(static_cast<size_t>(ce - cs), false);
        for (uint64_t i = std::max(at, cs); i < std::min(at + data.size(), ce); ++i) {
            if (sentOnce_[static_cast<size_t>(i - cs)]) continue;
            sentOnce_[static_cast<size_t>(i - cs)] = true;
            data[static_cast<size_t>(i - at)] = static_cast<char>(~data[static_cast<size_t>(i - at)]);
            corrupted_ = true;
        }
    }

    // One data frame ('F': file hash, start, end, bytes), counted as served.
    void sendData(Session& s, uint64_t at, const char* bytes, uint64_t n) {
        std::string payload;
        payload.reserve(static_cast<size_t>(24 + n));
        putHash(payload, hashes_.fileHash);
        put32(payload, static_cast<uint32_t>(at));
        put32(payload, static_cast<uint32_t>(at + n));
        payload.append(bytes, static_cast<size_t>(n));
        s.sendFrame('F', payload);
        served_ += n;
        noteServed(at, at + n);
    }

    void noteServed(uint64_t start, uint64_t end) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!runs_.empty() && runs_.back().second == start)
            runs_.back().second = end;
        else
            runs_.emplace_back(start, end);
    }

    // Request q sets the ranges of the session's upload (a new upload when
    // none runs); the upload sends two blocks at once.
    void requestUpload(Session& s, const std::string& q) {
        Session::RangeZeroUpload& u = s.upload_;
        if (!u.active) u = Session::RangeZeroUpload{true, {}, {0, 0}, 0};
        for (int k = 0; k < 3; ++k) {
            const uint64_t start = get32(q, 16 + 4 * k);
            const uint64_t end = get32(q, 28 + 4 * k);
            u.ranges[k] = start < end ? std::make_pair(start, end) : std::make_pair(uint64_t{0}, uint64_t{0});
        }
        for (int k = 0; k < 3; ++k) {
            if (u.ranges[k].second == 0 || u.ranges[k] != u.last) continue;
            for (int j = k; j + 1 < 3; ++j) u.ranges[j] = u.ranges[j + 1];
            u.ranges[2] = {0, 0};
            break;
        }
        if (u.position < u.ranges[0].first || u.position >= u.ranges[0].second) u.position = u.ranges[0].first;
        if (options_.trickleEveryMs != 0) return;
        for (int i = 0; i < 2 && sendNext(s); ++i) {
        }
    }

    // One block of the session's upload; false when none went (the upload
    // ended, or there is none).
    bool sendNext(Session& s) {
        Session::RangeZeroUpload& u = s.upload_;
        if (!u.active) return false;
        const uint64_t end = u.ranges[0].second;
        if (u.position == end) {
            if (u.ranges[1].second != 0 || u.ranges[2].second != 0) ++endedOnEmpty_;
            u.active = false;
            return false;
        }
        if (options_.dropAfterBytes != 0 && served_.load() >= options_.dropAfterBytes) {
            u.active = false;
            s.close();
            return false;
        }
        if (options_.beforeBlock) {
            options_.beforeBlock(s);
            if (stopping_.load() || s.closing_ || s.broken_) return false;
        }
        const uint64_t block = options_.trickleEveryMs != 0 ? 1 : slow() ? options_.slowBlockSize : options_.blockSize;
        const uint64_t at = u.position;
        const uint64_t n = std::min<uint64_t>(block, end - at);
        std::vector<char> data(static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(fileMutex_);
            if (end > hashes_.size || !file_ ||
                ::pread(::fileno(file_), data.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                u.active = false;  // a read that fails ends the upload
                return false;
            }
            corruptFirstSending(data, at);
        }
        sendData(s, at, data.data(), n);
        u.position = at + n;
        if (u.position == end) {
            u.last = u.ranges[0];
            u.ranges[0] = u.ranges[1];
            u.ranges[1] = u.ranges[2];
            u.ranges[2] = {0, 0};
            u.position = u.ranges[0].first;
        }
        pace(n);
        return true;
    }

    // The uploads' next blocks: a trickler's one byte when it is due, else
    // a few blocks each; whether an upload has more to send now.
    bool uploadBlocks(const std::vector<Session*>& sessions) {
        bool more = false;
        for (Session* s : sessions) {
            if (!s->upload_.active || s->closing_ || s->broken_) continue;
            if (options_.trickleEveryMs != 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now < s->nextTrickle_) continue;
                if (sendNext(*s)) s->nextTrickle_ = now + std::chrono::milliseconds(options_.trickleEveryMs);
                continue;
            }
            // A slow peer sends one paced block a turn, so that it stops
            // soon when told.
            for (int i = 0; i < (slow() ? 1 : 8) && sendNext(*s); ++i) {
            }
            more = more || s->upload_.active;
        }
        return more;
    }

    // The ranges of request q become the session's trickle.
    void trickleRanges(Session& s, const std::string& q) {
        std::vector<std::pair<uint64_t, uint64_t>> next;
        for (int k = 0; k < 3; ++k) {
            uint64_t start = get32(q, 16 + 4 * k);
            const uint64_t end = get32(q, 28 + 4 * k);
            if (end <= start) continue;
            for (const auto& [at, until] : s.trickle_)
                if (until == end && start <= at && at < end) start = at;
            next.emplace_back(start, end);
        }
        s.trickle_.swap(next);
    }

    // One byte of the session's first trickled range, when it is due.
    void trickleByte(Session& s) {
        if (s.trickle_.empty() || std::chrono::steady_clock::now() < s.nextTrickle_) return;
        auto& [at, end] = s.trickle_.front();
        char byte = 0;
        {
            std::lock_guard<std::mutex> lock(fileMutex_);
            if (::pread(::fileno(file_), &byte, 1, static_cast<off_t>(at)) != 1) return;
        }
        sendData(s, at, &byte, 1);
        if (++at >= end) s.trickle_.erase(s.trickle_.begin());
        s.nextTrickle_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.trickleEveryMs);
    }

    bool slow() const {
        return slowNow_.load() || (options_.slowAfterBytes != 0 && served_.load() >= options_.slowAfterBytes);
    }

    // Holds the peer's thread so that the blocks keep to bytesPerSecond (or
    // to slowBytesPerSecond once the peer is slow).
    void pace(uint64_t bytes) {
        const uint64_t rate = slow() ? options_.slowBytesPerSecond : options_.bytesPerSecond;
        if (rate == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (paceAt_ < now - std::chrono::milliseconds(100)) paceAt_ = now;
        paceAt_ += std::chrono::microseconds(bytes * 1'000'000 / rate);
        // Until the block is due, or the peer stops: a slow peer's stop does
        // not wait for its pace.
        std::unique_lock<std::mutex> lock(paceMutex_);
        paceWake_.wait_until(lock, paceAt_, [this] { return stopping_.load(); });
    }

    void run() {
        while (!stopping_.load()) {
            std::vector<pollfd> fds;
            std::vector<Session*> order;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (auto& p : pending_) sessions_.push_back(std::move(p));
                pending_.clear();
                // A session connectTo handed out stays (closed) while the
                // peer lives: the test may still hold it and ask whether it
                // closed.
                for (auto& session : sessions_) {
                    if (session->outgoing_ && (session->fd_ < 0 || session->closing_ || session->broken_)) {
                        session->closeNow();
                        retired_.push_back(std::move(session));
                    }
                }
                sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                               [](const std::unique_ptr<Session>& s) {
                                                   return !s || s->fd_ < 0 || s->closing_ || s->broken_;
                                               }),
                                sessions_.end());
                fds.push_back({listener_, POLLIN, 0});
                for (auto& s : sessions_) {
                    if (s->deaf_) continue;
                    fds.push_back({s->fd_, POLLIN, 0});
                    order.push_back(s.get());
                }
            }
            bool more = false;
            if (options_.servesRangeZero)
                more = uploadBlocks(order);
            else if (options_.trickleEveryMs != 0)
                for (Session* s : order) trickleByte(*s);
            if (::poll(fds.data(), fds.size(), more ? 0 : 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sessions_.push_back(std::make_unique<Session>(fd, false));
                    ++accepted_;
                }
            }
            for (size_t i = 0; i < order.size(); ++i) {
                if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Session& s = *order[i];
                char buffer[65536];
                const ssize_t n = ::recv(s.fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    s.broken_ = true;
                    continue;
                }
                s.in_.append(buffer, static_cast<size_t>(n));
                consume(s);
            }
        }
    }

    void consume(Session& s) {
        while (s.in_.size() >= 5 && !s.closing_ && !s.deaf_) {
            const uint32_t length = get32(s.in_, 1);
            if (s.in_.size() < 5 + static_cast<size_t>(length)) return;
            const std::string body = s.in_.substr(5, length);
            const bool ours = static_cast<uint8_t>(s.in_[0]) == kProtocol;
            s.in_.erase(0, 5 + static_cast<size_t>(length));
            if (!ours || body.empty()) continue;
            Packet p{static_cast<uint8_t>(body[0]), body.substr(1)};
            if (!s.helloDone_) {
                if (p.opcode == 0x01) {
                    s.sendRaw(helloFrame(false));
                    s.helloDone_ = true;
                } else if (p.opcode == 0x4C && s.outgoing()) {
                    s.helloDone_ = true;
                }
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                log_.push_back(p);
            }
            if (options_.hook && options_.hook(s, p)) continue;
            answer(s, p);
        }
    }

    PeerOptions options_;
    FileHashes hashes_;
    UserMeta record_;
    FILE* file_ = nullptr;
    std::mutex fileMutex_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex paceMutex_;
    std::condition_variable paceWake_;
    std::atomic<uint64_t> served_{0};
    std::atomic<size_t> accepted_{0};
    std::vector<bool> sentOnce_;  // bytes of the corrupt crumb sent (under fileMutex_)
    std::vector<std::pair<uint64_t, uint64_t>> runs_;  // served runs (under mutex_)
    std::atomic<size_t> endedOnEmpty_{0};
    std::atomic<bool> corrupted_{false};
    std::atomic<bool> slowNow_{false};
    std::chrono::steady_clock::time_point paceAt_{};
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<std::unique_ptr<Session>> pending_;
    std::vector<std::unique_ptr<Session>> retired_;  // closed, handed out by connectTo
    std::vector<Packet> log_;
    std::thread thread_;
};

}  // namespace scripted
