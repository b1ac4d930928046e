/*
 * Keeps the account of queued, unsent bytes under one mutex. take checks every limit and books the
 * bytes in one locked step, and give must return them with the same address and side.
 */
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
    const int64_t toAddress = held_.of(ip);
    // Every refusal has the same effect, so the order only picks the text. With 40 MiB held, all
    // at doors, 10 MiB more passes the total but not the door limit; a connection the client
    // opened skips that test.
    if (held_.total + n > limits_.total) {
        what = "all connections";
        limit = limits_.total;
    } else if (atDoor && held_.atDoors + n > limits_.door) {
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
    held_.add(ip, atDoor, n);
    return {};
}

void SendBudget::give(uint32_t ip, bool atDoor, int64_t n)
{
    if (n <= 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    held_.remove(ip, atDoor, n);
}

int64_t SendBudget::held() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_.total;
}

int64_t SendBudget::heldAtDoors() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_.atDoors;
}

int64_t SendBudget::heldFor(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return held_.of(ip);
}
