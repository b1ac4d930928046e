#pragma once
// FriendList: the process-wide list of friends (theFriendList()), kept
// across runs in "friend.met" in the settings directory, with a cache of
// what each friend offered for browsing (directories and their files, never
// saved). It asks a friend for those lists over the peer connection and
// follows the connection service's events to send a pending request once
// the friend's connection is up.
//
// Friend numbers shown to the user are 1-based positions in the list, which
// keeps the order of adding (file order after a load). The list's lock is
// recursive and guards every walk; the task thread and the main thread (load
// and save) use the list.
//
// "friend.met": u8 14, u32 count, then per friend the UserMeta disk form
// (u32 address, u16 port, 16-byte user id, tags), little-endian.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/ConnectionService.h"

class FileList;
class FriendCache;
class Hash128;
class UserMeta;

class FriendList : public ConnectionEventHandler {
public:
    static constexpr const char* kFileName = "friend.met";

    FriendList();
    ~FriendList() override;
    FriendList(const FriendList&) = delete;
    FriendList& operator=(const FriendList&) = delete;

    // "friend.met" in the settings directory.
    static std::string defaultPath();
    void load();
    void save();
    // Appends the friends of the file (or of its ".bak" when the file does
    // not read). A file that exists but reads neither way prints "Error
    // loading: <path>" and empties the list; until the list changes, saving
    // then leaves the damaged file and its ".bak" alone.
    void loadFrom(const char* path);
    // Safe-file write of every friend's record. True when written (or when
    // nothing had to be written).
    bool saveTo(const char* path);

    // Appends a copy unless some friend matches; true when appended.
    bool add(const UserMeta& user);
    // Removes the friend at the 1-based position; outside the list nothing.
    void removeAt(int64_t position);
    // Removes the first friend matching the peer.
    bool remove(const UserMeta& user);
    // add for a record holding only the address and port.
    bool addAddress(uint32_t ip, uint16_t port);
    bool isFriend(const UserMeta* user);
    // Whether some friend's record carries this non-zero user id.
    bool hasFriendWithId(const Hash128& id);
    size_t count();
    // Copies of every friend's record, in order.
    std::vector<UserMeta> copyUsers();
    // Drops every friend and the pending request.
    void clear();

    // "gfr F": the cached directories, else a request for them.
    void showDirs(size_t index, bool refresh);
    // "gfr F D": the cached files of the friend's directory D (0-based).
    void showFiles(size_t index, size_t dirIndex, bool refresh);
    // Sends or schedules the one pending request: the directory list when
    // dir is empty, else the files of that directory.
    void request(const UserMeta& user, const std::optional<std::string>& dir);

    // Answers, from the peer message handler. A directory list is taken only
    // from a friend; a file list only from a friend, for a directory it
    // listed or we asked for.
    void gotDirList(const UserMeta& user, const std::vector<std::string>& names);
    void gotFileList(const UserMeta& user, const std::string& dir, const FileList& files);

    // The friend at the 0-based index, under the lock the caller holds.
    FriendCache* at(size_t index);
    std::recursive_mutex& lock() { return lock_; }

    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

    // The pending request, for tests: the friend's record and the directory.
    bool hasPending();

private:
    struct Pending {
        std::unique_ptr<UserMeta> user;      // a copy, never a friend's record
        std::optional<std::string> dir;      // none: the directory list
    };

    FriendCache* find(const UserMeta* user);
    void sendRequest(ConnectionInterface* connection, const std::optional<std::string>& dir);

    std::recursive_mutex lock_;
    std::vector<std::unique_ptr<FriendCache>> friends_;
    Pending pending_;
    // The last request actually made (a copy): answers for a directory the
    // friend never listed are taken only when they answer it.
    Pending asked_;
    // The last load failed on an existing file and the list has not changed
    // since: saving would replace the only good copies.
    bool keepDamagedFile_ = false;
};

// The one friend list of the process.
FriendList& theFriendList();
