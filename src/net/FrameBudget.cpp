/*
 * Keeps count of the bytes that unfinished frames hold, in total, per address and for accepted
 * connections, and grants or denies more. A caller books bytes with take and must return them
 * through give with the same address, door flag and amount, or the three counts drift apart.
 * Callers that wait for room report it through waitBegins and waitEnds. One lock guards all the
 * counts.
 */
#include "net/FrameBudget.h"

FrameBudget& FrameBudget::shared()
{
    // Allocated once and not deleted, so it stays usable while other static objects are destroyed
    // at exit.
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
    const auto found = byAddress_.find(ip);
    const int64_t fromAddress = found == byAddress_.end() ? 0 : found->second;
    // Tested first, so an address over its own share gets kRefused even when the total is full
    // too. With a limit of 100 and 60 held, 50 more makes 110 and is refused, while 40 still fits.
    if (fromAddress + n > limits_.perAddress) {
        what = "this address";
        limit = limits_.perAddress;
        ownShare = true;
    } else if (held_ + n > limits_.total) {
        what = "all connections";
        limit = limits_.total;
    } else if (atDoor && atDoors_ + n > limits_.door) {
        what = "accepted connections";
        limit = limits_.door;
    }
    if (what) {
        if (why)
            *why = "unfinished frames of " + std::string(what) + " would hold more than " + std::to_string(limit) +
                   " bytes";
        // A denied request has booked nothing, so it needs no give.
        return ownShare ? Grant::kRefused : Grant::kWait;
    }
    held_ += n;
    if (atDoor) atDoors_ += n;
    byAddress_[ip] = fromAddress + n;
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
    held_ -= n;
    if (atDoor) atDoors_ -= n;
    const auto found = byAddress_.find(ip);
    if (found == byAddress_.end()) return;
    found->second -= n;
    // Dropping the entry at zero keeps the map down to addresses that hold bytes now.
    if (found->second <= 0) byAddress_.erase(found);
}

int64_t FrameBudget::held() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_;
}

int64_t FrameBudget::heldAtDoors() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return atDoors_;
}

int64_t FrameBudget::heldFrom(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = byAddress_.find(ip);
    return found == byAddress_.end() ? 0 : found->second;
}
