#pragma once
// Transfer messages: work handed to the task thread through the
// application's message queue. A message that names a download holds a
// reference on it (taken by the constructor) and releases it when it is
// destroyed, run or not. A message for the pool keeps the pool (or the
// download host) it was made for; the pool outlives its messages.

#include <cstdint>
#include <string>

#include "core/ids/Hash128.h"
#include "core/msg/MessageQ.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/FinishPartialMQM.h"  // postTransferMessage

class AccessInterface;
class ConnectionInterface;
class DLPool;
class Download;
class DownloadHost;

// A message for a download host.
class DownloadHostMQM : public MessageQMessage {
public:
    explicit DownloadHostMQM(DownloadHost& host) : host_(host) {}
    DownloadHost& host() const { return host_; }

protected:
    DownloadHost& host_;
};

class CheckDiskSpaceMQM : public DownloadHostMQM {
public:
    using DownloadHostMQM::DownloadHostMQM;
    void execute() override;
};

class FigureHighestDLMQM : public DownloadHostMQM {
public:
    using DownloadHostMQM::DownloadHostMQM;
    void execute() override;
};

class EnsureHighestDLMQM : public DownloadHostMQM {
public:
    using DownloadHostMQM::DownloadHostMQM;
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

// The endDownload of the download's host.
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
    DownloadPriorityMQM(DLPool& pool, Download* download, int32_t priority);
    void execute() override;

private:
    DLPool& pool_;
    int32_t priority_;
};

// A peer offers a download slot on its connection (the host's
// openDownloadSlot with the user). held, when given, carries one hold on the
// connection that the message owns: released after the offer, or when the
// message is destroyed without running.
class OpenDLSlotMQM : public DownloadHostMQM {
public:
    OpenDLSlotMQM(DownloadHost& host, const UserMeta& user, ConnectionInterface* held = nullptr);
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
    DownloadMQM(DLPool& pool, const FileMeta& meta, AccessInterface* group, const char* directory);
    void execute() override;
    const FileMeta& meta() const { return meta_; }
    const std::string& directory() const { return directory_; }

private:
    DLPool& pool_;
    FileMeta meta_;
    AccessInterface* group_;
    std::string directory_;
};

// A peer locator for the download of the hash.
class AddSourceMQM : public DownloadHostMQM {
public:
    AddSourceMQM(DownloadHost& host, const Hash128& hash, const char* locator);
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
    LoadTempsMQM(DLPool& pool, const char* directory);
    void execute() override;

private:
    DLPool& pool_;
    std::string directory_;
};
