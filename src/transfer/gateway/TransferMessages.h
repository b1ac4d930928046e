#pragma once
// Transfer messages: work handed to the task thread through the
// application's message queue. A message that names a download holds a
// reference on it (taken by the constructor) and releases it when it is
// destroyed, run or not.

#include <cstdint>
#include <string>

#include "core/ids/Hash128.h"
#include "core/msg/MessageQ.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/FinishPartialMQM.h"  // postTransferMessage

class AccessInterface;
class ConnectionInterface;
class Download;

class CheckDiskSpaceMQM : public MessageQMessage {
public:
    void execute() override;
};

class FigureHighestDLMQM : public MessageQMessage {
public:
    void execute() override;
};

class EnsureHighestDLMQM : public MessageQMessage {
public:
    void execute() override;
};

// A message that holds a download.
class DownloadRefMQM : public MessageQMessage {
public:
    // Adds a reference to download (may be null).
    explicit DownloadRefMQM(Download* download);
    ~DownloadRefMQM() override;
    Download* download() const { return download_; }

protected:
    Download* download_;
};

// The pool's endDownload.
class DownloadDoneMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadCancelMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadPauseMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadResumeMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadPriorityMQM : public DownloadRefMQM {
public:
    DownloadPriorityMQM(Download* download, int32_t priority);
    void execute() override;

private:
    int32_t priority_;
};

// A peer offers a download slot on its connection (the pool's
// openDownloadSlot with the user). held, when given, carries one hold on the
// connection that the message owns: released after the offer, or when the
// message is destroyed without running.
class OpenDLSlotMQM : public MessageQMessage {
public:
    explicit OpenDLSlotMQM(const UserMeta& user, ConnectionInterface* held = nullptr);
    ~OpenDLSlotMQM() override;
    void execute() override;
    const UserMeta& user() const { return user_; }

private:
    UserMeta user_;
    ConnectionInterface* held_;
};

// Starts a download of the record into the directory; prints "You are
// already downloading <name>." / "You already have <name>.".
class DownloadMQM : public MessageQMessage {
public:
    DownloadMQM(const FileMeta& meta, AccessInterface* group, const char* directory);
    void execute() override;
    const FileMeta& meta() const { return meta_; }
    const std::string& directory() const { return directory_; }

private:
    FileMeta meta_;
    AccessInterface* group_;
    std::string directory_;
};

// A peer locator for the download of the hash.
class AddSourceMQM : public MessageQMessage {
public:
    AddSourceMQM(const Hash128& hash, const char* locator);
    void execute() override;
    const Hash128& hash() const { return hash_; }
    const std::string& locator() const { return locator_; }

private:
    Hash128 hash_;
    std::string locator_;
};

// Loads the downloads of the temp directory; a directory other than the
// temp directory has its downloads moved into the temp directory first.
class LoadTempsMQM : public MessageQMessage {
public:
    explicit LoadTempsMQM(const char* directory);
    void execute() override;

private:
    std::string directory_;
};
