/*
 * Reads a skin's "ui.xml" into memory, checks it and only then hands the same bytes to the string
 * table. load picks the directory and passes it to loadPath, which runs tryPath for the wanted
 * directory and, if that fails, for a differing default one. A success in a new directory updates
 * current_, the stored setting and the start-up texts.
 */
#include "core/strings/Skin.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/options/AppOptions.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// The directory with one trailing '/'.
i4_str withSeparator(const char* directory) {
    std::string text = directory ? directory : "";
    // A trailing backslash counts as a separator too and is kept; "skins/dark" becomes
    // "skins/dark/".
    if (text.empty() || (text.back() != '/' && text.back() != '\\')) text += '/';
    return i4_str(text.c_str());
}

// The whole of a bounded stream; false when it is longer than the bound or a
// read fails.
bool readBounded(i4_file* file, std::vector<char>& out) {
    const int64_t size = file->size();
    // Checked before the resize, so the bound also limits the memory taken: 1048576 bytes pass,
    // one more is refused.
    if (size < 0 || size > Skin::kMaxSkinBytes) return false;
    out.resize(static_cast<size_t>(size));
    int64_t got = 0;
    while (got < size) {
        const int64_t n = file->read(out.data() + got, size - got);
        // A read may deliver less than asked, so the loop goes on from got; a result of 0 has to
        // end it, or a stream shorter than its size would loop for ever.
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

}  // namespace

Skin::Skin(AppOptions* settings, XMLStringTable& table) : settings_(settings), table_(table) {}

i4_str Skin::defaultPath() const {
    const char* data = settings_ ? settings_->dataDirectory().c_str() : "";
    std::string text(*data ? data : ".");
    text += "/skins/default/";
    return i4_str(text.c_str());
}

bool Skin::load() {
    const char* stored = settings_ ? settings_->getChildValue(kPathKey) : nullptr;
    if (stored && *stored) return loadPath(stored);
    return loadPath(defaultPath().c_str());
}

bool Skin::loadPath(const char* directory) {
    const i4_str wanted = withSeparator(directory);
    const i4_str fallback = defaultPath();
    if (tryPath(wanted)) return true;
    // Without this test a failing default skin would be tried, and its error printed, twice.
    if (wanted != fallback) {
        uiPrintLine("%s", "Loading default skin...");
        if (tryPath(fallback)) return true;
    }
    uiPrintLine("%s", "This is the default skin, reinstall clean");
    return false;
}

bool Skin::tryPath(const i4_str& directory) {
    const std::string name = std::string(directory.c_str()) + kSkinFile;
    std::unique_ptr<i4_file> file(i4_open(name.c_str(), I4_READ));
    std::vector<char> bytes;
    // A skin that cannot be read has no version either.
    XMLNode doc;
    if (!file || !readBounded(file.get(), bytes) ||
        readSkinDocument(bytes.data(), static_cast<int64_t>(bytes.size()), doc) == 0) {
        uiPrintLine("%s", "Error: Invalid skin version");
        return false;
    }
    // Only a skin that passed is read into the table, from the same bytes.
    i4_ram_file_class stream(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    if (!table_.load(&stream)) {
        uiPrintLine("%s", "Error: Invalid skin version");
        return false;
    }
    // Loading the same directory again refreshes the table but skips the setting and the start-up
    // texts.
    if (current_ != directory) {
        current_ = directory;
        if (settings_) settings_->setChildValue(kPathKey, directory.c_str());
        applyStartupTexts(table_);
    }
    return true;
}

int32_t Skin::readSkinDocument(const char* bytes, int64_t length, XMLNode& doc) {
    if (!bytes || length <= 0 || length > kMaxSkinBytes) return 0;
    try {
        XMLParser parser;
        if (!parser.parseInto(bytes, &doc, length)) return 0;
    } catch (const i4_err&) {
        return 0;
    }
    i4_str version;
    if (!doc.getAttr("version", version)) return 0;
    // A whole decimal number, nothing else.
    const char* text = version.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // "12" gives 12; "12a" stops at the 'a' and gives 0; "3000000000" fits a long long but not an
    // int32_t and gives 0. A version of "0" also answers 0, which tryPath takes as unusable.
    if (end == text || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}
