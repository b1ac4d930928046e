#include "app/ClientRun.h"

#include "app/AdminOptions.h"
#include "app/DefaultFiles.h"
#include "app/InfoScreens.h"
#include "app/ShutdownSignals.h"
#include "app/StartupOptions.h"
#include "app/WendrelApp.h"
#include "app/WendrelCLCUI.h"
#include "app/controller/AdminCookie.h"
#include "app/controller/TcpipUI.h"
#include "core/app/CommandMessages.h"
#include "core/lists/LL.h"
#include "core/records/TagIdTable.h"
#include "core/ui/PageViewer.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "i4min/time/i4_time.h"
#include "net/ConnectionOptions.h"
#include "net/peer/BWDoor.h"
#include "net/pool/DescriptorReserve.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <csignal>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

// The client version the own record announces in its hello.
constexpr uint32_t kOwnVersion = 10300;

// How often the main thread looks whether a command-line command has run.
constexpr int64_t kCommandPollMs = 10;

std::vector<i4_str> programArguments;
std::atomic<WendrelApp*> application{nullptr};

// The console UI as the signal thread may use it: set while it lives, and
// cleared under the lock before it is destroyed.
std::mutex consoleUILock;
WendrelCLCUI* consoleUI = nullptr;

std::atomic<bool> signalSeen{false};

// Ending the console loop from another thread: the main thread may sit in a
// blocking console read, which a signal without restart interrupts. The
// waker repeats the signal until the loop has ended, since one sent just
// before the read begins would be lost; it stops for good before the
// shutdown begins.
constexpr int kWakeSignal = SIGUSR1;
constexpr int64_t kWakeEveryMs = 100;
pthread_t mainThread{};
std::mutex wakeLock;
bool consoleLoopOver = false;  // guarded by wakeLock
std::atomic<bool> wakerStarted{false};

void onWakeSignal(int) {}

void installWakeSignal()
{
    mainThread = pthread_self();
    struct sigaction action {};
    action.sa_handler = &onWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked read returns
    sigaction(kWakeSignal, &action, nullptr);
}

void markConsoleLoopOver()
{
    std::lock_guard<std::mutex> guard(wakeLock);
    consoleLoopOver = true;
}

void wakeConsoleUntilLoopEnds()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(wakeLock);
            if (consoleLoopOver) return;
            pthread_kill(mainThread, kWakeSignal);
        }
        i4_sleep_ms(kWakeEveryMs);
    }
}

void print(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Logs through the console UI while it lives.
void logLine(const char* format, int value)
{
    std::lock_guard<std::mutex> guard(consoleUILock);
    if (consoleUI) consoleUI->log(format, value);
}

void logText(const char* format, const char* text)
{
    std::lock_guard<std::mutex> guard(consoleUILock);
    if (consoleUI) consoleUI->log(format, text);
}

// Runs a command line on the task thread, where commands expect to run, and
// waits until it has, then shows what it paged.
void runCommandLine(WendrelApp& app, const char* line)
{
    std::atomic<bool> done{false};
    app.messageQ().post(new DoCmdMsg(line, &done));
    while (!done.load()) {
        // A shutdown under way runs the message itself, or ends the process.
        if (shutdownClaimed()) parkUntilProcessEnds();
        i4_sleep_ms(kCommandPollMs);
    }
    app.pageViewer().show();
}

// Another party ends the process: this thread has nothing more to do.
void stepAsideWhenEnding()
{
    if (shutdownClaimed()) parkUntilProcessEnds();
}

// Keeps the application and console UI known to the signal path while they
// live. When it goes first (an error unwinding start-up or the console loop)
// it claims the end, so that no signal shuts down a dying application.
class LiveClient
{
public:
    LiveClient(WendrelApp& app, WendrelCLCUI& ui)
    {
        {
            std::lock_guard<std::mutex> guard(consoleUILock);
            consoleUI = &ui;
        }
        application = &app;
    }
    ~LiveClient()
    {
        claimShutdown();
        application = nullptr;
        std::lock_guard<std::mutex> guard(consoleUILock);
        consoleUI = nullptr;
    }
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;
};

// A descriptor limit that leaves fewer connections than the door takes
// peers is said once, plainly: the door then refuses peers long before the
// connection limit, and only the verbose log would tell why.
void warnOfFewDescriptors()
{
    const descriptors::Usage usage = descriptors::processUsage();
    if (usage.limit == 0) return;
    const uint64_t room = descriptors::connectionRoom(usage.limit);
    const uint64_t left = room > usage.inUse ? room - usage.inUse : 0;
    const int32_t peers = BWDoor::acceptBound(theConnectionOptions().maxCon());
    if (peers <= 0 || left >= uint64_t(peers)) return;
    std::printf("Warning: the descriptor limit of %llu leaves room for %llu connections, fewer than the %d peers "
                "the door takes; raise it (ulimit -n) or lower maxCon.\n",
                static_cast<unsigned long long>(usage.limit), static_cast<unsigned long long>(left), int(peers));
    std::fflush(stdout);
}

void greet(bool daemon)
{
    std::printf("Welcome to Wendrel command line client %s\n", kClientVersion);
    if (!daemon) std::printf("Enter commands at any time (type '?' for help)\n");
    std::fflush(stdout);
}

}  // namespace

void setProgramArguments(int argc, const char* const* argv)
{
    programArguments.clear();
    for (int i = 0; argv && i < argc; ++i) programArguments.emplace_back(argv[i]);
}

WendrelApp* theApplication()
{
    return application.load();
}

int runClient()
{
    saveTerminalState();

    std::unique_ptr<i4_file> defaultContacts = openDefaultContactFile();

    for (size_t i = 1; i < programArguments.size(); ++i) parseStartupOption(programArguments[i].c_str());
    bool daemon = applyStartupOptions();

    if (!startSignalThread(&onShutdownSignal)) return 1;
    installWakeSignal();

    if (defaultContacts) copyDefaultFile(std::move(defaultContacts), kContactFileName);

    WendrelCLCUI ui;
    LL arguments;
    for (i4_str& argument : programArguments) arguments.append(&argument);

    {
        WendrelApp app(&arguments, &ui);
        LiveClient live(app, ui);

        app.startServices();
        uint32_t version = kOwnVersion;
        theConnectionOptions().you().setOrAddTagById(TAGID_VERSION, &version);
        app.start();
        markStartupDone();
        warnOfFewDescriptors();

        for (size_t i = 1; i < programArguments.size(); ++i) {
            stepAsideWhenEnding();
            handleCommandLineArgument(programArguments[i].c_str());
        }
        stepAsideWhenEnding();

        greet(daemon);

        while (app.isRunning()) {
            if (daemon) {
                i4_sleep(1);
            } else {
                app.readCommand();
            }
        }

        markConsoleLoopOver();
        if (!claimShutdown()) parkUntilProcessEnds();
        app.shutdown();
        // The controller's connections went with the pool.
        destroyTcpUI();
        ui.printAndLog("End Wendrel\n");
        cleanupOnExit();
    }
    return 0;
}

void handleCommandLineArgument(const char* argument)
{
    WendrelApp* app = theApplication();
    if (!app || !argument) return;

    if (argument[0] != '-') {
        i4_str line(argument);
        line.replaceChar('.', ' ');
        logText("CommandLine: %s", line.c_str());
        runCommandLine(*app, line.c_str());
        return;
    }

    switch (argument[1]) {
    case 'g':
        if (createTcpUI()) ctl::createAdminCookie(theAdminOptions().doorPort());
        break;
    case 'l':
        // No console input: hold here until something else ends the run.
        while (app->isRunning()) i4_sleep(1);
        stepAsideWhenEnding();
        break;
    case 'h':
        printHelpAndExit();
    case 'v':
        printVersionAndExit();
    case 'q':
        app->setRunning(false);
        break;
    case 'w': {
        int seconds = decimalArgument(argument + 2);
        logLine("Waiting %d", seconds);
        if (seconds != 0) i4_sleep(seconds);
        break;
    }
    case '-':
        if (i4_str(argument) == "--help") printHelpAndExit();
        if (i4_str(argument) == "--version") printVersionAndExit();
        break;
    default:
        break;
    }
}

void onShutdownSignal(int signal)
{
    if (signalSeen.exchange(true)) return;

    std::printf("\nCaught signal %d. Shutting down ...\n", signal);
    std::fflush(stdout);
    logLine("Caught signal %d. Shutting down ...\n", signal);

    if (shutdownClaimed()) return;
    // A signal during start-up takes effect once the application runs.
    if (!waitForStartupDone()) return;
    if (!claimShutdown()) return;

    if (WendrelApp* app = theApplication()) {
        // Workers that watch the running flag stop as they do after "q".
        app->setRunning(false);
        app->shutdown();
    }
    print("Bye.\n");
    cleanupOnExit();
    restoreTerminalState();
    std::fflush(stdout);
    std::fflush(stderr);
    // The main thread may sit in a console read: end the process from here.
    exitAtOnce(0);
}

void endConsoleLoop()
{
    WendrelApp* app = theApplication();
    if (!app) return;
    app->setRunning(false);
    if (wakerStarted.exchange(true)) return;
    std::thread(&wakeConsoleUntilLoopEnds).detach();
}

void cleanupOnExit()
{
    if (pidFilePath && pidFileWritten()) unlink(pidFilePath->c_str());
    ctl::removeAdminCookie();
    std::rename("pref.met", "pref.met.old");
}
