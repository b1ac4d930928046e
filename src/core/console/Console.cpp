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

bool readConsoleLine(char* buffer, int size) {
    if (!buffer || size <= 0) return false;
    FILE* in = consoleInput();
    int length = 0;
    int c = EOF;
    while (length < size - 1) {
        c = std::getc(in);
        if (c == EOF || c == '\n') break;
        buffer[length++] = static_cast<char>(c);
    }
    buffer[length] = '\0';
    if (length == size - 1 && c != '\n' && c != EOF) {
        // The buffer is full: a newline right behind it ends this line; any
        // other character starts the next one.
        int next = std::getc(in);
        if (next != '\n' && next != EOF) std::ungetc(next, in);
    }
    return length > 0 || c == '\n';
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
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &raw);
    }
    int key = std::getc(in);
    if (terminal) tcsetattr(fd, TCSANOW, &saved);
    return key;
}
