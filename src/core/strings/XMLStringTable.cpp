/*
 * Holds a parsed string document and a copy of the numbered texts taken from it. The keyed lookups
 * search the document through label on each call, while getById reads the copies, which the
 * constructor fills with built-in texts and load renews. applyStartupTexts pushes texts outward,
 * to the special tag rows through a hook and to the priority names, so a later load reaches those
 * only when it is run again.
 */
#include "core/strings/XMLStringTable.h"

#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/error/i4_error.h"
#include "i4min/string/i4_str.h"

#include <atomic>

namespace {

constexpr const char* kStringsElement = "STRINGS";
constexpr const char* kLabelAttribute = "label";

constexpr int kPriorityLevels = 4;
constexpr const char* kPriorityKeys[kPriorityLevels] = {"low", "normal", "high", "highest"};
constexpr const char* kPriorityDefaults[kPriorityLevels] = {"Low", "Normal", "High", "Highest"};

std::string* priorityNames()
{
    static std::string names[kPriorityLevels] = {
        kPriorityDefaults[0], kPriorityDefaults[1], kPriorityDefaults[2], kPriorityDefaults[3]};
    return names;
}

std::atomic<SpecialTagTextsHook> specialTagTextsHook{nullptr};

}  // namespace

XMLStringTable::XMLStringTable()
{
    for (int id = 0; id < kSlots; ++id) numbered_[id] = builtinStringText(id);
}

XMLStringTable::~XMLStringTable() = default;

const char* XMLStringTable::getById(int id) const
{
    if (id < 1 || id > kLastId) return nullptr;
    return numbered_[id].c_str();
}

const char* XMLStringTable::label(const char* key) const
{
    if (!document_ || !key) return nullptr;
    XMLNode* strings = document_->findChild(kStringsElement);
    if (!strings) return nullptr;
    XMLNode* entry = strings->findChild(key);
    if (!entry) return nullptr;
    XMLAttr* attr = entry->findAttr(kLabelAttribute);
    if (!attr) return nullptr;
    // Points into the document tree, which the next successful load frees.
    return attr->value.c_str();
}

void XMLStringTable::lookup(const char* key, i4_str& text) const
{
    if (const char* found = label(key)) text = found;
}

const char* XMLStringTable::lookupCStr(const char* key, const char* defaultText) const
{
    const char* found = label(key);
    return found ? found : defaultText;
}

i4_str XMLStringTable::lookupString(const char* key) const
{
    const char* found = label(key);
    return i4_str(found ? found : "");
}

bool XMLStringTable::load(i4_file* file)
{
    if (!file) return false;
    // Parse into a fresh tree so that a failed parse leaves the table as it was.
    auto parsed = std::make_unique<XMLNode>();
    try {
        XMLParser parser;
        if (!parser.parseFile(file, parsed.get())) return false;
    } catch (const i4_err&) {
        return false;
    }
    // Has to come before the loop, because label searches document_.
    document_ = std::move(parsed);
    for (int id = 1; id < kSlots; ++id) {
        const char* found = label(builtinStringKey(id));
        // Falls back to the built-in text and not to the current one, so no label of the previous
        // document survives.
        numbered_[id] = found ? found : builtinStringText(id);
    }
    return true;
}

XMLStringTable& stringTable()
{
    static XMLStringTable table;
    return table;
}

const char* priorityName(int level)
{
    if (level < 0 || level >= kPriorityLevels) return "";
    return priorityNames()[level].c_str();
}

void setSpecialTagTextsHook(SpecialTagTextsHook hook) { specialTagTextsHook = hook; }

void applyStartupTexts(const XMLStringTable& table)
{
    // Loaded once into a local, so the null test and the call see the same pointer even if the
    // hook is changed in between.
    if (SpecialTagTextsHook hook = specialTagTextsHook.load()) hook(table);

    std::string* names = priorityNames();
    for (int level = 0; level < kPriorityLevels; ++level) {
        // Starting from the default and not from names[level] drops a name left by an earlier
        // table: with no "low" label, level 0 returns to "Low".
        i4_str text(kPriorityDefaults[level]);
        table.lookup(kPriorityKeys[level], text);
        names[level] = text.c_str();
    }
}

void applyStartupTexts() { applyStartupTexts(stringTable()); }
