#pragma once
// Messages that act on the share store on the task thread.

#include "core/msg/MessageQ.h"
#include "i4min/string/i4_str.h"

class AccessGateway;
class AccessInterface;
class FileMeta;

// A file to share through a share source: posted by the hasher for every
// file it finds and by download completion. The message owns the record.
// Running it gives the record a "# Sent" tag (float 0.0) and a "Priority"
// tag (special id 19, 0) where it lacks them and adds it to the target; a
// newly shared file is reported to the transfer user interface.
class AddFileMQM : public MessageQMessage {
public:
    AddFileMQM(FileMeta* record, AccessInterface* target);
    ~AddFileMQM() override;
    void execute() override;

    FileMeta* record() const { return record_; }
    AccessInterface* target() const { return target_; }

private:
    FileMeta* record_;
    AccessInterface* target_;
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

// A finished protocol-handler download: the target rescans every shared
// directory (the path, null when empty, is not consulted).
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
