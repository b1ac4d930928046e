#pragma once
// UploadSlotInterface: a place in which one upload runs at a time, the
// pool's slots (UploadSlot) and the protocol handlers' slot
// (OtherUploadSlot). The user interface is told about slots through this
// view (TransferUI::uploadSlotChanged / uploadSlotRemoved). The view of the
// upload a slot holds is written here once, each read under the slot's
// lock; a kind says how its slot ranks and how it lets go of an upload.

#include <cstdint>
#include <mutex>
#include <string>

#include "core/ids/Hash128.h"
#include "core/ids/RefCounter.h"

class Upload;
class UserMeta;

class UploadSlotInterface : public RefCounter {
public:
    // 0 when the slot is free.
    double getRate();
    // The upload's peer record; false when the slot is free.
    bool getUser(UserMeta& out);
    // "" when the slot is free.
    std::string getFileName();
    // False when the slot is free.
    bool getFileHash(Hash128& out);
    uint64_t getBytesSent();
    bool isFree();
    virtual double getRank() = 0;
    // Ends the upload when it is the slot's.
    virtual void endUpload(Upload* upload) = 0;

protected:
    // The slot's lock (recursive): held for every look at the upload.
    std::recursive_mutex& slotMutex() { return mutex_; }
    // The upload the slot holds (its reference), null when free; under the
    // slot's lock.
    Upload* heldUpload() const { return upload_; }
    void setHeldUpload(Upload* upload) { upload_ = upload; }

private:
    std::recursive_mutex mutex_;
    Upload* upload_ = nullptr;
};

// The current transfer UI hears that the slot's upload started, changed or
// ended, or that the slot was taken off the pool.
void tellUploadSlotChanged(UploadSlotInterface* slot);
void tellUploadSlotRemoved(UploadSlotInterface* slot);
