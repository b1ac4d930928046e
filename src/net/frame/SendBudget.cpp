#include "net/frame/SendBudget.h"

SendBudget& SendBudget::shared()
{
    static SendBudget* budget = new SendBudget();
    return *budget;
}

std::string SendBudget::take(uint32_t ip, bool atDoor, int64_t n)
{
    if (n <= 0) return {};
    std::lock_guard<std::mutex> hold(lock_);
    const char* what = nullptr;
    int64_t limit = 0;
    const auto found = byAddress_.find(ip);
    const int64_t toAddress = found == byAddress_.end() ? 0 : found->second;
    if (held_ + n > limits_.total) {
        what = "all connections";
        limit = limits_.total;
    } else if (atDoor && atDoors_ + n > limits_.door) {
        what = "accepted connections";
        limit = limits_.door;
    } else if (toAddress + n > limits_.perAddress) {
        what = "this address";
        limit = limits_.perAddress;
    }
    if (what) {
        return "unsent packets of " + std::string(what) + " would hold more than " + std::to_string(limit) +
               " bytes";
    }
    held_ += n;
    if (atDoor) atDoors_ += n;
    byAddress_[ip] = toAddress + n;
    return {};
}

void SendBudget::give(uint32_t ip, bool atDoor, int64_t n)
{
    if (n <= 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    held_ -= n;
    if (atDoor) atDoors_ -= n;
    const auto found = byAddress_.find(ip);
    if (found == byAddress_.end()) return;
    found->second -= n;
    if (found->second <= 0) byAddress_.erase(found);
}

int64_t SendBudget::held() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_;
}

int64_t SendBudget::heldAtDoors() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return atDoors_;
}

int64_t SendBudget::heldFor(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = byAddress_.find(ip);
    return found == byAddress_.end() ? 0 : found->second;
}
