#pragma once
// SIGINT and SIGTERM, and the one orderly end of the process.
//
// Both signals are blocked in every thread (main blocks them before any
// thread starts, and threads inherit the mask) and taken by one thread that
// waits for them synchronously (through a signal descriptor, so that they
// stay blocked there too); what a signal does runs there as ordinary code,
// never in a signal handler.
//
// Whoever ends the process in order (the console loop, the signal thread, an
// information screen) first claims the end; exactly one claim succeeds, and
// the others step aside.

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. Call
// it first thing in main.
void blockShutdownSignals();

// Starts the signal thread; it calls `handler` with each SIGINT or SIGTERM.
// False (with a message) when the thread cannot be started.
using ShutdownSignalHandler = void (*)(int signal);
bool startSignalThread(ShutdownSignalHandler handler);

// True for the first caller only: that caller runs the end of the process.
bool claimShutdown();
bool shutdownClaimed();

// Start-up has finished (the application runs): a signal may shut it down.
void markStartupDone();
// Waits until start-up is done or another party has claimed the end; answers
// whether start-up is done.
bool waitForStartupDone();

// For a thread whose part is over because another one ends the process:
// never returns.
[[noreturn]] void parkUntilProcessEnds();

// Ends the process with the code at once, as _exit does: no exit handlers
// or static destructors run under threads that may still be working. In a
// build with LeakSanitizer the heap is checked for leaks first (as an
// ordinary exit would), and a leak ends the process with the checker's
// report and exit code instead.
[[noreturn]] void exitAtOnce(int code);

// Keeps the terminal settings of standard input (when it is a terminal) so
// that an end while the pager has the terminal in raw mode can put them
// back.
void saveTerminalState();
void restoreTerminalState();
