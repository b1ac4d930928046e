#pragma once
// FilterMaster: the words that keep search results from the user. The file
// "filters.txt" in the data directory holds one text per line (CR and LF end
// lines; empty lines are skipped; a line is cut at 255 characters). A result
// is filtered out when any string tag of it contains one of the texts,
// ignoring case.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FileList;
class Meta;
class SN_FindStr;

class FilterMaster {
public:
    static constexpr const char* kFileName = "filters.txt";
    // Characters kept of one line.
    static constexpr size_t kMaxLine = 255;
    // Bytes read of the file at most.
    static constexpr long kMaxFileBytes = 16L * 1024 * 1024;

    FilterMaster();
    ~FilterMaster();
    FilterMaster(const FilterMaster&) = delete;
    FilterMaster& operator=(const FilterMaster&) = delete;

    // Clears the filter and reads "filters.txt" from the data directory (or
    // from path when given); false (empty filter) when it cannot be opened.
    bool load(const char* path = nullptr);
    // One filter text (ignored when empty).
    void addLine(const char* text);
    void clear();
    // Whether the record matches a filter text; false while none is loaded.
    bool check(const Meta* record) const;

    size_t lineCount() const;
    std::vector<std::string> lines() const;
    // Every filter text, joined with "\r\n".
    std::string joinedLines() const;
    // Writes the text over the filter file (the last one loaded, else the
    // data directory's): the file is replaced whole, and no ".bak" copy is
    // kept. The filter in memory stays as it is. False when the file could
    // not be written (it is then left as it was).
    bool writeFile(const std::string& text);
    // The list keeps only copies of its records that match a filter text.
    void keepMatching(FileList& list) const;

private:
    std::string defaultPath() const;
    void addLineLocked(const char* text);
    void clearLocked();

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::string path_;
    // One term per line, tried in turn: a file of many lines must not
    // become a search tree as deep as the file is long.
    std::vector<std::unique_ptr<SN_FindStr>> terms_;
};

FilterMaster& theFilterMaster();
