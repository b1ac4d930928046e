#include "transfer/download/Download.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "net/PersistedBlacklist.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/CompleteFileThread.h"
#include "transfer/download/DownloadHost.h"
#include "transfer/download/DownloadStates.h"
#include "transfer/download/FailedCrumbRule.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/handlers/HandlerSourceHandle.h"
#include "transfer/handlers/OtherDownload.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/TransferSettings.h"

namespace {

constexpr uint64_t kCrumbBytes = kCrumbSize;
constexpr int kSourceStatusTextBase = 78;
const char kLastSeenCompleteTag[] = "\xFE" "Last Seen Complete";

const char* numbered(int id) {
    const char* text = stringTable().getById(id);
    return text ? text : "";
}

}  // namespace

Download::Download(DownloadHost& host) : host_(host), progress_(this) {}

Download::~Download() {
    // The search lets go of this download before anything of it goes.
    downloadSources_.reset();
    waitForCompletion();
    clearSources();
    state_.reset();
    if (partial_ != nullptr) partial_->release();
}

// --- identity -----------------------------------------------------------------------

std::string Download::fileName() const {
    if (partial_ == nullptr) return "";
    FileMeta& meta = const_cast<FileMeta&>(partial_->meta());
    return meta.getName();
}

uint64_t Download::fileSize() const { return partial_ ? partial_->size() : 0; }

uint32_t Download::numCrumbs() const { return partial_ ? partial_->crumbCount() : 0; }

std::string Download::tempDirectory() const { return partial_ ? partial_->tempDirectory() : std::string(); }

uint32_t Download::partNumber() const { return partial_ ? partial_->number() : 0; }

int64_t Download::transferred() const { return partial_ ? partial_->transferred() : 0; }

void Download::setPartialFile(PartialFile* partial) {
    if (partial == partial_) return;
    if (partial != nullptr) partial->addRef();
    if (partial_ != nullptr) partial_->release();
    partial_ = partial;
}

// --- locking and notices from other threads ------------------------------------------

bool Download::holdsMutex() const { return mutexOwner_.load() == std::this_thread::get_id(); }

void Download::countChange() { changes_.fetch_add(1); }

void Download::initProgress(PartialFile& file) { progress_.init(file); }

void Download::gotCrumb(uint32_t crumb) {
    // A crumb the set held passed keeps its writers' blocks for its part's
    // verdict: should the part fail, they are suspects with the others.
    // Nor does it end the crumb's failed rounds: only a verified part does
    // (partVerified).
    if (partial_ != nullptr && partial_->crumbStanding(crumb) == CrumbStanding::Matched) {
        blame_.crumbMatched(crumb);
    } else {
        blame_.crumbVerified(crumb);
        failedCrumbs_.verified(crumb, crumb + 1);
    }
    {
        std::lock_guard<std::mutex> notices(noticeMutex_);
        notices_.push_back(static_cast<int64_t>(crumb));
        noticesPending_.store(true);
    }
    // On a thread that already holds the download (data arriving on the task
    // thread) the notice is applied at once; elsewhere by the next operation.
    if (holdsMutex()) drainCrumbNotices();
}

void Download::resetCrumb(uint32_t crumb) {
    blame_.crumbReopened(crumb);
    {
        std::lock_guard<std::mutex> notices(noticeMutex_);
        notices_.push_back(~static_cast<int64_t>(crumb));
        noticesPending_.store(true);
    }
    if (holdsMutex()) drainCrumbNotices();
}

void Download::drainCrumbNotices() {
    if (!noticesPending_.load()) return;
    std::vector<int64_t> taken;
    {
        std::lock_guard<std::mutex> notices(noticeMutex_);
        taken.swap(notices_);
        noticesPending_.store(false);
    }
    for (const int64_t notice : taken) {
        if (notice < 0) {
            progress_.resetCrumb(static_cast<uint32_t>(~notice));
            continue;
        }
        const auto crumb = static_cast<uint32_t>(notice);
        if (progress_.getWeight(crumb) < 0) continue;
        progress_.gotCrumb(crumb);
        for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->announceCrumb(crumb);
        if (partial_ != nullptr && partial_->partVerified(crumb / kCrumbsPerPart)) saveDue_ = true;
    }
}

// A guard that records the owning thread, so that notices from the partial
// file on this thread are applied at once.
namespace {
class OwnedGuard {
public:
    OwnedGuard(Download::Mutex& mutex, std::atomic<std::thread::id>& owner)
        : mutex_(mutex), owner_(owner), previous_(owner.load()) {
        mutex_.lock();
        owner_.store(std::this_thread::get_id());
    }
    ~OwnedGuard() {
        owner_.store(previous_);
        mutex_.unlock();
    }

private:
    Download::Mutex& mutex_;
    std::atomic<std::thread::id>& owner_;
    std::thread::id previous_;
};
}  // namespace

#define DOWNLOAD_LOCK OwnedGuard ownedGuard(mutex_, mutexOwner_); drainCrumbNotices()

// --- sources --------------------------------------------------------------------------

size_t Download::sourceCount() const {
    Guard guard(mutex_);
    return sources_.size();
}

uint32_t Download::activeSourceCount() const {
    Guard guard(mutex_);
    uint32_t n = 0;
    for (FileSourceInterface* source : sources_) {
        const uint32_t code = source->getStateCode();
        if (code != fss::kBadSource && code != fss::kGone) ++n;
    }
    return n;
}

FileSourceInterface* Download::findSourceFor(const UserMeta* user) const {
    Guard guard(mutex_);
    for (FileSourceInterface* source : sources_)
        if (source->matchesUser(user)) return source;
    return nullptr;
}

void Download::shuffleIfDue() {
    if (!shuffleDue_) return;
    shuffleDue_ = false;
    LL list;
    for (FileSourceInterface* source : sources_) list.append(source);
    list.shuffle();
    sources_.clear();
    for (uint32_t i = 0; i < list.count(); ++i) sources_.push_back(static_cast<FileSourceInterface*>(list.getAt(i)));
}

void Download::putSourceFirst(FileSourceInterface* source) {
    // Shuffled first: the new source stays at the head, where the next
    // connection attempt looks first.
    shuffleIfDue();
    sources_.insert(sources_.begin(), source);
    const uint32_t address = addressOf(*source);
    addresses_.listed(address);
    Listing& listing = listedAt_[source->id()];
    listing.counted = address;
    listing.connectedFrom = source->connection() != nullptr ? address : 0;
    countChange();
}

void Download::adoptSource(FileSourceInterface* source) {
    if (source == nullptr) return;
    DOWNLOAD_LOCK;
    if (!makeRoomForSource(addressOf(*source))) {
        delete source;
        return;
    }
    putSourceFirst(source);
}

void Download::clearSources() {
    std::vector<FileSourceInterface*> taken;
    taken.swap(sources_);
    droppedSources_.clear();
    for (FileSourceInterface* source : taken) {
        unlist(*source);
        blame_.forget(source->id());
        delete source;
    }
}

void Download::unlist(const FileSourceInterface& source) {
    const auto at = listedAt_.find(source.id());
    if (at == listedAt_.end()) return;
    addresses_.unlisted(at->second.counted);
    listedAt_.erase(at);
}

void Download::deleteSource(FileSourceInterface* source) {
    const auto at = std::find(sources_.begin(), sources_.end(), source);
    if (at != sources_.end()) sources_.erase(at);
    std::erase(droppedSources_, source);
    unlist(*source);
    blame_.forget(source->id());
    delete source;
}

// --- the range choice ---------------------------------------------------------------------

bool Download::nextRangeFor(const FileSourceInterface* asker, const boolarray* map, uint64_t& start, uint64_t& end,
                            uint64_t maxLength) {
    DOWNLOAD_LOCK;
    if (isDroppedSource(asker) || isAddressHeld(asker) || !trialAllows(asker)) return false;
    const uint32_t address = addressOf(*asker);
    const std::function<bool(uint32_t)> leaves = crumbsLeftFor(asker);
    bool got = false;
    // A go that may still choose its part takes one its address's goes did
    // not fail in, while there is one.
    if (!leaves && addresses_.failures() != 0 && addresses_.hasGo(address, asker->id())) {
        const std::vector<uint32_t> failedParts = addresses_.partsFailedInGoes();
        if (!failedParts.empty()) {
            // One look-up a crumb: the range choice asks for many.
            std::vector<bool> failed((numCrumbs() + kCrumbsPerPart - 1) / kCrumbsPerPart, false);
            for (const uint32_t part : failedParts)
                if (part < failed.size()) failed[part] = true;
            got = progress_.getNextRange(map, start, end, maxLength, [&failed](uint32_t crumb) {
                const uint32_t part = crumb / kCrumbsPerPart;
                return part < failed.size() && failed[part];
            });
        }
    }
    if (!got)
        got = leaves ? progress_.getNextRange(map, start, end, maxLength, leaves)
                     : progress_.getNextRange(map, start, end, maxLength);
    if (got) addresses_.handedOut(address, asker->id(), static_cast<uint32_t>(start / kPartSize));
    return got;
}

std::function<bool(uint32_t)> Download::crumbsLeftFor(const FileSourceInterface* asker) {
    // A candidate on trial fetches every byte it did not write; no other
    // source may.
    // In its go, a source fetches within one part, whoever wrote the failed
    // bytes there: the go is its address's bound, and a part it writes
    // alone is what can vouch for it.
    const uint32_t address = addressOf(*asker);
    if (addresses_.failures() != 0 && addresses_.hasGo(address, asker->id())) {
        const uint32_t part = addresses_.partOfTurn(address, asker->id());
        if (part == AddressLedger::kAnyPart) return {};
        return [part](uint32_t crumb) { return crumb / kCrumbsPerPart != part; };
    }
    if (blame_.suspectCount() != 0 && !trial_.inRound()) return crumbsLeftBy(asker);
    return {};
}

bool Download::rangeChoiceAllows(const FileSourceInterface* asker, const boolarray* map, uint32_t first,
                                 uint32_t last, bool missingOnly) {
    if (map == nullptr || isDroppedSource(asker) || isAddressHeld(asker) || !trialAllows(asker)) return false;
    const std::function<bool(uint32_t)> leaves = crumbsLeftFor(asker);
    for (uint32_t c = first; c < last && c < map->count() && c < numCrumbs(); ++c)
        if (map->get(c) && progress_.getWeight(c) >= 0 && (!missingOnly || progress_.crumbMissingBytes(c) > 0) &&
            !(leaves && leaves(c)))
            return true;
    return false;
}

bool Download::hasRangeFor(const FileSourceInterface* asker, const boolarray* map) {
    DOWNLOAD_LOCK;
    return rangeChoiceAllows(asker, map, 0, numCrumbs(), true);
}

bool Download::mayTakeRangeWithin(const FileSourceInterface* asker, const boolarray* map, uint64_t start,
                                  uint64_t end) {
    DOWNLOAD_LOCK;
    if (end <= start) return false;
    const uint64_t first = start / kCrumbSize;
    const uint64_t last = (end - 1) / kCrumbSize + 1;
    if (first >= numCrumbs()) return false;
    return rangeChoiceAllows(asker, map, static_cast<uint32_t>(first),
                             static_cast<uint32_t>(std::min<uint64_t>(last, numCrumbs())), false);
}

FileSourceInterface* Download::addSourceForUser(const UserMeta& user, ConnectionInterface* connection) {
    DOWNLOAD_LOCK;
    const int32_t maxSource = theTransferSettings().maxSource;
    if (maxSource != 0 && activeSourceCount() >= static_cast<uint32_t>(maxSource)) return nullptr;
    if (isDropped(user)) return nullptr;
    if (FileSourceInterface* existing = findSourceFor(&user)) {
        existing->reset();
        return existing;
    }
    if (!theBlacklist.isAllowed(user.address())) return nullptr;
    // A listed source gives way only once the newcomer is made.
    FileSourceInterface* leaving = nullptr;
    if (!roomForSource(connection != nullptr ? connection->remoteIp() : user.address(), leaving)) return nullptr;
    FileSourceInterface* source = makeFileSource(user, *this, connection);
    return listNewSource(source, leaving) ? source : nullptr;
}

bool Download::addSourceByLocator(const char* text) {
    if (text == nullptr) return false;
    // "12:bcp://..." gives the source the tag 12.
    uint32_t tag = 0;
    const char* locator = text;
    const char* colon = std::strchr(text, ':');
    if (colon != nullptr && colon - text <= 9 && colon > text && text[0] >= '0' && text[0] <= '9') {
        bool digits = true;
        uint32_t value = 0;
        for (const char* p = text; p < colon; ++p) {
            if (*p < '0' || *p > '9') {
                digits = false;
                break;
            }
            value = value * 10 + static_cast<uint32_t>(*p - '0');
        }
        if (digits) {
            tag = value;
            locator = colon + 1;
        }
    }
    DOWNLOAD_LOCK;
    const int32_t maxSource = theTransferSettings().maxSource;
    if (maxSource != 0 && activeSourceCount() >= static_cast<uint32_t>(maxSource)) return false;
    UserMeta user;
    const bool peer = parseLocator(locator, user);
    if (peer && isDropped(user)) return false;
    if (peer) {
        if (FileSourceInterface* existing = findSourceFor(&user)) {
            existing->reset();
            return true;
        }
    }
    // A listed source gives way only once the newcomer is made.
    FileSourceInterface* leaving = nullptr;
    if (!roomForSource(peer ? user.address() : 0, leaving)) return false;
    FileSourceInterface* source = nullptr;
    if (peer && theBlacklist.isAllowed(user.address()))
        source = makeFileSource(user, *this, nullptr);
    else
        source = addHandlerSource(locator);
    if (source == nullptr) return false;
    source->setSourceTag(tag);
    return listNewSource(source, leaving);
}

OtherFileSource* Download::newHandlerSource(const char* link, std::string& sourceName) {
    if (findHandlerSource(*this, link) != nullptr) return nullptr;
    if (link != nullptr && std::find(droppedLinks_.begin(), droppedLinks_.end(), link) != droppedLinks_.end())
        return nullptr;
    OtherFileSource* source = makeHandlerSource(*this, link, sourceName);
    if (source == nullptr) return nullptr;
    if (isStopped())
        source->pause();
    else
        source->resume();
    return source;
}

FileSourceInterface* Download::addHandlerSource(const char* link) {
    std::string sourceName;
    OtherFileSource* source = newHandlerSource(link, sourceName);
    if (source == nullptr || partial_ == nullptr) return source;
    // The link stays in the record, and so survives a restart.
    const std::string tag = OtherDownload::linkTagName(sourceName);
    char held[4096] = "";
    if (std::strcmp(partial_->meta().getTagText(tag.c_str(), held, sizeof held), link) != 0) {
        partial_->setRecordTag(tag.c_str(), link, TAG_STRING);
        if (partial_->state() == PartialFile::Active) partial_->save();
    }
    return source;
}

bool Download::addPluginSourceFromPeer(ConnectionInterface* connection, const char* text) {
    if (text == nullptr || *text == '\0') return false;
    DOWNLOAD_LOCK;
    std::string sourceName;
    OtherFileSource* source = newHandlerSource(text, sourceName);
    if (source == nullptr) return false;
    if (UserMeta* peer = connection != nullptr ? connection->getPeer() : nullptr) {
        source->setPeer(*peer);
        if (FileSourceInterface* existing = findSourceFor(peer)) deleteSource(existing);
    }
    putSourceFirst(source);
    return true;
}

// --- crumb table ----------------------------------------------------------------------

void Download::changeWeight(const boolarray* crumbs, int32_t delta) {
    if (crumbs == nullptr) return;
    DOWNLOAD_LOCK;
    progress_.changeWeight(crumbs, delta);
}

void Download::changeCrumbs(const boolarray* oldCrumbs, const boolarray* newCrumbs, int32_t delta) {
    if (oldCrumbs == nullptr || newCrumbs == nullptr) return;
    DOWNLOAD_LOCK;
    progress_.changeCrumbs(oldCrumbs, newCrumbs, delta);
}

void Download::refreshCrumb(uint32_t crumb) {
    DOWNLOAD_LOCK;
    const uint64_t size = fileSize();
    if (crumb >= numCrumbs()) return;
    const uint64_t start = crumb * kCrumbBytes;
    progress_.refreshCrumbRange(start, std::min(start + kCrumbBytes, size));
}

bool Download::getRandomPartRange(uint64_t& start, uint64_t& end) {
    DOWNLOAD_LOCK;
    return progress_.getRandomPartRange(start, end);
}

void Download::reopenRange(uint64_t start, uint64_t end) {
    DOWNLOAD_LOCK;
    if (partial_ != nullptr) partial_->reopenRange(start, end);
}

void Download::refreshGapCache() {
    DOWNLOAD_LOCK;
    gapCache_.refresh(partial_ != nullptr ? partial_->gaps() : std::vector<Gap>());
    countChange();
}

uint32_t Download::gapCount() const {
    Guard guard(mutex_);
    return gapCache_.count();
}

bool Download::gap(uint32_t i, uint64_t& start, uint64_t& end) const {
    Guard guard(mutex_);
    return gapCache_.gap(i, start, end);
}

void Download::updateCompleteSeen() {
    DOWNLOAD_LOCK;
    const bool complete = progress_.allCrumbsAvailable() && progress_.numCrumbs() > 0;
    if (!complete && !completeSeen_) return;
    completeSeen_ = complete;
    if (partial_ == nullptr) return;
    const auto now = static_cast<int32_t>(host_.wallSeconds());
    partial_->setRecordTag(kLastSeenCompleteTag, &now, TAG_INT);
}

double Download::getAvailability() const {
    Guard guard(mutex_);
    const uint32_t n = progress_.numCrumbs();
    if (n == 0) return 0.0;
    uint32_t unseen = 0;
    for (uint32_t c = 0; c < n; ++c)
        if (progress_.getWeight(c) == 0) ++unseen;
    return static_cast<double>(n - unseen) / static_cast<double>(n);
}

// --- events from peers ------------------------------------------------------------------

DataVerdict Download::receiveBlock(const uint8_t* data, uint64_t start, uint64_t end, ConnectionInterface* connection) {
    if (data == nullptr || end <= start) return DataVerdict::Refused;
    DOWNLOAD_LOCK;
    if (partial_ == nullptr || end > partial_->size()) return DataVerdict::Ignored;
    // Data counts only from a source of this download, on its own connection,
    // for a range that source asked for. A range another source has taken
    // from it since counts too: its bytes are written where the file still
    // lacks them (the taker's peer may well be slower), and they show the
    // source alive. Only bytes still missing are ever written.
    FileSourceInterface* from = nullptr;
    for (FileSourceInterface* source : sources_) {
        if (connection != nullptr && source->connection() == connection) {
            from = source;
            break;
        }
    }
    if (from == nullptr) return DataVerdict::Ignored;
    if (!trialAllows(from)) {
        // Nothing of it is written while another source's round runs. Bytes
        // of a range it asked for before the round still came: its ranges
        // go on, and it is not taken for a source that sends nothing (which
        // would wait as gone for ten minutes).
        if (from->requested(start, end)) from->dataReceived(from->connection(), start, end);
        return DataVerdict::Ignored;
    }
    const bool held = from->requested(start, end);
    if (!held && !mayWriteGivenUp(from, start, end)) return DataVerdict::Ignored;
    const DataVerdict verdict = state_ ? state_->dataReceived(data, start, end, from) : DataVerdict::Ignored;
    if (verdict == DataVerdict::Written) addresses_.received(addressOf(*from), from->id());
    // Bytes of a range the crumb table may hand out again (its taker let it
    // go) are not handed out once written.
    if (!held && verdict == DataVerdict::Written && partial_ != nullptr && !partial_->overlaps(start, end))
        progress_.refreshCrumbRange(start, end);
    // A source whose data has just failed once too often takes no more
    // ranges (no source is inside a call here).
    dropBadSources();
    countChange();
    return verdict;
}

bool Download::mayWriteGivenUp(const FileSourceInterface* from, uint64_t start, uint64_t end) {
    if (!from->askedOfPeer(start, end) || isDroppedSource(from) || isAddressHeld(from)) return false;
    // Bytes of a crumb the source could not be given now (one its failed
    // bytes' writers must leave to others, or outside its address's turn)
    // wait, as a range of it would.
    const std::function<bool(uint32_t)> leaves = crumbsLeftFor(from);
    if (!leaves) return true;
    for (uint64_t c = start / kCrumbBytes; c * kCrumbBytes < end; ++c)
        if (leaves(static_cast<uint32_t>(c))) return false;
    return true;
}

void Download::peerPartMap(ConnectionInterface* connection, const boolarray& crumbMap) {
    DOWNLOAD_LOCK;
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i]->partMapReceived(connection, crumbMap)) {
            countChange();
            return;
        }
    }
}

void Download::peerCrumbNotice(ConnectionInterface* connection, uint32_t index) {
    DOWNLOAD_LOCK;
    if (index >= numCrumbs()) return;
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i]->crumbAvailable(connection, index)) {
            countChange();
            return;
        }
    }
}

bool Download::peerAnswer(ConnectionInterface* connection) {
    DOWNLOAD_LOCK;
    for (size_t i = 0; i < sources_.size(); ++i)
        if (sources_[i]->fileNotFound(connection)) return true;
    return false;
}

void Download::peerFileName(const char* name, ConnectionInterface* connection) {
    DOWNLOAD_LOCK;
    for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->setFileName(name, connection);
}

bool Download::askSourcesUntil(ConnectionInterface* connection) {
    DOWNLOAD_LOCK;
    for (size_t i = 0; i < sources_.size(); ++i)
        if (sources_[i]->queuedByPeer(connection)) return true;
    return false;
}

void Download::tellSources(ConnectionInterface* connection, uint32_t rank) {
    DOWNLOAD_LOCK;
    for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->setQueueRank(connection, rank);
}

void Download::onConnectionAdded(ConnectionInterface* connection) {
    DOWNLOAD_LOCK;
    for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->connectionEstablished(connection);
}

void Download::onConnectionRemoved(ConnectionInterface* connection) {
    DOWNLOAD_LOCK;
    for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->connectionClosed(connection);
}

void Download::onConnectionEvent(UserMeta* peer) {
    DOWNLOAD_LOCK;
    if (state_) state_->sourceNotice(peer);
}

bool Download::offerConnection(ConnectionInterface* connection) {
    DOWNLOAD_LOCK;
    return state_ ? state_->offerConnection(connection) : false;
}

// --- states -------------------------------------------------------------------------------

void Download::setState(std::unique_ptr<DownloadState> next) {
    DOWNLOAD_LOCK;
    std::unique_ptr<DownloadState> old = std::move(state_);
    state_ = std::move(next);
    noteStopped();
    old.reset();
    countChange();
}

bool Download::isStopped() const { return stopped_.load(); }

void Download::noteStopped() { stopped_.store(state_ != nullptr && state_->isStopped()); }

bool Download::isActive() {
    Guard guard(mutex_);
    return state_ ? state_->isActive() : false;
}

bool Download::canBeHighest() { return isActive(); }

int32_t Download::getStatus() {
    std::unique_lock<Mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    return state_ ? state_->status() : 0;
}

uint32_t Download::getRequestLimit() {
    Guard guard(mutex_);
    return state_ ? static_cast<uint32_t>(state_->getRequestLimit()) : 0;
}

uint64_t Download::getMaxRequest() {
    Guard guard(mutex_);
    return state_ ? state_->getMaxRequest() : 0;
}

void Download::setPriority(int32_t priority) {
    priority_.store(std::clamp(priority, 0, kHighestPriority));
    countChange();
}

void Download::shutdown() {
    {
        DOWNLOAD_LOCK;
        updateCompleteSeen();
        for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->abandonIfAsking();
    }
    // A completion under way finishes first: it owns the file until then.
    waitForCompletion();
    DOWNLOAD_LOCK;
    if (partial_ == nullptr) return;
    if (partial_->state() <= PartialFile::Reserved) partial_->save();
    partial_->close();
}

void Download::waitForCompletion() {
    if (completeThread_) completeThread_->wait();
}

void Download::hashDone(uint8_t result) {
    bool complete = false;
    if (partial_ != nullptr) complete = partial_->isComplete();
    hashDone(complete, result != 0);
}

// --- speed and ticks ---------------------------------------------------------------------

void Download::updateSpeed(int32_t elapsedMs) {
    if (partial_ == nullptr) return;
    speedElapsed_ += elapsedMs;
    if (speedElapsed_ <= kSpeedSampleMs) return;
    const int64_t now = partial_->transferred();
    double sample = 0.0;
    if (now != lastTransferred_) sample = static_cast<double>(now - lastTransferred_) / static_cast<double>(speedElapsed_);
    if (sample < 0.0) sample = 0.0;
    speedSlots_[speedIndex_] = sample;
    double sum = 0.0;
    for (double& slot : speedSlots_) {
        if (slot == 0.0) slot = sample;
        sum += slot;
    }
    speed_.store(sum / kSpeedSlots);
    speedIndex_ = (speedIndex_ + 1) % kSpeedSlots;
    speedElapsed_ = 0;
    lastTransferred_ = now;
}

void Download::tickSources(int32_t elapsedMs) {
    failedCrumbs_.advance(elapsedMs);
    addresses_.advance(elapsedMs);
    askNonWriters();
    offerAddressTurn();
    shuffleElapsed_ += elapsedMs;
    if (shuffleElapsed_ > kShuffleAfterMs) {
        shuffleDue_ = true;
        shuffleElapsed_ = 0;
    }
    // While the file completes, its thread may still prove a source bad:
    // the sources (abandoned, none transferring) stay listed until it ends,
    // so that the proof finds the one it names.
    if (completeThread_ && completeThread_->busy()) return;
    for (size_t i = 0; i < sources_.size();) {
        FileSourceInterface* source = sources_[i];
        if (source->tick(elapsedMs)) {
            ++i;
            continue;
        }
        // The list may have changed during the tick: deleteSource finds the
        // source again.
        deleteSource(source);
        countChange();
    }
}

void Download::trySourceRequests() {
    if (!host_.mayStart() || !host_.isTurn(this)) return;
    // With every missing range asked of some source, gaps may remain that
    // slow sources hold: a source that connects may take them over.
    const bool gapsLeft = progress_.hasMissing() || (partial_ != nullptr && !partial_->isComplete());
    if (!gapsLeft && !wantsHashSource()) return;
    constexpr uint64_t kSmallFile = 737'281;
    if (fileSize() < kSmallFile && speed() >= 1.0) return;
    // The source that takes the turn goes to the back of the list, so every
    // source gets its turn: one that keeps falling back to unasked (a peer
    // whose connection we keep closing) cannot take every turn.
    for (size_t i = 0; i < sources_.size(); ++i) {
        FileSourceInterface* source = sources_[i];
        if (!source->tryConnect()) continue;
        const auto at = std::find(sources_.begin(), sources_.end(), source);
        if (at != sources_.end()) std::rotate(at, at + 1, sources_.end());
        return;
    }
    const int32_t maxSource = theTransferSettings().maxSource;
    if (maxSource != 0 && activeSourceCount() >= static_cast<uint32_t>(maxSource)) return;
    if (downloadSources_ && partial_ != nullptr)
        downloadSources_->tick(partial_->meta(), static_cast<uint32_t>(sources_.size()));
}

bool Download::wantsHashSource() const {
    Guard guard(mutex_);
    return state_ != nullptr && state_->wantsHashSource();
}

void Download::setDownloadSources(std::unique_ptr<DownloadSources> sources) {
    {
        Guard guard(mutex_);
        downloadSources_.swap(sources);
    }
    // The old search goes here, outside the lock.
}

// --- views --------------------------------------------------------------------------------

void Download::printDetails() {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    DOWNLOAD_LOCK;
    if (sources_.empty()) {
        ui->printLine("%s %s:", stringTable().lookupCStr("noSourcesFor", "No sources for:"), fileName().c_str());
        const int32_t status = state_ ? state_->status() : 0;
        const char* statusText = numbered(status);
        ui->printLine(" %s %s\t\t%s %s", stringTable().lookupCStr("status", "status:"), statusText,
                      stringTable().lookupCStr("priority", "priority:"), priorityName(getPriority()));
        return;
    }
    if (PageViewer* pager = PageViewer::current()) pager->reset();
    ui->printLine("%s %d %s", stringTable().lookupCStr("showUserFileStatus", "Showing user, filename, and status for"),
                  static_cast<int>(sources_.size()), stringTable().lookupCStr("sources", "sources"));
    int line = 0;
    for (FileSourceInterface* source : sources_) {
        const uint32_t code = source->getStateCode();
        if (code == fss::kOnQueue) continue;
        std::string user = source->getUserName();
        if (user.empty()) user = "???";
        ui->printLine("%d) user: %s\t\tstatus: %s speed: %.2f\n   file name: %s", ++line, user.c_str(),
                      numbered(static_cast<int>(code) + kSourceStatusTextBase), source->getSpeed(),
                      source->getFileName().c_str());
    }
}

void Download::retryCompletion(int32_t elapsedMs) {
    completionRetryMs_ += elapsedMs;
    if (completionRetryMs_ < kCompletionRetryMs) return;
    completionRetryMs_ = 0;
    startCompletion();
}
