/*
 * Splits one console line into a word and arguments that are read on demand. The constructor takes
 * the word and leaves pos_ behind it; the next... calls then skip separators from pos_, take a
 * token and move pos_ past it, so the order of calls decides how an argument is interpreted. Which
 * characters separate tokens depends on the reader.
 */
#include "core/app/UserCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr const char* kArgSeparators = " ,\t\n";
constexpr const char* kWordSeparators = " ,\t\n\"";
constexpr const char* kDoubleSeparators = " \t\n";

bool isSeparator(char c, const char* separators) {
    return c != '\0' && std::strchr(separators, c) != nullptr;
}

}  // namespace

UserCommand::UserCommand(const char* line) : line_(line ? line : "") {
    int64_t start = 0;
    const int64_t n = int64_t(line_.size());
    while (start < n && isSeparator(line_[start], kWordSeparators)) ++start;
    if (start >= n) {
        pos_ = 0;
        return;
    }
    int64_t end = start;
    while (end < n && !isSeparator(line_[end], kWordSeparators)) ++end;
    word_ = line_.substr(start, end - start);
    // The word has at least one character, so end is at least 1 and 0 stays free to mean that
    // nothing is left. For "add 5" pos_ becomes 3, for "add" it becomes -1.
    pos_ = end < n ? end : -1;
}

bool UserCommand::nextToken(const char* separators, std::string& token) {
    if (pos_ <= 0) return false;
    const int64_t n = int64_t(line_.size());
    int64_t start = pos_;
    while (start < n && isSeparator(line_[start], separators)) ++start;
    if (start >= n) {
        pos_ = 0;
        return false;
    }
    int64_t end = start;
    while (end < n && !isSeparator(line_[end], separators)) ++end;
    token = line_.substr(start, end - start);
    pos_ = end < n ? end : -1;
    return true;
}

const char* UserCommand::keep(std::string text) {
    // A deque does not move its elements on push_back, so pointers from earlier calls survive; a
    // vector could relocate short strings together with their characters.
    handedOut_.push_back(std::move(text));
    return handedOut_.back().c_str();
}

const char* UserCommand::nextArg() {
    if (pos_ <= 0) return nullptr;
    const int64_t n = int64_t(line_.size());
    int64_t start = pos_;
    while (start < n && isSeparator(line_[start], kArgSeparators)) ++start;
    if (start >= n) {
        pos_ = 0;
        return nullptr;
    }
    // Only a leading quote counts: ab"c d is read as the two arguments ab"c and d.
    if (line_[start] == '"') {
        // Quoted: up to the next double quote, separators included, or to
        // the end of the line when there is none.
        size_t close = line_.find('"', size_t(start) + 1);
        if (close == std::string::npos) {
            pos_ = -1;
            return keep(line_.substr(start + 1));
        }
        int64_t after = int64_t(close) + 1;
        pos_ = after < n ? after : -1;
        return keep(line_.substr(start + 1, close - start - 1));
    }
    std::string token;
    // Cannot fail here: the scan above found a non-separator, and nextToken repeats it from the
    // same pos_.
    nextToken(kArgSeparators, token);
    return keep(std::move(token));
}

const char* UserCommand::restOfLine() const {
    if (pos_ <= 0) return nullptr;
    const int64_t n = int64_t(line_.size());
    int64_t start = pos_;
    while (start < n && isSeparator(line_[start], kArgSeparators)) ++start;
    if (start >= n) return nullptr;
    // Points into line_ itself, so quotes remain in the text.
    return line_.c_str() + start;
}

bool UserCommand::nextInt(int32_t& out) {
    std::string token;
    if (!nextToken(kWordSeparators, token) || token.empty()) return false;
    const char* text = keep(std::move(token));
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    // strtoll saturates at the 64-bit limits, so even longer digit runs end up clamped here:
    // 3000000000 becomes 2147483647.
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
    out = static_cast<int32_t>(value);
    return end != text;
}

bool UserCommand::nextDouble(double& out) {
    std::string token;
    if (!nextToken(kDoubleSeparators, token) || token.empty()) return false;
    const char* text = keep(std::move(token));
    char* end = nullptr;
    // With a point as the decimal sign, "1,5" reads as 1 and the whole token is used up, leaving
    // no 5 for the next call.
    out = std::strtod(text, &end);
    return end != text;
}

bool UserCommand::nextIPv4(uint32_t& out) {
    const char* text = nextArg();
    if (!text) return false;
    unsigned a, b, c, d;
    if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    out = a | (b << 8) | (c << 16) | (uint32_t(d) << 24);
    return true;
}
