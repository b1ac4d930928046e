/*
 * Keeps the filter texts in two parallel lists, the lines as given and one lower-case search term
 * for each, and tests records against the terms. Every access to them takes lock_, which is not
 * recursive: methods ending in Locked expect it to be held, and the public ones must not call each
 * other while holding it. Writing the file does not change the terms, so new text takes effect
 * only after another load.
 */
#include "dht/FilterMaster.h"

#include <cstdio>

#include "core/options/AppOptions.h"
#include "i4min/file/i4_safe_file.h"
#include "i4min/string/i4_str.h"
#include "i4min/string/i4_text.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/search/SearchNode.h"

FilterMaster& theFilterMaster()
{
    static FilterMaster filter;
    return filter;
}

FilterMaster::FilterMaster() = default;

FilterMaster::~FilterMaster() = default;

bool FilterMaster::load(const char* path)
{
    std::lock_guard<std::mutex> guard(lock_);
    clearLocked();
    // The path is remembered even when opening fails, so a later writeFile creates the file there.
    // A load without a path goes back to the default one.
    path_ = path ? std::string(path) : defaultPath();

    std::FILE* file = std::fopen(path_.c_str(), "rb");
    if (!file) return false;
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        // The loop ends once the limit is reached, so room is at least 1 here; the last block is
        // cut to fit.
        const size_t room = static_cast<size_t>(kMaxFileBytes) - text.size();
        text.append(buffer, n < room ? n : room);
        if (text.size() >= static_cast<size_t>(kMaxFileBytes)) break;
    }
    std::fclose(file);

    // The line reader stops at a NUL as at a line end; step over it so the
    // rest of the file still counts.
    for (char& c : text)
        if (c == '\0') c = '\n';
    char line[kMaxLine + 1];
    int64_t cursor = 0;
    const auto size = static_cast<int64_t>(text.size());
    while (cursor < size) {
        i4_get_line(line, sizeof line, text.c_str(), &cursor);
        addLineLocked(line);
    }
    return true;
}

void FilterMaster::addLine(const char* text)
{
    std::lock_guard<std::mutex> guard(lock_);
    addLineLocked(text);
}

void FilterMaster::addLineLocked(const char* text)
{
    if (!text || !*text) return;
    std::string kept(text);
    if (kept.size() > kMaxLine) kept.resize(kMaxLine);
    // The original spelling is kept for lines() and joinedLines(); only the search term is
    // lowered.
    lines_.push_back(kept);
    i4_str lower(kept.c_str());
    lower.toLower();
    terms_.push_back(std::make_unique<SN_FindStr>(lower.c_str()));
}

void FilterMaster::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    clearLocked();
}

void FilterMaster::clearLocked()
{
    lines_.clear();
    terms_.clear();
}

bool FilterMaster::check(const Meta* record) const
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!record) return false;
    for (const std::unique_ptr<SN_FindStr>& term : terms_)
        if (term->match(record)) return true;
    return false;
}

size_t FilterMaster::lineCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
}

std::vector<std::string> FilterMaster::lines() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // A copy, so the caller can read it without the lock while the filter changes.
    return lines_;
}

std::string FilterMaster::defaultPath() const
{
    AppOptions* options = theAppOptions();
    // Without options the bare file name is used, relative to the current directory.
    return options ? std::string(options->dataDirectory().c_str()) + '/' + kFileName : kFileName;
}

std::string FilterMaster::joinedLines() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::string joined;
    for (size_t i = 0; i < lines_.size(); ++i) {
        // The separator goes between lines only: "a" and "b" give "a\r\nb", with no line end after
        // the last.
        if (i > 0) joined += "\r\n";
        joined += lines_[i];
    }
    return joined;
}

bool FilterMaster::writeFile(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::string path = path_.empty() ? defaultPath() : path_;
    // Replaced whole, so that a crash while writing never leaves the filter
    // cut short; no older copy is kept beside it.
    i4_safe_file file(path.c_str(), I4_WRITE | I4_TRUNCATE, i4_safe_backup::none);
    if (!file.isOpen()) return false;
    if (!text.empty()) file.write(text.data(), static_cast<int64_t>(text.size()));
    return file.close();
}

void FilterMaster::keepMatching(FileList& list) const
{
    // The matching records are copied before the list lets go of its own
    // (a list that owns its records deletes them as it takes the copies).
    FileList matching;
    for (uint32_t i = 0; i < list.count(); ++i)
        if (FileMeta* record = list.at(i); record && check(record)) matching.add(record);
    OwnedFileList copies;
    copies.assign(&matching);
    // matching only borrows the records of list, so it must let go of them before list replaces
    // its own.
    matching.detachAll();
    list.assign(&copies);
}
