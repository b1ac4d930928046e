#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Console input. Reads come from standard input unless a test has set
// another stream.

// The longest console line taken: a link with hundreds of part hashes fits.
constexpr size_t kMaxConsoleLine = 64 * 1024;

enum class ConsoleRead {
    line,     // a whole line was read
    tooLong,  // a line longer than the bound was read to its end and dropped
    end,      // end of input, nothing read
};

// Reads one whole line, up to its newline (dropped), into `line`. A line of
// more than `maxLength` characters is read on to its newline and dropped
// whole: tooLong, and `line` is empty, so no part of it is ever taken for a
// line of its own. A last line without a newline counts as a line.
ConsoleRead readConsoleLine(std::string& line, size_t maxLength = kMaxConsoleLine);
// Clears the error and end-of-file state of the console input.
void clearConsoleInput();
// Reads one key. On a terminal, canonical mode and echo are off during the
// read and the previous settings are restored afterwards. EOF at end of
// input.
int readConsoleKey();
// Whether the console input is an interactive terminal.
bool consoleInputIsTerminal();

// The stream the reads above use; nullptr restores standard input.
void setConsoleInput(FILE* input);
FILE* consoleInput();
