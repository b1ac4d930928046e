#pragma once
// The skin loader: a skin is a directory holding "ui.xml", a string document
// (see XMLStringTable) whose root element carries a non-zero integer
// attribute "version". Loading a skin fills the string table from it; a skin
// that cannot be used falls back to the default skin, "skins/default/" in the
// data directory. The directory of the skin in use is kept in the settings
// under "uiPath". Nothing in the client builds a skin loader: every text is
// the built-in one.
#include <cstdint>

#include "i4min/string/i4_str.h"

class AppOptions;
class XMLNode;
class XMLStringTable;

class Skin
{
public:
    // A "ui.xml" larger than this is refused unread.
    static constexpr int64_t kMaxSkinBytes = 1 << 20;
    static constexpr const char* kPathKey = "uiPath";
    static constexpr const char* kSkinFile = "ui.xml";

    // Both outlive the loader; the settings may be null (the default skin
    // is then taken from the working directory, and nothing is stored).
    Skin(AppOptions* settings, XMLStringTable& table);

    // Loads the skin named by the settings' "uiPath", or the default skin
    // when none is set. True when a skin was loaded.
    bool load();
    // Loads the skin in the directory. When it cannot be used (its "ui.xml"
    // is missing, unreadable, too long, does not parse or has no version),
    // prints "Error: Invalid skin version" and falls back to the default
    // skin with "Loading default skin..."; when the default skin itself
    // cannot be used, prints "This is the default skin, reinstall clean" and
    // answers false, the table left as it was. When the loaded skin's
    // directory differs from the one in use, it is stored under "uiPath" and
    // the start-up texts are applied again.
    bool loadPath(const char* directory);

    // The directory of the skin in use; "" before one was loaded.
    const i4_str& currentPath() const { return current_; }
    // "<data directory>/skins/default/".
    i4_str defaultPath() const;

    // Parses the bytes of a "ui.xml" (at most kMaxSkinBytes) into doc and
    // answers the root's "version" attribute; 0 when the text is too long,
    // does not parse or has no non-zero integer version.
    static int32_t readSkinDocument(const char* bytes, int64_t length, XMLNode& doc);

private:
    // Loads one directory without falling back; false with a printed reason.
    bool tryPath(const i4_str& directory);

    AppOptions* settings_;
    XMLStringTable& table_;
    i4_str current_;
};
