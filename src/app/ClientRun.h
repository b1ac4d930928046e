#pragma once
// The client's outer frame: start-up sequence, second pass over the command
// line, greeting, console loop, orderly shutdown, signal path and clean-up.
class WendrelApp;

// Copies the program's arguments (argv[0] first) into the process-wide
// argument vector; main calls it before anything else.
void setProgramArguments(int argc, const char* const* argv);

// Start-up, console loop and shutdown. Answers the exit status (0 after an
// orderly shutdown).
int runClient();

// Second pass, one argument (runs on the main thread while the task thread
// runs): a word is a command line (dots stand for blanks), posted to the task
// thread and waited for; "-l", "-h", "-v", "-q", "-w<n>", "--help" and
// "--version" are switches; anything else is ignored.
void handleCommandLineArgument(const char* argument);

// What SIGINT and SIGTERM do (on the signal thread): the first one prints
// that it was caught and, unless the end is already under way, shuts the
// client down once start-up is done and ends the process with status 0.
void onShutdownSignal(int signal);

// Clears the running flag from any thread and makes the console loop on the
// main thread notice it at once, even in the middle of a console read: the
// client then shuts down in order as after "q".
void endConsoleLoop();

// Removes the pidfile and the admin cookie file and renames "pref.met" to
// "pref.met.old" in the working directory; errors are ignored.
void cleanupOnExit();

// The running application, or none before it is built and after it is gone.
WendrelApp* theApplication();
