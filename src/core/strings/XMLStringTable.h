#pragma once
// The user-visible texts of the system, by key.
//
// Two kinds of lookup: by key, where the caller supplies the built-in text
// and the table may replace it with the label of a loaded string document;
// and by number, for the numbered texts 1 to 89 (keys "STRINGS_..."), whose
// built-in texts the table holds itself. A string document looks like
//   <anything><STRINGS><areYouSureExit label="Quit now" /></STRINGS></anything>
// (names matched ignoring case). Nothing in the client loads one, so every
// lookup yields the built-in text.
#include <memory>
#include <string>

class XMLNode;
class i4_file;
class i4_str;

class XMLStringTable
{
public:
    // Index 0 and ids above kLastId are never handed out.
    static constexpr int kLastId = 89;
    static constexpr int kSlots = kLastId + 1;

    XMLStringTable();
    virtual ~XMLStringTable();
    XMLStringTable(const XMLStringTable&) = delete;
    XMLStringTable& operator=(const XMLStringTable&) = delete;

    // The numbered text of id 1 to 89; null for 0 and for ids outside.
    // Valid until the next load.
    const char* getById(int id) const;
    // When the document has STRINGS/<key> with a "label", text := the
    // label; otherwise text keeps what the caller set (the built-in text).
    void lookup(const char* key, i4_str& text) const;
    // The label, or defaultText when there is none. Valid until the next
    // load.
    const char* lookupCStr(const char* key, const char* defaultText) const;
    // The label, or "" when there is none.
    i4_str lookupString(const char* key) const;

    // Parses the stream into the document and takes the numbered texts
    // from it (the built-in text where it has no label). A stream that
    // fails to parse leaves the table unchanged; answers whether it parsed.
    bool load(i4_file* file);

private:
    // The label of STRINGS/<key>, or null.
    const char* label(const char* key) const;

    std::unique_ptr<XMLNode> document_;
    std::string numbered_[kSlots];
};

// The one process-wide table, built on first use and destroyed at exit.
XMLStringTable& stringTable();

// Keys and built-in texts of the numbered texts, index 0 to 89 (index 0:
// empty key and text). Null outside that range.
const char* builtinStringKey(int id);
const char* builtinStringText(int id);

// Display names of the download priorities 0 (low) to 3 (highest): "Low",
// "Normal", "High", "Highest" unless the string document renames them under
// the keys "low", "normal", "high", "highest". "" outside 0 to 3.
const char* priorityName(int level);

// The special tag rows that take the numbered texts 52 onward at start-up,
// in order: row kSpecialTagTextRows[i] gets text kFirstSpecialTagTextId + i.
constexpr int kSpecialTagTextRows[] = {1, 2, 3, 4, 5, 11, 15, 16, 17, 19, 21};
constexpr int kFirstSpecialTagTextId = 52;

// Renames the special tag rows (above) from the table and then rebuilds the
// tag-name map. Installed by the record layer; applyStartupTexts runs it.
using SpecialTagTextsHook = void (*)(const XMLStringTable& table);
void setSpecialTagTextsHook(SpecialTagTextsHook hook);

// Run once while the client starts its services, after the share store has
// loaded: applies the special-tag-row hook when one is installed, then sets
// the priority names and looks each up by its key.
void applyStartupTexts(const XMLStringTable& table);
void applyStartupTexts();  // with stringTable()
