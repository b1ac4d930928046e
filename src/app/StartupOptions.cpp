/*
 * Turns the long command line options into global variables and then applies them to the process.
 * parseStartupOption takes one argument at a time and only records it; applyStartupOptions, called
 * after the last one, detaches, writes the pidfile, enters the jail, gives up privileges and moves
 * into the settings directory, in an order the steps depend on. A step that cannot be carried out
 * prints a message and exits with status 1, except that trouble with entering the settings
 * directory only gives a warning.
 */
#include "app/StartupOptions.h"

#include "core/options/AppOptions.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

bool daemonMode = false;
std::optional<std::string> userName;
std::optional<std::string> pidFilePath;
std::optional<std::string> chrootPath;
int32_t instanceNumber = 0;

namespace {

// Set only after the pidfile was written and closed without an error, so pidFileWritten stays
// false for a file this process failed to write.
bool pidFileDone = false;

// What the client needs of a password entry, copied out of the library's
// static buffer.
struct UserEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

[[noreturn]] void optionError()
{
    std::fflush(stdout);
    std::exit(1);
}

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void daemonize()
{
    // The first argument keeps the working directory, which a relative pidfile path still needs.
    // This call also points the standard streams at /dev/null; should it fail, the next one tries
    // again and leaves them open.
    if (daemon(1, 0) == 0) return;
    if (daemon(1, 1) == 0) return;
    std::printf("Error: daemon() failed: %s.\n", std::strerror(errno));
    optionError();
}

std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string whole = cwd;
    // Avoids a double slash when the working directory is "/": "a.pid" gives "/a.pid" there and
    // "/tmp/a.pid" in "/tmp".
    if (whole.empty() || whole.back() != '/') whole += '/';
    return whole + path;
}

// The pidfile is opened without following a symbolic link and must be a
// regular file: a pidfile path in a shared directory must not let anyone
// redirect the write (as root) to another file.
void writePidFile()
{
    const std::string& path = *pidFilePath;
    const char* failure = nullptr;
    struct stat existing {};
    // Opening a device or a FIFO can have effects of its own, so these are turned away before the
    // open. A symbolic link passes here and is refused by O_NOFOLLOW below.
    if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        std::printf("Error: could not create pidfile '%s': %s.\n", path.c_str(), "Not a regular file");
        optionError();
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO that appeared after the lstat. O_TRUNC is
    // absent because the file is emptied only once fstat has shown it to be regular.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = std::strerror(errno);
    } else {
        struct stat status {};
        if (fstat(fd, &status) != 0) {
            failure = std::strerror(errno);
        } else if (!S_ISREG(status.st_mode)) {
            failure = "Not a regular file";
        } else if (ftruncate(fd, 0) != 0) {
            failure = std::strerror(errno);
        } else {
            // The umask may have narrowed the mode given to open.
            fchmod(fd, 0644);  // a file that someone else owns keeps its mode
            char text[32];
            int length = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
            if (write(fd, text, static_cast<size_t>(length)) != length) failure = std::strerror(errno);
        }
    }
    // The descriptor is closed on every path, but a close error is reported only when nothing
    // failed earlier, so the first cause is kept.
    if (fd >= 0 && close(fd) != 0 && !failure) failure = std::strerror(errno);
    if (failure) {
        std::printf("Error: could not create pidfile '%s': %s.\n", path.c_str(), failure);
        optionError();
    }
    pidFileDone = true;
}

UserEntry lookUpUser(const std::string& name)
{
    errno = 0;
    struct passwd* entry = getpwnam(name.c_str());
    if (!entry) {
        std::printf("Error: unknown user %s\n", name.c_str());
        optionError();
    }
    UserEntry user;
    user.name = entry->pw_name ? entry->pw_name : name;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.home = entry->pw_dir ? entry->pw_dir : "";
    return user;
}

void enterChrootJail()
{
    if (geteuid() != 0) {
        say("Error: the --chroot option can only be used if\n");
        say("\tthe program has been started with superuser privileges.\n");
        optionError();
    }
    if (!userName) {
        say("Error: the --chroot only makes sense with the --user option,\n");
        say("\tbecause the superuser can always escape a 'chroot jail'.\n");
        optionError();
    }
    if (chroot(chrootPath->c_str()) != 0) {
        std::printf("Error: chroot(%s) failed: %s\n", chrootPath->c_str(), std::strerror(errno));
        optionError();
    }
    // chroot leaves the working directory where it was, outside the jail; without this step
    // relative paths would still lead there.
    if (chdir("/") != 0) {
        // Inside the jail "/" always exists; nothing sensible is left to do.
        std::printf("Error: chroot(%s) failed: %s\n", chrootPath->c_str(), std::strerror(errno));
        optionError();
    }
}

void dropPrivileges(const UserEntry& user)
{
    if (geteuid() != 0) {
        say("Error: the --user option can only be used if the program\n");
        say("\thas been started with superuser privileges.\n");
        optionError();
    }
    if (*userName == "root") {
        say("Error: --user=root does not make sense.\n");
        optionError();
    }
    // The groups change while the process is still root, because after setuid these calls would be
    // refused. The superuser's supplementary groups are cleared first, and initgroups then fills
    // in those of the user.
    if (setgroups(0, nullptr) != 0) {
        say("Error: setgroups() failed.\n");
        optionError();
    }
    if (setgid(user.gid) != 0) {
        say("Error: setgid() failed.\n");
        optionError();
    }
    if (initgroups(user.name.c_str(), user.gid) != 0) {
        say("Error: initgroups() failed.\n");
        optionError();
    }
    if (setuid(user.uid) != 0) {
        say("Error: setuid() failed.\n");
        optionError();
    }
    // Done after setuid, so a new directory belongs to the user, and with the home of the password
    // entry rather than the HOME of whoever started the client.
    setupSettingsDirectory(user.home.c_str());
}

}  // namespace

int32_t decimalArgument(const char* text)
{
    // strtol stops at the first character that is not a digit: "5x" gives 5 and "abc" gives 0.
    // Values too large are clamped, so "3000000000" gives 2147483647.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Resets the variables only; a pidfile already written, a jail or dropped privileges stay as they
// are.
void resetStartupOptions()
{
    daemonMode = false;
    userName.reset();
    pidFilePath.reset();
    chrootPath.reset();
    instanceNumber = 0;
    pidFileDone = false;
}

void parseStartupOption(const char* argument)
{
    if (!argument || !startsWith(argument, "--")) return;
    const char* name = argument + 2;

    // Names are compared by prefix, so "--daemon=1" switches the mode on as well.
    if (startsWith(name, "daemon")) {
        daemonMode = true;
        return;
    }
    // These take no value and would otherwise end the process at the test for '=' below.
    if (startsWith(name, "version") || startsWith(name, "help")) return;

    const char* equals = std::strchr(name, '=');
    // "--user" and "--user=" both end the process here. So does an unknown "--foo", while
    // "--foo=1" passes and is then ignored, as no branch below takes it.
    if (!equals || equals[1] == '\0') {
        std::printf("Cannot parse command line option '%s',", argument);
        say("\tneeds to be in the form '--option=argument'\n");
        optionError();
    }
    const char* value = equals + 1;

    if (startsWith(name, "chroot")) {
        chrootPath = value;
    } else if (startsWith(name, "user")) {
        userName = value;
    } else if (startsWith(name, "pidfile")) {
        pidFilePath = value;
    } else if (startsWith(name, "instance")) {
        instanceNumber = decimalArgument(value);
    }
}

bool applyStartupOptions()
{
    // Processes started from here on do not inherit the variable.
    unsetenv(kAdminCookieVariable);

    // daemon() forks, so this has to precede the pidfile, which must name the process that stays.
    if (daemonMode) daemonize();

    if (pidFilePath) {
        // Absolute, so that the clean-up at exit, run from the settings
        // directory, removes this file and no other.
        pidFilePath = absolutePath(*pidFilePath);
        // Written before the jail and the change of user: the path refers to the outer file tree,
        // and the directory may be writable by the superuser only.
        writePidFile();
    }

    std::optional<UserEntry> user;
    // Looked up before chroot, since the jail may hold no user database.
    if (userName) user = lookUpUser(*userName);

    if (chrootPath) {
        // A jail requires --user, and dropPrivileges sets up the settings directory for that user;
        // only a start with neither option uses HOME.
        enterChrootJail();
    } else if (!userName) {
        setupSettingsDirectory(std::getenv("HOME"));
    }

    if (user) dropPrivileges(*user);
    return daemonMode;
}

std::string settingsDirectoryPath(const char* home, int32_t instance)
{
    std::string path = home ? home : "";
    path += "/.wendrel";
    // Home "/home/joe" gives "/home/joe/.wendrel" for instance 0 or below and
    // "/home/joe/.wendrel-5" for instance 5.
    if (instance >= 1) {
        path += '-';
        path += std::to_string(instance);
    }
    return path;
}

void setupSettingsDirectory(const char* home)
{
    // Without a home no settings are loaded here and the working directory stays as it is.
    if (!home) return;
    std::string path = settingsDirectoryPath(home, instanceNumber);

    // For a directory that already exists mkdir fails, and its mode is left alone.
    if (mkdir(path.c_str(), 0700) == 0) chmod(path.c_str(), 0700);  // exact, whatever the umask

    AppOptions& settings = theGorbleOptions();
    settings.setDataDirectory(path.c_str(), false);
    settings.load();

    if (chdir(path.c_str()) == 0) {
        std::printf("\n[--- Storing settings in '%s' ---]\n\n", path.c_str());
    } else {
        std::printf("Warning: could not change into '%s': %s.\n", path.c_str(), std::strerror(errno));
        if (chrootPath) std::printf("         Using chroot jail top-level directory instead.\n");
    }
    std::fflush(stdout);
}

bool pidFileWritten()
{
    return pidFileDone;
}
