#include "transfer/sources/FileSourceStates.h"

#include <cmath>
#include <memory>

#include "core/bits/boolarray.h"
#include "net/ConnectionOptions.h"
#include "net/ConnectionService.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "transfer/download/DownloadHost.h"
#include "transfer/download/Download.h"
#include "transfer/sources/FileSource.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/SourceList.h"
#include "transfer/UploadHooks.h"

namespace {

// Connections beyond the limit at which no new source connects.
constexpr int32_t kConnectionHeadroom = 2;

template <class Next>
void moveTo(FileSource& source) {
    source.setState(std::make_unique<Next>(source));
}

}  // namespace

// --- base ---------------------------------------------------------------------------------

template <class Next>
void FileSourceState::leaveOfferingConnection() {
    FileSource& source = source_;
    ConnectionInterface* connection = source.connection();
    if (connection != nullptr) connection->addRef();
    moveTo<Next>(source);
    if (connection != nullptr) source.offerConnectionElsewhere(connection);
}

void FileSourceState::enter() { source_.releaseAllRequests(); }

void FileSourceState::nothingToRequest() { moveTo<FSS_NoNeededParts>(source_); }

void FileSourceState::toBadSource() { moveTo<FSS_BadSource>(source_); }

void FileSourceState::reset() { source_.setFailures(0); }

void FileSourceState::connected(ConnectionInterface* connection) {
    if (connection == nullptr) return;
    FileSource& source = source_;
    if (!source.partMapKnown()) {
        if (source.sendFileStatusRequest(connection)) {
            moveTo<FSS_WaitForChunksBQ>(source);
            return;
        }
        source.assumeWholeFile();
    }
    if (source.peerHasNeededPart())
        moveTo<FSS_OnQueue>(source);
    else
        nothingToRequest();
}

bool FileSourceState::startTransfer(ConnectionInterface*) {
    moveTo<FSS_Transferring>(source_);
    return true;
}

void FileSourceState::connectionClosed() { moveTo<FSS_Unasked>(source_); }

bool FileSourceState::setQueueRank(ConnectionInterface* connection, uint32_t rank) {
    const bool applies = (source_.connection() == nullptr && source_.connectionMatches(connection)) ||
                         source_.isOwnConnection(connection);
    if (applies) source_.setQueueRankValue(rank);
    return applies;
}

bool FileSourceState::userGone(const UserMeta* user) {
    if (!source_.matchesUser(user)) return false;
    moveTo<FSS_Gone>(source_);
    return true;
}

// --- unasked -------------------------------------------------------------------------------

bool FSS_Unasked::tryConnect() {
    FileSource& source = source_;
    source.download().host().sourceStartedConnecting();
    ConnectionService* service = theConnectionService;
    if (service == nullptr) return true;
    // Peers at the door do not count: they cannot keep the download from its
    // sources.
    if (service->ownConnectionCount() >= theConnectionOptions().maxCon() + kConnectionHeadroom) return true;
    if (SourceList::Entry* entry = theSourceList().findByUser(&source.user())) {
        source.user().copyFrom(&entry->user);
        source.setQueueRankValue(entry->rank);
        moveTo<FSS_OnQueue>(source);
        return true;
    }
    int status = kConnectExists;
    ConnectionInterface* connection = service->newConnection(&source.user(), status, false, 0);
    if (status == kConnectRefused) {
        moveTo<FSS_BadSource>(source);
    } else if (status == kConnectPending) {
        moveTo<FSS_WaitForConnection>(source);
    } else if (connection != nullptr) {
        source.connectionEstablished(connection);
    }
    return true;
}

bool FSS_Unasked::setQueueRank(ConnectionInterface* connection, uint32_t rank) {
    if (!source_.connectionMatches(connection)) return false;
    FileSource& source = source_;
    source.setQueueRankValue(rank);
    moveTo<FSS_OnQueue>(source);
    return true;
}

// --- waiting for a connection --------------------------------------------------------------

bool FSS_WaitForConnection::tick(int64_t elapsedMs) {
    timerMs_ += elapsedMs;
    if (timerMs_ > fss::kWaitForConnectionMs) moveTo<FSS_Gone>(source_);
    return true;
}

// --- states that hold the connection ---------------------------------------------------------

PeerInterestedFSS::PeerInterestedFSS(FileSource& s, uint32_t code) : FileSourceState(s, code) {
    registerWithConnection(s.connection());
}

PeerInterestedFSS::~PeerInterestedFSS() {
    if (held_ != nullptr) held_->release();
}

void PeerInterestedFSS::registerWithConnection(ConnectionInterface* connection) {
    // One hold, on the connection the source uses now.
    if (connection == held_) return;
    if (connection != nullptr) connection->addRef();
    if (held_ != nullptr) held_->release();
    held_ = connection;
}

void PeerInterestedFSS::connected(ConnectionInterface* connection) {
    registerWithConnection(connection);
    FileSourceState::connected(connection);
}

void FSS_WaitForChunksBQ::partMapChanged() {
    if (source_.peerHasNeededPart())
        moveTo<FSS_OnQueue>(source_);
    else
        moveTo<FSS_NoNeededParts>(source_);
}

bool FSS_WaitForChunksBQ::fileNotFound(ConnectionInterface* connection) {
    if (!source_.isOwnConnection(connection)) return false;
    moveTo<FSS_BadSource>(source_);
    return true;
}

// --- on the peer's queue -----------------------------------------------------------------------

FSS_OnQueue::FSS_OnQueue(FileSource& s) : FileSourceState(s, fss::kOnQueue), kept_(s.connection()) {
    if (kept_ != nullptr) kept_->addRef();
    theSourceList().askSource(s);
}

FSS_OnQueue::~FSS_OnQueue() {
    theSourceList().remove(&source_.user());
    dropKept();
}

void FSS_OnQueue::dropKept() {
    if (kept_ == nullptr) return;
    ConnectionInterface* kept = kept_;
    kept_ = nullptr;
    kept->release();
}

bool FSS_OnQueue::tick(int64_t elapsedMs) {
    timerMs_ += elapsedMs;
    const int64_t wait = source_.isExtendedPeer() ? fss::kExtendedQueueWaitMs : fss::kQueueWaitMs;
    if (timerMs_ > wait) moveTo<FSS_Unasked>(source_);
    return true;
}

void FSS_OnQueue::pause() { moveTo<FSS_Paused>(source_); }

bool FSS_OnQueue::setQueueRank(ConnectionInterface* connection, uint32_t rank) {
    const bool applied = FileSourceState::setQueueRank(connection, rank);
    // The peer has queued us: the connection need not stay open for it.
    if (connection != nullptr && connection == kept_) dropKept();
    return applied;
}

void FSS_OnQueue::connectionClosed() { dropKept(); }

bool FSS_OnQueue::isServedByUploadPool() { return theUploadHooks().isUploading(source_); }

// --- waiting for the part map after a transfer ---------------------------------------------------

void FSS_WaitForChunks::partMapChanged() {
    if (source_.peerHasNeededPart())
        moveTo<FSS_Transferring>(source_);
    else
        leaveOfferingConnection<FSS_NoNeededParts>();
}

bool FSS_WaitForChunks::queuedByPeer(ConnectionInterface* connection) {
    if (!source_.isOwnConnection(connection)) return false;
    moveTo<FSS_OnQueue>(source_);
    return true;
}

bool FSS_WaitForChunks::fileNotFound(ConnectionInterface* connection) {
    if (!source_.isOwnConnection(connection)) return false;
    leaveOfferingConnection<FSS_BadSource>();
    return true;
}

void FSS_WaitForChunks::toBadSource() { leaveOfferingConnection<FSS_BadSource>(); }

// --- transferring ----------------------------------------------------------------------------------

FSS_Transferring::FSS_Transferring(FileSource& s) : PeerInterestedFSS(s, fss::kTransferring) {
    source_.download().host().transferringChanged(+1);
}

FSS_Transferring::~FSS_Transferring() {
    if (rate_.measured()) source_.keepRate(rate_.bytesPerMs());
    source_.download().host().transferringChanged(-1);
}

bool FSS_Transferring::startTransfer(ConnectionInterface*) {
    requestRanges();
    return true;
}

double FSS_Transferring::getSpeed() {
    ConnectionInterface* connection = source_.connection();
    return connection != nullptr ? connection->downRate() : 0.0;
}

void FSS_Transferring::nothingToRequest() {
    FileSource& source = source_;
    if (source.partMapKnown()) {
        leaveOfferingConnection<FSS_NoNeededParts>();
        return;
    }
    if (source.sendFileStatusRequest(source.connection())) {
        moveTo<FSS_WaitForChunks>(source);
        return;
    }
    source.assumeWholeFile();
    requestRanges();
}

void FSS_Transferring::requestRanges() {
    FileSource& source = source_;
    const uint64_t length = source.isExtendedPeer() ? 0 : FileSource::kRequestLength;
    bool allEmpty = true;
    bool got = false;
    for (int k = 0; k < FileSourceInterface::kRequestSlots; ++k) {
        if (!source.slot(k).empty()) {
            allEmpty = false;
            continue;
        }
        FileSource::Range range;
        if (source.takeRange(length, range.start, range.end) ||
            source.takeRangeFromSlowerSource(k, length, range.start, range.end, range.takenFrom)) {
            source.setSlot(k, range);
            got = true;
        }
    }
    if (!got) {
        // Ranges the peer offers are still asked of other sources: this
        // source waits a little (tick asks again), to take them once it
        // shows itself the faster; then it lets the connection go.
        if (allEmpty && (dryMs_ > fss::kDryWaitMs || !source.othersHoldRangeWeOffer())) nothingToRequest();
        return;
    }
    dryMs_ = 0;
    // A slot that found nothing may stand before one that did.
    source.packSlots();
    source.sendRanges(!firstRequestSent_);
    firstRequestSent_ = true;
}

void FSS_Transferring::dataReceived(ConnectionInterface* connection, uint64_t dataStart, uint64_t dataEnd) {
    FileSource& source = source_;
    if (!source.isOwnConnection(connection)) return;
    if (dataEnd > dataStart) rate_.received(dataEnd - dataStart);
    idleMs_ = 0;
    silentMs_ = 0;
    dataSeen_ = true;
    PartialFile* partial = source.partialFile();
    if (partial == nullptr) return;
    // A peer answers the ranges in the order asked, each in full. Data in a
    // later range means the peer has passed the earlier ones (it skips a
    // range it takes for a repeat): they are finished and their missing
    // bytes go back to the crumb table.
    int at = -1;
    for (int k = 0; k < FileSourceInterface::kRequestSlots && at < 0; ++k) {
        const FileSource::Range& range = source.slot(k);
        if (!range.empty() && range.start < dataEnd && dataEnd <= range.end) at = k;
    }
    for (int k = 0; k < at; ++k) source.finishRequest(0);
    const FileSource::Range first = source.slot(0);
    if (first.empty()) return;
    // Data ending where the first range ends closes it, even when a failed
    // crumb check has opened part of it again: the peer won't send it twice,
    // and the crumb choice hands the reopened bytes out anew.
    if (dataEnd == first.end) {
        source.finishRequest(0);
    } else if (!partial->overlaps(first.start, first.end)) {
        // Filled by other sources meanwhile: the peer has not finished it.
        source.releaseRequest(0);
    } else {
        if (at > 0) requestRanges();
        return;
    }
    requestRanges();
}

bool FSS_Transferring::queuedByPeer(ConnectionInterface* connection) {
    if (!source_.isOwnConnection(connection)) return false;
    moveTo<FSS_OnQueue>(source_);
    return true;
}

bool FSS_Transferring::fileNotFound(ConnectionInterface* connection) {
    if (!source_.isOwnConnection(connection)) return false;
    leaveOfferingConnection<FSS_BadSource>();
    return true;
}

void FSS_Transferring::toBadSource() { leaveOfferingConnection<FSS_BadSource>(); }

void FSS_Transferring::pause() { leaveOfferingConnection<FSS_Paused>(); }

bool FSS_Transferring::isSilent() const { return !dataSeen_ && source_.hasRequests(); }

bool FSS_Transferring::tick(int64_t elapsedMs) {
    const bool asked = source_.hasRequests();
    rate_.tick(elapsedMs, asked);
    // Idle counts every tick without data, asked or not; silence only while
    // ranges are asked.
    idleMs_ += elapsedMs;
    silentMs_ = asked ? silentMs_ + elapsedMs : 0;
    if (!asked) {
        // Nothing asked: the source waits for ranges other sources hold (see
        // requestRanges), a bounded while. It asks again.
        dryMs_ += elapsedMs;
        FileSource& source = source_;
        requestRanges();
        if (&source.state() != this) return true;
    }
    // A peer that took its slot and sends nothing must not keep its ranges
    // from the other sources: they go back (Gone's entry gives them back),
    // and it is asked again only after the gone delay.
    if (silentMs_ > fss::kSilentSourceMs)
        moveTo<FSS_Gone>(source_);
    else if (idleMs_ > fss::kTransferIdleMs)
        moveTo<FSS_Unasked>(source_);
    return true;
}

bool FSS_Transferring::isServedByUploadPool() { return theUploadHooks().isUploading(source_); }

// --- gone ------------------------------------------------------------------------------------------

int64_t fss::retryDelayMs(int32_t failures) {
    return static_cast<int64_t>(
        std::trunc(static_cast<double>(kGoneBaseDelayMs) * std::pow(kGoneDelayGrowth, failures)));
}

FSS_Gone::FSS_Gone(FileSource& s) : FileSourceState(s, fss::kGone), delayMs_(fss::retryDelayMs(s.failures())) {}

bool FSS_Gone::tick(int64_t elapsedMs) {
    timerMs_ += elapsedMs;
    if (timerMs_ <= delayMs_) return true;
    FileSource& source = source_;
    source.setFailures(source.failures() + 1);
    if (source.failures() > fss::kMaxFailures)
        moveTo<FSS_BadSource>(source);
    else
        moveTo<FSS_Unasked>(source);
    return true;
}

void FSS_Gone::reset() {
    source_.setFailures(0);
    moveTo<FSS_Unasked>(source_);
}

// --- nothing needed ----------------------------------------------------------------------------------

namespace {

bool offersEveryCrumb(const boolarray* map) {
    if (map == nullptr) return false;
    for (uint32_t i = 0; i < map->count(); ++i)
        if (!map->get(i)) return false;
    return true;
}

}  // namespace

FSS_NoNeededParts::FSS_NoNeededParts(FileSource& s)
    : FileSourceState(s, fss::kNoNeededParts), recheckMs_(fss::retryDelayMs(s.failures())) {}

bool FSS_NoNeededParts::tick(int64_t elapsedMs) {
    timerMs_ += elapsedMs;
    // The map is forgotten, or ranges that were handed out when this source
    // ran dry came back (their source left), or the peer's own file was
    // incomplete and it has had time to get more of it, or the download
    // needs a connection to ask for its hash set: ask again. Ranges another
    // source still holds (this one may take them once it is the faster) are
    // looked at again after the retry delay, not on every tick: each look
    // is a queue request to the peer. Ranges held by a source that sends
    // nothing, or so slowly that they would take longer than the short
    // look, are looked at sooner: a source that slowed down after this one
    // ran dry must not hold the download for the whole retry delay.
    const bool partialPeerDue = timerMs_ > fss::kPartialPeerRecheckMs && !offersEveryCrumb(source_.getCrumbMap());
    const bool hashSetDue = source_.connection() == nullptr && source_.download().wantsHashSource();
    const bool othersDue =
        (timerMs_ > recheckMs_ && source_.othersHoldRangeWeOffer()) ||
        (timerMs_ > fss::kSlowHolderRecheckMs && source_.slowerSourceHoldsRangeWeOffer(fss::kSlowHolderRecheckMs));
    if (!source_.partMapKnown() || source_.hasRequestableRange() || othersDue || partialPeerDue || hashSetDue)
        moveTo<FSS_Unasked>(source_);
    return true;
}

void FSS_NoNeededParts::partMapChanged() {
    if (source_.peerHasNeededPart()) moveTo<FSS_Unasked>(source_);
}

bool FSS_NoNeededParts::startTransfer(ConnectionInterface* connection) {
    if (source_.partMapKnown()) return false;
    return FileSourceState::startTransfer(connection);
}

bool FSS_NoNeededParts::isServedByUploadPool() { return theUploadHooks().isUploading(source_); }

// --- paused ----------------------------------------------------------------------------------------------

void FSS_Paused::resume() { moveTo<FSS_Unasked>(source_); }
