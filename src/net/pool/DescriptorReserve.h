#pragma once
// The descriptors the process keeps free for its own files. Every socket a
// peer or a controller makes the client open costs one descriptor, and a
// stranger can open as many as the door accepts; the state files, the
// settings and the part files need descriptors too, and a save that finds
// none loses what it was to keep. So a new connection, incoming or outgoing,
// is refused while the descriptors in use come within the reserve of the
// process's limit (RLIMIT_NOFILE), and the reserve stays for the files.
//
// The reserve is an eighth of the limit, at least kMinReserve and at most
// kMaxReserve descriptors. Whether a connection has room is told by asking
// the kernel which numbers below the limit are closed (poll reports POLLNVAL
// for a closed one), from the top down until the reserve's worth is found,
// since the kernel hands out the lowest free number first; nothing needs
// /proc, so a client in a chroot jail counts as well. When the count cannot be had, nothing is refused. The probe that
// tells the limit and the count in use is a seam: tests replace it.

#include <cstdint>
#include <functional>

namespace descriptors {

constexpr uint64_t kMinReserve = 32;
constexpr uint64_t kMaxReserve = 512;

struct Usage {
    uint64_t limit = 0;  // the soft limit; 0: unknown (nothing is refused)
    uint64_t inUse = 0;  // descriptors open now
};

// The reserve kept for a limit.
uint64_t reserveFor(uint64_t limit);

// The descriptors left for connections under a limit: what lies above the
// reserve (0 when the reserve takes all of it).
uint64_t connectionRoom(uint64_t limit);

// Whether the process may take `more` descriptors for connections now
// without cutting into the reserve. An accepted socket already counts among
// those in use: ask with more = 0.
bool roomForConnections(uint64_t more);

// Descriptor numbers the whole count polls at most where the process's
// descriptors cannot be listed: the kernel hands out the lowest free number
// first, so numbers above it are taken as free.
constexpr uint64_t kMaxPolled = 65536;

// The usage under a limit: the open descriptor numbers below it, as the
// listing directory names them (the process's "/proc/self/fd"; its cost
// follows the descriptors open, not the limit), or, when it cannot be read
// (no /proc in a jail), the open ones among the lowest kMaxPolled numbers.
// Limit 0, or a count that failed, gives limit 0. (maxPolled: for tests.)
Usage usageBelow(uint64_t limit, const char* listing, uint64_t maxPolled = kMaxPolled);

// The process's real usage: usageBelow the soft RLIMIT_NOFILE. An unlimited
// or unreadable limit, or a count that failed, gives limit 0.
Usage processUsage();

// Replaces the probe (tests); an empty function restores processUsage.
using Probe = std::function<Usage()>;
void setProbe(Probe probe);

}  // namespace descriptors
