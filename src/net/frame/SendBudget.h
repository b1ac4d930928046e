#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "net/AddressTally.h"

// The memory that packets queued to peers and not yet sent may hold. Every
// connection may hold frame::kFreeQueuedBytes of queued packets without
// drawing on it (two data blocks of an upload and the small answers beside
// them, which the door's connection bound keeps small in total); the bytes
// of the packets it holds beyond that count here, each packet with all its
// bytes until it is sent or dropped. Together they stay within the total;
// those of connections accepted at a door within the door share, so that
// what is left serves the connections the client opened itself; those to
// one peer address within the address share. Each limit admits at least one
// frame of frame::kMaxBodyLength (a browse answer of the largest size).
//
// Safe from any thread.
class SendBudget {
public:
    struct Limits {
        int64_t total;
        int64_t door;
        int64_t perAddress;
    };
    // The client's limits: 64 MiB in all, 48 MiB at the doors, 16 MiB a
    // peer address.
    static constexpr Limits kClientLimits{64LL << 20, 48LL << 20, 16LL << 20};

    explicit SendBudget(Limits limits = kClientLimits) : limits_(limits) {}
    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;

    // The budget every connection draws on unless it is given another; never
    // destroyed, so connections torn down at exit may still give back.
    static SendBudget& shared();

    // Takes n more bytes queued to the address, on a connection accepted at
    // a door (atDoor) or opened by the client. When a limit would be passed
    // nothing is taken and the answer tells which, as a refusal text for the
    // connection's closing line; empty when taken.
    std::string take(uint32_t ip, bool atDoor, int64_t n);
    // Gives back n bytes taken with the same address and side.
    void give(uint32_t ip, bool atDoor, int64_t n);

    int64_t held() const;
    int64_t heldAtDoors() const;
    int64_t heldFor(uint32_t ip) const;
    const Limits& limits() const { return limits_; }

private:
    const Limits limits_;
    mutable std::mutex lock_;
    AddressTally held_;
};
