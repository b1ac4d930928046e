/*
 * Shares a small number of upload slots among the peers that want files. A request enters the
 * queue through queueRequest; doTask invites peers from the queue while slots rank below it, a
 * WaitingUpload sends the invitation, and the peer's partRequest turns it into an upload in a
 * slot. Horde passes add invitations for peers we download from, and these count against the same
 * places. Invitations are only marked gone by the event handlers and are removed by the next
 * doTask, so loops over waiting_ have to skip marked ones. Uploads report their end through
 * endUpload.
 */
#include "transfer/upload/UploadPool.h"

#include "transfer/handlers/OtherUploadSlot.h"

#include <algorithm>
#include <chrono>

#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"
#include "net/ConnectionOptions.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "share/hash/HashThread.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/handlers/OtherUpload.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/TransferSettings.h"
#include "transfer/upload/QZPUpload.h"

namespace {

// Offsets travel as 32-bit values and the comparison is >=, so 4294967294 bytes is the largest
// size served.
constexpr uint64_t kLargestServed = 0xFFFFFFFFull;  // files of 4 GiB and more are never served

// No download side: no horde peers.
class NoHordeSources : public HordeSources {
public:
    bool nextSource(Found&) override { return false; }
    std::vector<Found> rankSources(size_t) override { return {}; }
};

}  // namespace

// --- WaitingUpload -----------------------------------------------------------------------

WaitingUpload::WaitingUpload(UploadPool& pool, const UserMeta& u, const Hash128& h, FileSourceInterface* source)
    : hash(h), user(u), horde(source), pool_(pool) {
    invite();
}

// An invitation destroyed while still open puts its peer back at the front of the queue. One
// marked gone was used, refused or timed out and isn't queued again.
WaitingUpload::~WaitingUpload() {
    if (held_ != nullptr) held_->release();
    if (!gone) pool_.queue_.addFront(user, hash);
}

// Used for the first attempt and for retries. Three outcomes keep the invitation open: a
// connection that takes the accept at once, a pending one that connected() completes later, and no
// room, which tick tries again. Any other status marks it gone.
void WaitingUpload::invite() {
    timer = 0;
    retry = false;
    ConnectionService* service = pool_.service();
    if (service == nullptr) {
        gone = true;
        return;
    }
    int status = kConnectRefused;
    ConnectionInterface* c = service->newConnection(&user, status, false, 0);
    if (c != nullptr) {
        // The invitation holds the connection until the peer asks for ranges
        // or the invitation ends: a connection this side made (for anything)
        // closes when its last hold goes, and dropping the pending ranks may
        // let go of the last one, which would close it before the 'U'.
        if (held_ != c) {
            // The new reference is taken before the old one is released, and a retry that gets the
            // same connection again takes no second one.
            c->addRef();
            if (held_ != nullptr) held_->release();
            held_ = c;
        }
        pool_.dropRanks(c);
        sendAcceptUpload(c);
    } else if (status == kConnectNoRoom) {
        // The timer starts from this value, so the retry comes after kTimeoutMs -
        // kRetryAfterNoRoomMs.
        timer = kRetryAfterNoRoomMs;
        retry = true;
    } else if (status != kConnectPending) {
        gone = true;
    }
}

// Returns false exactly when the invitation is gone, which tells doTask to erase it. Running out
// of time ends an invitation unless it was waiting for room; then it is tried again.
bool WaitingUpload::tick(int32_t elapsedMs) {
    if (gone) return false;
    timer += elapsedMs;
    if (timer <= kTimeoutMs) return true;
    timer = 0;
    if (!retry) {
        gone = true;
        return false;
    }
    invite();
    return true;
}

void WaitingUpload::connected(ConnectionInterface* connection) {
    sendAcceptUpload(connection);
    // Restarts the clock at this value, leaving the peer kTimeoutMs - kAfterConnectMs to ask for
    // ranges.
    timer = kAfterConnectMs;
}

// --- UploadPool ----------------------------------------------------------------------------

UploadPool::UploadPool() : manager_(*this) {
    const auto started = std::chrono::steady_clock::now();
    msSinceStart = [started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    // The queue knows nothing of slots or the share store; these callbacks tell it. They look the
    // store up at each call, because the host is not set yet while the pool is being built.
    queue_.isBusy = [this](const UserMeta& u) { return servesOrInvites(u); };
    queue_.isShared = [this](const Hash128& h) {
        AccessGateway* store = shareStore();
        return store != nullptr && store->findSharedByHash(h) != nullptr;
    };
    queue_.priorityOf = [this](const Hash128& h) {
        AccessGateway* store = shareStore();
        FileMeta* record = store ? store->findSharedByHash(h) : nullptr;
        return record ? record->getTagInt("Priority") : 0;
    };
    queue_.doneHashing = false;
    for (int i = 0; i < kStartSlots; ++i) newSlot();
}

UploadPool::~UploadPool() {
    // Removes the hooks first, so that nothing reaches the pool through them while it is being
    // taken down.
    if (&theUploadHooks() == this) setUploadHooks(nullptr);
    shutdown(nullptr);
}

ConnectionService* UploadPool::service() { return connections ? connections : theConnectionService; }

// An explicitly set source list wins over the host's; without either, the empty one lets horde
// passes run and find nobody.
HordeSources& UploadPool::sources() {
    static NoHordeSources none;
    if (hordeSources != nullptr) return *hordeSources;
    return host_ != nullptr ? host_->hordeSources() : none;
}

AccessGateway* UploadPool::shareStore() const { return host_ != nullptr ? host_->shareStore() : nullptr; }

// A download returned here carries a reference that the caller must release.
Download* UploadPool::findDownload(const Hash128& hash) const {
    return host_ != nullptr ? host_->findDownload(hash) : nullptr;
}

// The reference added here belongs to slots_; setNumSlots and shutdown release it.
UploadSlot* UploadPool::newSlot() {
    auto* slot = new UploadSlot(this);
    slot->addRef();
    slots_.push_back(slot);
    tellUploadSlotChanged(slot);
    return slot;
}

// Tells the queue to pass over peers that already have a place. Peers are compared by identity,
// not by file, so one peer can't collect several slots through the queue.
bool UploadPool::servesOrInvites(const UserMeta& user) {
    for (UploadSlot* slot : slots_) {
        UserMeta peer;
        if (slot->getUser(peer) && peer.matches(&user)) return true;
    }
    for (const auto& w : waiting_)
        if (!w->gone && w->user.matches(&user)) return true;
    return false;
}

double UploadPool::measuredUploadRate() {
    return measuredRateOverride >= 0.0 ? measuredRateOverride : theConnectionOptions().currentUpRate();
}
double UploadPool::peakUploadRate() {
    return peakRateOverride >= 0.0 ? peakRateOverride : theConnectionOptions().peakUpRate();
}
double UploadPool::uploadLimit() { return limitOverride >= 0.0 ? limitOverride : theConnectionOptions().getMaxUp(); }

// One pass over the whole pool. The order matters: finished invitations go first so that they
// don't count below, horde invitations come before the queue's, and ranks are sent last. Returns
// true while some slot has an upload.
bool UploadPool::doTask(int32_t elapsedMs) {
    // Once true it stays true, even if hashing starts again later.
    queue_.doneHashing = queue_.doneHashing || HashThread::instance().doneHashing();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if ((*it)->tick(elapsedMs)) {
            ++it;
        } else {
            // The raw pointer must be cleared before the entry it points to is destroyed.
            if (it->get() == hordeEntry_) hordeEntry_ = nullptr;
            it = waiting_.erase(it);
        }
    }
    // A horde slot whose upload ended serves nobody: it is an ordinary slot again.
    if (hordeSlot_ != nullptr && hordeSlot_->isFree()) hordeSlot_ = nullptr;
    if (theTransferSettings().hordeEnabled) hordePass(elapsedMs);
    double sum = 0.0;
    // Slots ranked below this value are the ones the queue may claim.
    double threshold = queue_.rank();
    size_t counter = 0;
    tickBench(elapsedMs);
    for (size_t i = 0; i < slots_.size(); ++i) {
        UploadSlot* slot = slots_[i];
        slot->tick(elapsedMs);
        // Done before the rate and rank are read, so this pass already sees the slot without the
        // stalled upload.
        if (slot->upload() != nullptr && slot->upload()->stalled()) dropStalled(slot);
        sum += slot->getRate();
        if (slot->getRank() < threshold) {
            ++counter;
            // Keeps as many invitations open as there are slots below the threshold. With three
            // such slots and one invitation waiting, the first slot is covered, and the second and
            // third each invite a peer.
            if (counter > waiting_.size()) {
                UserMeta peer;
                Hash128 hash;
                if (queue_.next(peer, hash)) waiting_.push_back(std::make_unique<WaitingUpload>(*this, peer, hash, nullptr));
                // Taking a peer changes the head of the queue, so the following slots are compared
                // with the new rank.
                threshold = queue_.rank();
            }
        }
    }
    // The protocol handlers' slot.
    theOtherUploadSlot().tick(elapsedMs);
    sum += theOtherUploadSlot().getRate();
    totalRate_ = sum;
    ConnectionOptions& options = theConnectionOptions();
    // The stored peak only ever rises here.
    if (sum > options.peakUpRate()) options.setPeakUpRate(sum);
    // The slot manager works only while no fixed number of slots is set; see setNumSlots.
    if (numSlots_ == 0) manager_.doTask(elapsedMs);
    saveTimer_ += elapsedMs;
    if (saveTimer_ > kSaveEveryMs) {
        saveTimer_ = 0;
        if (!queuePath_.empty()) saveQueue(queuePath_.c_str());
    }
    // Sent after the invitations, since a peer invited during this pass had its pending rank
    // dropped and should hear only the accept.
    sendPendingRanks();
    // While an upload holds a slot, the task thread keeps its short pause, so
    // the peer's next range request is answered at once rather than after an
    // idle pause.
    for (UploadSlot* slot : slots_)
        if (slot->upload() != nullptr) return true;
    return false;
}

// Frees the slot of a peer that takes no data and benches that peer for a while. References on the
// upload and the connection are held throughout, because ending the upload can drop the last ones
// and both are still used afterwards.
void UploadPool::dropStalled(UploadSlot* slot) {
    Upload* upload = slot->upload();
    upload->addRef();
    ConnectionInterface* connection = upload->getConnection();
    if (connection != nullptr) connection->addRef();
    const i4_str name = upload->peer().getName();
    uiPrintVerbose("Upload of %s to %s stalled: the peer takes nothing; its slot goes to the next peer\n",
                   upload->fileName().c_str(), name.c_str());
    // The list is bounded: when it is full, the oldest entry makes way.
    if (benched_.size() >= kMaxBenched) benched_.erase(benched_.begin());
    benched_.push_back({upload->peer(), kStalledBenchMs});
    slot->endUpload(upload);
    if (connection != nullptr) {
        sendOutOfPartRequests(connection);
        connection->release();
    }
    upload->release();
}

// Runs before the slots are ticked, so a peer benched in this pass keeps its full time until the
// next one.
void UploadPool::tickBench(int32_t elapsedMs) {
    for (Benched& b : benched_) b.leftMs -= elapsedMs;
    benched_.erase(std::remove_if(benched_.begin(), benched_.end(), [](const Benched& b) { return b.leftMs <= 0; }),
                   benched_.end());
}

// Horde passes skip a benched peer, which would otherwise soon be invited back into the slot it
// blocked.
bool UploadPool::benched(const UserMeta& user) const {
    for (const Benched& b : benched_)
        if (b.user.matches(&user)) return true;
    return false;
}

void UploadPool::sendPendingRanks() {
    std::vector<PendingRank> ranks;
    // The list is swapped out first, so a rank added while these are sent waits for the next pass
    // and doesn't disturb the loop. Each entry owns a reference on its connection.
    ranks.swap(ranks_);
    for (const PendingRank& r : ranks) {
        sendQueueRank(r.connection, r.rank);
        r.connection->release();
    }
}

// A connection can have several ranks pending, one per request, so the whole list is searched.
void UploadPool::dropRanks(ConnectionInterface* connection) {
    for (auto it = ranks_.begin(); it != ranks_.end();) {
        if (it->connection == connection) {
            it->connection->release();
            it = ranks_.erase(it);
        } else {
            ++it;
        }
    }
}

// Completes an invitation whose connection was still pending. Only the first open one for the peer
// gets it.
void UploadPool::onConnectionAdded(ConnectionInterface* connection) {
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    if (peer == nullptr) return;
    for (auto& w : waiting_)
        if (!w->gone && w->user.matches(peer)) {
            w->connected(connection);
            return;
        }
}

void UploadPool::onConnectionRemoved(ConnectionInterface* connection) {
    if (connection == nullptr) return;
    for (UploadSlot* slot : slots_)
        if (slot->holdsConnection(connection)) break;
    dropRanks(connection);
    UserMeta* peer = connection->getPeer();
    if (peer == nullptr) return;
    for (auto& w : waiting_)
        if (!w->gone && w->user.matches(peer)) {
            // Marked only; the entry and its hold on the connection go away in the next doTask,
            // which keeps this loop and any caller's loop over waiting_ valid.
            w->gone = true;
            break;
        }
}

void UploadPool::onConnectionEvent(UserMeta* peer) {
    if (peer == nullptr) return;
    for (auto& w : waiting_)
        if (!w->gone && w->user.matches(peer)) {
            w->gone = true;
            break;
        }
}

void UploadPool::requeue(ConnectionInterface* connection, const Hash128& hash, bool front) {
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    if (peer == nullptr) return;
    // Putting a peer back at the front is silent: no rank is sent to it.
    if (front) {
        queue_.addFront(*peer, hash);
        return;
    }
    const int32_t position = queue_.add(*peer, hash);
    connection->addRef();
    // The reported rank is the position times the entry count, read after the peer was added:
    // position 3 with a count of 2 gives 6. The reference keeps the connection until
    // sendPendingRanks or dropRanks releases it.
    ranks_.push_back({connection, static_cast<uint32_t>(position) * static_cast<uint32_t>(queue_.entryCount())});
}

void UploadPool::queueRequest(ConnectionInterface* connection, const Hash128& hash) {
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    if (peer == nullptr) return;
    // Only files we share or download are queued for.
    const bool shared = queue_.isShared(hash);
    Download* download = findDownload(hash);
    // Only the existence of the download matters here, so the reference goes back at once and the
    // pointer is merely compared with null afterwards.
    if (download != nullptr) download->release();
    if (!shared && download == nullptr) {
        sendNoSuchFile(connection, hash);
        return;
    }
    // A peer that wants a file we are downloading may have parts of it too.
    if (host_ != nullptr) host_->addSource(hash, *peer, connection);
    requeue(connection, hash, false);
}

namespace {

// One optional string of a range request (u16 length, then the bytes, at
// most kKeptText kept); false when no whole string is left.
bool readOptionalText(i4_file* stream, std::string& out) {
    constexpr uint16_t kKeptText = 300;
    if (stream->size() - stream->tell() < 2) return false;
    const uint16_t length = stream->read_16();
    if (stream->size() - stream->tell() < length) return false;
    // The whole string is read even when only its first 300 bytes are kept. A 500-byte name thus
    // leaves the stream at the start of the next string rather than in the middle of this one.
    std::string text(length, '\0');
    if (length > 0 && stream->read(text.data(), length) != length) return false;
    out = text.substr(0, kKeptText);
    return true;
}

}  // namespace

// Builds an upload from the shared file or, failing that, from our own download of the hash, and
// starts it. The result carries a reference the caller must release; null means nothing was
// started.
Upload* UploadPool::makeUpload(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
                               ConnectionInterface* connection, IProtocolHandler* handler, const char* argument) {
    AccessGateway* store = shareStore();
    FileMeta* record = store ? store->findSharedByHash(hash) : nullptr;
    Upload* upload = nullptr;
    // A record without a path can't be opened, so it is treated like a missing one and the
    // download is tried instead.
    if (record != nullptr && record->getPath().c_str()[0] != '\0') {
        if (record->getSize() >= kLargestServed) return nullptr;
        const char* path = record->getPath().c_str();
        // A handler's upload moves its own bytes (no packets to start).
        if (handler != nullptr)
            if (Upload* made = makePeerHandlerUpload(handler, argument, connection, hash, record->getName(),
                                                     record->getSize(), path, nullptr, this))
                return made;
        i4_file* file = i4_open(path, I4_READ);
        if (file == nullptr) {
            if (AppUI* ui = theAppUI()) ui->printLine("File not found for upload: %s\n", path);
            if (connection != nullptr) sendNoSuchFile(connection, hash);
            return nullptr;
        }
        if (compactConnectionOf(connection) != nullptr)
            upload = new QZPUpload(hash, record->getName(), record->getSize(), nullptr, file, connection, starts,
                                   ends, this);
        else
            upload = new Ql4zUpload(hash, record->getName(), record->getSize(), nullptr, file, connection, starts,
                                    ends, this);
    } else {
        Download* download = findDownload(hash);
        if (download == nullptr) return nullptr;
        if (handler != nullptr && download->fileSize() < kLargestServed && download->partialFile() != nullptr)
            if (Upload* made = makePeerHandlerUpload(handler, argument, connection, hash, download->fileName(),
                                                     download->fileSize(), nullptr, download->partialFile(), this)) {
                download->release();
                return made;
            }
        if (download->fileSize() < kLargestServed && download->partialFile() != nullptr)
            upload = compactConnectionOf(connection) != nullptr
                         ? new QZPPartUpload(*download, nullptr, connection, starts, ends, this)
                         : new PartUpload(*download, nullptr, connection, starts, ends, this);
        // The lookup's reference goes whether or not an upload was made; PartUpload holds its own
        // on the partial file.
        download->release();
        if (upload == nullptr) return nullptr;
    }
    // Taken before sending starts, because sendNext takes and drops a reference of its own and a
    // failure reports the upload as ended.
    upload->addRef();
    // Two calls fill the two places in flight. A short range is no failure: the first call sends
    // it all, the second goes idle and still returns true. A held upload also passes and starts
    // later.
    const bool ok = upload->sendNext() && upload->sendNext();
    if (!ok) {
        upload->release();
        return nullptr;
    }
    // The caller takes over the reference.
    return upload;
}

void UploadPool::partRequest(i4_file* stream, ConnectionInterface* connection) {
    if (stream == nullptr || connection == nullptr) return;
    // The fixed part is 40 bytes: a 16-byte hash, then three starts and three ends of 4 bytes
    // each. All starts come before all ends.
    if (stream->size() - stream->tell() < 16 + 24) return;
    Hash128 hash;
    stream->read(hash.data(), Hash128::kSize);
    uint32_t starts[3];
    uint32_t ends[3];
    for (uint32_t& s : starts) s = stream->read_32();
    for (uint32_t& e : ends) e = stream->read_32();
    // 2. Two optional strings: a protocol handler's name and its argument.
    std::string handlerName;
    std::string argument;
    // The argument is looked for only after a complete name.
    if (readOptionalText(stream, handlerName)) readOptionalText(stream, argument);
    IProtocolHandler* handler =
        handlerName.empty() ? nullptr : theProtocolManager().findHandlerByName(handlerName.c_str());
    // 1. A slot already serving this connection takes it.
    for (UploadSlot* slot : slots_) {
        if (!slot->runsOn(connection)) continue;
        Upload* current = slot->upload();
        if (current != nullptr && current->fileHash() == hash) {
            // The same file just gets more ranges, so the blocks in flight and the position are
            // kept. For another file the slot's upload is replaced, but only when the new one
            // could be made; otherwise the old one stays.
            current->addRanges(starts, ends);
        } else if (Upload* made = makeUpload(hash, starts, ends, connection, handler, argument.c_str())) {
            slot->replaceUpload(made);
            made->release();
        }
        return;
    }
    UserMeta* peer = connection->getPeer();
    if (peer == nullptr) return;
    // 3. An invited peer takes a slot.
    for (auto& w : waiting_) {
        if (w->gone || !w->user.matches(peer)) continue;
        // Used up here, whatever happens next: if no slot or upload can be had, the peer is
        // neither invited still nor put back in the queue.
        w->gone = true;
        Download* ours = findDownload(hash);
        // For a file we are downloading ourselves, pickWorstSlot may spare the best-ranked slot;
        // for other files the lowest rank simply loses.
        UploadSlot* slot = ours ? pickWorstSlot() : lowestSlot();
        if (ours != nullptr) ours->release();
        if (slot == nullptr) return;
        if (Upload* made = makeUpload(hash, starts, ends, connection, handler, argument.c_str())) {
            slot->setUpload(made, w->horde);
            made->release();
            if (w.get() == hordeEntry_) {
                // The horde invitation has become an upload. Remembering its slot keeps
                // pickWorstSlot and lowestSlot from giving it away.
                hordeEntry_ = nullptr;
                hordeSlot_ = slot;
            }
        }
        return;
    }
    // 4. Neither served nor invited.
    if (peer->trailerFlag() != 0) {
        requeue(connection, hash, false);
        sendOutOfPartRequests(connection);
    }
}

void UploadPool::endUpload(Upload* upload) {
    for (UploadSlot* slot : slots_) slot->endUpload(upload);
}

// Acts on the slots that hold the file now; an upload started later is not affected.
void UploadPool::setFileUploadsPaused(const Hash128& hash, bool paused) {
    for (UploadSlot* slot : slots_) {
        Hash128 h;
        if (slot->getFileHash(h) && h == hash) {
            if (paused)
                slot->hold();
            else
                slot->unhold();
        }
    }
}

bool UploadPool::isUploading(const FileSourceInterface& source) {
    for (UploadSlot* slot : slots_)
        if (slot->hordeSource() == &source) return true;
    return false;
}

void UploadPool::setHorde(bool on) {
    theTransferSettings().hordeEnabled = on;
    if (on) {
        DownloadHost* downloads = downloadHost ? downloadHost : (host_ ? host_->downloadHost() : nullptr);
        if (downloads != nullptr) postTransferMessage(new EnsureHighestDLMQM(*downloads));
        return;
    }
    // Running uploads go on. Without a horde source their slots are ordinary ones again.
    for (UploadSlot* slot : slots_) slot->setHordeSource(nullptr);
    hordeSlot_ = nullptr;
}

// Must be called before a source is destroyed: slots and invitations keep plain pointers to it,
// and hordeKnows calls through them. The uploads and invitations themselves stay.
void UploadPool::forgetConnection(const FileSourceInterface& source) {
    for (UploadSlot* slot : slots_)
        if (slot->hordeSource() == &source) {
            slot->setHordeSource(nullptr);
            if (slot == hordeSlot_) hordeSlot_ = nullptr;
        }
    for (auto& w : waiting_)
        if (w->horde == &source) w->horde = nullptr;
}

// One to five slots give 4 and larger pools one less than they have, so 8 slots give 7. The result
// exceeds the number of slots when there are fewer than four.
int32_t UploadPool::slotTarget() const {
    const auto n = static_cast<int32_t>(slots_.size());
    return n >= 1 && n <= 5 ? 4 : n - 1;
}

// Finds the slot to give up, skipping the protected horde slot. From five slots on, the
// best-ranked slot without a horde source is set aside and not chosen: with four horde slots of
// rank 6 and one other of rank 2, the first of rank 6 is returned. Null when no slot qualifies.
UploadSlot* UploadPool::pickWorstSlot() {
    bool over = slotTarget() < static_cast<int32_t>(slots_.size());
    int64_t low = 9999999;
    int64_t high = -9999999;
    UploadSlot* chosen = nullptr;
    UploadSlot* highSlot = nullptr;
    for (UploadSlot* slot : slots_) {
        if (slot == hordeSlot_) continue;
        // Fractions are cut off, so 3.1 and 3.9 count as equal here.
        const auto r = static_cast<int64_t>(slot->getRank());
        if (over && slot->hordeSource() == nullptr && r > high) {
            // A higher rank turned up, so the slot set aside until now is no longer the best and
            // becomes a candidate like the others.
            if (highSlot != nullptr && high < low) {
                low = high;
                chosen = highSlot;
                over = false;
            }
            highSlot = slot;
            high = r;
        } else if (r < low) {
            low = r;
            chosen = slot;
        }
    }
    return chosen;
}

// A plain minimum without the exception for the best slot; among equal ranks the first slot wins.
UploadSlot* UploadPool::lowestSlot() {
    UploadSlot* best = nullptr;
    int64_t low = 0;
    for (UploadSlot* slot : slots_) {
        if (slot == hordeSlot_) continue;
        const auto r = static_cast<int64_t>(slot->getRank());
        if (best == nullptr || r < low) {
            best = slot;
            low = r;
        }
    }
    return best;
}

// Zero or less hands the number of slots to the manager and leaves the present slots alone. A
// positive number fixes it and adds or removes slots at once.
void UploadPool::setNumSlots(int32_t n) {
    if (n <= 0) {
        numSlots_ = 0;
        return;
    }
    manager_.reset(false);
    const double limit = uploadLimit();
    // One slot for every 5 units of the limit, at most 4, is the least allowed. With a limit of 12
    // the floor is 2, so asking for 1 slot gives 2; without a limit it is 4.
    uint32_t floor = limit <= 0.0 ? 4u : static_cast<uint32_t>(limit / 5.0);
    if (floor > 4) floor = 4;
    numSlots_ = static_cast<uint32_t>(n) < floor ? static_cast<int32_t>(floor) : n;
    while (static_cast<int32_t>(slots_.size()) < numSlots_) newSlot();
    while (static_cast<int32_t>(slots_.size()) > numSlots_) {
        UploadSlot* worst = pickWorstSlot();
        if (worst == nullptr) worst = slots_.back();
        slots_.erase(std::find(slots_.begin(), slots_.end(), worst));
        // Announced while the pool's reference still keeps the slot alive.
        slotRemoved(worst);
        worst->release();
    }
}

void UploadPool::slotRemoved(UploadSlot* slot) {
    if (slot == hordeSlot_) hordeSlot_ = nullptr;
    tellUploadSlotRemoved(slot);
}

// --- horde: upload places for the peers we download from ---------------------------------

void UploadPool::hordePass(int32_t elapsedMs) {
    hordeTimer_ += elapsedMs;
    if (hordeTimer_ <= kHordePassMs) return;
    hordeTimer_ = 0;
    ++hordePasses_;
    // The counter goes back to zero when keepHordeEntry looks for a new peer. While an earlier
    // horde invitation is still open it isn't reset, so each later pass tries again.
    if (hordePasses_ > kHordeQuietPasses) keepHordeEntry();
    fillFreeSlots();
}

UploadSlot* UploadPool::slotServing(const UserMeta& user) {
    for (UploadSlot* slot : slots_) {
        UserMeta peer;
        if (slot->getUser(peer) && peer.matches(&user)) return slot;
    }
    return nullptr;
}

// True for a source that should not be invited: its peer is benched, served as a horde peer or
// already invited. Sources are matched by user as well, since one peer can be the source of
// several files.
bool UploadPool::hordeKnows(const FileSourceInterface& source) {
    const UserMeta* user = source.getUser();
    const auto same = [&](const FileSourceInterface* other) {
        return other != nullptr && (other == &source || (user != nullptr && other->matchesUser(user)));
    };
    if (user != nullptr && benched(*user)) return true;
    for (UploadSlot* slot : slots_)
        if (same(slot->hordeSource())) return true;
    for (const auto& w : waiting_)
        if (!w->gone && (same(w->horde) || (user != nullptr && w->user.matches(user)))) return true;
    return false;
}

void UploadPool::keepHordeEntry() {
    if (hordeEntry_ != nullptr) return;
    hordePasses_ = 0;
    // A new round starts, so the slot protected until now can be given away again.
    hordeSlot_ = nullptr;
    HordeSources::Found found;
    bool have = false;
    // The number of probes is limited, so one pass can't walk a long source list; the walk
    // continues where it stopped the next time.
    for (int probe = 0; probe < kMaxHordeProbes && sources().nextSource(found); ++probe) {
        if (found.source == nullptr || found.source->getUser() == nullptr) continue;
        if (hordeKnows(*found.source) || !found.source->peerNeedsOurParts()) continue;
        have = true;
        break;
    }
    if (!have) return;
    const UserMeta user = *found.source->getUser();
    // A peer that already has a slot needs no invitation; its slot is marked and protected
    // instead.
    if (UploadSlot* slot = slotServing(user)) {
        slot->setHordeSource(found.source);
        hordeSlot_ = slot;
        return;
    }
    waiting_.push_back(std::make_unique<WaitingUpload>(*this, user, found.fileHash, found.source));
    // Stays valid when waiting_ grows, because the vector moves the owning pointers and not the
    // entries.
    hordeEntry_ = waiting_.back().get();
}

void UploadPool::fillFreeSlots() {
    // One place below the target is left for the queue, and open invitations are taken off. With 8
    // slots and 2 invitations that is 7 - 1 - 2 = 4.
    const int64_t places = static_cast<int64_t>(slotTarget()) - 1 - static_cast<int64_t>(waiting_.size());
    if (places < 1) return;
    for (const HordeSources::Found& found : sources().rankSources(static_cast<size_t>(places))) {
        FileSourceInterface* source = found.source;
        if (source == nullptr || source->getUser() == nullptr || benched(*source->getUser())) continue;
        const UserMeta user = *source->getUser();
        bool onSlot = false;
        for (UploadSlot* slot : slots_) {
            FileSourceInterface* h = slot->hordeSource();
            if (h != nullptr && (h == source || h->matchesUser(&user))) onSlot = true;
        }
        if (!onSlot) {
            bool invited = false;
            for (const auto& w : waiting_)
                if (!w->gone && w->user.matches(&user)) invited = true;
            if (invited) continue;
        }
        // A peer served through the queue only has its slot marked, which uses no new place.
        if (UploadSlot* slot = slotServing(user)) {
            slot->setHordeSource(source);
            continue;
        }
        waiting_.push_back(std::make_unique<WaitingUpload>(*this, user, found.fileHash, source));
    }
}

void UploadPool::dump() {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    ui->printLine("Upload Slots:");
    int i = 1;
    for (UploadSlot* slot : slots_) {
        UserMeta peer;
        const bool busy = slot->getUser(peer);
        const i4_str name = peer.getName();
        Upload* up = slot->upload();
        ConnectionInterface* c = up ? up->getConnection() : nullptr;
        UserMeta* cu = c ? c->getPeer() : nullptr;
        // The three flags show, in order, a horde source on the slot, the connected peer's trailer
        // flag and its "pr" tag. Without a connection the last two are '-'.
        ui->printLine("%d) Upload: %s to %s rank %.02f %c%c%c", i++, slot->getFileName().c_str(),
                      busy ? name.c_str() : "NULL", slot->getRank(), slot->hordeSource() ? '*' : '-',
                      cu && cu->trailerFlag() ? '*' : '-', cu && cu->getTagInt("pr") ? '*' : '-');
    }
    ui->printLine("Waiting Uploads:");
    i = 1;
    for (const auto& w : waiting_) {
        const i4_str name = w->user.getName();
        ui->printLine("%d) Waiting: %s %d %c", i++, name.c_str(), w->timer, w->horde ? '*' : ' ');
    }
}

bool UploadPool::saveQueue(const char* path) {
    std::vector<UploadQueue::SlotRecord> records;
    for (UploadSlot* slot : slots_) {
        // A free slot still adds a record, with whatever the defaults are for hash and user.
        UploadQueue::SlotRecord r;
        slot->getFileHash(r.hash);
        slot->getUser(r.user);
        records.push_back(std::move(r));
    }
    return queue_.save(path, records, msSinceStart());
}

void UploadPool::loadQueue(const char* path) {
    // Remembering the path is also what turns on the regular saving in doTask. The entries read
    // back are offered to the download side as sources without a connection.
    if (path != nullptr) queuePath_ = path;
    queue_.load(path, [this](const UserMeta& user, const Hash128& hash) {
        if (host_ != nullptr) host_->addSource(hash, user, nullptr);
    });
}

// Also run by the destructor; a second call finds empty lists. Saving has to come first, because
// the records are made from the slots.
void UploadPool::shutdown(const char* queuePath) {
    if (queuePath != nullptr) saveQueue(queuePath);
    std::vector<UploadSlot*> slots;
    // Emptied before the slots are released, so that an upload ending meanwhile finds no
    // half-released slots in the list.
    slots.swap(slots_);
    for (UploadSlot* slot : slots) slot->release();
    hordeSlot_ = nullptr;
    hordeEntry_ = nullptr;
    hordeTimer_ = 0;
    hordePasses_ = 0;
    // Marked first, or each destructor would put its peer back into the queue.
    for (auto& w : waiting_) w->gone = true;
    waiting_.clear();
    for (const PendingRank& r : ranks_) r.connection->release();
    ranks_.clear();
    benched_.clear();
    manager_.reset(true);
    queue_.clear();
}

UploadPool& theUploadPool() {
    static UploadPool pool;
    return pool;
}
