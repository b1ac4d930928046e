#pragma once
// Helpers for the tagged-record tests: byte strings written and read through
// the memory files, and a user interface that records what the records print.

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/xml/Serializable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_ram_file.h"

// Collects the texts of the three channels the records print on.
class RecordingUI : public AppUI {
public:
    RecordingUI() { setTheAppUI(this); }
    ~RecordingUI() override { setTheAppUI(nullptr); }

    void vprintAndLog(const char* format, va_list args) override { andLog += format_(format, args); }
    void vprintVerbose(const char* format, va_list args) override { verbose += format_(format, args); }
    void vprintLine(const char* format, va_list args) override { lines += format_(format, args); }

    void reset() { andLog.clear(), verbose.clear(), lines.clear(); }

    std::string andLog, verbose, lines;

private:
    static std::string format_(const char* format, va_list args) {
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        return buffer;
    }
};

// What a record writes, as a byte string.
template <class Record, class Write>
std::string bytesOf(Record& record, Write write, bool* ok = nullptr) {
    i4SelfCleaningRamFile file(0, 1024);
    bool written = write(record, &file);
    if (ok != nullptr) *ok = written;
    return std::string(reinterpret_cast<const char*>(file.memoryAt(0)),
                       static_cast<size_t>(file.size()));
}

inline std::string diskBytes(Serializable& record, bool* ok = nullptr) {
    return bytesOf(record, [](Serializable& r, i4_file* f) { return r.toDisk(f); }, ok);
}

inline std::string networkBytes(Serializable& record, bool* ok = nullptr) {
    return bytesOf(record, [](Serializable& r, i4_file* f) { return r.toNetwork(f); }, ok);
}

// A memory file reading the given bytes (which must outlive it).
class ReadFile : public i4_ram_file_class {
public:
    explicit ReadFile(const std::string& bytes)
        : i4_ram_file_class(const_cast<char*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0) {}
};

// "02 0100 6e" -> bytes; blanks are ignored.
inline std::string unhex(const std::string& text) {
    std::string out;
    int pending = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<char>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

// Hex of a byte string, for readable failures.
inline std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
