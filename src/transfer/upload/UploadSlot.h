#pragma once
// UploadSlot: one place in which one upload runs at a time.
// UploadSlotManager: in automatic mode (numSlots 0) opens a slot when the line
// is not full, closes one when the slots share too little bandwidth, and
// checks each change by measuring the total rate before and after.
//
// Rates and limits are in KB/s (bytes per millisecond), the unit of the
// connection options.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/ids/RefCounter.h"
#include "transfer/upload/UploadSlotInterface.h"

class ConnectionInterface;
class FileSourceInterface;
class Upload;
class UploadSlotManager;
class UserMeta;

// What a slot needs of the pool.
class UploadSlotHost {
public:
    virtual ~UploadSlotHost() = default;
    virtual void slotFilled() = 0;
    virtual void slotEmptied() = 0;
    // The peer goes back into the queue for the file (at the head when
    // front); rank packet when rank >= 0.
    virtual void requeue(ConnectionInterface* connection, const Hash128& hash, bool front) = 0;
};

class UploadSlot : public UploadSlotInterface {
public:
    static constexpr double kFreeRank = -30000.0;
    static constexpr double kHordeBonus = 30000.0;

    explicit UploadSlot(UploadSlotHost* host = nullptr) : host_(host) {}
    ~UploadSlot() override;

    // kFreeRank when free; a horde source's score plus kHordeBonus.
    double getRank() override;
    void endUpload(Upload* upload) override;
    void tick(int32_t elapsedMs);
    // True when the upload runs on that connection; it is then ended.
    bool holdsConnection(ConnectionInterface* connection);
    bool runsOn(ConnectionInterface* connection);
    void setUpload(Upload* upload, FileSourceInterface* hordeSource);
    // The peer asked for another file on the same connection: the new
    // upload takes the old one's place (the old one ends; its peer is not
    // queued again).
    void replaceUpload(Upload* upload);
    void hold();
    void unhold();
    Upload* upload() { return heldUpload(); }
    // The upload's peer name; "" when the slot is free.
    std::string getPeerName();
    FileSourceInterface* hordeSource() const { return horde_; }
    void setHordeSource(FileSourceInterface* source) { horde_ = source; }
    // The rank a horde source's score gives; tests set it.
    void setHordeScore(double score) { hordeScore_ = score; }

private:
    // The upload (its reference taken) becomes the slot's; the UI and the
    // slot manager hear of it.
    void install(Upload* upload, FileSourceInterface* hordeSource);

    UploadSlotHost* host_;
    FileSourceInterface* horde_ = nullptr;
    double hordeScore_ = 0.0;
};

// What the slot manager reads and changes of the pool.
class SlotManagerHost {
public:
    virtual ~SlotManagerHost() = default;
    virtual std::vector<UploadSlot*>& activeSlots() = 0;
    virtual double totalUploadRate() = 0;
    virtual double measuredUploadRate() = 0;
    virtual double peakUploadRate() = 0;
    virtual double uploadLimit() = 0;
    virtual UploadSlot* pickWorstSlot() = 0;
    virtual UploadSlot* newSlot() = 0;
    virtual void slotRemoved(UploadSlot* slot) = 0;
};

class UploadSlotManager {
public:
    enum State : int32_t { Idle = 0, Opened = 1, Measuring = 2, TrialClose = 3, CoolDown = 4 };
    static constexpr int32_t kIdleMs = 5000;
    static constexpr int32_t kMeasureMs = 30000;
    static constexpr int32_t kTrialCloseMs = 45000;
    static constexpr int32_t kCoolDownMs = 60000;
    static constexpr int kMaxSlots = 6;
    static constexpr int kMinSlotsToClose = 3;
    static constexpr int kSlotsWithoutCheck = 4;
    static constexpr double kClosePerSlot = 5.0;
    static constexpr double kOpenPerSlot = 0.5;

    explicit UploadSlotManager(SlotManagerHost& host) : host_(host) {}
    ~UploadSlotManager();

    void doTask(int32_t elapsedMs);
    void reset(bool toIdle);
    void onSlotFilled();
    void onSlotEmptied();

    State state() const { return state_; }
    int32_t timer() const { return timer_; }
    double rateBefore() const { return rateBefore_; }
    UploadSlot* trialSlot() const { return trial_; }

private:
    void balanceSlots();
    void openSlot();
    void closeSlot();
    void closeTrialSlot();
    void forgetTrial();

    SlotManagerHost& host_;
    UploadSlot* trial_ = nullptr;
    int32_t timer_ = 0;
    State state_ = Idle;
    double rateBefore_ = 0.0;
};
