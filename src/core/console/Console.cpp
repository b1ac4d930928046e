/*
 * Reads lines and single keys from one shared input, either standard input or the stream last set.
 * The stream is looked up once at the start of each read, so a change takes effect with the next
 * call.
 */
#include "core/console/Console.h"

#include <atomic>

#include <termios.h>
#include <unistd.h>

namespace {
std::atomic<FILE*> redirected{nullptr};
}  // namespace

void setConsoleInput(FILE* input) {
    redirected = input;
}

FILE* consoleInput() {
    FILE* in = redirected.load();
    return in ? in : stdin;
}

ConsoleRead readConsoleLine(std::string& line, size_t maxLength) {
    line.clear();
    FILE* in = consoleInput();
    bool tooLong = false;
    int c = std::getc(in);
    // Only an immediate EOF is the end; after some characters it closes a last line.
    if (c == EOF) return ConsoleRead::end;
    for (; c != EOF && c != '\n'; c = std::getc(in)) {
        if (tooLong) continue;  // the rest of a refused line goes with it
        // Tested before appending, so a limit of 3 accepts "abc" and refuses "abcd".
        if (line.size() == maxLength) {
            tooLong = true;
            line.clear();
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    return tooLong ? ConsoleRead::tooLong : ConsoleRead::line;
}

void clearConsoleInput() {
    std::clearerr(consoleInput());
}

bool consoleInputIsTerminal() {
    return isatty(fileno(consoleInput())) == 1;
}

int readConsoleKey() {
    FILE* in = consoleInput();
    int fd = fileno(in);
    termios saved{};
    bool terminal = fd >= 0 && isatty(fd) == 1 && tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // Makes the read wait for one byte, with no timeout.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &raw);
    }
    int key = std::getc(in);
    if (terminal) tcsetattr(fd, TCSANOW, &saved);
    return key;
}
