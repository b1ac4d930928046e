/*
 * Keeps the peers waiting for an upload in one list per file, hands them out one at a time and
 * stores them on disk between runs. Peers come in through add() and addFront() and leave through
 * next(); waiting_ counts them over all files and has to change with the lists. Each peer taken
 * raises served_, which later helps set how many records save() writes. load() puts records back
 * through add(), so its checks hold for a restored queue as well.
 */
#include "transfer/upload/UploadQueue.h"

#include <algorithm>
#include <ctime>
#include <unistd.h>

#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_safe_file.h"

namespace {

void say(const char* key, const char* text) {
    if (AppUI* ui = theAppUI()) ui->printLine("%s", stringTable().lookupCStr(key, text));
}

}  // namespace

UploadQueue::UploadQueue() : now([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

// A peer has one place across all files: a match under any hash, or isBusy(), counts as found, and
// both add functions then refuse.
bool UploadQueue::findPeer(const UserMeta& user) const {
    for (const FileEntry& e : entries_)
        for (const UserMeta& p : e.peers)
            if (p.matches(&user)) return true;
    return isBusy(user);
}

UploadQueue::FileEntry& UploadQueue::fileEntry(const Hash128& hash) {
    for (FileEntry& e : entries_)
        if (e.hash == hash) return e;
    FileEntry e;
    e.hash = hash;
    e.priority = priorityOf(hash);
    rank_ = std::max(rank_, e.priority);
    entries_.push_back(std::move(e));
    return entries_.back();
}

// Returns the peer's place in its file's list, counted from 1, or 0 when refused. Refusing comes
// before fileEntry(), so it leaves no empty entry behind.
int32_t UploadQueue::add(const UserMeta& user, const Hash128& hash) {
    if (findPeer(user) || waiting_ >= kMaxWaiting) return 0;
    FileEntry& e = fileEntry(hash);
    e.peers.push_back(user);
    ++waiting_;
    return static_cast<int32_t>(e.peers.size());
}

void UploadQueue::addFront(const UserMeta& user, const Hash128& hash) {
    if (findPeer(user) || waiting_ >= kMaxWaiting) return;
    fileEntry(hash).peers.push_front(user);
    ++waiting_;
}

// Changes an existing entry only; for a hash not queued the value is dropped, and fileEntry() asks
// priorityOf() when it makes the entry.
void UploadQueue::setFileTag(const Hash128& hash, int32_t value) {
    for (FileEntry& e : entries_)
        if (e.hash == hash) e.priority = value;
}

bool UploadQueue::isFileShared(const FileEntry& entry) const { return doneHashing || isShared(entry.hash); }

bool UploadQueue::next(UserMeta& out, Hash128& outHash) {
    for (;;) {
        rank_ = kNoRank + 1;
        auto candidate = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (isFileShared(*it)) {
                rank_ = it->priority;
                candidate = it;
            }
        if (candidate == entries_.end()) return false;
        if (candidate->peers.empty()) {
            // An entry whose last peer was taken stays listed until it is chosen again here.
            // Erasing it invalidates the iterator, so the scan starts over.
            entries_.erase(candidate);
            continue;
        }
        UserMeta peer = std::move(candidate->peers.front());
        candidate->peers.pop_front();
        entries_.splice(entries_.end(), entries_, candidate);
        outHash = entries_.back().hash;
        if (waiting_ > 0) --waiting_;
        ++served_;
        if (isBusy(peer)) return false;
        out = std::move(peer);
        return true;
    }
}

void UploadQueue::clear() {
    entries_.clear();
    waiting_ = 0;
}

bool UploadQueue::save(const char* path, const std::vector<SlotRecord>& slots, int64_t msSinceStart) const {
    int64_t hours = msSinceStart / 3600000;
    // Hours are whole and at least 1, which keeps the division below from dividing by zero; 90
    // minutes count as 1.
    if (hours == 0) hours = 1;
    int64_t limit = static_cast<int64_t>(served_) * kServedPerHour / hours;
    if (limit < kMinRecords) limit = kMinRecords;
    i4_safe_file f(path, I4_WRITE | I4_TRUNCATE);
    if (!f.isOpen()) {
        say("UQnotSaved", "Upload Queue not saved");
        return false;
    }
    f.write_64(static_cast<uint64_t>(now()));
    // The extra group holds the slots' peers. It is written first, so a load adds them ahead of
    // the waiting ones.
    f.write_32(static_cast<uint32_t>(entries_.size() + 1));
    const auto writeRecord = [&f](const Hash128& hash, const UserMeta& user) {
        f.write(hash.data(), Hash128::kSize);
        UserMeta copy(user);
        copy.toDisk(&f);
    };
    int64_t n = std::min<int64_t>(limit, static_cast<int64_t>(slots.size()));
    f.write_32(static_cast<uint32_t>(n));
    for (int64_t i = 0; i < n; ++i) writeRecord(slots[i].hash, slots[i].user);
    limit -= n;
    // All groups share the limit, yet each file still writes its count, because the header
    // promised that many groups. With a limit of 5, three slots and files of 4 and 2 peers, the
    // counts are 3, 2 and 0.
    for (const FileEntry& e : entries_) {
        n = std::min<int64_t>(limit, static_cast<int64_t>(e.peers.size()));
        f.write_32(static_cast<uint32_t>(n));
        auto it = e.peers.begin();
        for (int64_t i = 0; i < n; ++i, ++it) writeRecord(e.hash, *it);
        limit -= n;
    }
    if (!f.close()) {
        say("UQnotSaved", "Upload Queue not saved");
        return false;
    }
    return true;
}

bool UploadQueue::load(const char* path, const std::function<void(const UserMeta&, const Hash128&)>& onRecord) {
    // No file yet (a first start) is no failure worth a message.
    if (path == nullptr || ::access(path, F_OK) != 0) return false;
    i4_file* f = i4_open(path, I4_READ);
    if (f == nullptr) {
        say("UQnotLoaded", "Upload Queue not loaded");
        return false;
    }
    std::unique_ptr<i4_file> file(f);
    // A file that fails to read (a directory, an I/O error) raises: what was
    // queued before stays.
    try {
        return loadFrom(f, onRecord);
    } catch (const i4_err&) {
        say("UQnotLoaded", "Upload Queue not loaded");
        return false;
    }
}

bool UploadQueue::loadFrom(i4_file* f, const std::function<void(const UserMeta&, const Hash128&)>& onRecord) {
    const int64_t size = f->size();
    const auto left = [&] { return size - f->tell(); };
    if (left() < 12) {
        say("UQnotLoaded", "Upload Queue not loaded");
        return false;
    }
    const auto stored = static_cast<int64_t>(f->read_64());
    // In unsigned arithmetic a stamp from the future wraps to a huge age and is refused too: 10
    // seconds ahead gives 2^64 - 10.
    const uint64_t age = static_cast<uint64_t>(now()) - static_cast<uint64_t>(stored);
    if (age >= static_cast<uint64_t>(kMaxAgeSeconds)) {
        say("UQold", "Upload Queue old. Starting Fresh");
        return false;
    }
    const auto groups = static_cast<int32_t>(f->read_32());
    // Each group needs at least its count.
    if (groups < 0 || static_cast<int64_t>(groups) * 4 > left()) {
        say("UQnotLoaded", "Upload Queue not loaded");
        return false;
    }
    for (int32_t g = 0; g < groups; ++g) {
        if (left() < 4) {
            say("UQnotLoaded", "Upload Queue not loaded");
            return false;
        }
        const auto n = static_cast<int32_t>(f->read_32());
        // This checks only the least size the records can have, in 64 bits so the product cannot
        // overflow; each record checks what is left again.
        if (n < 0 || static_cast<int64_t>(n) * kRecordFixed > left()) {
            say("UQnotLoaded", "Upload Queue not loaded");
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            Hash128 hash;
            UserMeta user;
            bool ok = left() >= static_cast<int64_t>(kRecordFixed) &&
                      f->read(hash.data(), Hash128::kSize) == static_cast<int64_t>(Hash128::kSize);
            ok = ok && user.fromDisk(f);
            if (!ok) {
                say("UQnotLoaded", "Upload Queue not loaded");
                return false;
            }
            add(user, hash);
            // Runs even when add() refused the peer. Records handled before a later one fails stay
            // queued.
            if (onRecord) onRecord(user, hash);
        }
    }
    return true;
}
