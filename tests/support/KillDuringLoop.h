#pragma once
// Crash tests of files written safely: a forked child runs a body (a save)
// over and over and reports each finished run through a pipe; the parent
// waits, with a deadline, for the number of runs it chose and then kills the
// child with SIGKILL, so the kill lands somewhere inside the next run.
#include <chrono>
#include <csignal>
#include <functional>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Returns false when the child did not finish `runs` runs within the
// deadline (it is killed all the same).
inline bool killDuringLoop(const std::function<void()>& body, int runs,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::close(fds[0]);
        for (;;) {
            body();
            const char done = 'x';
            if (::write(fds[1], &done, 1) != 1) ::_exit(0);
        }
    }
    ::close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + deadline;
    int seen = 0;
    while (seen < runs) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        char buffer[64];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen += int(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    return seen >= runs;
}
