/*
 * Decides whether the process can take on more connections without using up the descriptors it
 * keeps back. roomForConnections gets a usage figure from the installed probe, or from
 * processUsage when none is set, and compares it with the limit less reserveFor. A reported limit
 * of 0 counts as no bound at all.
 */
#include "net/DescriptorReserve.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>

namespace descriptors {

namespace {

std::mutex probeLock;
Probe& probe()
{
    static Probe installed;
    return installed;
}

}  // namespace

uint64_t reserveFor(uint64_t limit)
{
    // A limit of 1024 gives 128, which the clamp then holds between the two constants.
    return std::clamp<uint64_t>(limit / 8, kMinReserve, kMaxReserve);
}

Usage processUsage()
{
    Usage usage;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return usage;
    usage.limit = limit.rlim_cur;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
        // Not even one descriptor to read the list with.
        usage.inUse = usage.limit;
        return usage;
    }
    uint64_t entries = 0;
    // Skips "." and "..", which are no descriptors.
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++entries;
    ::closedir(dir);
    // The directory's own descriptor is among the entries.
    usage.inUse = entries > 0 ? entries - 1 : 0;
    return usage;
}

bool roomForConnections(uint64_t more)
{
    Probe current;
    {
        // Held just for the copy, so the probe itself runs without the lock.
        std::lock_guard<std::mutex> hold(probeLock);
        current = probe();
    }
    const Usage usage = current ? current() : processUsage();
    if (usage.limit == 0) return true;
    const uint64_t reserve = reserveFor(usage.limit);
    // Without this test the unsigned subtraction below could wrap to a huge number and admit
    // everyone.
    if (usage.limit <= reserve) return false;
    return usage.inUse + more <= usage.limit - reserve;
}

void setProbe(Probe replacement)
{
    std::lock_guard<std::mutex> hold(probeLock);
    probe() = std::move(replacement);
}

}  // namespace descriptors
