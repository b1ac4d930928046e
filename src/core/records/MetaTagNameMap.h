#pragma once
// The display texts of ordinary tag names ("bitrate" is shown as "Bitrate",
// "0" as "Complete" and so on): an ordered map from a tag name (byte-wise
// order) to its text. One process-wide instance, empty until init(), which
// the start-up texts run; read-only afterwards.

#include <map>
#include <string>

class XMLStringTable;

class MetaTagNameMap {
public:
    MetaTagNameMap() = default;
    virtual ~MetaTagNameMap() = default;

    // The one instance.
    static MetaTagNameMap& instance();

    // Empties the map, then inserts its 21 entries, each text looked up in
    // the string table (the process-wide one by default) by its key, with
    // the built-in default.
    void init();
    void init(const XMLStringTable& strings);

    // Whether the map holds the name (null is taken as "").
    bool contains(const char* name) const;
    // The name's text; an absent name gets an empty entry (test contains
    // first).
    const char* lookup(const char* name);

    size_t size() const { return map_.size(); }

private:
    std::map<std::string, std::string> map_;
};
