/*
 * Loads, saves, searches and edits one vector of friend entries, and matches browsing questions
 * with the answers that come back. A question goes from showDirs or showFiles to request, which
 * records it twice: pending_ waits for a connection to carry it, asked_ stays so that a later
 * answer can be recognised. onConnectionAdded sends what is pending; gotDirList and gotFileList
 * put the answers in the friend's cache and then tell the interface. The list's lock covers work
 * on the vector, and disk writes and most interface calls happen on copies after it is released.
 */
#include "friends/FriendList.h"

#include "core/options/AppOptions.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "friends/FriendCache.h"
#include "i4min/file/i4_path.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/peer/UserList.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileList.h"
#include "transfer/TransferUI.h"

namespace {

constexpr int kTextAsking = 30;          // "Asking"
constexpr int kTextForFileList = 31;     // "for file list."
constexpr int kTextWaiting = 32;         // "Waiting for connection."

// Looks a text up by number and falls back to the built-in English when the table returns null, so
// the result can go straight to a "%s".
const char* numbered(int id, const char* builtin)
{
    const char* text = stringTable().getById(id);
    return text ? text : builtin;
}

const char* text(const char* key, const char* builtin) { return stringTable().lookupCStr(key, builtin); }

bool pathExists(const std::string& path) { return i4_get_dir_status(path.c_str()); }

void printAsking(ConnectionInterface* connection)
{
    UserMeta* peer = connection->getPeer();
    // A connection without a peer still prints the line, with an empty name.
    i4_str name = peer ? peer->getName() : i4_str("");
    uiPrintLine("%s %s %s", numbered(kTextAsking, "Asking"), name.c_str(),
                numbered(kTextForFileList, "for file list."));
}

// The UI's directory list: an LL of i4_str* that lives for the call.
void tellDirs(UserMeta& user, const std::vector<std::string>& names)
{
    TransferUI* ui = currentTransferUI();
    if (ui == nullptr) return;
    std::vector<i4_str> texts;
    texts.reserve(names.size());
    for (const std::string& name : names) texts.emplace_back(name.c_str());
    // The list stores pointers into texts, so they are taken only once the vector is complete;
    // growing it afterwards would move the strings. Both die on return, so the interface must not
    // keep the pointers.
    LL list;
    for (i4_str& t : texts) list.append(&t);
    ui->gotFriendDirs(&user, &list);
}

}  // namespace

FriendList::FriendList() = default;

// Defined here, where FriendCache.h and UserMeta.h are included, because destroying the unique_ptr
// members needs the complete types that the header only declares.
FriendList::~FriendList() = default;

std::string FriendList::defaultPath()
{
    return std::string(theGorbleOptions().dataDirectory().c_str()) + "/" + kFileName;
}

void FriendList::load() { loadFrom(defaultPath().c_str()); }

void FriendList::save() { saveTo(defaultPath().c_str()); }

void FriendList::loadFrom(const char* path)
{
    if (path == nullptr) return;
    // The file is read into a local list before the lock is taken, so a slow disk does not block
    // other users of the friend list.
    UserList users;
    const bool ok = users.load(path);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!ok) {
        LLIterator it(users.list());
        while (Meta* record = static_cast<Meta*>(it.next())) delete record;
        // The records were deleted one by one above, so the local list must let go of its pointers
        // before it is destroyed.
        users.detachAll();
        const std::string p(path);
        // Tells a damaged file from a missing one. With neither the file nor its ".bak" present,
        // as on a first run, the current list stays as it is and later saves work normally.
        if (pathExists(p) || pathExists(p + ".bak")) {
            uiPrintAndLog("Error loading: %s", path);
            friends_.clear();
            pending_ = Pending{};
            keepDamagedFile_ = true;
        }
        return;
    }
    LLIterator it(users.list());
    while (Meta* record = static_cast<Meta*>(it.next())) {
        // Each record is copied into its own cache entry and the loaded original deleted. Entries
        // are appended without a check for duplicates, so loading the same file twice lists its
        // friends twice.
        friends_.push_back(std::make_unique<FriendCache>(*static_cast<UserMeta*>(record)));
        delete record;
    }
    users.detachAll();
}

bool FriendList::saveTo(const char* path)
{
    if (path == nullptr) return false;
    // Copies are taken under the lock and written after it is released, so the list can change
    // during the write without affecting what is saved.
    std::vector<UserMeta> copies;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // Returns true although nothing is written: the damaged file is being kept on purpose, and
        // the caller should not take that for a failure.
        if (keepDamagedFile_) return true;
        copies.reserve(friends_.size());
        for (const auto& entry : friends_) copies.push_back(entry->user());
    }
    UserList users;
    for (UserMeta& user : copies) users.add(&user);
    const bool ok = users.save(path, true);
    // The records belong to the copies vector, not to the list, so they are detached before both
    // go out of scope.
    users.detachAll();
    return ok;
}

// Returns the first entry whose record matches, or null. The caller must hold the lock for as long
// as it uses the pointer. Adding friends does not move an entry, since the vector holds pointers,
// but removing one destroys it.
FriendCache* FriendList::find(const UserMeta* user)
{
    if (user == nullptr) return nullptr;
    for (const auto& entry : friends_)
        if (entry->user().matches(user)) return entry.get();
    return nullptr;
}

bool FriendList::add(const UserMeta& user)
{
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (find(&user)) return false;
        friends_.push_back(std::make_unique<FriendCache>(user));
        // The list now has content of its own, so the next save may replace a damaged file.
        keepDamagedFile_ = false;
    }
    // The interface is told after the lock is released, and only when a friend was really
    // appended.
    if (TransferUI* ui = currentTransferUI()) ui->friendsChanged();
    return true;
}

bool FriendList::addAddress(uint32_t ip, uint16_t port)
{
    UserMeta user;
    user.setAddress(ip);
    user.setPort(port);
    return add(user);
}

void FriendList::removeAt(int64_t position)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Positions count from 1: with three friends, 1 to 3 are accepted and 3 erases index 2, while
    // 0 and 4 do nothing.
    if (position < 1 || position > static_cast<int64_t>(friends_.size())) return;
    auto it = friends_.begin() + (position - 1);
    // Requests to this friend go with it; otherwise a late answer could still match asked_ and
    // bring the friend back through gotDirList. The comparison needs the entry, so it comes before
    // the erase.
    if (pending_.user && (*it)->user().matches(pending_.user.get())) pending_ = Pending{};
    if (asked_.user && (*it)->user().matches(asked_.user.get())) asked_ = Pending{};
    friends_.erase(it);
    keepDamagedFile_ = false;
}

bool FriendList::remove(const UserMeta& user)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (size_t i = 0; i < friends_.size(); ++i) {
        if (friends_[i]->user().matches(&user)) {
            // Index 0 becomes position 1. removeAt takes the lock again, which the recursive mutex
            // allows. The loop returns at once because the erase shifts the later entries.
            removeAt(static_cast<int64_t>(i) + 1);
            return true;
        }
    }
    return false;
}

bool FriendList::isFriend(const UserMeta* user)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return find(user) != nullptr;
}

bool FriendList::hasFriendWithId(const Hash128& id)
{
    // A null id means the id is unknown, and without this test it would equal the id of any friend
    // whose id is also unknown.
    if (id.isNull()) return false;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto& entry : friends_)
        if (entry->user().userId() == id) return true;
    return false;
}

size_t FriendList::count()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return friends_.size();
}

std::vector<UserMeta> FriendList::copyUsers()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<UserMeta> copies;
    copies.reserve(friends_.size());
    for (const auto& entry : friends_) copies.push_back(entry->user());
    return copies;
}

void FriendList::clear()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    friends_.clear();
    pending_ = Pending{};
    asked_ = Pending{};
    // An intended clear counts as a change, so the next save may write the empty list over a
    // damaged file.
    keepDamagedFile_ = false;
}

// Takes no lock itself, and an index past the end gives null. Indexes start at 0 here, so the
// friend at position 1 is at(0).
FriendCache* FriendList::at(size_t index) { return index < friends_.size() ? friends_[index].get() : nullptr; }

bool FriendList::hasPending()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return pending_.user != nullptr;
}

void FriendList::showDirs(size_t index, bool refresh)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    FriendCache* entry = at(index);
    if (entry == nullptr) return;
    if (entry->hasDirs() && !refresh) {
        entry->printDirs();
        return;
    }
    // request gets a copy, so it does not depend on the entry while it calls the connection
    // service.
    const UserMeta user = entry->user();
    request(user, std::nullopt);
    uiPrintLine("%s", text("fetchingDirs", "fetching requested dirs..."));
}

void FriendList::showFiles(size_t index, size_t dirIndex, bool refresh)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    FriendCache* entry = at(index);
    if (entry == nullptr) return;
    const UserMeta user = entry->user();
    // A directory index means nothing before the directories are known, so the directory list is
    // requested instead and the user has to ask for the files again afterwards.
    if (!entry->hasDirs()) {
        request(user, std::nullopt);
        uiPrintLine("%s", text("noFetchNoDir", "can't fetch files without dirs!\nfetching requested dirs..."));
        return;
    }
    FriendCacheDir* dir = entry->dirAt(dirIndex);
    if (dir == nullptr) return;
    if (dir->hasFiles() && !refresh) {
        dir->printFiles();
        return;
    }
    const std::string name = dir->name();
    request(user, name);
    uiPrintLine("%s", text("fetchingFiles", "fetching requested files..."));
}

void FriendList::sendRequest(ConnectionInterface* connection, const std::optional<std::string>& dir)
{
    printAsking(connection);
    sendAskSharedFiles(connection, dir ? dir->c_str() : nullptr);
}

// Replaces any earlier request, as there is one slot for pending and one for asked. Both are
// filled before the connection is tried, so the question is on record however the attempt ends.
void FriendList::request(const UserMeta& user, const std::optional<std::string>& dir)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    pending_.user = std::make_unique<UserMeta>(user);
    pending_.dir = dir;
    asked_.user = std::make_unique<UserMeta>(user);
    asked_.dir = dir;
    // Without an address there is nothing to connect to. The request stays pending, so it is still
    // sent if a matching peer connects later.
    if (user.address() == 0) {
        uiPrintLine("Need to look for user. Not yet implemented.");
        return;
    }
    ConnectionService* service = theConnectionService;
    if (service == nullptr) return;
    UserMeta target(user);
    // Starts as refused, so that a null connection counts as waiting only if the service sets the
    // pending status. In that case onConnectionAdded sends the request later.
    int status = kConnectRefused;
    ConnectionInterface* connection = service->newConnection(&target, status, false, 0);
    if (connection != nullptr) {
        sendRequest(connection, dir);
    } else if (status == kConnectPending) {
        uiPrintLine("%s", numbered(kTextWaiting, "Waiting for connection."));
    }
}

void FriendList::gotDirList(const UserMeta& user, const std::vector<std::string>& names)
{
    // Filled again from the entry under the lock, so the interface gets the friend's stored record
    // and is called after the lock is released.
    UserMeta told(user);
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        FriendCache* entry = find(&user);
        if (entry == nullptr) {
            // Only an answer to our own question may make a peer a friend;
            // anyone else's list is dropped.
            if (!asked_.user || asked_.dir || !asked_.user->matches(&user)) return;
            friends_.push_back(std::make_unique<FriendCache>(user));
            entry = friends_.back().get();
        }
        entry->setDirs(names);
        told = entry->user();
    }
    tellDirs(told, names);
}

void FriendList::gotFileList(const UserMeta& user, const std::string& dir, const FileList& files)
{
    UserMeta told(user);
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        FriendCache* entry = find(&user);
        if (entry == nullptr) return;
        // A directory already in the cache simply gets its files replaced, whether or not they
        // were asked for.
        if (FriendCacheDir* cached = entry->findDir(dir)) {
            cached->setFiles(files);
        } else {
            // A directory it never listed is taken only when we asked for it.
            const bool asked = asked_.user && asked_.dir && *asked_.dir == dir && asked_.user->matches(&user);
            if (!asked) return;
            entry->addDir(dir, &files);
        }
        told = entry->user();
    }
    if (TransferUI* ui = currentTransferUI()) ui->gotFriendFiles(&told, dir.c_str(), const_cast<FileList*>(&files));
}

void FriendList::onConnectionAdded(ConnectionInterface* connection)
{
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    if (peer == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        FriendCache* entry = find(peer);
        if (entry != nullptr) {
            // The stored record takes over the peer's current data first, and the pending request
            // is then matched against that updated record.
            entry->user().copyFrom(peer);
            if (pending_.user && entry->user().matches(pending_.user.get())) {
                // The connection is alive for the whole call: no reference
                // is kept past the send.
                const std::optional<std::string> dir = pending_.dir;
                // Cleared before the send so that the request goes out once. The directory was
                // copied above because sendRequest takes it by reference and this line destroys
                // the stored one.
                pending_ = Pending{};
                sendRequest(connection, dir);
            }
            if (TransferUI* ui = currentTransferUI()) ui->friendsChanged();
            return;
        }
    }
    if (TransferUI* ui = currentTransferUI()) ui->peerConnected(peer);
}

void FriendList::onConnectionRemoved(ConnectionInterface* connection)
{
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    if (peer == nullptr) return;
    bool isFriendPeer;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // Only the answer is carried out of the lock, not the entry, so the interface is called
        // without the lock and without a pointer that might go stale.
        isFriendPeer = find(peer) != nullptr;
    }
    TransferUI* ui = currentTransferUI();
    if (ui == nullptr) return;
    if (isFriendPeer)
        ui->friendsChanged();
    else
        ui->peerDisconnected(peer, connection->bytesReceived(), connection->bytesSent());
}

void FriendList::onConnectionEvent(UserMeta*) {}

FriendList& theFriendList()
{
    // Built on the first call, which C++ makes safe even when several threads arrive together.
    static FriendList instance;
    return instance;
}
