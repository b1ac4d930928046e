#pragma once
// UploadQueue: the peers waiting for an upload, per file, and the queue file
// "uploadq.dat" that carries them across restarts.
//
// uploadq.dat (little-endian): i64 time of writing (seconds since 1970),
// i32 groups (file entries + 1), then per group i32 n and n records of
// 16-byte file hash + UserMeta disk form. Group 0 holds the active slots (a
// free slot: zero hash, empty user record). Files older than 43,200 s or
// dated in the future are not read. Counts are checked against the bytes
// left before anything is read.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "core/ids/Hash128.h"
#include "net/peer/UserMeta.h"

class i4_file;

class UploadQueue {
public:
    static constexpr int32_t kNoRank = -30000;
    static constexpr int64_t kMaxAgeSeconds = 43200;
    static constexpr int32_t kMinRecords = 500;
    static constexpr int32_t kServedPerHour = 12;
    // Waiting peers beyond this get rank 0 and are not queued.
    static constexpr int32_t kMaxWaiting = 5000;
    static constexpr uint32_t kRecordFixed = 16 + static_cast<uint32_t>(UserMeta::kFixedBytes);

    struct FileEntry {
        Hash128 hash;
        int32_t priority = 0;
        std::list<UserMeta> peers;
    };
    // A slot as written into group 0: hash zero and no user when free.
    struct SlotRecord {
        Hash128 hash;
        UserMeta user;
    };

    // Seams: whether the pool serves or invites a user; whether a hash is
    // shared; a file's priority; the clock (seconds since 1970).
    std::function<bool(const UserMeta&)> isBusy = [](const UserMeta&) { return false; };
    std::function<bool(const Hash128&)> isShared = [](const Hash128&) { return true; };
    std::function<int32_t(const Hash128&)> priorityOf = [](const Hash128&) { return 0; };
    std::function<int64_t()> now;
    // Set once the hasher reported its queue empty: every entry is eligible.
    bool doneHashing = true;

    UploadQueue();

    int32_t add(const UserMeta& user, const Hash128& hash);
    void addFront(const UserMeta& user, const Hash128& hash);
    bool next(UserMeta& out, Hash128& outHash);
    bool findPeer(const UserMeta& user) const;
    FileEntry& fileEntry(const Hash128& hash);
    void setFileTag(const Hash128& hash, int32_t value);
    bool isFileShared(const FileEntry& entry) const;
    void clear();

    // hoursSinceStart: milliseconds since start / 3,600,000 (0 counts as 1).
    bool save(const char* path, const std::vector<SlotRecord>& slots, int64_t msSinceStart) const;
    // Every record read is queued and handed to onRecord (the download side).
    bool load(const char* path, const std::function<void(const UserMeta&, const Hash128&)>& onRecord);

    int32_t rank() const { return rank_; }
    int32_t entryCount() const { return static_cast<int32_t>(entries_.size()); }
    int32_t waitingCount() const { return waiting_; }
    int32_t servedCount() const { return served_; }
    void setServedCount(int32_t n) { served_ = n; }
    const std::list<FileEntry>& entries() const { return entries_; }

private:
    bool loadFrom(i4_file* f, const std::function<void(const UserMeta&, const Hash128&)>& onRecord);

    int32_t rank_ = kNoRank;
    std::list<FileEntry> entries_;
    int32_t waiting_ = 0;
    int32_t served_ = 0;
};
