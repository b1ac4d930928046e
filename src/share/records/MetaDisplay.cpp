/*
 * Prints tagged records as lines of text, either as a table of many records or as a plain list of
 * one record's tags. For a table, the first record's tags fix the columns: the header step
 * collects their names and the row step looks those names up in its own record, so a cell depends
 * on the tag name and not on the order of tags. The name vector is the one thing passed between
 * the two steps, and nothing is kept between calls.
 */
#include "share/records/MetaDisplay.h"

#include "core/records/Meta.h"
#include "core/records/MetaList.h"
#include "core/records/MetaTag.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"

namespace {

// The numbered text "STRINGS_NONE" (built-in "None.").
constexpr int kNoneTextId = 26;

const char* noneText() {
    const char* text = stringTable().getById(kNoneTextId);
    return text != nullptr ? text : "None.";
}

LLIterator tagsOf(const Meta* record) { return LLIterator(const_cast<LL&>(record->tags())); }

}  // namespace

void MetaDisplay::printTags(const MetaList* records) {
    if (records == nullptr) return;
    const Meta* first = records->getAt(0);
    if (first == nullptr) {
        uiPrintLine("%s", noneText());
        return;
    }
    std::vector<std::string> columns;
    printHeader(first, columns);
    LLIterator it(const_cast<LL&>(records->list()));
    int32_t index = 1;
    while (it.hasNext()) printRow(static_cast<const Meta*>(it.next()), columns, index++);
}

void MetaDisplay::printHeader(const Meta* record, std::vector<std::string>& columns) {
    columns.clear();
    std::string header;
    if (record != nullptr) {
        LLIterator it = tagsOf(record);
        while (it.hasNext() && columns.size() < kMaxColumns) {
            auto* tag = static_cast<MetaTag*>(it.next());
            const char* display = MetaTag::displayName(tag);
            // A skipped tag adds neither a heading nor a name, so the two stay in step, and it
            // does not use up one of the kMaxColumns places.
            if (display == nullptr || display[0] == '\0' || !tag->hasName()) continue;
            columns.emplace_back(tag->getName());
            header += display;
            header += '\t';
        }
    }
    uiPrintLine("%s", header.c_str());
}

void MetaDisplay::printRow(const Meta* record, const std::vector<std::string>& columns,
                           int32_t index) {
    std::string line(1, '(');
    line += std::to_string(index);
    line += ") ";
    for (const std::string& name : columns) {
        char value[kValueBuffer];
        // Starting empty gives a null record a blank cell; the tab that follows still goes out, so
        // later cells keep their column.
        value[0] = '\0';
        if (record != nullptr) record->getTagText(name.c_str(), value, sizeof value);
        line += value;
        line += '\t';
    }
    uiPrintLine("%s", line.c_str());
}

void MetaDisplay::printMetaInfo(const Meta* record) {
    if (record == nullptr) {
        uiPrintLine("%s", noneText());
        return;
    }
    uiPrintLine("%s", stringTable().lookupCStr("metaInfo", "Meta Information:"));
    LLIterator it = tagsOf(record);
    while (it.hasNext()) {
        auto* tag = static_cast<MetaTag*>(it.next());
        char value[kValueBuffer];
        const char* text = tag->valueText(value, sizeof value);
        uiPrintLine("%s:\t\t%s", MetaTag::displayName(tag), text != nullptr ? text : "");
    }
}
