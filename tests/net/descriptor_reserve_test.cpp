// The real count of open descriptors, in a child process of its own so that
// its descriptor limit, its descriptors and its root are the child's alone.
#include "net/pool/DescriptorReserve.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The descriptor the child answers through: above every limit the tests
// set, so it is never counted.
constexpr int kAnswerFd = 1000;

// Runs `body` in a forked child that holds no descriptor below kAnswerFd
// beyond the standard three, with a descriptor limit of `limit`, and
// returns the text it answered; "(child failed)" when the child did not end
// normally.
std::string inChild(rlim_t limit, const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(pipeFds[1], kAnswerFd) != kAnswerFd) ::_exit(2);
        for (int fd = 3; fd < kAnswerFd; ++fd) ::close(fd);
        const rlimit wanted{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) ::_exit(3);
        const std::string answer = body();
        const ssize_t written = ::write(kAnswerFd, answer.data(), answer.size());
        ::_exit(written == ssize_t(answer.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
    return answer;
}

}  // namespace

// Under a limit of 64 (reserve 32) connections have room while at most 32
// descriptors are open, wherever their numbers lie: descriptors taken at the
// top of the range, with the low numbers free, are counted as well.
TEST(DescriptorReserve, CountsOpenDescriptorsWhereverTheyLie) {
    const std::string answer = inChild(64, [] {
        std::string seen;
        auto note = [&seen](const char* step) {
            const descriptors::Usage usage = descriptors::processUsage();
            seen += std::string(step) + ":" + std::to_string(usage.limit) + "/" + std::to_string(usage.inUse) + "/" +
                    (descriptors::roomForConnections(0) ? "room" : "full") + "/" +
                    (descriptors::roomForConnections(1) ? "room" : "full") + " ";
        };
        note("start");
        // 29 descriptors at the top (35..63): 32 in use, the numbers below
        // them free.
        for (int fd = 35; fd < 64; ++fd) ::dup2(0, fd);
        note("top");
        ::dup2(0, 3);
        note("one more");
        for (int fd = 3; fd < 64; ++fd) ::close(fd);
        note("closed");
        return seen;
    });
    EXPECT_EQ(answer, "start:64/3/room/room top:64/32/room/full one more:64/33/full/full closed:64/3/room/room ");
}

// A process in a chroot jail has no /proc: the count still works, and a
// connection finds room.
TEST(DescriptorReserve, CountsInsideAJailWithoutProc) {
    if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    TempDir jail;
    const std::string answer = inChild(256, [&jail] {
        const int extra = ::open("/dev/null", O_RDONLY);
        if (::chroot(jail.path().c_str()) != 0 || ::chdir("/") != 0) return std::string("no jail");
        if (::access("/proc/self/fd", F_OK) == 0) return std::string("/proc in the jail");
        std::string seen = std::to_string(descriptors::processUsage().inUse) + " " +
                           (descriptors::roomForConnections(1) ? "room" : "full");
        ::close(extra);
        return seen + " " + std::to_string(descriptors::processUsage().inUse);
    });
    EXPECT_EQ(answer, "4 room 3");
}

namespace {

// Whether a child may set its descriptor limit to `limit`.
bool childMaySet(rlim_t limit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit wanted{limit, limit};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &wanted) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The largest descriptor limit (up to 2^20) this process may give a child:
// what the kernel allows when the hard limit may be raised, else the hard
// limit.
rlim_t largestLimit() {
    rlimit current{};
    ::getrlimit(RLIMIT_NOFILE, &current);
    rlim_t largest = std::min<rlim_t>(current.rlim_max, rlim_t(1) << 20);
    if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long allowed = 0;
        if (std::fscanf(file, "%llu", &allowed) == 1 && allowed > largest &&
            childMaySet(std::min<rlim_t>(allowed, rlim_t(1) << 20)))
            largest = std::min<rlim_t>(allowed, rlim_t(1) << 20);
        std::fclose(file);
    }
    return largest;
}

}  // namespace

// At a raised limit the count at start is still exact: read from the
// process's listing it costs what is open, not what the limit allows. Where
// there is no listing, only the lowest numbers are polled (kMaxPolled; 512
// here) and a descriptor above them counts as free.
TEST(DescriptorReserve, CountsAtARaisedLimitFromTheListingOrTheLowestNumbers) {
    const rlim_t limit = largestLimit();
    constexpr uint64_t kPolled = 512;
    if (limit < 2000) GTEST_SKIP() << "descriptor limit " << limit << " is too low";
    const std::string answer = inChild(limit, [limit] {
        const int high = static_cast<int>(limit - 1);  // above the polled numbers
        const int low = static_cast<int>(kPolled - 1);
        ::dup2(0, high);
        ::dup2(0, low);
        ::dup2(0, 7);
        std::string seen;
        struct Case {
            const char* name;
            descriptors::Usage usage;
        };
        const Case cases[] = {
            {"process", descriptors::processUsage()},
            {"listed", descriptors::usageBelow(limit, "/proc/self/fd", kPolled)},
            {"polled", descriptors::usageBelow(limit, "/no/such/listing", kPolled)},
            {"below", descriptors::usageBelow(64, "/proc/self/fd")},
            {"none", descriptors::usageBelow(0, "/proc/self/fd")},
        };
        for (const Case& c : cases)
            seen += std::string(c.name) + ":" + std::to_string(c.usage.limit == limit) + "/" +
                    std::to_string(c.usage.inUse) + " ";
        return seen;
    });
    // 0, 1, 2, 7, the low one, the answer's descriptor (1000) and the high
    // one; the polled count misses the answer's and the high one; under a
    // limit of 64 only what lies below 64 counts (0, 1, 2, 7).
    EXPECT_EQ(answer, "process:1/7 listed:1/7 polled:1/5 below:0/4 none:0/0 ") << "limit " << limit;
}
