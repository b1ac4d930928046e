/*
 * Builds a map from stored tag names to display texts out of a fixed table of names, string-table
 * keys and default texts. The queries find nothing until init has run, and each init rebuilds the
 * map from empty. A null name is queried as the empty string.
 */
#include "core/records/MetaTagNameMap.h"

#include "core/strings/XMLStringTable.h"

namespace {

struct NameEntry {
    const char* name;
    const char* key;
    const char* defaultText;
};

// Names match byte for byte, so "Length" and "length" need separate rows even though they share a
// key.
constexpr NameEntry kEntries[] = {
    {"0", "complete", "Complete"},
    {"Publisher", "publisher", "Publisher"},
    {"Date", "date", "Date"},
    {"Length", "length", "Length"},
    {"length", "length", "Length"},
    {"MD5 Hash", "rawAudioMD5", "Raw Audio MD5"},
    {"Artist", "artist", "Artist"},
    {"Album", "album", "Album"},
    {"title", "title", "Title"},
    {"Title", "title", "Title"},
    {"Vendor", "vendor", "Vendor"},
    {"Num Channels", "numChannels", "Num Channels"},
    {"Sample Rate", "sampleRate", "Sample Rate"},
    {"Bits per Sample", "bitsPerSample", "Bits per Sample"},
    {"Codec", "codec", "Codec"},
    {"codec", "codec", "Codec"},
    {"Bitrate", "bitrate", "Bitrate"},
    {"bitrate", "bitrate", "Bitrate"},
    {"Width", "width", "Width"},
    {"Height", "height", "Height"},
    {"Framerate", "framerate", "Framerate"},
};

}  // namespace

MetaTagNameMap& MetaTagNameMap::instance() {
    static MetaTagNameMap map;
    return map;
}

void MetaTagNameMap::init() { init(stringTable()); }

void MetaTagNameMap::init(const XMLStringTable& strings) {
    map_.clear();
    for (const NameEntry& e : kEntries) {
        const char* text = strings.lookupCStr(e.key, e.defaultText);
        map_.insert_or_assign(e.name, text != nullptr ? text : e.defaultText);
    }
}

bool MetaTagNameMap::contains(const char* name) const {
    return map_.find(name != nullptr ? name : "") != map_.end();
}

const char* MetaTagNameMap::lookup(const char* name) {
    // operator[] inserts an empty text for an absent name, so contains reports true for it
    // afterwards.
    return map_[name != nullptr ? name : ""].c_str();
}
