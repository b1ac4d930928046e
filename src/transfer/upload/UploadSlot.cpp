/*
 * Moves uploads in and out of a slot and adjusts the number of slots by experiment. A slot owns
 * one reference to its upload; a swap references the new upload first, ends the old one through
 * endUpload, then stores the new one in install, and both steps notify the host outside the lock.
 * The manager runs on doTask: from Idle it opens a slot and measures the gain once filled, or
 * holds the worst slot and measures the loss.
 */
#include "transfer/upload/UploadSlot.h"

#include <algorithm>
#include <cmath>

#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/peer/UserMeta.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/TransferUI.h"
#include "transfer/upload/Upload.h"

using Guard = std::lock_guard<std::recursive_mutex>;

// --- UploadSlot --------------------------------------------------------------------------

UploadSlot::~UploadSlot() {
    // The peer returns to the head of the queue and is told rank 1. This comes before release(),
    // which may free the upload that the connection and hash are read from.
    Upload* upload = heldUpload();
    setHeldUpload(nullptr);
    if (upload == nullptr) return;
    ConnectionInterface* c = upload->getConnection();
    if (c != nullptr) {
        if (host_ != nullptr) host_->requeue(c, upload->fileHash(), true);
        sendOutOfPartRequests(c);
        sendQueueRank(c, 1);
    }
    upload->setHeld(true);
    upload->release();
}

double UploadSlot::getRank() {
    Guard g(slotMutex());
    if (heldUpload() == nullptr) return kFreeRank;
    if (horde_ != nullptr) return horde_->getScore() + kHordeBonus;
    return heldUpload()->getRank();
}

// A stale or repeated call does nothing: the upload must be the one held, and it is detached under
// the lock before it is closed, so the slot's reference is released once. Closing and notifying
// run unlocked.
void UploadSlot::endUpload(Upload* upload) {
    Upload* old = nullptr;
    {
        Guard g(slotMutex());
        if (upload == nullptr || upload != heldUpload()) return;
        old = heldUpload();
        setHeldUpload(nullptr);
        horde_ = nullptr;
    }
    old->closeFile(true);
    old->setHeld(true);
    old->release();
    if (host_ != nullptr) host_->slotEmptied();
    tellUploadSlotChanged(this);
}

void UploadSlot::tick(int32_t elapsedMs) {
    Upload* upload = nullptr;
    {
        Guard g(slotMutex());
        upload = heldUpload();
        // The extra reference keeps the upload alive if it ends during its own tick, since
        // endUpload drops the slot's reference.
        if (upload != nullptr) upload->addRef();
    }
    if (upload == nullptr) return;
    upload->tick(elapsedMs);
    upload->release();
}

bool UploadSlot::runsOn(ConnectionInterface* connection) {
    Guard g(slotMutex());
    return heldUpload() != nullptr && connection != nullptr && heldUpload()->getConnection() == connection;
}

bool UploadSlot::holdsConnection(ConnectionInterface* connection) {
    Upload* upload = nullptr;
    {
        Guard g(slotMutex());
        upload = heldUpload();
        if (upload == nullptr || connection == nullptr || upload->getConnection() != connection) return false;
    }
    upload->stopIfConnection(connection);
    endUpload(upload);
    return true;
}

void UploadSlot::setUpload(Upload* upload, FileSourceInterface* hordeSource) {
    if (upload == nullptr) return;
    upload->addRef();
    Upload* old = nullptr;
    {
        Guard g(slotMutex());
        old = heldUpload();
    }
    if (old != nullptr) {
        // endUpload drops the slot's reference, so the old upload, its connection and a copy of
        // the hash are kept for the requeue below. sendOutOfPartRequests is skipped when the new
        // upload runs on the same connection.
        old->addRef();
        ConnectionInterface* oc = old->getConnection();
        if (oc != nullptr) oc->addRef();
        if (oc != nullptr && oc != upload->getConnection()) sendOutOfPartRequests(oc);
        const Hash128 hash = old->fileHash();
        endUpload(old);
        if (oc != nullptr && host_ != nullptr) host_->requeue(oc, hash, false);
        if (oc != nullptr) oc->release();
        old->release();
    }
    install(upload, hordeSource);
}

void UploadSlot::replaceUpload(Upload* upload) {
    if (upload == nullptr) return;
    upload->addRef();
    Upload* old = nullptr;
    {
        Guard g(slotMutex());
        old = heldUpload();
    }
    if (old != nullptr) endUpload(old);
    install(upload, nullptr);
}

void UploadSlot::install(Upload* upload, FileSourceInterface* hordeSource) {
    {
        Guard g(slotMutex());
        setHeldUpload(upload);
        horde_ = hordeSource;
    }
    tellUploadSlotChanged(this);
    if (host_ != nullptr) host_->slotFilled();
}

void UploadSlot::hold() {
    Guard g(slotMutex());
    if (heldUpload() != nullptr) heldUpload()->setHeld(true);
}

void UploadSlot::unhold() {
    Guard g(slotMutex());
    if (heldUpload() != nullptr) heldUpload()->setHeld(false);
}

// --- UploadSlotManager -------------------------------------------------------------------

UploadSlotManager::~UploadSlotManager() { forgetTrial(); }

void UploadSlotManager::forgetTrial() {
    if (trial_ != nullptr) trial_->release();
    trial_ = nullptr;
}

void UploadSlotManager::doTask(int32_t elapsedMs) {
    timer_ += elapsedMs;
    switch (state_) {
    case Idle:
        if (timer_ > kIdleMs) {
            timer_ = 0;
            balanceSlots();
        }
        break;
    case Opened:
        // Nothing times out here: the state lasts until onSlotFilled or reset, so an empty slot is
        // not measured.
        if (timer_ > kIdleMs) timer_ = 0;
        break;
    case Measuring:
        if (timer_ > kMeasureMs) {
            timer_ = 0;
            // The new slot stays only if the total rose by more than about a ninth: from 45 KB/s,
            // 49 gives 44.1 and closes it, 51 gives 45.9 and keeps it.
            if (host_.totalUploadRate() * 0.9 <= rateBefore_) {
                closeTrialSlot();
                state_ = CoolDown;
            } else {
                forgetTrial();
                state_ = Idle;
            }
        }
        break;
    case TrialClose:
        if (timer_ > kTrialCloseMs) {
            timer_ = 0;
            // A loss below about 5% closes the held slot: from 100 KB/s, 96 gives 100.8 and closes
            // it, 95 gives 99.75 and lets it resume.
            if (rateBefore_ < host_.totalUploadRate() * 1.05) {
                closeTrialSlot();
            } else {
                if (trial_ != nullptr) trial_->unhold();
                forgetTrial();
            }
            state_ = CoolDown;
        }
        break;
    case CoolDown:
        if (timer_ > kCoolDownMs) {
            state_ = Idle;
            timer_ = 0;
        }
        break;
    }
}

void UploadSlotManager::reset(bool toIdle) {
    forgetTrial();
    timer_ = 0;
    rateBefore_ = 0.0;
    state_ = toIdle ? Idle : CoolDown;
}

void UploadSlotManager::onSlotFilled() {
    if (state_ == Opened) {
        state_ = Measuring;
        timer_ = 0;
        rateBefore_ = host_.totalUploadRate();
        return;
    }
    // A slot filled during a measurement changes the total too, so the trial is dropped as when
    // one empties.
    onSlotEmptied();
}

void UploadSlotManager::onSlotEmptied() {
    if (state_ == Measuring) {
        state_ = CoolDown;
        timer_ = 0;
        forgetTrial();
    } else if (state_ == TrialClose) {
        state_ = CoolDown;
        timer_ = 0;
        if (trial_ != nullptr) trial_->unhold();
        forgetTrial();
    }
}

void UploadSlotManager::balanceSlots() {
    std::vector<UploadSlot*>& slots = host_.activeSlots();
    for (UploadSlot* slot : slots)
        if (slot->isFree()) return;
    const double rate = host_.measuredUploadRate();
    const int n = static_cast<int>(slots.size());
    const double limit = host_.uploadLimit();
    const double target = (limit > 0.0 ? limit : host_.peakUploadRate()) * 0.9;
    // With a limit of 20 the target is 18: at 19 KB/s four slots get 4.75 each, below 5, so one
    // goes on trial. Below the target, fewer than four slots open another unchecked, which also
    // keeps n = 0 out of the division.
    if (rate >= target) {
        if (n > kMinSlotsToClose && rate / n < kClosePerSlot) closeSlot();
    } else if (n < kMaxSlots && (n < kSlotsWithoutCheck || rate / n >= kOpenPerSlot)) {
        openSlot();
    }
}

void UploadSlotManager::openSlot() {
    timer_ = 0;
    state_ = Opened;
    forgetTrial();
    trial_ = host_.newSlot();
    if (trial_ != nullptr) trial_->addRef();
}

void UploadSlotManager::closeSlot() {
    forgetTrial();
    trial_ = host_.pickWorstSlot();
    if (trial_ != nullptr) trial_->addRef();
    timer_ = 0;
    state_ = TrialClose;
    // Read before hold(), so the baseline includes this slot's own traffic.
    rateBefore_ = host_.totalUploadRate();
    if (trial_ != nullptr) trial_->hold();
}

void UploadSlotManager::closeTrialSlot() {
    if (trial_ == nullptr) return;
    std::vector<UploadSlot*>& slots = host_.activeSlots();
    auto it = std::find(slots.begin(), slots.end(), trial_);
    if (it != slots.end()) {
        // This releases the list's reference once slotRemoved has seen the slot; forgetTrial then
        // drops the manager's. A slot already off the list loses only the latter.
        slots.erase(it);
        host_.slotRemoved(trial_);
        trial_->release();
    }
    forgetTrial();
}

std::string UploadSlot::getPeerName() {
    std::lock_guard<std::recursive_mutex> lock(slotMutex());
    const Upload* upload = heldUpload();
    return upload != nullptr ? std::string(upload->peer().getName().c_str()) : std::string();
}
