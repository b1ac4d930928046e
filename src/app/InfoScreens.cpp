/*
 * Builds the version and help texts as plain strings and ends the process after printing one of
 * them. Both printing functions go through showAndExit, which claims the end of the process before
 * it prints or cleans up. The help text starts with the version text.
 */
#include "app/InfoScreens.h"

#include "app/ClientRun.h"
#include "app/ShutdownSignals.h"
#include "i4min/error/i4_error.h"

#include <cstdio>

#include <unistd.h>

namespace {

[[noreturn]] void showAndExit(const std::string& screen)
{
    // An end already under way (a signal) finishes on its own.
    if (!claimShutdown()) parkUntilProcessEnds();
    std::fflush(stdout);
    // Passed as an argument, not as the format, so a percent sign in a screen prints as it stands.
    i4_printf("%s", screen.c_str());
    cleanupOnExit();
    // exitAtOnce ends with _exit, which does not flush stdio: without these flushes, text still
    // buffered, such as output to a pipe or file, would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // The task thread still runs: end here rather than run the static
    // destructors under it.
    exitAtOnce(0);
}

}  // namespace

std::string versionScreen()
{
    // The std::string comes first because two character pointers cannot be joined with +.
    return std::string("Wendrel command line client ") + kClientVersion + "\n";
}

std::string helpScreen()
{
    // The list is fixed text, not derived from the parser: an option added to parseStartupOption
    // has to be described here by hand.
    std::string text = versionScreen();
    text += "\n";
    text += "Command line options:\n\n";
    text += " -g\n";
    text += "\tListen on the 'aport' for a GUI controller.\n\n";
    text += " -l\n";
    text += "\tDo not accept command line input.\n\n";
    text += " --help, -h\n";
    text += "\tPrints this help screen.\n\n";
    text += " --version, -v\n";
    text += "\tPrints the version.\n\n";
    text += " --user=joe \n";
    text += "\tRuns client as user 'joe' when started\n\twith superuser privileges (experimental)\n\n";
    text += " --chroot=/foo\n";
    text += "\tChroots to '/foo' when started with\n\tsuperuser privileges (experimental)\n\n";
    text += " --pidfile=/var/run/wendrel.pid\n";
    text += "\tWrites PID of the client to file /var/run/wendrel.pid\n\n";
    text += " --daemon\n";
    text += "\tRuns the client in 'daemon' mode. The client will be detached\n";
    text += "\tfrom the calling terminal and re-parented to the init process.\n";
    text += "\tAll output will be suppressed (if possible). Note that this also\n";
    text += "\tmeans that you might not see error messages on start-up.\n\t(experimental)\n";
    text += "\n";
    text += " --instance=5\n";
    text += "\tStore the configuration in ~/.wendrel-5 instead of using\n";
    text += "\t~/.wendrel (useful if you want to run multiple clients at once)\n\n";
    text += "\n";
    text += "The client should handle any SIGTERM and SIGINT signals and\n";
    text += " initiate a proper shutdown sequence when any of those signals are caught.\n";
    text += " (Meaning: kill <pid> and Control-C will lead to a proper shutdown now.)\n";
    text += "\n";
    return text;
}

void printVersionAndExit()
{
    showAndExit(versionScreen());
}

void printHelpAndExit()
{
    showAndExit(helpScreen());
}
