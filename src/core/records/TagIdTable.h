#pragma once
// The special tag-id table: the well-known tags that travel under a one-byte
// id instead of a text name. Rows 0 to 32; the rows in use are
//   1 "Name" (string)         9 "gap start" (int)    17 "Version" (int)
//   2 "Size" (int)           10 "gap end" (int)      18 "tempFileName" (string)
//   3 "Type" (string)        11 "Description" (str)  19 "Priority" (int)
//   4 "Format" (string)      12 "ping" (int)         20 "state" (int)
//   5 "Collection Type" (s)  13 "history" (int)      21 "Availability" (int)
//   6 "Part path" (string)   14 "pref" (int)         22 "QTime" (int)
//   7 "Part Hash" (hash)     15 "Port" (int)         23 "parts" (int)
//   8 "part trans" (int)     16 "IP" (int)           24 "Priority" (int)
//                                                    32 "flags" (int)
// Rows 0 and 25 to 31 are unset (type 0). A special tag's name is the
// one-character string of its id.
//
// The table is written on the main thread before the task thread starts
// (initSpecialTagTable, then the start-up texts) and only read afterwards.

#include <cstdint>

class XMLStringTable;

constexpr uint32_t kSpecialTagRows = 33;
constexpr uint32_t kLastSpecialTag = 32;

// Well-known ids.
enum SpecialTagId : uint32_t {
    TAGID_NAME = 1,
    TAGID_SIZE = 2,
    TAGID_TYPE = 3,
    TAGID_FORMAT = 4,
    TAGID_COLLECTION_TYPE = 5,
    TAGID_PART_PATH = 6,
    TAGID_PART_HASH = 7,
    TAGID_PART_TRANS = 8,
    TAGID_GAP_START = 9,
    TAGID_GAP_END = 10,
    TAGID_DESCRIPTION = 11,
    TAGID_PING = 12,
    TAGID_HISTORY = 13,
    TAGID_PREF = 14,
    TAGID_PORT = 15,
    TAGID_IP = 16,
    TAGID_VERSION = 17,
    TAGID_TEMP_FILE_NAME = 18,
    TAGID_PRIORITY = 19,
    TAGID_STATE = 20,
    TAGID_AVAILABILITY = 21,
    TAGID_QTIME = 22,
    TAGID_PARTS = 23,
    TAGID_PRIORITY2 = 24,
    TAGID_FLAGS = 32,
};

// (Re)fills the table with its built-in rows and display names. The table
// holds the same rows before the first call, so records read early see them
// too; the application calls it once at construction. It also installs
// applySpecialTagTexts as the string table's start-up hook.
void initSpecialTagTable();

// Row fields; for an id above 32 type 0, "" and flags true.
uint32_t specialTagType(uint32_t id);
// The one-character name of the id ("" for 0); "" above 32.
const char* specialTagName(uint32_t id);
// The display name ("" for unset rows and above 32).
const char* specialTagDisplayName(uint32_t id);
// The table's two flags; true for ids outside 1 to 32.
bool specialTagFirstFlag(uint32_t id);
bool specialTagSecondFlag(uint32_t id);

// Start-up texts: renames rows 1, 2, 3, 4, 5, 11, 15, 16, 17, 19 and 21, in
// that order, to the table's numbered texts 52 to 62, then rebuilds the
// tag-name map from the same table (MetaTagNameMap::init). The string
// table's applyStartupTexts runs it through the hook installed by
// initSpecialTagTable.
void applySpecialTagTexts(const XMLStringTable& table);
