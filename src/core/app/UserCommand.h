#pragma once

#include <cstdint>
#include <deque>
#include <string>

// One parsed console line: its first word and a reader for its arguments.
// Arguments are separated by blank, comma, tab and newline; a leading double
// quote takes the text up to the next double quote (or the end of the line)
// as one argument, separators included. Every text handed out stays valid
// as long as the UserCommand.
class UserCommand {
public:
    explicit UserCommand(const char* line);
    UserCommand(const UserCommand&) = delete;
    UserCommand& operator=(const UserCommand&) = delete;

    // The whole line, and its first word ("" when the line has none).
    const char* line() const { return line_.c_str(); }
    const char* word() const { return word_.c_str(); }

    // The next argument, or none (nullptr) when the line is used up. An
    // empty quoted argument ("") yields an empty text.
    const char* nextArg();
    // The unread rest of the line from its first non-separator, or none.
    // Does not move the read position.
    const char* restOfLine() const;
    // The next token read as a base-10 integer (leading digits, as strtol;
    // values beyond the 32-bit range are clamped). True when a digit was
    // read. With no token left: false and out untouched; a token that is no
    // number is consumed, out := 0 and false.
    bool nextInt(int32_t& out);
    // The same for a decimal floating-point number; a comma belongs to the
    // token here.
    bool nextDouble(double& out);
    // The next argument as a dotted IPv4 address, first number in the lowest
    // byte; false when it is not four numbers of at most 255.
    bool nextIPv4(uint32_t& out);

private:
    // Reads the next plain token with the given separators into `token`;
    // false when none is left.
    bool nextToken(const char* separators, std::string& token);
    const char* keep(std::string text);

    std::string line_;
    std::string word_;
    // Index just after the last token read (the separator that ended it);
    // -1 when the last token ran to the end of the line; 0 when nothing is
    // left.
    int64_t pos_ = 0;
    std::deque<std::string> handedOut_;
};
