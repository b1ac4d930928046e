/*
 * Holds a root path, owned file records and named directory entries, and converts them to and from
 * XML. Directory entries are refreshed in rounds: mergeDir flags what it touches, then
 * dropUnflagged removes the rest and clears the flags for the next round. File records take no
 * part in this and stay until clear.
 */
#include "share/records/FileAndDirList.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/xml/XMLNode.h"
#include "share/records/FileMeta.h"

namespace {

constexpr const char* kRoot = "Root";
constexpr const char* kFiles = "Files";
constexpr const char* kDir = "Dir";

bool withinBound(const i4_str& text) { return text.length() <= FileAndDirList::kMaxTextBytes; }

}  // namespace

FileAndDirList::FileAndDirList(const char* root) { setRoot(root); }

void FileAndDirList::setRoot(const char* root) {
    std::string text = root ? root : "";
    // "/music" becomes "/music/", and null or empty text becomes "/".
    if (text.empty() || text.back() != '/') text += '/';
    root_ = i4_str(text.c_str());
}

bool FileAndDirList::mergeFile(const FileMeta& record) {
    if (FileMeta* listed = files_.findByHash(record.getHash())) {
        listed->assign(&record);
        return false;
    }
    // The list takes over this copy, so the caller keeps its own record.
    files_.add(new FileMeta(record));
    return true;
}

bool FileAndDirList::mergeDir(const char* name, const char* text) {
    if (!name || !*name) return false;
    for (DirEntry& entry : dirs_) {
        if (entry.name == name) {
            entry.text = i4_str(text ? text : "");
            entry.flag = 1;
            return false;
        }
    }
    DirEntry entry;
    entry.name = i4_str(name);
    entry.text = i4_str(text ? text : "");
    entry.flag = 1;
    dirs_.push_back(entry);
    return true;
}

uint32_t FileAndDirList::dropUnflagged() {
    const size_t before = dirs_.size();
    // With a, b and c unflagged, merging a and d and then dropping removes b and c and answers 2;
    // a and d stay, in order and unflagged.
    dirs_.erase(std::remove_if(dirs_.begin(), dirs_.end(), [](const DirEntry& e) { return e.flag == 0; }),
                dirs_.end());
    for (DirEntry& entry : dirs_) entry.flag = 0;
    return static_cast<uint32_t>(before - dirs_.size());
}

void FileAndDirList::clear() {
    files_.deleteAll();
    dirs_.clear();
    setRoot("");
}

bool FileAndDirList::toXML(XMLNode* node) const {
    if (!node) return false;
    node->deleteChildren();
    node->setChildValue(kRoot, root_.c_str());
    XMLNode* files = new XMLNode(kFiles);
    node->appendChild(files);
    // toXML writes the records without changing the list.
    if (!const_cast<OwnedFileList&>(files_).toXML(files)) return false;
    for (const DirEntry& entry : dirs_) {
        XMLNode* dir = new XMLNode(kDir);
        dir->setAttr("name", entry.name.c_str());
        dir->setAttr("text", entry.text.c_str());
        dir->setAttr("flag", entry.flag ? "1" : "0");
        node->appendChild(dir);
    }
    return true;
}

bool FileAndDirList::fromXML(const XMLNode* node) {
    clear();
    if (!node) return false;
    const char* root = node->getChildValue(kRoot);
    setRoot(root ? root : "");
    // Measured after setRoot, so an added '/' counts towards the limit.
    bool ok = withinBound(root_);
    if (ok) {
        // A missing files node is no error and leaves the file list empty.
        if (const XMLNode* files = node->findChild(kFiles)) {
            FileList read;
            ok = read.fromXML(files);
            // Taken over record by record: the temporary list owns nothing.
            for (int64_t i = 0; i < read.count(); ++i) files_.add(read.at(i));
            read.detachAll();
        }
    }
    XMLChildIterator it(node, kDir);
    while (ok && it.hasNext()) {
        const XMLNode* dir = it.next();
        DirEntry entry;
        i4_str flag;
        // The count is tested before adding, so entry 65,536 is still taken and the next one
        // refuses the whole form.
        if (dirs_.size() >= kMaxDirs || !dir->getAttr("name", entry.name) || entry.name.isEmpty()) {
            ok = false;
            break;
        }
        // A missing text is accepted as empty, and any flag other than "1" reads as clear.
        dir->getAttr("text", entry.text);
        entry.flag = dir->getAttr("flag", flag) && flag == "1" ? 1 : 0;
        ok = withinBound(entry.name) && withinBound(entry.text);
        if (ok) dirs_.push_back(entry);
    }
    if (!ok) clear();
    return ok;
}
