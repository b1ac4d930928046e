#pragma once
// ShareTree: a tree of shared directories. Every node is a file list with a
// real directory path and an alias, the node's name in the virtual folder
// tree that peers browse. A node owns its records and its children.
//
// Paths are kept in canonical form: the real path of the directory (symbolic
// links resolved), '/' as the only separator and one '/' at the end. Case is
// kept: directory names are case-sensitive. A path that cannot be resolved
// (the directory does not exist) stands for the incoming directory.
//
// XML form (the root's element name is the caller's; every child is a
// "Directory" element):
//   attribute "Alias"   the alias
//   attribute "Path"    the path
//   text                the node's own file list in its disk form (u8 14,
//                       u32 count, the records) as upper-case hex digits
//   "Directory" ...     one element per child, in order, in the same form

#include <cstdint>
#include <set>

#include "core/ids/Hash128.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileList.h"

class FileMeta;
class ShareTree;
class ShareTreeDownloads;
class XMLNode;

// Called with every node of a subtree, parent before children.
class ShareTreeVisitor {
public:
    virtual ~ShareTreeVisitor() = default;
    virtual void visit(ShareTree& node) = 0;
};

class ShareTree : public FileList {
public:
    // An empty node: no path, no alias, no parent.
    ShareTree();
    // A node for the directory at path (canonical; "" for an empty path)
    // with the alias, appended to the parent's children when there is one.
    ShareTree(const char* path, const char* alias, ShareTree* parent);
    // Leaves the parent, then deletes the node's records and children.
    ~ShareTree() override;
    ShareTree(const ShareTree&) = delete;
    ShareTree& operator=(const ShareTree&) = delete;

    // The real path of the text, or (when it does not resolve) the incoming
    // directory; '\' turned into '/', one '/' at the end. "" when neither
    // gives a path.
    static i4_str canonicalPath(const char* path);

    const i4_str& path() const { return path_; }
    const i4_str& alias() const { return alias_; }
    ShareTree* parent() const { return parent_; }
    uint32_t childCount() const { return children_.count(); }
    ShareTree* childAt(int64_t index) const { return static_cast<ShareTree*>(children_.getAt(index)); }
    const Hash128& fingerprint() const { return fingerprint_; }
    void setFingerprint(const Hash128& value) { fingerprint_ = value; }

    // The child with the same directory (compared in canonical form, case
    // kept) and the same alias (without regard to case), or a new one. With
    // recurse, every subdirectory of the path whose name does not start with
    // '.' is added below the child in the same way, its name as alias. A
    // directory already met in the walk (same device and inode, as through a
    // symbolic link back up) is not entered again.
    ShareTree* addChild(const char* path, const char* alias, bool recurse);
    // Leaves the old parent and becomes the last child of the new one (or of
    // none). A node never joins its own subtree.
    void setParent(ShareTree* parent);
    // Deletes the first subtree (depth-first, in child order) whose path is
    // the text (one trailing '/' does not count). Whether one was found.
    bool removePath(const char* path);
    // The direct child with exactly that alias, or null.
    ShareTree* findChildByAlias(const char* alias) const;
    // "" gives this node; otherwise the text up to its first '/' names a
    // child by alias and the rest is looked up there. Null when a piece has
    // no child.
    ShareTree* findByVirtualPath(const char* virtualPath);
    // '\' becomes '/', trailing '/' and one leading '/' are dropped, then
    // findByVirtualPath.
    ShareTree* resolveVirtualPath(const char* virtualPath);
    // The non-empty aliases from the root down to this node, joined by "/".
    void fullAlias(i4_str& out) const;
    // Appends (ShareTree*) every subtree whose path is the text, pre-order;
    // whether the list is not empty afterwards.
    bool collectByPath(const char* path, LL& out);
    // Every non-empty path of the subtree.
    void collectPaths(std::set<i4_str>& out) const;
    // For every subtree: prefix + its full alias + '/' (no '/' after an
    // empty full alias).
    void collectVirtualPaths(const char* prefix, std::set<i4_str>& out) const;
    void visit(ShareTreeVisitor& visitor);

    // The node's own list first, then each child's subtree in order.
    FileMeta* findByHash(const Hash128& hash) const override;
    FileMeta* findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const override;
    FileMeta* findByName(const char* name) override;
    // findByHash, also telling the subtree that holds the record.
    FileMeta* findByHashWithOwner(const Hash128& hash, ShareTree*& owner);

    // Follows the '/'-separated segments through children whose alias
    // matches without regard to case. At the first segment without one, and
    // only when the node reached has a path, that node goes into `nodes`,
    // `realPath` starts as its path, and for this and every further segment
    // the segment and a '/' are appended and the child is found or made
    // (addChild without recursion, the segment as alias) and added to
    // `nodes`. Empty segments are skipped. False, with nothing made, when a
    // segment is "." or ".." or holds a '\'.
    bool createVirtualPath(const char* virtualPath, i4_str& realPath, LL& nodes);

    // Deletes every child whose own prune answers true; then answers whether
    // the node has no children left and its directory is gone.
    bool pruneEmpty();
    // The MD4 of the upper-case hex text of the status records of the files
    // in the node's directory, in listing order. False when the directory
    // cannot be listed (the fingerprint is then zero).
    bool computeDirHash(Hash128& out) const;
    // False when the stored fingerprint is zero. Otherwise true when the
    // directory's fingerprint is still the stored one; when it is not, the
    // stored one is reset to zero.
    bool isUnchanged();
    // Empties the local path of every record of the node (with recurse, of
    // the whole subtree) and resets the fingerprint to zero.
    void clearMarks(bool recurse);
    // Deletes the node's records that have no local path, then adds a copy
    // (without local path) of the record of every download whose finished
    // file will go to this node's directory, unless the subtree already
    // holds a record with that file hash. Null downloads: only the deletion.
    void refreshFromDownloads(ShareTreeDownloads* downloads);

    // Deletes the node's records and children.
    void detachAll() override;

    // Writes the XML form into the element (attributes set or added, one
    // "Directory" element appended per child). False when a record fails to
    // write.
    bool toXML(XMLNode* element);
    // Empties the node, then reads the XML form: the records from the text,
    // "Path" and "Alias" ("" when missing), and every "Directory" child; a
    // child without path or alias is dropped, and one whose alias is taken
    // replaces the earlier child. False when some part could not be read (the
    // rest is still read).
    bool fromXML(const XMLNode* element);

private:
    struct DirKey {
        uint64_t device;
        uint64_t inode;
        bool operator<(const DirKey& o) const {
            return device != o.device ? device < o.device : inode < o.inode;
        }
    };
    ShareTree* addChildWalk(const char* path, const char* alias, bool recurse, std::set<DirKey>& seen);
    void deleteRecords();
    void deleteChildren();
    bool isAncestorOrSelf(const ShareTree* node) const;
    FileMeta* ownFindByHash(const Hash128& hash) const;

    i4_str path_;
    i4_str alias_;
    LL children_;  // ShareTree*, owned, in insertion order
    ShareTree* parent_ = nullptr;
    Hash128 fingerprint_;
};
