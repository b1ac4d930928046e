/*
 * Checks, joins and splits the names and paths of partial files, and hands out new data file
 * names. The checks, the joining and the splitting work on the text alone, while sameDirectory and
 * makeUniquePartName also ask the file system. The new names are numbered from one counter that
 * the whole process shares under its own mutex.
 */
#include "transfer/partial/PartialPaths.h"

#include <cctype>
#include <mutex>

#include "i4min/file/i4_file_ops.h"
#include "i4min/string/i4_str.h"
#include "transfer/partial/PartialFile.h"

namespace {

std::mutex nameCounterMutex;
uint32_t nameCounter = 0;

}  // namespace

bool isPartFileName(const std::string& name, uint32_t* number) {
    const std::string suffix = PartialFile::kPartSuffix;
    if (name.size() <= suffix.size() || name.size() > suffix.size() + 9) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    uint64_t n = 0;
    for (size_t i = 0; i < name.size() - suffix.size(); ++i) {
        // The cast matters: isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
        n = n * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    if (n > 0xFFFFFFFFull) return false;
    if (number) *number = static_cast<uint32_t>(n);
    return true;
}

bool isSafeSubDirectory(const std::string& dd) {
    if (dd.empty()) return true;
    if (dd[0] == '/' || dd[0] == '\\') return false;
    size_t from = 0;
    // ab/c gives the ranges 0..2 and 3..4, then from is 5 and the loop ends. The <= lets a
    // trailing separator yield one last empty component, which passes.
    while (from <= dd.size()) {
        size_t to = dd.find_first_of("/\\", from);
        if (to == std::string::npos) to = dd.size();
        const std::string component = dd.substr(from, to - from);
        if (component == "..") return false;
        // The cast keeps bytes from 0x80 up, as in UTF-8, from counting as negative and so as
        // control bytes.
        for (const char c : component)
            if (static_cast<unsigned char>(c) < 0x20) return false;
        from = to + 1;
    }
    return true;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/' || directory.back() == '\\') return directory + name;
    return directory + '/' + name;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    // /a gives / rather than an empty string, which would stand for a bare name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sameDirectory(const std::string& a, const std::string& b) {
    i4_str fullA, fullB;
    if (a.empty() || b.empty() || !i4_full_path(a.c_str(), fullA) || !i4_full_path(b.c_str(), fullB)) return false;
    return std::string(fullA.c_str()) == fullB.c_str();
}

// The name in the temp directory: the counter rises past names on disk.
std::string makeUniquePartName(const std::string& tempDir, uint32_t& n) {
    std::lock_guard<std::mutex> lock(nameCounterMutex);
    for (;;) {
        ++nameCounter;
        // After a wrap 0 is skipped, so no name gets the number 0.
        if (nameCounter == 0) ++nameCounter;
        const std::string name = std::to_string(nameCounter) + PartialFile::kPartSuffix;
        const std::string path = joinPath(tempDir, name);
        i4_file_status_struct status;
        if (i4_get_status(path.c_str(), status)) continue;
        if (i4_get_status((path + PartialFile::kMetSuffix).c_str(), status)) continue;
        // Bytes an ended download kept aside under the number: never another's.
        if (i4_get_status((path + PartialFile::kAsideSuffix).c_str(), status)) continue;
        // No file is created here; the risen counter is what keeps the next call from giving the
        // same name.
        n = nameCounter;
        return name;
    }
}

