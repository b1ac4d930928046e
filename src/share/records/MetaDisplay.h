#pragma once
// MetaDisplay: tagged records on the console, through the user interface's
// printLine, one call per line.
//
// printTags prints a table: a header of the first record's tag display names
// (each followed by a tab), then one line per record, "(n) " and, for each
// column, the record's value text for that tag name (at most 127
// characters; empty when it lacks the tag) followed by a tab. Columns come
// from the first record alone, at most kMaxColumns of them.

#include <cstdint>
#include <string>
#include <vector>

class Meta;
class MetaList;

class MetaDisplay {
public:
    static constexpr size_t kMaxColumns = 254;
    // Value texts are read into a buffer of this size.
    static constexpr size_t kValueBuffer = 128;

    // Nothing for null; "None." for an empty list.
    static void printTags(const MetaList* records);
    // "None." for null; otherwise "Meta Information:" and one line
    // "%s:\t\t%s" per tag (display name, value text).
    static void printMetaInfo(const Meta* record);

    // Prints the header line from the record's tags and fills columns with
    // their names.
    static void printHeader(const Meta* record, std::vector<std::string>& columns);
    // Prints the line of one record, numbered index.
    static void printRow(const Meta* record, const std::vector<std::string>& columns,
                         int32_t index);
};
