/*
 * Keeps one static array of 33 rows, indexed by tag id, that the getters read after a range check.
 * The rows are filled on first access, filled again by initSpecialTagTable, and partly renamed
 * from a string table by applySpecialTagTexts. Calling initSpecialTagTable after the texts were
 * applied brings the built-in display names back.
 */
#include "core/records/TagIdTable.h"

#include <string>

#include "core/records/MetaTagNameMap.h"
#include "core/strings/XMLStringTable.h"

namespace {

struct SpecialTagRow {
    uint32_t type = 0;
    uint8_t firstFlag = 0;
    uint8_t secondFlag = 0;
    std::string displayName;
    char name[2] = {0, 0};
};

struct BuiltinRow {
    uint32_t id;
    uint32_t type;
    const char* displayName;
};

constexpr BuiltinRow kBuiltinRows[] = {
    {1, 2, "Name"},        {2, 3, "Size"},          {3, 2, "Type"},
    {4, 2, "Format"},      {5, 2, "Collection Type"}, {6, 2, "Part path"},
    {7, 1, "Part Hash"},   {8, 3, "part trans"},    {9, 3, "gap start"},
    {10, 3, "gap end"},    {11, 2, "Description"},  {12, 3, "ping"},
    {13, 3, "history"},    {14, 3, "pref"},         {15, 3, "Port"},
    {16, 3, "IP"},         {17, 3, "Version"},      {18, 2, "tempFileName"},
    {19, 3, "Priority"},   {20, 3, "state"},        {21, 3, "Availability"},
    {22, 3, "QTime"},      {23, 3, "parts"},        {24, 3, "Priority"},
    {32, 3, "flags"},
};

void fill(SpecialTagRow* rows) {
    // Resetting first leaves ids without a built-in row, such as 25 to 31, at type 0 on a refill
    // too.
    for (uint32_t id = 0; id < kSpecialTagRows; ++id) rows[id] = SpecialTagRow();
    for (const BuiltinRow& b : kBuiltinRows) {
        SpecialTagRow& row = rows[b.id];
        row.type = b.type;
        row.displayName = b.displayName;
        row.firstFlag = (b.id == 1 || b.id == 5 || b.id == 11) ? 1 : 0;
    }
    for (uint32_t id = 0; id < kSpecialTagRows; ++id) {
        // The id and a terminator make the name a C string: id 2 gives the single character with
        // code 2, and id 0 gives an empty string.
        rows[id].name[0] = static_cast<char>(id);
        rows[id].name[1] = '\0';
        rows[id].secondFlag = 0;
    }
}

SpecialTagRow* table() {
    static SpecialTagRow* rows = [] {
        static SpecialTagRow storage[kSpecialTagRows];
        fill(storage);
        return storage;
    }();
    return rows;
}

}  // namespace

void initSpecialTagTable() {
    fill(table());
    setSpecialTagTextsHook(&applySpecialTagTexts);
}

uint32_t specialTagType(uint32_t id) { return id <= kLastSpecialTag ? table()[id].type : 0; }

const char* specialTagName(uint32_t id) {
    return id <= kLastSpecialTag ? table()[id].name : "";
}

// The pointer leads into the row's std::string, so renaming or refilling the row can invalidate
// it.
const char* specialTagDisplayName(uint32_t id) {
    return id <= kLastSpecialTag ? table()[id].displayName.c_str() : "";
}

bool specialTagFirstFlag(uint32_t id) {
    if (id < 1 || id > kLastSpecialTag) return true;
    return table()[id].firstFlag != 0;
}

bool specialTagSecondFlag(uint32_t id) {
    if (id < 1 || id > kLastSpecialTag) return true;
    return table()[id].secondFlag != 0;
}

void applySpecialTagTexts(const XMLStringTable& table_) {
    // Advances by one per listed row, whatever the row's number: row 5 takes text 56 and the next
    // one, row 11, takes 57.
    int textId = kFirstSpecialTagTextId;
    for (int row : kSpecialTagTextRows) {
        const char* text = table_.getById(textId++);
        table()[row].displayName = text != nullptr ? text : "";
    }
    MetaTagNameMap::instance().init(table_);
}
