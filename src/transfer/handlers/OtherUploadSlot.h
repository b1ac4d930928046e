#pragma once
// OtherUploadSlot: the upload pool's one slot for uploads that protocol
// handlers serve. It holds at most one OtherUpload (or PartOtherUpload) at a
// time; handler requests reach it through queued messages (ProtocolManager),
// so everything here runs on the task thread. The upload pool ticks it and
// adds its rate to the total.

#include <cstdint>
#include <string>

#include "core/ids/Hash128.h"
#include "transfer/upload/Upload.h"
#include "transfer/upload/UploadSlotInterface.h"

class Download;
class IHandlerConnection;
class UploadHost;
class OtherUpload;
class PartialFile;
class UserMeta;

class OtherUploadSlot : public UploadOwner, public UploadSlotInterface {
public:
    OtherUploadSlot() = default;
    ~OtherUploadSlot() override;
    OtherUploadSlot(const OtherUploadSlot&) = delete;
    OtherUploadSlot& operator=(const OtherUploadSlot&) = delete;

    // A handler asks to upload the file with the hash: a shared file first,
    // else the partial file of our download. "Plugin asking to upload a file
    // we don't have." when we have neither, "Plugin upload slot already
    // taken." when the slot is busy (or no connection is given).
    void makeUpload(IHandlerConnection* connection, uint32_t id, const Hash128& hash, const char* name);
    // The same for one of our downloads (by the download, whose hash may
    // not be known yet).
    void makeUpload(IHandlerConnection* connection, Download* download, const char* name);

    // 0 when free, else the upload's rank.
    double getRank() override;
    OtherUpload* upload();
    // UploadOwner and UploadSlotInterface: releases the upload when it is
    // the slot's; the UI hears.
    void endUpload(Upload* upload) override;
    AccessGateway* shareStore() const override;
    // Where the partial files of our downloads are found (the transfer
    // gateway while it exists; null: none is).
    void setHost(UploadHost* host) { host_ = host; }
    UploadHost* host() const { return host_; }
    void tick(int32_t elapsedMs);
    // Program end: the upload is ended.
    void shutdown();

private:
    // Opens and installs the upload; false (released) when refused.
    bool install(OtherUpload* upload, IHandlerConnection* connection, const char* name);
    bool tryPartial(Download* download, IHandlerConnection* connection, const char* name);

    // The upload held, as the handler upload it always is.
    OtherUpload* held() const;

    UploadHost* host_ = nullptr;
};

// The upload pool's handler slot.
OtherUploadSlot& theOtherUploadSlot();
