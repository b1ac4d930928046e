/*
 * Loads section headers and key=value lines into memory and answers lookups from there. load
 * decides where new sections and entries are placed, and since findValue stops at the first match,
 * that placement decides which duplicate wins. The typed reads all end in findValue, and those
 * taking an index first build a name such as "key[3]" and call the plain form.
 */
#include "core/ini/IniFile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "i4min/string/i4_str.h"
#include "i4min/string/i4_text.h"

namespace {

// The buffer has room for a name of kMaxLine characters plus brackets, sign and digits. A longer
// name is cut by snprintf, and a null name counts as empty.
std::string indexed(const char* name, int index) {
    char buffer[IniFile::kMaxLine + 32];
    std::snprintf(buffer, sizeof buffer, "%s[%d]", name != nullptr ? name : "", index);
    return buffer;
}

// Decimal value with leading blanks and a sign, as atoi reads it, kept within
// 32 bits.
int32_t toInt(const char* text) {
    // strtoll stops at its own limits for longer numbers, so these are clamped as well:
    // "99999999999" gives 2147483647, and "12abc" gives 12.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

// Creates the unnamed section at once, so that sections_[0] exists before any load, as both load
// and findValue expect.
IniFile::IniFile() : sections_(1) {}

IniFile::~IniFile() = default;

bool IniFile::load(const char* path) {
    if (path == nullptr) return false;
    FILE* f = std::fopen(path, "rt");
    if (f == nullptr) return false;

    // Where this load's entries and sections go: its leading entries ahead of
    // the unnamed section's earlier ones, its sections right after it.
    size_t current = 0;
    size_t leadingAt = 0;
    size_t nextSectionAt = 1;

    char line[kMaxLine + 1];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // Removes the line ending in either form, "\n" or "\r\n". When the character is absent,
        // strcspn gives the line's length and the write merely replaces the terminating zero.
        line[std::strcspn(line, "\n")] = '\0';
        line[std::strcspn(line, "\r")] = '\0';

        if (line[0] == '[') {
            // The last bracket closes the name, so "[Part[2]]" is stored as "Part[2]", the form
            // the indexed lookups ask for. A header with no closing bracket is skipped, and the
            // entries after it still go to the current section.
            char* close = std::strrchr(line + 1, ']');
            if (close == nullptr) continue;
            Section section;
            section.name.assign(line + 1, close);
            // If a first load left the unnamed section and A, a second one with B and C gives
            // unnamed, B, C, A. The newer sections are thus found first.
            sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(nextSectionAt),
                             std::move(section));
            current = nextSectionAt++;
            continue;
        }
        // Only the first character is tested, so a semicolon after a leading blank does not make
        // the line a comment.
        if (line[0] == ';') continue;

        // The first equals sign splits the line: "a=b=c" gives key "a" and value "b=c".
        char* eq = std::strchr(line, '=');
        if (eq == nullptr) continue;
        Entry entry{std::string(line, eq), std::string(eq + 1)};
        // Looked up again for each line, because inserting a section can move the others and leave
        // an older reference dangling.
        std::vector<Entry>& entries = sections_[current].entries;
        if (current == 0) {
            // With x and y already present, new entries p and q give p, q, x, y, which keeps their
            // file order and puts them ahead of the older ones.
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(leadingAt++),
                           std::move(entry));
        } else {
            entries.push_back(std::move(entry));
        }
    }
    std::fclose(f);
    return true;
}

const char* IniFile::findValue(const char* section, const char* key) const {
    if (key == nullptr) return nullptr;
    if (section == nullptr) section = "";
    // The search starts at the unnamed section, so an empty name always finds that one, even if
    // the file has a "[]" header.
    for (const Section& s : sections_) {
        if (i4_stricmp(s.name.c_str(), section) != 0) continue;
        for (const Entry& e : s.entries)
            if (i4_stricmp(e.key.c_str(), key) == 0) return e.value.c_str();
        return nullptr;  // only the first section of that name is searched
    }
    return nullptr;
}

bool IniFile::getString(const char* section, const char* key, i4_str& out) const {
    const char* value = findValue(section, key);
    if (value == nullptr) return false;
    out = value;
    return true;
}

bool IniFile::getString(const char* section, int sectionIndex, const char* key,
                        i4_str& out) const {
    // Section "Part" with index 2 looks up "Part[2]". The temporary string lives until the call
    // returns.
    return getString(indexed(section, sectionIndex).c_str(), key, out);
}

bool IniFile::getString(const char* section, const char* key, int keyIndex, i4_str& out) const {
    return getString(section, indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getString(const char* section, int sectionIndex, const char* key, int keyIndex,
                        i4_str& out) const {
    return getString(indexed(section, sectionIndex).c_str(), indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getInt(const char* section, const char* key, int32_t& out) const {
    const char* value = findValue(section, key);
    if (value == nullptr) return false;
    out = toInt(value);
    return true;
}

bool IniFile::getInt(const char* section, int sectionIndex, const char* key, int32_t& out) const {
    return getInt(indexed(section, sectionIndex).c_str(), key, out);
}

bool IniFile::getInt(const char* section, const char* key, int keyIndex, int32_t& out) const {
    return getInt(section, indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getInt(const char* section, int sectionIndex, const char* key, int keyIndex,
                     int32_t& out) const {
    return getInt(indexed(section, sectionIndex).c_str(), indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getBool(const char* section, const char* key, bool& out) const {
    const char* value = findValue(section, key);
    if (value == nullptr) return false;
    // Any other text, such as "1", "yes" or "true" followed by a blank, sets out to false but
    // still returns true, because the key was found.
    out = i4_stricmp(value, "true") == 0;
    return true;
}

bool IniFile::getBool(const char* section, int sectionIndex, const char* key, bool& out) const {
    return getBool(indexed(section, sectionIndex).c_str(), key, out);
}

bool IniFile::getBool(const char* section, const char* key, int keyIndex, bool& out) const {
    return getBool(section, indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getBool(const char* section, int sectionIndex, const char* key, int keyIndex,
                      bool& out) const {
    return getBool(indexed(section, sectionIndex).c_str(), indexed(key, keyIndex).c_str(), out);
}
