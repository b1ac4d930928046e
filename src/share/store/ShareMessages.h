#pragma once
// Messages that act on the share store on the task thread.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/msg/MessageQ.h"
#include "i4min/string/i4_str.h"

class AccessGateway;
class AccessInterface;
class FileMeta;

// Files to share through a share source: posted by the hasher for the files
// it finds (the known ones of a directory in batches) and by download
// completion. The message owns the records. Running it gives each record a
// "# Sent" tag (float 0.0) and a "Priority" tag (special id 19, 0) where it
// lacks them and adds it to the target; a newly shared file is reported to
// the transfer user interface. The hasher's messages carry the share
// generation their directory was queued in: when the target has refreshed
// since (the directory was unshared, or is being scanned again), the message
// does nothing.
class AddFileMQM : public MessageQMessage {
public:
    // Any generation: the file is shared whenever the message runs.
    AddFileMQM(FileMeta* record, AccessInterface* target);
    AddFileMQM(std::vector<FileMeta*> records, AccessInterface* target, uint64_t generation);
    ~AddFileMQM() override;
    void execute() override;

    // Called once the message is gone, run or not (the hasher counts the
    // batches it has in the queue).
    void whenGone(std::function<void()> gone) { gone_ = std::move(gone); }

    // The first record (null for none).
    FileMeta* record() const { return records_.empty() ? nullptr : records_.front(); }
    const std::vector<FileMeta*>& records() const { return records_; }
    AccessInterface* target() const { return target_; }

private:
    // The store may keep the record (record is then null).
    void addOne(FileMeta*& record);

    std::vector<FileMeta*> records_;
    AccessInterface* target_;
    bool anyGeneration_ = true;
    uint64_t generation_ = 0;
    std::function<void()> gone_;
};

// A shared directory the hasher could not list: it is unshared.
class UnshareDirMQM : public MessageQMessage {
public:
    UnshareDirMQM(AccessGateway* store, const char* path);
    void execute() override;

    const i4_str& path() const { return path_; }

private:
    AccessGateway* store_;
    i4_str path_;
};

// A finished protocol-handler download: while the refresh switch is on, the
// target rescans every shared directory (the path, null when empty, is not
// consulted).
class RefreshPathMQM : public MessageQMessage {
public:
    RefreshPathMQM(const char* path, AccessInterface* target);
    void execute() override;

private:
    i4_str path_;
    AccessInterface* target_;
};

// A cancelled download: every share source of the store is told of the
// record, which changes nothing. The message owns its copy of the record.
class DownloadCancelledMQM : public MessageQMessage {
public:
    DownloadCancelledMQM(AccessGateway* store, const FileMeta& record);
    ~DownloadCancelledMQM() override;
    void execute() override;

private:
    AccessGateway* store_;
    FileMeta* record_;
};

// The refresh switch that RefreshPathMQM obeys: on from the start.
bool refreshPathEnabled();

// Sets the refresh switch from its byte (non-zero: on). Nothing in the
// client posts it, so the switch stays on.
class EnableRefreshPathMQM : public MessageQMessage {
public:
    explicit EnableRefreshPathMQM(uint8_t on) : on_(on) {}
    void execute() override;

private:
    uint8_t on_;
};

// Replaces the shared directories of the store the transfer gateway holds
// (found through transferHooks() when the message runs) with the paths,
// which then are scanned again. Without a transfer gateway nothing changes.
// Posted by nothing.
class SetSharedMQM : public MessageQMessage {
public:
    explicit SetSharedMQM(std::vector<std::string> paths);
    void execute() override;

private:
    std::vector<std::string> paths_;
};

// Browsing, posted by nothing: each fills a new list from a share source and
// hands it to the current transfer user interface (ShareUI), which owns it
// from then on. Without a user interface the list is not made.

// The records of one directory of the source's share list
// (kShareListKind); the display flags go to the user interface with them.
class GetFilesInDirMessage : public MessageQMessage {
public:
    GetFilesInDirMessage(AccessInterface* source, const char* directory, uint32_t flags);
    void execute() override;

private:
    AccessInterface* source_;
    i4_str directory_;
    uint32_t flags_;
};

// The shared folders of the source.
class GetSharedFoldersMessage : public MessageQMessage {
public:
    explicit GetSharedFoldersMessage(AccessInterface* source);
    void execute() override;

private:
    AccessInterface* source_;
};

// Every shared file of every source the store lists or, with the flag clear,
// of the source named "*wendrel*" (ignoring case) alone: one list per source.
class GetAllSharedFilesMessage : public MessageQMessage {
public:
    GetAllSharedFilesMessage(AccessGateway* store, bool allSources);
    void execute() override;

    static constexpr const char* kOwnSourceName = "*wendrel*";

private:
    AccessGateway* store_;
    bool allSources_;
};
