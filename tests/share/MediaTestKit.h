/*
 * Feeds bytes to a media importer and collects what it writes into a fresh record. A test builds
 * the bytes with the put helpers or loads them with readFixture, passes them to run, and then
 * queries the returned Result by tag name or tag id. For fixtures, readProbe supplies expected
 * values as text, and probeNumber and lengthSeconds turn text into numbers, with -1 for "no
 * value". The importer belongs to the caller, so any state it keeps carries over between runs.
 */
#pragma once
// Helpers for the media importer tests: run an importer over bytes held in
// memory or over a fixture file, and read back the tags it added.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"
#include "share/import/Importer.h"

namespace mediakit {

using Bytes = std::vector<uint8_t>;

// __FILE__ is this header's path as the compiler was given it, so with a relative path the result
// depends on the working directory.
inline std::string fixtureDir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/";
}

// A fixture that can't be opened gives an empty vector, not an error.
inline Bytes readFixture(const std::string& name) {
    std::ifstream in(fixtureDir() + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ffprobe's and mediainfo's findings recorded beside a fixture.
inline std::map<std::string, std::string> readProbe(const std::string& name) {
    std::map<std::string, std::string> out;
    std::ifstream in(fixtureDir() + name + ".probe");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Splits at the first '=' only: "a=b=c" stores "b=c" under "a". Lines without one are
        // skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

struct Result {
    bool taken = false;
    std::unique_ptr<FileMeta> record = std::make_unique<FileMeta>();

    std::string text(const char* name) const {
        char buffer[1024];
        return record->getTagText(name, buffer, sizeof buffer);
    }
    bool has(const char* name) const { return record->findTag(name) != nullptr; }
    int32_t integer(const char* name) const { return record->getTagInt(name); }
    float real(const char* name) const { return record->getTagFloat(name); }
    std::string type() const {
        char buffer[256];
        return record->getTagTextById(TAGID_TYPE, buffer, sizeof buffer);
    }
    std::string format() const {
        char buffer[256];
        return record->getTagTextById(TAGID_FORMAT, buffer, sizeof buffer);
    }
};

// Runs the importer over a copy of the bytes (so a read past them shows
// under the sanitizer).
inline Result run(Importer& importer, const Bytes& bytes, const char* extension, const char* path = "") {
    Result r;
    r.record->setPath(path);
    auto* copy = new uint8_t[bytes.size() + 1];
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), copy);
    {
        // The inner block ends the file object's life before the buffer under it is freed.
        i4_ram_file_class file(copy, static_cast<int64_t>(bytes.size()), 0);
        file.seek(0);
        r.taken = importer.import(r.record.get(), &file, extension);
    }
    delete[] copy;
    return r;
}

inline void putLE32(Bytes& b, uint32_t v) {
    // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void putBE32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void putText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

inline double probeNumber(const std::map<std::string, std::string>& probe, const std::string& key) {
    auto it = probe.find(key);
    // Tested before std::stod, which throws on text that holds no number.
    if (it == probe.end() || it->second.empty() || it->second == "N/A") return -1;
    return std::stod(it->second);
}

// "mm:ss" or "hh:mm:ss" as seconds.
inline int lengthSeconds(const std::string& text) {
    int a = 0, b = 0, c = 0;
    // The three-field form has to be tried first: "1:02:03" also satisfies the two-field pattern,
    // which would give 62 instead of 3723.
    if (std::sscanf(text.c_str(), "%d:%d:%d", &a, &b, &c) == 3) return a * 3600 + b * 60 + c;
    if (std::sscanf(text.c_str(), "%d:%d", &a, &b) == 2) return a * 60 + b;
    return -1;
}

}  // namespace mediakit
