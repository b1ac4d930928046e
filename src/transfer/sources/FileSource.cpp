#include "transfer/sources/FileSource.h"

#include <algorithm>
#include <vector>

#include "net/ConnectionService.h"
#include "net/IPv4.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "transfer/download/Download.h"
#include "transfer/sources/FileSourceStates.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/UploadHooks.h"

namespace {

// Priority 0..3: the factor and offset of a source's score.
constexpr double kScoreFactor[4] = {0.75, 1.0, 1.25, 2.0};
constexpr double kScoreOffset[4] = {0.0, 0.0, 1.0, 2.0};
constexpr double kUploadBonus = 1.2;
constexpr double kUploadBonusOffset = 0.01;
constexpr uint32_t kPartnerCode = 10;

}  // namespace

FileSourceInterface* makeFileSource(const UserMeta& user, Download& download, ConnectionInterface* connection) {
    return new FileSource(user, download, connection);
}

// Counts the nesting of the source's operations; the outermost one destroys
// the states retired meanwhile.
class FileSource::Busy {
public:
    explicit Busy(FileSource& source) : source_(source) { ++source_.depth_; }
    ~Busy() {
        if (--source_.depth_ == 0) source_.dropRetired();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    FileSource& source_;
};

FileSource::FileSource(const UserMeta& user, Download& download, ConnectionInterface* connection)
    : user_(user), download_(download), crumbMap_(download.numCrumbs()) {
    Busy busy(*this);
    state_ = std::make_unique<FSS_Unasked>(*this);
    appliedWeight_ = state_->getWeight();
    if (connection == nullptr && theConnectionService != nullptr)
        connection = theConnectionService->findConnection(&user_);
    if (connection == nullptr) return;
    connection_ = connection;
    user_.copyFrom(connection->getPeer());
    askFileNameAndHandlerLinks(connection);
}

void FileSource::askFileNameAndHandlerLinks(ConnectionInterface* connection) {
    ::sendRequestFileName(connection, download_.fileHash());
    // 'm': the links the peer keeps for our protocol handlers (those the
    // file's record lacks).
    if (PartialFile* partial = partialFile())
        requestHandlerTags(connection, download_.fileHash(), &partial->meta(), theProtocolManager().handlerNames());
}

FileSource::~FileSource() {
    theUploadHooks().forgetConnection(*this);
    state_.reset();
    retired_.clear();
    // The weight the source added, whatever state it ended in.
    download_.progress().changeWeight(&crumbMap_, -appliedWeight_);
    for (int k = 0; k < kRequestSlots; ++k) {
        if (slots_[k].empty()) continue;
        download_.progress().refreshCrumbRange(slots_[k].start, slots_[k].end);
        slots_[k] = {};
    }
}

void FileSource::dropRetired() {
    // A retired state's destructor may not replace the state again; loop in
    // case it does all the same.
    while (!retired_.empty()) {
        std::vector<std::unique_ptr<FileSourceState>> taken;
        taken.swap(retired_);
    }
}

void FileSource::setState(std::unique_ptr<FileSourceState> next) {
    if (!next) return;
    Busy busy(*this);
    retired_.push_back(std::move(state_));
    state_ = std::move(next);
    const int32_t weight = state_->getWeight();
    if (weight != appliedWeight_) {
        download_.progress().changeWeight(&crumbMap_, weight - appliedWeight_);
        appliedWeight_ = weight;
    }
    state_->enter();
}

PartialFile* FileSource::partialFile() const { return download_.partialFile(); }

// --- views and ranking ---------------------------------------------------------------------

double FileSource::getSpeed() { return state_->getSpeed(); }

uint32_t FileSource::getStateCode() const { return state_->code(); }

std::string FileSource::getUserName() const { return user_.getName().c_str(); }

double FileSource::getScore() {
    const double rate = getSpeed();
    const int32_t p = std::clamp(download_.getPriority(), 0, 3);
    if (state_->isServedByUploadPool())
        return rate * kUploadBonus * kScoreFactor[p] + kScoreOffset[p] + kUploadBonusOffset;
    return rate * kScoreFactor[p] + kScoreOffset[p];
}

bool FileSource::isReachable() {
    return connection_ != nullptr || !isLowID(user_.address()) || user_.buddyAddress() != 0;
}

bool FileSource::peerNeedsOurParts() {
    PartialFile* partial = partialFile();
    return partial != nullptr && partial->weHavePartPeerLacks(crumbMap_);
}

bool FileSource::isExtendedPeer() const { return user_.trailerFlag() != 0; }

bool FileSource::canAnnounce() const {
    if (!state_->isEngaged()) return false;
    if (connection_ != nullptr) return connection_->getPeer()->trailerFlag() != 0;
    return user_.getTagInt(UserMeta::kRevisionTag) > 0;
}

bool FileSource::peerHasNeededPart() const {
    PartialFile* partial = partialFile();
    return partial != nullptr && partial->peerHasNeededPart(crumbMap_);
}

bool FileSource::hasRequestableRange() const { return download_.hasRangeFor(this, &crumbMap_); }

bool FileSource::isOwnConnection(const ConnectionInterface* connection) const {
    return connection != nullptr && connection == connection_;
}

bool FileSource::connectionMatches(ConnectionInterface* connection) const {
    return connection != nullptr && user_.matches(connection->getPeer());
}

// --- the user and the download ----------------------------------------------------------------

void FileSource::pause() {
    Busy busy(*this);
    state_->pause();
}

void FileSource::resume() {
    Busy busy(*this);
    state_->resume();
}

void FileSource::toBadSource() {
    Busy busy(*this);
    state_->toBadSource();
}

void FileSource::abandon() {
    Busy busy(*this);
    state_->abandon();
}

void FileSource::abandonIfAsking() {
    Busy busy(*this);
    state_->abandonIfAsking();
}

void FileSource::reset() {
    Busy busy(*this);
    state_->reset();
}

// --- connections ------------------------------------------------------------------------------

bool FileSource::connectionEstablished(ConnectionInterface* connection) {
    if (connection == nullptr) return false;
    Busy busy(*this);
    if (connection_ == nullptr) {
        if (!connectionMatches(connection)) return false;
        connection_ = connection;
        forgetAsked();
        failures_ = 0;
        partMapKnown_ = false;
        partMapAgeMs_ = 0;
        user_.copyFrom(connection->getPeer());
        if (fileName_.empty()) askFileNameAndHandlerLinks(connection);
    } else if (connection_ != connection) {
        return false;
    }
    state_->connected(connection);
    return true;
}

void FileSource::connectionClosed(ConnectionInterface* connection) {
    if (connection == nullptr || connection != connection_) return;
    Busy busy(*this);
    state_->connectionClosed();
    connection_ = nullptr;
    forgetAsked();
}

bool FileSource::startTransfer(ConnectionInterface* connection) {
    if (connection == nullptr) return false;
    Busy busy(*this);
    if (connection != connection_) {
        if (!connectionMatches(connection)) return false;
        if (connection_ != nullptr) return false;  // bound to another connection
        connectionEstablished(connection);
    }
    return state_->startTransfer(connection);
}

bool FileSource::tryConnect() {
    Busy busy(*this);
    return state_->tryConnect();
}

bool FileSource::userGone(const UserMeta* user) {
    Busy busy(*this);
    return state_->userGone(user);
}

// --- peer messages ------------------------------------------------------------------------------

void FileSource::changeMap(const boolarray& next) {
    download_.progress().changeCrumbs(&crumbMap_, &next, appliedWeight_);
    crumbMap_ = next;
}

bool FileSource::partMapReceived(ConnectionInterface* connection, const boolarray& map) {
    if (!isOwnConnection(connection)) return false;
    Busy busy(*this);
    // A map of another length than the file's crumb count is not ours to
    // take (the handler builds crumb maps only).
    if (map.count() != crumbMap_.count()) return true;
    partMapAgeMs_ = 0;
    partMapKnown_ = true;
    changeMap(map);
    state_->partMapChanged();
    download_.updateCompleteSeen();
    return true;
}

bool FileSource::crumbAvailable(ConnectionInterface* connection, uint32_t index) {
    if (!isOwnConnection(connection)) return false;
    if (index >= crumbMap_.count() || crumbMap_.get(index)) return true;
    Busy busy(*this);
    partMapAgeMs_ = 0;
    download_.progress().changeCrumbWeight(index, appliedWeight_);
    crumbMap_.set(index, true);
    state_->partMapChanged();
    return true;
}

void FileSource::assumeWholeFile() {
    boolarray all(crumbMap_.count());
    if (all.count() > 0) all.fill(true);
    changeMap(all);
    partMapKnown_ = true;
}

bool FileSource::queuedByPeer(ConnectionInterface* connection) {
    Busy busy(*this);
    return state_->queuedByPeer(connection);
}

bool FileSource::setQueueRank(ConnectionInterface* connection, uint32_t rank) {
    Busy busy(*this);
    return state_->setQueueRank(connection, rank);
}

bool FileSource::fileNotFound(ConnectionInterface* connection) {
    Busy busy(*this);
    return state_->fileNotFound(connection);
}

void FileSource::setFileName(const char* name, ConnectionInterface* connection) {
    if (name == nullptr || !connectionMatches(connection)) return;
    fileName_ = name;
}

void FileSource::dataReceived(ConnectionInterface* connection, uint64_t dataStart, uint64_t dataEnd) {
    Busy busy(*this);
    if (isOwnConnection(connection)) givenUpReached(dataEnd);
    state_->dataReceived(connection, dataStart, dataEnd);
}

// --- requests --------------------------------------------------------------------------------------

void FileSource::announceCrumb(uint32_t index) {
    if (connection_ == nullptr || !canAnnounce()) return;
    sendPartRequestJ(connection_, download_.fileHash(), index);
}

bool FileSource::requestHashSet() {
    if (connection_ == nullptr) return false;
    return sendHashSetRequest(connection_, download_.fileHash());
}

bool FileSource::sendFileStatusRequest(ConnectionInterface* connection) {
    return sendSetRequestFileId(connection, download_.fileHash(), download_.fileSize(), partialFile() != nullptr);
}

bool FileSource::peerIsExtended() const {
    return connection_ != nullptr && connection_->getPeer()->trailerFlag() != 0;
}

void FileSource::sendStartUploadRequest() { ::sendStartUploadRequest(connection_, download_.fileHash()); }

void FileSource::sendSourceExtensionRequest() { ::sendSourceExtensionRequest(connection_, download_.fileHash()); }

void FileSource::getRequests(uint64_t starts[kRequestSlots], uint64_t ends[kRequestSlots]) const {
    for (int k = 0; k < kRequestSlots; ++k) {
        starts[k] = slots_[k].start;
        ends[k] = slots_[k].end;
    }
}

void FileSource::requestRanges() {
    Busy busy(*this);
    state_->requestRanges();
}

void FileSource::releaseRequest(int slot) {
    if (slot < 0 || slot >= kRequestSlots) return;
    if (!slots_[slot].empty()) download_.progress().refreshCrumbRange(slots_[slot].start, slots_[slot].end);
    // The slots behind move up in order (also past an empty one): the peer
    // answers them in the order asked.
    for (int k = slot; k + 1 < kRequestSlots; ++k) slots_[k] = slots_[k + 1];
    slots_[kRequestSlots - 1] = {};
}

void FileSource::giveUpRequest(int slot) {
    if (slot < 0 || slot >= kRequestSlots) return;
    if (!slots_[slot].empty()) {
        givenUp_[nextGivenUp_] = {slots_[slot].start, slots_[slot].end};
        nextGivenUp_ = (nextGivenUp_ + 1) % kGivenUpRanges;
    }
    releaseRequest(slot);
}

uint64_t FileSource::slotTakenFrom(int slot) const {
    if (slot < 0 || slot >= kRequestSlots) return 0;
    return slots_[slot].takenFrom;
}

void FileSource::givenUpReached(uint64_t dataEnd) {
    for (Range& range : givenUp_)
        if (!range.empty() && range.end == dataEnd) range = {};
}

void FileSource::finishRequest(int k) {
    if (k < 0 || k >= kRequestSlots) return;
    if (!slots_[k].empty()) rememberAsked(slots_[k]);
    releaseRequest(k);
}

void FileSource::releaseAllRequests() {
    for (int k = 0; k < kRequestSlots; ++k) {
        if (slots_[k].empty()) continue;
        download_.progress().refreshCrumbRange(slots_[k].start, slots_[k].end);
        slots_[k] = {};
    }
}

void FileSource::packSlots() {
    int to = 0;
    for (int k = 0; k < kRequestSlots; ++k)
        if (!slots_[k].empty()) slots_[to++] = slots_[k];
    for (; to < kRequestSlots; ++to) slots_[to] = {};
}

void FileSource::rememberAsked(const Range& range) {
    asked_[nextAsked_] = range;
    nextAsked_ = (nextAsked_ + 1) % kRememberedRanges;
}

bool FileSource::askedLately(uint64_t start, uint64_t end) const {
    for (const Range& range : asked_)
        if (!range.empty() && range.start == start && range.end == end) return true;
    return false;
}

void FileSource::forgetAsked() {
    for (Range& range : asked_) range = {};
    nextAsked_ = 0;
    // A new connection, or none: the peer sends nothing asked before.
    for (Range& range : givenUp_) range = {};
    nextGivenUp_ = 0;
    for (Range& range : sent_) range = {};
    requestSent_ = false;
}

bool FileSource::takeRange(uint64_t length, uint64_t& start, uint64_t& end, const boolarray* crumbs) {
    DLProgress& table = download_.progress();
    if (!download_.nextRangeFor(this, crumbs != nullptr ? crumbs : &crumbMap_, start, end, length)) return false;
    if (!askedLately(start, end)) return true;
    // Cut near the middle, at the first end no remembered range has (there
    // are fewer remembered ranges than cuts tried): both pieces stay about
    // half the range, and neither is a repeat of a finished range.
    const uint64_t half = (end - start) / 2;
    for (uint64_t less = 0; less <= kRememberedRanges && less < half; ++less) {
        const uint64_t cut = start + half - less;
        if (askedLately(start, cut)) continue;
        table.refreshCrumbRange(cut, end);
        end = cut;
        return true;
    }
    // A range of a byte or two that the peer finished: not asked of it again.
    table.refreshCrumbRange(start, end);
    return false;
}

bool FileSource::requested(uint64_t start, uint64_t end) const {
    if (end <= start) return false;
    for (const Range& range : slots_)
        if (!range.empty() && range.start <= start && end <= range.end) return true;
    return false;
}

bool FileSource::askedOfPeer(uint64_t start, uint64_t end) const {
    if (requested(start, end)) return true;
    // Only while the peer may still be uploading to us: transferring, or
    // resting right after it ran dry.
    const uint32_t code = getStateCode();
    if (end <= start || (code != fss::kTransferring && code != fss::kNoNeededParts)) return false;
    for (const Range& range : givenUp_)
        if (!range.empty() && range.start <= start && end <= range.end) return true;
    return false;
}

void FileSource::sendRanges(bool first) {
    bool same = requestSent_;
    for (int k = 0; k < kRequestSlots && same; ++k)
        same = sent_[k].start == slots_[k].start && sent_[k].end == slots_[k].end;
    if (same && !first) return;
    for (int k = 0; k < kRequestSlots; ++k) sent_[k] = {slots_[k].start, slots_[k].end};
    requestSent_ = true;
    uint32_t starts[kRequestSlots];
    uint32_t ends[kRequestSlots];
    for (int k = 0; k < kRequestSlots; ++k) {
        // Partial files are below 4 GiB: every offset fits 32 bits.
        starts[k] = static_cast<uint32_t>(slots_[k].start);
        ends[k] = static_cast<uint32_t>(slots_[k].end);
    }
    if (first)
        sendRequestPartsWithExtension(connection_, download_.fileHash(), starts, ends, nullptr);
    else
        sendRequestParts(connection_, download_.fileHash(), starts, ends);
}

bool FileSource::hasRequests() const {
    for (const Range& range : slots_)
        if (!range.empty()) return true;
    return false;
}

bool FileSource::isSilent() const { return state_->isSilent(); }

bool FileSource::measuredRate(double& bytesPerMs) const {
    const SourceRate* rate = state_->rate();
    if (rate == nullptr || !rate->measured()) return false;
    bytesPerMs = rate->bytesPerMs();
    return true;
}

bool FileSource::knownRate(double& bytesPerMs) const {
    if (measuredRate(bytesPerMs)) return true;
    if (keptRate_ <= 0.0) return false;
    bytesPerMs = keptRate_;
    return true;
}

bool FileSource::offersEndsOf(uint64_t start, uint64_t end) const {
    if (end <= start) return false;
    const uint64_t first = start / kCrumbSize;
    const uint64_t last = (end - 1) / kCrumbSize;
    return last < crumbMap_.count() && crumbMap_.get(static_cast<uint32_t>(first)) &&
           crumbMap_.get(static_cast<uint32_t>(last));
}

template <class Holder>
bool FileSource::othersHoldRangeWeOfferWhen(Holder holder) const {
    for (FileSourceInterface* other : download_.sources()) {
        const uint32_t code = other->getStateCode();
        if (other == this || (code != fss::kTransferring && code != kPartnerCode) || !holder(*other)) continue;
        uint64_t starts[kRequestSlots];
        uint64_t ends[kRequestSlots];
        other->getRequests(starts, ends);
        for (int j = 0; j < kRequestSlots; ++j)
            if (offersEndsOf(starts[j], ends[j])) return true;
    }
    return false;
}

bool FileSource::othersHoldRangeWeOffer() const {
    return othersHoldRangeWeOfferWhen([](FileSourceInterface&) { return true; });
}

bool FileSource::slowerSourceHoldsRangeWeOffer(int64_t withinMs) const {
    return othersHoldRangeWeOfferWhen([this, withinMs](FileSourceInterface& other) {
        if (other.isSilent()) return true;
        double theirs = 0.0;
        if (!other.measuredRate(theirs)) return false;
        // Slower than this source was; with no rate of its own (its ranges
        // were taken before one was measured) it could show one.
        if (keptRate_ > 0.0 && keptRate_ <= kStealSpeedRatio * theirs) return false;
        uint64_t starts[kRequestSlots];
        uint64_t ends[kRequestSlots];
        other.getRequests(starts, ends);
        uint64_t held = 0;
        for (int j = 0; j < kRequestSlots; ++j) held += ends[j] > starts[j] ? ends[j] - starts[j] : 0;
        return static_cast<double>(held) > theirs * static_cast<double>(withinMs);
    });
}

FileSource::Claim FileSource::claimOn(FileSourceInterface& other, bool silenceCounts) {
    // By the connections' speeds.
    if (getSpeed() > kStealSpeedRatio * other.getSpeed()) return Claim::slower;
    // It has sent nothing for its ranges while ours come, and no rate is
    // known of it that would tell more: a source just asked again, whose
    // first bytes are under way, is as fast as it showed itself before.
    if (silenceCounts && other.isSilent() && state_->dataSeen()) {
        double known = 0.0;
        if (!other.knownRate(known)) return Claim::slower;
        double mine = 0.0;
        if (measuredRate(mine) && mine > kStealSpeedRatio * known) return Claim::slower;
    }
    // By the rates over the time ranges were asked: a source that sends a
    // little now and then is as slow as it measures, however recent its last
    // byte. A source with no rate of its own yet, and nothing asked, may take
    // one range of a measured source to show its rate, once a transferring
    // state: one that sends nothing must not rob it tick after tick.
    double theirs = 0.0;
    if (!other.measuredRate(theirs)) return Claim::none;
    double mine = 0.0;
    if (!measuredRate(mine))
        return !hasRequests() && state_->mayTakeRangeToShowRate() ? Claim::showRate : Claim::none;
    return mine > kStealSpeedRatio * theirs ? Claim::slower : Claim::none;
}

bool FileSource::takeRangeFromSlowerSource(int k, uint64_t length, uint64_t& start, uint64_t& end,
                                           uint64_t& from) {
    // The source robbed here asks for other ranges at once; meanwhile it
    // takes none from another source: it could take back from the one
    // robbing it (a silent source may measure faster), which would change
    // that source's slots under its own request and go round for ever.
    static int depth = 0;
    if (depth > 0) return false;
    struct Depth {
        Depth() { ++depth; }
        ~Depth() { --depth; }
    } inside;
    std::vector<FileSourceInterface*> others(download_.sources().begin(), download_.sources().end());
    // A source that has sent nothing for the ranges it holds is slower than
    // one whose data comes, whatever their measured speeds (a fast transfer
    // is over before its speed is measured): it comes first, and a source
    // with data flowing takes its ranges.
    std::stable_sort(others.begin(), others.end(), [](FileSourceInterface* a, FileSourceInterface* b) {
        if (a->isSilent() != b->isSilent()) return a->isSilent();
        const double sa = a->getSpeed();
        const double sb = b->getSpeed();
        if (sa != sb) return sa < sb;
        return std::greater<FileSourceInterface*>()(a, b);
    });
    for (FileSourceInterface* other : others) {
        const uint32_t code = other->getStateCode();
        if (other == this || (code != fss::kTransferring && code != kPartnerCode)) continue;
        // The order is by the connections' speeds; a source faster by those
        // may still be slower by its rate: go on past it.
        const Claim claim = claimOn(*other);
        if (claim == Claim::none) continue;
        uint64_t starts[kRequestSlots];
        uint64_t ends[kRequestSlots];
        other->getRequests(starts, ends);
        for (int j = kRequestSlots - 1; j >= 0; --j) {
            if (!offersEndsOf(starts[j], ends[j])) continue;
            if (other->slotTakenFrom(j) == id() && claimOn(*other, false) == Claim::none) continue;
            // Shown on a range not started: the one the other's data flows
            // for would be sent by both peers.
            if (claim == Claim::showRate && j == 0 && !other->isSilent()) continue;
            // Nothing is given up that the download would not give this
            // source (its address held, on trial, dropped, crumbs left to
            // others): the other would take the range back at once and ask
            // its peer for it again.
            if (!download_.mayTakeRangeWithin(this, &crumbMap_, starts[j], ends[j])) continue;
            if (claim == Claim::showRate) state_->tookRangeToShowRate();
            other->giveUpRequest(j);
            // The range is taken out of the one given up: only its crumbs
            // are looked in, and it is tagged with its source only when it
            // lies there.
            boolarray within(crumbMap_.count());
            for (uint64_t c = starts[j] / kCrumbSize; c * kCrumbSize < ends[j] && c < within.count(); ++c)
                within.set(static_cast<uint32_t>(c), crumbMap_.get(static_cast<uint32_t>(c)));
            const bool got = takeRange(length, start, end, &within);
            from = got && start < ends[j] && starts[j] < end ? other->id() : 0;
            other->requestRanges();
            (void)k;
            return got;
        }
    }
    return false;
}

void FileSource::offerConnectionElsewhere(ConnectionInterface* connection) {
    const UserMeta& peer = connection->getPeer() ? *connection->getPeer() : user_;
    postTransferMessage(new OpenDLSlotMQM(download_.host(), peer, connection));
}

bool FileSource::tick(int32_t elapsedMs) {
    Busy busy(*this);
    partMapAgeMs_ += elapsedMs;
    if (partMapAgeMs_ > kPartMapLifetimeMs) {
        partMapAgeMs_ = 0;
        partMapKnown_ = false;
    }
    return state_->tick(elapsedMs);
}
