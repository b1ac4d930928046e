#pragma once
// AnswerBudget: bounds the bytes a node sends in answer to requests from
// senders it has not verified, so that forged source addresses cannot turn
// it into an amplifier. A sender is verified once it has answered a request
// of this node from its address (the reply server reports it).
//
// Two token buckets, refilled by the node's millisecond clock: one per
// source address and port, one for all unverified senders together. An
// answer that either bucket cannot pay is dropped whole. Verified senders
// are not bounded.
//
// The figures leave a loopback network of a few hundred nodes unhindered: a
// search answer of 100 entries is a few tens of KiB, a node list under 1 KiB.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class FlockClock;

class AnswerBudget {
public:
    struct Limits {
        int64_t perSourceBytesPerSecond = 64 * 1024;
        int64_t perSourceBurst = 128 * 1024;
        int64_t totalBytesPerSecond = 2 * 1024 * 1024;
        int64_t totalBurst = 4 * 1024 * 1024;
        // Sources tracked at once (verified and metered each); past this,
        // idle ones are forgotten, and while none is idle a new unverified
        // source gets no answer.
        uint32_t maxSources = 16384;
    };

    explicit AnswerBudget(const FlockClock* clock);
    AnswerBudget(const FlockClock* clock, const Limits& limits);

    // Whether an answer of bytes to ip:port may go; spends them when it may.
    bool allow(uint32_t ip, uint16_t port, int64_t bytes);
    // The sender answered one of this node's requests from ip:port.
    void markVerified(uint32_t ip, uint16_t port);
    bool isVerified(uint32_t ip, uint16_t port) const;

    // Answers refused, and sources tracked.
    uint64_t refused() const { return refused_; }
    size_t sources() const { return sources_.size(); }

private:
    struct Source {
        int64_t tokens = 0;
        int64_t lastMs = 0;
        bool verified = false;
    };

    static uint64_t keyOf(uint32_t ip, uint16_t port) { return (uint64_t(ip) << 16) | port; }
    int64_t nowMs() const;
    void refill(Source& source, int64_t now) const;
    // Makes room for one more source; false when every tracked one is busy.
    bool makeRoom(int64_t now);

    const FlockClock* clock_;
    Limits limits_;
    std::unordered_map<uint64_t, Source> sources_;
    int64_t totalTokens_;
    int64_t totalLastMs_;
    uint64_t refused_ = 0;
    int64_t lastSweepMs_ = 0;
    bool sweptOnce_ = false;
};
