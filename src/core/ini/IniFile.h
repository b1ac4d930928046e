#pragma once
// IniFile: a read-only view of a text file of section headers ("[name]") and
// key=value lines.
//
// The file's entries before the first header belong to an unnamed first
// section; the other sections follow in file order. Lookups take the first
// section whose name matches (ignoring case) and, in it only, the first entry
// whose key matches (ignoring case). Keys and values are kept verbatim, with
// their blanks.

#include <cstdint>
#include <string>
#include <vector>

class i4_str;

class IniFile {
public:
    // Longest line, section name, key and value kept; a longer line is read in
    // pieces of this many characters, each taken as a line of its own.
    static constexpr size_t kMaxLine = 1023;

    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Reads the file; false when it cannot be opened. A second load adds to
    // what is there, ahead of it: its sections come right after the unnamed
    // one and its leading entries first in the unnamed one.
    bool load(const char* path);

    // The value of key in section ("" or null names the unnamed section), or
    // null when absent. Valid until the object is destroyed or loads again.
    const char* findValue(const char* section, const char* key) const;

    // Each typed read answers false, leaving `out` unchanged, when the value
    // is absent. The forms with an index look the name up as "%s[%d]".
    bool getString(const char* section, const char* key, i4_str& out) const;
    bool getString(const char* section, int sectionIndex, const char* key, i4_str& out) const;
    bool getString(const char* section, const char* key, int keyIndex, i4_str& out) const;
    bool getString(const char* section, int sectionIndex, const char* key, int keyIndex,
                   i4_str& out) const;

    // The value as a decimal number (leading blanks and a sign allowed; the
    // digits up to the first other character count; no digits give 0).
    bool getInt(const char* section, const char* key, int32_t& out) const;
    bool getInt(const char* section, int sectionIndex, const char* key, int32_t& out) const;
    bool getInt(const char* section, const char* key, int keyIndex, int32_t& out) const;
    bool getInt(const char* section, int sectionIndex, const char* key, int keyIndex,
                int32_t& out) const;

    // out is true exactly when the value is "true", ignoring case.
    bool getBool(const char* section, const char* key, bool& out) const;
    bool getBool(const char* section, int sectionIndex, const char* key, bool& out) const;
    bool getBool(const char* section, const char* key, int keyIndex, bool& out) const;
    bool getBool(const char* section, int sectionIndex, const char* key, int keyIndex,
                 bool& out) const;

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    // sections_[0] is the unnamed first section.
    std::vector<Section> sections_;
};
