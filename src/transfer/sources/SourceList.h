#pragma once
// SourceList: the users we have recently asked for an upload place. A file
// source that is put on a peer's queue registers here; while the user is
// listed no second queue request goes out for another download, and that
// download's source waits on the queue as well instead of connecting.
//
// An entry expires kLifetimeMs after it was made: the next lookup drops it,
// whatever its count, and the next source asks again. Time comes from a
// clock seam (monotonic milliseconds by default) so tests can step it.
//
// One process-wide list (theSourceList()), used from the task thread only;
// it has no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "net/peer/UserMeta.h"

class Hash128;

// A file source as the source list sees it.
class QueuedSource {
public:
    virtual ~QueuedSource() = default;
    // The peer; null when the source has none.
    virtual const UserMeta* queueUser() const = 0;
    // The source holds a connection to the peer.
    virtual bool hasConnection() const = 0;
    // The connection's user has the extended-peer flag.
    virtual bool peerIsExtended() const = 0;
    // 'T' (start-upload request) with the download's file hash.
    virtual void sendStartUploadRequest() = 0;
    // 'e' (source-extension request) with the download's file hash.
    virtual void sendSourceExtensionRequest() = 0;
};

class SourceList {
public:
    static constexpr int64_t kLifetimeMs = 1'200'000;

    struct Entry {
        UserMeta user;
        uint32_t rank = 0;
        int64_t createdMs = 0;
        uint32_t count = 1;
    };

    using Clock = std::function<int64_t()>;

    SourceList();
    SourceList(const SourceList&) = delete;
    SourceList& operator=(const SourceList&) = delete;

    // Replaces the clock (milliseconds from any fixed start); null restores
    // the monotonic clock.
    void setClock(Clock clock);

    // The first entry whose user matches. When it has lived kLifetimeMs or
    // longer it is dropped and the answer is null. Later matching entries
    // are not looked at.
    Entry* findByUser(const UserMeta* user);
    // A listed user: the entry's count rises, nothing is sent. Otherwise,
    // with a connection: the queue request (and the source-extension
    // request for an extended peer) is sent and a new entry {rank 0, now,
    // count 1} appended. Without a connection nothing happens.
    void askSource(QueuedSource& source);
    // The rank of the user's live entry, when there is one.
    void setQueueRank(const UserMeta* user, uint32_t rank);
    // The first matching entry's count drops by 1, and at 0 it goes.
    // Answers the remaining count, or -1 when no entry matches.
    int64_t remove(const UserMeta* user);
    // The first entry whose user ID equals the hash, or null.
    Entry* findByHash(const Hash128& hash);
    void clear();

    size_t size() const { return entries_.size(); }

private:
    int64_t now() const;

    Clock clock_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The process's source list.
SourceList& theSourceList();
