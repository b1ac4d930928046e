#pragma once
// UploadHost: what the upload side needs of the transfer side around it —
// the share store, the downloads (a partial file is served too; a peer that
// queues for a file we download becomes one of its sources) and the sources
// horde passes choose from. The transfer gateway is the host of the upload
// pool, the handler slot and the protocol manager while it exists.

#include <cstddef>
#include <vector>

#include "core/ids/Hash128.h"

class AccessGateway;
class ConnectionInterface;
class Download;
class DownloadHost;
class FileSourceInterface;
class UserMeta;

// Where horde passes find the peers we download from: the download pool's
// sources, each with the hash of the file it is a source of.
class HordeSources {
public:
    struct Found {
        FileSourceInterface* source = nullptr;
        Hash128 fileHash;
    };
    virtual ~HordeSources() = default;
    // The next source the download side would connect; false when its walk
    // has ended (the next call starts again from the first download).
    virtual bool nextSource(Found& out) = 0;
    // Up to n of the best-scored sources whose peers need our parts, at most
    // one per peer.
    virtual std::vector<Found> rankSources(size_t n) = 0;
};

class UploadHost {
public:
    virtual ~UploadHost() = default;
    // The share store (null: none).
    virtual AccessGateway* shareStore() const = 0;
    // The download of the hash with a reference added, or null.
    virtual Download* findDownload(const Hash128& hash) = 0;
    // The peer becomes a source of the download of the hash, if there is one.
    virtual void addSource(const Hash128& hash, const UserMeta& user, ConnectionInterface* connection) = 0;
    // The download side's sources, for horde passes.
    virtual HordeSources& hordeSources() = 0;
    // The download side that highest-download work is posted to (null: none).
    virtual DownloadHost* downloadHost() { return nullptr; }
};
