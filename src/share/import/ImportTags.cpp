/*
 * Builds tags and appends them to a record, giving the importers one shared rule for values not
 * worth adding. Nothing here looks for an existing tag of the same name, so repeated calls each
 * pass another one to the record.
 */
#include "share/import/ImportTags.h"

#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "share/records/FileMeta.h"

void addTypeTag(FileMeta& record, const char* type) {
    if (type == nullptr) return;
    record.addTag(MetaTag::makeTagById(TAGID_TYPE, type));
}

void addFormatTag(FileMeta& record, const char* format) {
    if (format == nullptr) return;
    record.addTag(MetaTag::makeTagById(TAGID_FORMAT, format));
}

void addImportString(FileMeta& record, const char* name, const char* text, bool always) {
    if (!always && (text == nullptr || *text == '\0')) return;
    // A null text gets this far only with always set, and is then added as an empty string.
    record.addTag(MetaTag::makeTag(TAG_STRING, name, text ? text : ""));
}

void addImportInt(FileMeta& record, const char* name, int32_t value, bool always) {
    if (!always && value == 0) return;
    record.addTag(MetaTag::makeTag(TAG_INT, name, &value));
}

void addImportFloat(FileMeta& record, const char* name, float value) {
    if (value == 0.0f) return;
    record.addTag(MetaTag::makeTag(TAG_FLOAT, name, &value));
}

i4_str commentTagName(const char* key) {
    i4_str name(key);
    name.toLower();
    if (name.length() > 0) {
        const char first = name[0];
        // Lowering came first, so an ASCII capital is in range too; a key starting with a digit or
        // a non-ASCII byte stays as lowered.
        if (first >= 'a' && first <= 'z') {
            i4_str upper(static_cast<char>(first - 'a' + 'A'));
            upper.append(name.c_str() + 1);
            return upper;
        }
    }
    return name;
}
