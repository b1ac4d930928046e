#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/AddressTally.h"

// The memory that frames still arriving may hold. A frame's body buffer
// counts, with all its bytes, once it grows past frame::kInitialBodyBuffer,
// and until the frame is done with. The buffers of all connections together
// stay within the total; those of connections accepted at a door within the
// door share, so that what is left serves the connections the client opened
// itself (a friend's file list, the hash sets it asked for) whoever crowds
// the door; those from one peer address within the address share. Each
// limit admits at least one frame of frame::kMaxBodyLength.
//
// A frame the total or the door share cannot hold waits for bytes another
// frame gives back (its connection is not read meanwhile); one that would
// pass its address's share is refused, since only that address holds it up.
// While any frame waits, a frame that holds bytes and makes no progress
// loses its connection sooner (see TCPReadPacket::advance); its address is
// then held to kStalledShare for kStalledForMs, so that a peer that comes
// back to stall again cannot take the memory anew (data frames still fit).
//
// Safe from any thread.
class FrameBudget {
public:
    struct Limits {
        int64_t total;
        int64_t door;
        int64_t perAddress;
    };
    // The client's limits: 64 MiB in all, 48 MiB at the doors, 32 MiB a peer
    // address.
    static constexpr Limits kClientLimits{64LL << 20, 48LL << 20, 32LL << 20};

    // The share of an address whose frame stalled, and for how long.
    static constexpr int64_t kStalledShare = 1LL << 20;
    static constexpr int64_t kStalledForMs = 10 * 60 * 1000;
    // Addresses remembered so at most.
    static constexpr size_t kMaxStalledAddresses = 1024;

    // The clock, in milliseconds, of the stalled addresses' records.
    using Clock = std::function<int64_t()>;

    explicit FrameBudget(Limits limits = kClientLimits, Clock clock = {});
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // The budget every connection draws on unless it is given another; never
    // destroyed, so connections torn down at exit may still give back.
    static FrameBudget& shared();

    enum class Grant { kTaken, kWait, kRefused };
    // Takes n more bytes for a frame from the address, on a connection
    // accepted at a door (atDoor) or opened by the client. When a limit would
    // be passed nothing is taken: kRefused for the address share, kWait for
    // the door share or the total; why (when given) then tells which limit,
    // as a text for the connection's closing line.
    Grant take(uint32_t ip, bool atDoor, int64_t n, std::string* why = nullptr);
    // Gives back n bytes taken with the same address and side.
    void give(uint32_t ip, bool atDoor, int64_t n);
    // A frame from the address stalled and lost its connection.
    void stalled(uint32_t ip);
    // The share the address may hold now.
    int64_t shareOf(uint32_t ip) const;

    // A frame begins or ends waiting for bytes.
    void waitBegins();
    void waitEnds();
    // Frames waiting now.
    int32_t waiting() const;

    int64_t held() const;
    int64_t heldAtDoors() const;
    int64_t heldFrom(uint32_t ip) const;
    const Limits& limits() const { return limits_; }

private:
    const Limits limits_;
    mutable std::mutex lock_;
    AddressTally held_;
    int32_t waiting_ = 0;
    Clock clock_;
    std::unordered_map<uint32_t, int64_t> stalledUntil_;  // address: end of its small share
    int64_t shareLocked(uint32_t ip) const;
};
