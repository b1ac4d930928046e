#pragma once
// Helpers for the shared-file tests: byte strings built field by field,
// streams over them, and a user interface that records what is printed.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_ram_file.h"

// Records every channel; printLine entries one by one.
class RecordingUI : public AppUI {
public:
    RecordingUI() { setTheAppUI(this); }
    ~RecordingUI() override { setTheAppUI(nullptr); }

    void vprintLine(const char* format, va_list args) override { lines.push_back(text(format, args)); }
    void vprintAndLog(const char* format, va_list args) override { andLog += text(format, args); }
    void vprintVerbose(const char* format, va_list args) override { verbose += text(format, args); }
    void vprintRaw(const char* format, va_list args) override { raw += text(format, args); }
    void vlog(const char*, va_list) override {}

    // Whether any channel but the raw one has printed the text.
    bool printed(const std::string& needle) const {
        if (andLog.find(needle) != std::string::npos || verbose.find(needle) != std::string::npos) return true;
        for (const std::string& line : lines)
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    std::vector<std::string> lines;
    std::string andLog, verbose, raw;

private:
    static std::string text(const char* format, va_list args) {
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        return buffer;
    }
};

// Little-endian byte strings.
struct Bytes {
    std::string s;

    Bytes& u8(uint8_t v) { s.push_back(static_cast<char>(v)); return *this; }
    Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    Bytes& raw(const std::string& bytes) { s += bytes; return *this; }
    Bytes& raw(const void* p, size_t n) { s.append(static_cast<const char*>(p), n); return *this; }
    Bytes& hash(const Hash128& h) { return raw(h.data(), Hash128::kSize); }
    // An i4 string: u16 length and the bytes.
    Bytes& str(const std::string& text) { return u16(static_cast<uint16_t>(text.size())).raw(text); }
    // Tag headers in the plain (not compact) form, the name as a string.
    Bytes& stringTag(const std::string& name, const std::string& value) {
        return u8(2).str(name).str(value);
    }
    Bytes& intTag(const std::string& name, uint32_t value) { return u8(3).str(name).u32(value); }
};

// A stream reading a copy of the bytes.
class ReadStream : public i4_ram_file_class {
public:
    explicit ReadStream(std::string bytes) : bytes_(std::move(bytes)) {
        setBuffer(bytes_.data(), static_cast<int64_t>(bytes_.size()), 0);
    }

private:
    std::string bytes_;
};

// A growing stream to write into.
class WriteStream : public i4SelfCleaningRamFile {
public:
    WriteStream() : i4SelfCleaningRamFile(0, 4096) {}
    std::string bytes() {
        if (size() == 0) return {};
        return std::string(reinterpret_cast<const char*>(memoryAt(0)), static_cast<size_t>(size()));
    }
};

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

// A hash whose bytes are seed, seed + 1, ...
inline Hash128 patternHash(uint8_t seed) {
    Hash128 h;
    for (size_t i = 0; i < Hash128::kSize; ++i) h[i] = static_cast<unsigned char>(seed + i);
    return h;
}
