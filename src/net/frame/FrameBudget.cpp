/*
 * Keeps the account of bytes held by unfinished frames, in total, at the doors and per address,
 * under one mutex. take checks the limits and books the bytes in the same locked step, so two
 * connections cannot both win the last room; give must mirror it with the same address and side.
 * stalled records an end time per address, which shareLocked turns into a smaller share until it
 * passes.
 */
#include "net/frame/FrameBudget.h"

#include <chrono>
#include <iterator>

FrameBudget::FrameBudget(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock))
{
    // A steady clock, so setting the system time neither prolongs nor shortens a stall record.
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
}

// The caller holds lock_, which is not recursive. The clock runs under it too, so a supplied clock
// must not call back into the budget.
int64_t FrameBudget::shareLocked(uint32_t ip) const
{
    const auto found = stalledUntil_.find(ip);
    if (found == stalledUntil_.end() || found->second <= clock_()) return limits_.perAddress;
    // The smaller of the two, so a budget built with an address limit below 1 MiB is not widened
    // by a stall.
    return kStalledShare < limits_.perAddress ? kStalledShare : limits_.perAddress;
}

int64_t FrameBudget::shareOf(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return shareLocked(ip);
}

void FrameBudget::stalled(uint32_t ip)
{
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = clock_();
    // Room is made only for a new address; one already recorded just has its end moved further out
    // below.
    if (stalledUntil_.size() >= kMaxStalledAddresses && !stalledUntil_.count(ip)) {
        // Forget those whose time is up; still full, the one nearest its end.
        for (auto it = stalledUntil_.begin(); it != stalledUntil_.end();)
            it = it->second <= now ? stalledUntil_.erase(it) : std::next(it);
        if (stalledUntil_.size() >= kMaxStalledAddresses) {
            auto soonest = stalledUntil_.begin();
            for (auto it = stalledUntil_.begin(); it != stalledUntil_.end(); ++it)
                if (it->second < soonest->second) soonest = it;
            stalledUntil_.erase(soonest);
        }
    }
    stalledUntil_[ip] = now + kStalledForMs;
}

FrameBudget& FrameBudget::shared()
{
    static FrameBudget* budget = new FrameBudget();
    return *budget;
}

FrameBudget::Grant FrameBudget::take(uint32_t ip, bool atDoor, int64_t n, std::string* why)
{
    if (n <= 0) return Grant::kTaken;
    std::lock_guard<std::mutex> hold(lock_);
    const char* what = nullptr;
    int64_t limit = 0;
    bool ownShare = false;  // only the address's own frames stand in the way
    const int64_t fromAddress = held_.of(ip);
    const int64_t share = shareLocked(ip);
    // The address comes first, so its own excess is refused even when the total is full as well.
    // With 30 MiB held and a 32 MiB share, 4 MiB more is refused, while exactly 2 MiB is taken.
    if (fromAddress + n > share) {
        what = share < limits_.perAddress ? "this address (a frame of it stalled)" : "this address";
        limit = share;
        ownShare = true;
    } else if (held_.total + n > limits_.total) {
        what = "all connections";
        limit = limits_.total;
    } else if (atDoor && held_.atDoors + n > limits_.door) {
        what = "accepted connections";
        limit = limits_.door;
    }
    if (what) {
        if (why)
            *why = "unfinished frames of " + std::string(what) + " would hold more than " + std::to_string(limit) +
                   " bytes";
        return ownShare ? Grant::kRefused : Grant::kWait;
    }
    held_.add(ip, atDoor, n);
    return Grant::kTaken;
}

void FrameBudget::waitBegins()
{
    std::lock_guard<std::mutex> hold(lock_);
    waiting_++;
}

void FrameBudget::waitEnds()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Never below zero, so an unmatched end cannot hide a later wait.
    if (waiting_ > 0) waiting_--;
}

int32_t FrameBudget::waiting() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return waiting_;
}

void FrameBudget::give(uint32_t ip, bool atDoor, int64_t n)
{
    if (n <= 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    held_.remove(ip, atDoor, n);
}

int64_t FrameBudget::held() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_.total;
}

int64_t FrameBudget::heldAtDoors() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_.atDoors;
}

int64_t FrameBudget::heldFrom(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_.of(ip);
}
