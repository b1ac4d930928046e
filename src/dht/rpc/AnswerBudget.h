#pragma once
// AnswerBudget: bounds the bytes a node sends in answer to requests from
// senders it has not verified, so that forged source addresses cannot turn
// it into an amplifier. A sender is verified once it has answered a request
// of this node from its address and port (the reply server reports it).
//
// An answer to an unverified sender is paid from three budgets, and dropped
// whole when any of them cannot pay:
// - its host's token bucket, by IPv4 address alone (a forged flood may come
//   from every port of the address it aims at), refilled by the node's
//   millisecond clock;
// - one token bucket for all unverified senders together, refilled likewise;
// - a credit that only requests from unverified senders earn, answerFactor
//   times their bytes: what all of them are answered stays a small multiple
//   of what they sent (plus the credit's burst).
// Verified senders are not bounded.
//
// The figures leave a loopback network of a few hundred nodes unhindered: a
// search answer of 100 entries is a few tens of KiB, a node list under 1 KiB;
// hellos and publications earn more credit than their answers cost.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

class FlockClock;

class AnswerBudget {
public:
    struct Limits {
        int64_t perHostBytesPerSecond = 64 * 1024;
        int64_t perHostBurst = 128 * 1024;
        int64_t totalBytesPerSecond = 2 * 1024 * 1024;
        int64_t totalBurst = 4 * 1024 * 1024;
        int64_t answerFactor = 8;
        int64_t creditBurst = 512 * 1024;
        // Hosts metered, and senders verified, at once; past this, idle
        // hosts are forgotten (and while none is idle a new unverified host
        // gets no answer), and verified senders are metered again.
        uint32_t maxSources = 16384;
    };

    explicit AnswerBudget(const FlockClock* clock);
    AnswerBudget(const FlockClock* clock, const Limits& limits);

    // A request of bytes (the whole datagram) came from ip:port.
    void received(uint32_t ip, uint16_t port, int64_t bytes);
    // Whether an answer of bytes to ip:port may go; spends them when it may.
    bool allow(uint32_t ip, uint16_t port, int64_t bytes);
    // The sender answered one of this node's requests from ip:port.
    void markVerified(uint32_t ip, uint16_t port);
    bool isVerified(uint32_t ip, uint16_t port) const;

    // Answers refused, hosts metered, and the credit left.
    uint64_t refused() const { return refused_; }
    size_t sources() const { return hosts_.size(); }
    int64_t credit() const { return credit_; }

private:
    struct Host {
        int64_t tokens = 0;
        int64_t lastMs = 0;
    };

    static uint64_t keyOf(uint32_t ip, uint16_t port) { return (uint64_t(ip) << 16) | port; }
    int64_t nowMs() const;
    void refill(Host& host, int64_t now) const;
    // Makes room for one more host; false when every metered one is busy.
    bool makeRoom(int64_t now);

    const FlockClock* clock_;
    Limits limits_;
    std::unordered_map<uint32_t, Host> hosts_;
    std::unordered_set<uint64_t> verified_;
    int64_t totalTokens_;
    int64_t totalLastMs_;
    int64_t credit_;
    uint64_t refused_ = 0;
    int64_t lastSweepMs_ = 0;
    bool sweptOnce_ = false;
};
