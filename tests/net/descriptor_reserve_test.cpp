// The real count of open descriptors, in a child process of its own so that
// its descriptor limit, its descriptors and its root are the child's alone.
#include "net/DescriptorReserve.h"

#include "TempDir.h"

#include <gtest/gtest.h>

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
