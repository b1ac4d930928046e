/*
 * Maintains a tree of shared directories in which each node holds a real path, an alias used in
 * virtual paths, its own records and its child nodes. A parent owns its children and a node owns
 * its records; setParent keeps both ends of the link in step, and deleting a node unlinks it and
 * takes its subtree along. Paths are brought to one canonical form on entry so that they can be
 * compared directly. Searches try the node before its children. An empty record path serves as a
 * mark: clearMarks sets it, and refreshFromDownloads removes the records that still carry it.
 */
#include "share/store/ShareTree.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hash/MD4.h"
#include "core/records/MetaTag.h"
#include "core/text/TextHelpers.h"
#include "core/xml/XMLNode.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_text.h"
#include "share/records/FileMeta.h"
#include "share/store/ShareList.h"
#include "share/store/ShareTreeDownloads.h"

namespace {

constexpr const char* kChildElement = "Directory";
constexpr const char* kPathAttr = "Path";
constexpr const char* kAliasAttr = "Alias";
constexpr char kPathSeparator = '/';

// Equal ignoring ASCII case, a null text taken as "".
bool equalsNoCase(const char* a, const char* b) {
    return i4_stricmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

ShareTree* treeAt(LLIterator& it) { return static_cast<ShareTree*>(it.next()); }

// The status record as fixed-width little-endian fields, one by one. The
// access time is left out: hashing the files reads them, which would change
// the fingerprint it is meant to keep.
void appendStatusBytes(const i4_file_status_struct& st, std::string& out) {
    // Shifting rather than copying memory makes the bytes the same on machines of either byte
    // order: 0x0102 in 2 bytes gives 02, then 01.
    auto put = [&out](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    put(uint64_t(st.last_modified), 8);
    put(uint64_t(st.last_changed), 8);
    put(st.directory ? 1 : 0, 1);
    put(st.size, 8);
}

// stat follows symbolic links, so a link and the directory it points to give the same device and
// inode. On false the two outputs are left as they were.
bool dirKeyOf(const char* path, uint64_t& device, uint64_t& inode) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    device = uint64_t(st.st_dev);
    inode = uint64_t(st.st_ino);
    return true;
}

}  // namespace

// --- construction -------------------------------------------------------------

ShareTree::ShareTree() = default;

// An empty path is kept empty rather than passed to canonicalPath, which would turn it into the
// incoming directory. Such a node groups others under an alias without a directory of its own.
ShareTree::ShareTree(const char* path, const char* alias, ShareTree* parent)
    : path_(path != nullptr && path[0] != '\0' ? canonicalPath(path) : i4_str()), alias_(alias) {
    setParent(parent);
}

ShareTree::~ShareTree() {
    // Leaves the parent's list first, so the parent holds no pointer to a node being destroyed;
    // deleteChildren relies on this to make progress.
    setParent(nullptr);
    deleteRecords();
    deleteChildren();
}

i4_str ShareTree::canonicalPath(const char* path) {
    i4_str out;
    // A null or unresolvable path falls back to the incoming directory; the result is empty when
    // there is none either.
    if (path == nullptr || !i4_full_path(path, out) || out.isEmpty()) out = ShareList::incomingDirectory();
    if (out.isEmpty()) return out;
    out.replaceChar('\\', '/');
    // The trailing '/' is part of the canonical form: addChildWalk and refreshFromDownloads
    // compare paths with plain equality, not with samePath.
    out.ensureTrailing('/');
    return out;
}

void ShareTree::deleteRecords() {
    LLIterator it(list_);
    while (it.hasNext()) delete static_cast<Meta*>(it.next());
    // Qualified on purpose: this class's own detachAll calls deleteRecords and would recurse
    // without end. The base version just drops the pointers, which are dangling by now.
    MetaList::detachAll();
}

void ShareTree::deleteChildren() {
    // Takes the first child again each time instead of using an iterator, because every deletion
    // shortens the list.
    while (children_.count() > 0) {
        auto* child = static_cast<ShareTree*>(children_.getAt(0));
        delete child;  // its destructor unlinks it from children_
    }
}

void ShareTree::detachAll() {
    deleteRecords();
    deleteChildren();
}

// Climbs from node towards the root, so the cost is the depth of the node and not the size of the
// subtree.
bool ShareTree::isAncestorOrSelf(const ShareTree* node) const {
    for (const ShareTree* p = node; p != nullptr; p = p->parent_) {
        if (p == this) return true;
    }
    return false;
}

void ShareTree::setParent(ShareTree* parent) {
    // Moving a node under itself or one of its descendants would cut a loop off from the tree, so
    // such a request changes nothing.
    if (parent != nullptr && isAncestorOrSelf(parent)) return;
    if (parent_ != nullptr) parent_->children_.remove(this);
    parent_ = parent;
    // Joins at the end, so giving a node the parent it already has moves it behind its siblings.
    if (parent_ != nullptr) parent_->children_.append(this);
}

// --- building -------------------------------------------------------------

ShareTree* ShareTree::addChild(const char* path, const char* alias, bool recurse) {
    std::set<DirKey> seen;
    uint64_t device = 0, inode = 0;
    // The starting directory counts as visited, so a link below that leads back to it is not
    // descended into.
    if (!path_.isEmpty() && dirKeyOf(path_.c_str(), device, inode)) seen.insert({device, inode});
    return addChildWalk(path, alias, recurse, seen);
}

ShareTree* ShareTree::addChildWalk(const char* path, const char* alias, bool recurse,
                                   std::set<DirKey>& seen) {
    if (path == nullptr) path = "";
    const i4_str wanted = path[0] != '\0' ? canonicalPath(path) : i4_str();
    ShareTree* child = nullptr;
    LLIterator it(children_);
    while (it.hasNext()) {
        ShareTree* c = treeAt(it);
        // Both path and alias must match: the same directory may appear twice under different
        // aliases, while a repeated request returns the existing node.
        if (c->path_ == wanted && equalsNoCase(c->alias_.c_str(), alias)) {
            child = c;
            break;
        }
    }
    if (child == nullptr) child = new ShareTree(path, alias, this);
    if (!recurse) return child;

    uint64_t device = 0, inode = 0;
    // A directory already seen in this walk still gets its node but is not listed again. Should /a
    // contain a link "loop" to /a, the node "loop" is made without children and the recursion ends
    // there.
    if (!dirKeyOf(path, device, inode) || !seen.insert({device, inode}).second) return child;
    std::vector<i4_str> files, directories;
    if (!i4_get_directory(path, files, directories)) return child;
    for (const i4_str& name : directories) {
        // Skips hidden directories, and with them "." and "..", which would otherwise lead back or
        // upwards.
        if (name.isEmpty() || name[0] == '.') continue;
        i4_str sub;
        sub.sprintf("%s%c%s", path, kPathSeparator, name.c_str());
        child->addChildWalk(sub.c_str(), name.c_str(), true, seen);
    }
    return child;
}

// Searches depth first below this node and removes one match with its whole subtree. The node
// itself is not considered.
bool ShareTree::removePath(const char* path) {
    LLIterator it(children_);
    while (it.hasNext()) {
        ShareTree* c = treeAt(it);
        if (ShareList::samePath(c->path_.c_str(), path)) {
            // The deletion changes the list being walked, so the method returns at once and does
            // not touch the iterator again.
            delete c;
            return true;
        }
        if (c->removePath(path)) return true;
    }
    return false;
}

// --- virtual paths -------------------------------------------------------------

ShareTree* ShareTree::findChildByAlias(const char* alias) const {
    if (alias == nullptr) alias = "";
    LLIterator it(const_cast<LL&>(children_));
    while (it.hasNext()) {
        ShareTree* c = treeAt(it);
        if (c->alias_ == alias) return c;
    }
    return nullptr;
}

// Follows one alias per piece: "a/b" looks for "a" here and then for "b" under it. Empty text
// gives this node, and a single trailing '/' does no harm. A leading '/' makes an empty first
// piece, which needs a child with an empty alias; resolveVirtualPath strips it beforehand.
ShareTree* ShareTree::findByVirtualPath(const char* virtualPath) {
    ShareTree* node = this;
    std::string rest = virtualPath != nullptr ? virtualPath : "";
    while (!rest.empty()) {
        const size_t cut = rest.find('/');
        const std::string piece = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
        node = node->findChildByAlias(piece.c_str());
        if (node == nullptr) return nullptr;
    }
    return node;
}

// Accepts looser input: "\a\b\" becomes "/a/b/", then "/a/b", then "a/b". Trailing separators all
// go, but just one leading separator is dropped.
ShareTree* ShareTree::resolveVirtualPath(const char* virtualPath) {
    std::string text = virtualPath != nullptr ? virtualPath : "";
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (!text.empty() && text.front() == '/') text.erase(0, 1);
    return findByVirtualPath(text.c_str());
}

void ShareTree::fullAlias(i4_str& out) const {
    // Gathered from the node up to the root and then read backwards. Nodes without an alias add
    // neither text nor separator, so an unnamed root over "a" over "b" gives "a/b".
    std::vector<const ShareTree*> chain;
    for (const ShareTree* p = this; p != nullptr; p = p->parent_) chain.push_back(p);
    out = "";
    for (auto n = chain.rbegin(); n != chain.rend(); ++n) {
        if ((*n)->alias_.isEmpty()) continue;
        if (!out.isEmpty()) out.appendChar('/');
        out.append((*n)->alias_);
    }
}

bool ShareTree::collectByPath(const char* path, LL& out) {
    if (ShareList::samePath(path_.c_str(), path)) out.append(this);
    LLIterator it(children_);
    while (it.hasNext()) treeAt(it)->collectByPath(path, out);
    // Tells whether out holds anything, including what was there before, so pass an empty list to
    // learn whether this call found a match. The nodes in it still belong to the tree.
    return out.count() > 0;
}

void ShareTree::collectPaths(std::set<i4_str>& out) const {
    if (!path_.isEmpty()) out.insert(path_);
    LLIterator it(const_cast<LL&>(children_));
    while (it.hasNext()) treeAt(it)->collectPaths(out);
}

void ShareTree::collectVirtualPaths(const char* prefix, std::set<i4_str>& out) const {
    i4_str alias;
    // The alias runs from the root of the tree even when the walk starts lower down. With the
    // prefix "/" a node "a/b" gives "/a/b/", and an unnamed root gives the prefix alone.
    fullAlias(alias);
    i4_str entry(prefix);
    entry.append(alias);
    if (!alias.isEmpty()) entry.appendChar('/');
    out.insert(entry);
    LLIterator it(const_cast<LL&>(children_));
    while (it.hasNext()) treeAt(it)->collectVirtualPaths(prefix, out);
}

void ShareTree::visit(ShareTreeVisitor& visitor) {
    // The node is visited before its children, and they are walked afterwards, so a visitor must
    // not delete the node it is given.
    visitor.visit(*this);
    LLIterator it(children_);
    while (it.hasNext()) treeAt(it)->visit(visitor);
}

// Works in three steps: split and check the text, follow the nodes that exist, then add the rest.
// If "a" exists at /srv/a/, the path "a/b/c" puts a, b and c into nodes and sets realPath to
// /srv/a/b/c/.
bool ShareTree::createVirtualPath(const char* virtualPath, i4_str& realPath, LL& nodes) {
    std::vector<std::string> segments;
    std::string rest = virtualPath != nullptr ? virtualPath : "";
    while (true) {
        const size_t cut = rest.find('/');
        std::string piece = rest.substr(0, cut);
        if (!piece.empty()) {
            // Checked before any node is made, so a refused path leaves the tree unchanged. These
            // pieces could lead the real path out of the directory it is built on. Empty pieces
            // are dropped, so "a//b" equals "a/b".
            if (piece == "." || piece == ".." || piece.find('\\') != std::string::npos) return false;
            segments.push_back(piece);
        }
        if (cut == std::string::npos) break;
        rest.erase(0, cut + 1);
    }

    ShareTree* node = this;
    size_t i = 0;
    for (; i < segments.size(); ++i) {
        ShareTree* next = nullptr;
        LLIterator it(node->children_);
        while (it.hasNext()) {
            ShareTree* c = treeAt(it);
            if (equalsNoCase(c->alias_.c_str(), segments[i].c_str())) {
                next = c;
                break;
            }
        }
        if (next == nullptr) break;
        node = next;
    }
    // Also true when nothing was added, either because the path exists in full or because the
    // deepest existing node has no real directory to build on. Callers can tell by nodes, which is
    // left as it was.
    if (i == segments.size() || node->path_.isEmpty()) return true;

    // The first entry is the existing node that the new ones hang from, not a new one.
    nodes.append(node);
    realPath = node->path_;
    realPath.ensureTrailing('/');
    for (; i < segments.size(); ++i) {
        realPath.append(segments[i].c_str());
        realPath.appendChar('/');
        node = node->addChild(realPath.c_str(), segments[i].c_str(), false);
        nodes.append(node);
    }
    return true;
}

// --- lookups -------------------------------------------------------------

FileMeta* ShareTree::ownFindByHash(const Hash128& hash) const { return FileList::findByHash(hash); }

// Looks through the node's own list and then the children in order, so with the same hash in
// several places the one nearest the front of that walk is returned.
FileMeta* ShareTree::findByHash(const Hash128& hash) const {
    if (FileMeta* hit = FileList::findByHash(hash)) return hit;
    LLIterator it(const_cast<LL&>(children_));
    while (it.hasNext()) {
        if (FileMeta* hit = treeAt(it)->findByHash(hash)) return hit;
    }
    return nullptr;
}

FileMeta* ShareTree::findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const {
    if (FileMeta* hit = FileList::findBySizeTimeName(size, modTime, name)) return hit;
    LLIterator it(const_cast<LL&>(children_));
    while (it.hasNext()) {
        if (FileMeta* hit = treeAt(it)->findBySizeTimeName(size, modTime, name)) return hit;
    }
    return nullptr;
}

FileMeta* ShareTree::findByName(const char* name) {
    if (FileMeta* hit = FileList::findByName(name)) return hit;
    LLIterator it(children_);
    while (it.hasNext()) {
        if (FileMeta* hit = treeAt(it)->findByName(name)) return hit;
    }
    return nullptr;
}

FileMeta* ShareTree::findByHashWithOwner(const Hash128& hash, ShareTree*& owner) {
    if (FileMeta* hit = ownFindByHash(hash)) {
        owner = this;
        return hit;
    }
    LLIterator it(children_);
    while (it.hasNext()) {
        if (FileMeta* hit = treeAt(it)->findByHashWithOwner(hash, owner)) return hit;
    }
    // A child that finds nothing also nulls owner, which is harmless because a later hit sets it
    // again and returns at once.
    owner = nullptr;
    return nullptr;
}

// --- directory state -------------------------------------------------------------

bool ShareTree::pruneEmpty() {
    LLIterator it(children_);
    while (it.hasNext()) {
        ShareTree* c = treeAt(it);
        // Children are pruned before the node is judged, so a chain of vanished directories goes
        // in one call.
        if (c->pruneEmpty()) {
            // Unlinked through the iterator, which keeps the walk valid. With parent_ nulled next,
            // the child's destructor does not try to take it out of children_ a second time.
            it.removeCurrent();
            c->parent_ = nullptr;
            delete c;
        }
    }
    // A node with a remaining child is kept even if its own directory is gone. The node does not
    // delete itself; the answer tells the caller whether it may.
    return children_.count() == 0 && !i4_get_dir_status(path_.c_str());
}

bool ShareTree::computeDirHash(Hash128& out) const {
    // Cleared first, so a failure leaves a null hash, which isUnchanged reads as "no fingerprint".
    out.clear();
    std::vector<i4_str> files, directories;
    std::vector<i4_file_status_struct> status;
    if (path_.isEmpty() || !i4_get_directory(path_.c_str(), files, directories, &status)) return false;
    std::string bytes;
    // Each entry adds 25 bytes (8 + 8 + 1 + 8), hence 50 hex digits in the text that is hashed.
    // They follow the listing's order, so the same entries listed differently give another hash.
    // Subdirectories count as entries; their contents are not read.
    for (const i4_file_status_struct& st : status) appendStatusBytes(st, bytes);
    i4_str text;
    hexEncode(bytes.data(), bytes.size(), text);
    md4HashString(out, text.c_str());
    return true;
}

bool ShareTree::isUnchanged() {
    if (fingerprint_.isNull()) return false;
    Hash128 now;
    if (computeDirHash(now) && now == fingerprint_) return true;
    // A changed or unreadable directory loses its fingerprint, so later calls keep answering false
    // until a new one is set.
    fingerprint_.clear();
    return false;
}

// Blanks the record paths, which marks them for removal: those still without a path at the next
// refreshFromDownloads are deleted. The fingerprint goes too, so the directory does not pass for
// unchanged.
void ShareTree::clearMarks(bool recurse) {
    LLIterator records(list_);
    while (records.hasNext()) static_cast<FileMeta*>(records.next())->setPath("");
    fingerprint_.clear();
    if (!recurse) return;
    LLIterator it(children_);
    while (it.hasNext()) treeAt(it)->clearMarks(true);
}

void ShareTree::refreshFromDownloads(ShareTreeDownloads* downloads) {
    LLIterator records(list_);
    while (records.hasNext()) {
        auto* record = static_cast<FileMeta*>(records.next());
        // Sweeps out records left marked by clearMarks and the download copies of an earlier
        // refresh. This happens even without a download side, and for this node alone, not its
        // children.
        if (record->getPath().isEmpty()) {
            records.removeCurrent();
            delete record;
        }
    }
    if (downloads == nullptr || path_.isEmpty()) return;
    downloads->forEachPartialFile([this](const char* incoming, const FileMeta& record) {
        // The callback's path is made canonical first, since path_ is already in that form and the
        // comparison is exact.
        if (canonicalPath(incoming) != path_) return;
        auto* copy = new FileMeta(record);
        // The blank path marks the copy as a download, so the next refresh drops it and takes it
        // afresh if it is still running.
        copy->setPath("");
        // A file whose hash is already held here or in a child is not added again.
        if (findByHash(copy->getHash()) != nullptr) {
            delete copy;
            return;
        }
        add(copy);
    });
}

// --- XML -------------------------------------------------------------

bool ShareTree::toXML(XMLNode* element) {
    if (element == nullptr) return false;
    element->setAttr(kAliasAttr, alias_.c_str());
    element->setAttr(kPathAttr, path_.c_str());
    // A failure is remembered but does not stop the work, so the remaining children are still
    // written and the element may be filled in part when false is returned.
    bool ok = true;
    i4SelfCleaningRamFile stream;
    if (toDisk(&stream)) {
        // Writing left the position at the end; the hex conversion has to start from the first
        // byte.
        stream.seek(0);
        ok = element->setValueHexFromFile(&stream);
    } else {
        ok = false;
    }
    LLIterator it(children_);
    while (it.hasNext()) {
        auto* child = new XMLNode(kChildElement, element);
        if (!treeAt(it)->toXML(child)) ok = false;
    }
    return ok;
}

bool ShareTree::fromXML(const XMLNode* element) {
    // The old content goes before anything is read, so a null element leaves an empty node. The
    // link to the parent is kept.
    detachAll();
    path_ = "";
    alias_ = "";
    fingerprint_.clear();
    if (element == nullptr) return false;

    bool ok = true;
    i4SelfCleaningRamFile stream;
    if (!element->writeValueHexToFile(&stream)) {
        ok = false;
    } else if (stream.size() > 0) {
        stream.seek(0);
        try {
            // Damaged records may show as a false result or as i4_err; both merely lower ok, and
            // the path, alias and children are still read.
            if (!fromDisk(&stream)) ok = false;
        } catch (const i4_err&) {
            ok = false;
        }
    }
    element->getAttr(kPathAttr, path_);
    element->getAttr(kAliasAttr, alias_);

    XMLChildIterator it(element, kChildElement);
    while (XMLNode* childElement = it.next()) {
        auto* child = new ShareTree();
        if (!child->fromXML(childElement)) ok = false;
        // A child lacking a path or an alias is dropped with everything below it, though that
        // alone does not make the result false. A child that read badly but has both is kept.
        if (child->path_.isEmpty() || child->alias_.isEmpty()) {
            delete child;
            continue;
        }
        // With a repeated alias the later element wins. The new child is attached after this
        // search, so it cannot find and delete itself, and deleting the old one also unlinks it.
        if (ShareTree* old = findChildByAlias(child->alias_.c_str())) delete old;
        child->setParent(this);
    }
    return ok;
}
