#pragma once
// The two information screens ("-v", "--version", "-h", "--help").
#include <string>

constexpr const char* kClientVersion = "1.3.0";

// "Wendrel command line client 1.3.0\n".
std::string versionScreen();
// The version line followed by the options and how signals are handled.
std::string helpScreen();

// Print their screen, clean up, and end the process with status 0 without
// running static destructors under the threads that still run. Should
// another party already be ending the process, they wait for it instead.
[[noreturn]] void printVersionAndExit();
[[noreturn]] void printHelpAndExit();
