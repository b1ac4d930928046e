#pragma once
// The start-up options of the client: the first pass over the command line
// ("--daemon", "--user=", "--chroot=", "--pidfile=", "--instance=") and what
// they do before any part of the application exists: detaching, the pidfile,
// the chroot jail, the switch to another user and the settings directory.
//
// Every option error prints its message to standard output and ends the
// process with status 1, before anything has been created.
#include <cstdint>
#include <optional>
#include <string>

// Set by the first pass only; read afterwards.
extern bool daemonMode;
extern std::optional<std::string> userName;
// Absolute once the pidfile has been written.
extern std::optional<std::string> pidFilePath;
extern std::optional<std::string> chrootPath;
extern int32_t instanceNumber;

// Name of the environment variable that carries the admin cookie to a local
// controller; removed at start so a child never inherits a stale one.
constexpr const char* kAdminCookieVariable = "BRINDLEWICK_ADMIN_COOKIE";

// A decimal command-line value; text that is no number gives 0, values out
// of range are held at the 32-bit limits.
int32_t decimalArgument(const char* text);

// Clears every start-up setting (for tests).
void resetStartupOptions();

// First pass, one argument: looks only at arguments that begin with "--".
// An option other than --daemon, --version and --help that lacks "=value"
// is an option error.
void parseStartupOption(const char* argument);

// Applies the parsed options in order: drops the admin cookie variable,
// detaches (daemon mode), writes the pidfile, looks the user up, enters the
// chroot jail or sets up the settings directory in $HOME, and drops
// privileges. Answers the daemon flag.
bool applyStartupOptions();

// "<home>/.wendrel", or "<home>/.wendrel-<n>" for an instance number n of 1
// or more.
std::string settingsDirectoryPath(const char* home, int32_t instance);

// Creates the settings directory under `home` (mode 0700; an existing one
// stays), makes it the settings' data directory, loads "pref.xml" from it and
// changes into it. Does nothing when `home` is null.
void setupSettingsDirectory(const char* home);

// Whether this process wrote the pidfile (and so may remove it at exit).
bool pidFileWritten();
