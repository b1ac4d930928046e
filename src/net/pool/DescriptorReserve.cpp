#include "net/pool/DescriptorReserve.h"

#include <cerrno>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace descriptors {

namespace {

std::mutex probeLock;
Probe& probe()
{
    static Probe installed;
    return installed;
}

// Descriptor numbers asked about in one poll.
constexpr uint64_t kBatch = 256;

// The soft descriptor limit; 0 when unlimited or unknown.
uint64_t softLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return limit.rlim_cur;
}

// The closed descriptor numbers below `limit`, counted from the top down
// until `enough` are found (the count then stops there); none when the
// kernel would not answer.
std::optional<uint64_t> closedBelow(uint64_t limit, uint64_t enough)
{
    std::array<pollfd, kBatch> batch{};
    uint64_t closed = 0;
    for (uint64_t top = limit; top > 0 && closed < enough;) {
        const uint64_t count = std::min(top, kBatch);
        const uint64_t first = top - count;
        for (uint64_t i = 0; i < count; ++i) batch[i] = pollfd{static_cast<int>(first + i), 0, 0};
        int ready = 0;
        do {
            ready = ::poll(batch.data(), static_cast<nfds_t>(count), 0);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return std::nullopt;
        for (uint64_t i = 0; i < count; ++i)
            if (batch[i].revents & POLLNVAL) ++closed;
        top = first;
    }
    return closed;
}

// The usage, counted only as far as `enough` closed numbers: inUse is exact
// when fewer are closed, and otherwise at most limit - enough.
Usage countedUsage(uint64_t limit, uint64_t enough)
{
    if (limit == 0) return {};
    const std::optional<uint64_t> closed = closedBelow(limit, enough);
    if (!closed) return {};
    return Usage{limit, limit - std::min(*closed, limit)};
}

// The open descriptor numbers below `limit` as the listing of the directory
// names them (one entry per open descriptor, the listing's own excepted);
// none when it cannot be read.
std::optional<uint64_t> listedBelow(uint64_t limit, const char* directory)
{
    if (!directory) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory), ::closedir);
    if (!listing) return std::nullopt;
    const int own = ::dirfd(listing.get());
    uint64_t open = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        char* end = nullptr;
        const unsigned long long number = std::strtoull(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
        if (own >= 0 && number == static_cast<unsigned long long>(own)) continue;
        if (number < limit) ++open;
    }
    return open;
}

// The open numbers among the lowest `count`, polled upwards.
std::optional<uint64_t> openAmongLowest(uint64_t count)
{
    std::array<pollfd, kBatch> batch{};
    uint64_t open = 0;
    for (uint64_t first = 0; first < count;) {
        const uint64_t n = std::min(count - first, kBatch);
        for (uint64_t i = 0; i < n; ++i) batch[i] = pollfd{static_cast<int>(first + i), 0, 0};
        int ready = 0;
        do {
            ready = ::poll(batch.data(), static_cast<nfds_t>(n), 0);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return std::nullopt;
        for (uint64_t i = 0; i < n; ++i)
            if (!(batch[i].revents & POLLNVAL)) ++open;
        first += n;
    }
    return open;
}

}  // namespace

uint64_t reserveFor(uint64_t limit)
{
    return std::clamp<uint64_t>(limit / 8, kMinReserve, kMaxReserve);
}

uint64_t connectionRoom(uint64_t limit)
{
    const uint64_t reserve = reserveFor(limit);
    return limit > reserve ? limit - reserve : 0;
}

Usage usageBelow(uint64_t limit, const char* listing, uint64_t maxPolled)
{
    if (limit == 0) return {};
    std::optional<uint64_t> open = listedBelow(limit, listing);
    if (!open) open = openAmongLowest(std::min(limit, maxPolled));
    if (!open) return {};
    return Usage{limit, *open};
}

Usage processUsage()
{
    return usageBelow(softLimit(), "/proc/self/fd");
}

bool roomForConnections(uint64_t more)
{
    Probe current;
    {
        std::lock_guard<std::mutex> hold(probeLock);
        current = probe();
    }
    Usage usage;
    if (current) {
        usage = current();
    } else {
        // Room needs reserve + more closed numbers: the count stops there.
        const uint64_t limit = softLimit();
        usage = countedUsage(limit, reserveFor(limit) + more);
    }
    if (usage.limit == 0) return true;
    const uint64_t room = connectionRoom(usage.limit);
    return room > 0 && usage.inUse + more <= room;
}

void setProbe(Probe replacement)
{
    std::lock_guard<std::mutex> hold(probeLock);
    probe() = std::move(replacement);
}

}  // namespace descriptors
