#pragma once

#include <cstdio>

// Console input. Reads come from standard input unless a test has set
// another stream.

// Reads one line, up to the newline (dropped), of at most size - 1
// characters; a longer line leaves its rest to the next read. A newline
// right after a full buffer is taken as the end of this line. False at end
// of input when nothing was read.
bool readConsoleLine(char* buffer, int size);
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
