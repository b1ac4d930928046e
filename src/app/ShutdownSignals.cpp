#include "app/ShutdownSignals.h"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define WENDREL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define WENDREL_LEAK_CHECK 1
#endif
#endif
#ifdef WENDREL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <pthread.h>
#include <sys/signalfd.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Only trivially destructible state here: the signal thread may still wake
// while the process runs its exit handlers.
std::atomic<bool> endClaimed{false};
std::atomic<bool> startupDone{false};
std::atomic<ShutdownSignalHandler> signalHandler{nullptr};

bool terminalSaved = false;
termios savedTerminal{};

// Poll step of the waits below; start-up is short and the waits are rare.
constexpr useconds_t kWaitStepUs = 10 * 1000;

sigset_t shutdownSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Reads the blocked signals from a signal descriptor. Unlike sigwait, which
// lifts the block of the signals it waits for while it waits, this keeps them
// blocked in this thread too, so no signal can ever run a handler.
void* signalLoop(void* descriptor)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(descriptor));
    for (;;) {
        signalfd_siginfo info {};
        ssize_t got = read(fd, &info, sizeof info);
        if (got != static_cast<ssize_t>(sizeof info)) continue;  // EINTR
        if (ShutdownSignalHandler handler = signalHandler.load()) handler(static_cast<int>(info.ssi_signo));
    }
    return nullptr;
}

}  // namespace

void blockShutdownSignals()
{
    sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool startSignalThread(ShutdownSignalHandler handler)
{
    signalHandler = handler;
    sigset_t set = shutdownSignals();
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) {
        std::printf("Error: could not start the signal thread: %s\n", std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, &signalLoop, reinterpret_cast<void*>(intptr_t{fd}));
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        close(fd);
        std::printf("Error: could not start the signal thread: %s\n", std::strerror(error));
        std::fflush(stdout);
        return false;
    }
    return true;
}

bool claimShutdown()
{
    return !endClaimed.exchange(true);
}

bool shutdownClaimed()
{
    return endClaimed.load();
}

void markStartupDone()
{
    startupDone = true;
}

bool waitForStartupDone()
{
    while (!startupDone.load()) {
        if (endClaimed.load()) return false;
        usleep(kWaitStepUs);
    }
    return true;
}

void parkUntilProcessEnds()
{
    for (;;) pause();
}

void exitAtOnce(int code)
{
#ifdef WENDREL_LEAK_CHECK
    // Does nothing when leak detection is off (detect_leaks=0).
    __lsan_do_leak_check();
#endif
    _exit(code);
}

void saveTerminalState()
{
    terminalSaved = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
}

void restoreTerminalState()
{
    if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}
