#pragma once
// Messages the hasher posts to the task thread, besides AddFileMQM and
// UnshareDirMQM (share/ShareMessages.h).

#include <cstdint>

#include "core/msg/MessageQ.h"
#include "i4min/string/i4_str.h"

class AccessInterface;
class HashThread;
class HashablePartialFile;
class HashedDownload;

// A directory has been hashed: the target's directoryHashed with the path.
class HashDirDoneMQM : public MessageQMessage {
public:
    HashDirDoneMQM(const char* path, AccessInterface* target);
    void execute() override;

    const i4_str& path() const { return path_; }

private:
    i4_str path_;
    AccessInterface* target_;
};

// A partial file has been verified: its download is told the result. The
// message takes over the references the hasher held on the partial file and
// its download and releases them on the task thread, after the download has
// been told (or, unrun, when it is destroyed).
class PartialHashedMQM : public MessageQMessage {
public:
    PartialHashedMQM(HashablePartialFile* partial, HashedDownload* download, uint8_t result);
    ~PartialHashedMQM() override;
    void execute() override;

    uint8_t result() const { return result_; }

private:
    void releaseReferences();

    HashablePartialFile* partial_;
    HashedDownload* download_;
    uint8_t result_;
};

// A hashing pass has ended. Runs only while the hasher is still stopped (no
// work has revived it since): sets doneHashing and, when a transfer user
// interface exists, tells the share source "*wendrel*" that hashing is done
// and hands the interface a copy of the shared-file list.
class DoneHashingMQM : public MessageQMessage {
public:
    explicit DoneHashingMQM(HashThread& hasher);
    void execute() override;

private:
    HashThread& hasher_;
};
