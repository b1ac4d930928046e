#include "transfer/download/DownloadStates.h"

#include <algorithm>

#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "transfer/download/DownloadHost.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferUI.h"

namespace {

constexpr int kTextCantCancelHashing = 19;

// Leaving the active states: the pool picks another highest download.
void refigureIfHighest(Download& download) {
    if (download.host().highest() == &download) postTransferMessage(new FigureHighestDLMQM(download.host()));
}

void resumeSources(Download& download) {
    const auto& sources = download.sources();
    for (size_t i = 0; i < sources.size(); ++i) sources[i]->resume();
}

}  // namespace

// --- base ------------------------------------------------------------------------------

uint64_t DownloadState::getMaxRequest() { return std::min<uint64_t>(download_.fileSize(), Download::kMaxRequest); }

void DownloadState::cancel() {
    Download& download = download_;
    if (PartialFile* partial = download.partialFile()) partial->cancel();
    postTransferMessage(new DownloadDoneMQM(&download));
    download.setState(std::make_unique<DLS_Done>(download, kDlDone));
}

// --- queued -------------------------------------------------------------------------------

void DLS_Queued::tick(int32_t) {
    if (download_.host().mayStart()) download_.setState(std::make_unique<DLS_Downloading>(download_));
}

void DLS_Queued::pause() { download_.setState(std::make_unique<DLS_Paused>(download_)); }

void DLS_Queued::diskFull() { download_.setState(std::make_unique<DLS_DiskFull>(download_)); }

// --- downloading ----------------------------------------------------------------------------

void DLS_Downloading::tick(int32_t elapsedMs) {
    Download& download = download_;
    download.updateSpeed(elapsedMs);
    download.trySourceRequests();
    if (download.state() != this) return;
    PartialFile* partial = download.partialFile();
    if (partial == nullptr) return;
    // Whole without its part hashes: the file checks its parts against the
    // file hash (hashed in the background) before it waits for a hash set.
    partial->checkPartsAgainstFileHash();
    // When they do not make it, the senders are tried in turn.
    download.stepTrial(elapsedMs);
    if (partial->readyToComplete()) {
        startOrRetryCompletion(*partial, elapsedMs);
        return;
    }
    askForHashSet(*partial, elapsedMs);
}

void DLS_Downloading::startOrRetryCompletion(PartialFile& partial, int32_t elapsedMs) {
    const PartialFile::Finish last = partial.lastFinish();
    if (last == PartialFile::Finish::MoveFailed || last == PartialFile::Finish::Failed)
        download_.retryCompletion(elapsedMs);
    else
        download_.startCompletion();
}

bool DLS_Downloading::asked(const FileSourceInterface& source) const {
    const ConnectionInterface* connection = source.connection();
    // One request a connection, whichever source it serves.
    return std::any_of(asked_.begin(), asked_.end(), [&](const auto& entry) {
        return connection != nullptr ? entry.second == connection : entry.first == &source;
    });
}

bool DLS_Downloading::ask(FileSourceInterface& source) {
    // A peer proven bad is not asked, nor, once the part hashes are known,
    // one whose crumb hashes would not be taken.
    if (!download_.mayAskHashSet(source)) return false;
    const ConnectionInterface* connection = source.connection();
    if (connection != nullptr && !asked(source)) asked_.emplace_back(&source, connection);
    if (!source.requestHashSet()) return false;
    sinceAsk_ = 0;
    return true;
}

void DLS_Downloading::askForHashSet(PartialFile& partial, int32_t elapsedMs) {
    if (const uint32_t wrong = download_.crumbSets().wrongCount(); wrong != setsShownWrong_) {
        // The sets passed over while the one held was taken are wanted again.
        setsShownWrong_ = wrong;
        asked_.clear();
        sinceAsk_ = kHashAnswerWaitMs;
    }
    const bool lacking = !partial.hashesKnown() || !partial.meta().hasCrumbHashes();
    if (!lacking && !partial.corruptionSeen()) return;
    const auto& sources = download_.sources();
    sinceAsk_ += elapsedMs;
    // Only the pairs still standing are remembered: a source asked on a
    // connection that has gone is asked again on its next one.
    std::erase_if(asked_, [&sources](const auto& entry) {
        return std::none_of(sources.begin(), sources.end(), [&entry](const FileSourceInterface* source) {
            return source == entry.first && source->connection() == entry.second;
        });
    });
    const auto askUnasked = [&](size_t most) {
        size_t count = 0;
        for (size_t i = 0; i < sources.size() && count < most; ++i) {
            FileSourceInterface& source = *sources[i];
            if (source.connection() != nullptr && !asked(source) && ask(source)) ++count;
        }
        return count > 0;
    };
    if (lacking && partial.hashesKnown()) {
        // No proven crumb-hash set: every set offered is a claim the next
        // verified part judges, so each source connected is asked for its
        // own at once (a few a tick).
        askUnasked(kHashAsksPerTick);
        return;
    }
    timer_ += elapsedMs;
    if (timer_ > kHashAskEveryMs) {
        timer_ = kHashAskRetryAtMs;
        for (size_t i = 0; i < sources.size(); ++i) {
            if (ask(*sources[i])) {
                timer_ = 0;
                return;
            }
        }
        return;
    }
    if (!lacking || sinceAsk_ < kHashAnswerWaitMs) return;
    if (askUnasked(1)) return;
    // Whole and waiting for its part hashes, the download asks the connected
    // sources again, in turn.
    if (!partial.isComplete() || partial.hashesKnown()) return;
    asked_.clear();
    askUnasked(1);
}

bool DLS_Downloading::wantsHashSource() const {
    PartialFile* partial = download_.partialFile();
    if (partial == nullptr || partial->hashesKnown() || sinceAsk_ < kHashAnswerWaitMs) return false;
    return partial->isComplete() && partial->state() == PartialFile::Active;
}

void DLS_Downloading::pause() {
    Download& download = download_;
    download.setState(std::make_unique<DLS_Paused>(download));
    postTransferMessage(new CheckDiskSpaceMQM(download.host()));
}

void DLS_Downloading::diskFull() { download_.setState(std::make_unique<DLS_DiskFull>(download_)); }

DataVerdict DLS_Downloading::dataReceived(const uint8_t* data, uint64_t start, uint64_t end,
                                          FileSourceInterface* from) {
    Download& download = download_;
    PartialFile* partial = download.partialFile();
    if (partial == nullptr) return DataVerdict::Ignored;
    // The bytes are charged to their source should their crumb fail.
    download.noteWriter(from, data, start, end);
    // With no gap left the file completes once every part has verified;
    // until then the sources go on (and run out of ranges).
    if (!partial->write(data, start, end) && partial->readyToComplete()) {
        download.startCompletion();
        return DataVerdict::Written;
    }
    // The source the data came from goes on with its ranges; the others
    // have nothing to learn from it (a verified crumb reaches them as a
    // crumb notice).
    if (from != nullptr) from->dataReceived(from->connection(), start, end);
    return DataVerdict::Written;
}

bool DLS_Downloading::offerConnection(ConnectionInterface* c) {
    const auto& sources = download_.sources();
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i]->startTransfer(c)) return true;
    return false;
}

void DLS_Downloading::sourceNotice(UserMeta* peer) {
    const auto& sources = download_.sources();
    for (size_t i = 0; i < sources.size(); ++i) sources[i]->userGone(peer);
}

// --- paused ---------------------------------------------------------------------------------

DLS_Paused::DLS_Paused(Download& d) : DownloadState(d, kDlPaused) {
    d.setSpeed(0.0);
    refigureIfHighest(d);
}

void DLS_Paused::resume() {
    Download& download = download_;
    resumeSources(download);
    download.setState(std::make_unique<DLS_Queued>(download));
    postTransferMessage(new CheckDiskSpaceMQM(download.host()));
}

// --- disk full --------------------------------------------------------------------------------

DLS_DiskFull::DLS_DiskFull(Download& d) : DownloadState(d, kDlDiskFull) {
    d.setSpeed(0.0);
    const auto& sources = d.sources();
    for (size_t i = 0; i < sources.size(); ++i) sources[i]->pause();
    refigureIfHighest(d);
}

void DLS_DiskFull::pause() { download_.setState(std::make_unique<DLS_Paused>(download_)); }

bool DLS_DiskFull::diskOk() {
    Download& download = download_;
    postTransferMessage(new EnsureHighestDLMQM(download.host()));
    resumeSources(download);
    download.setState(std::make_unique<DLS_Queued>(download));
    return true;
}

// --- done, hashing, error -------------------------------------------------------------------------

DLS_Done::DLS_Done(Download& d, int32_t code) : DownloadState(d, code) { d.setSpeed(0.0); }

DLS_Hashing::DLS_Hashing(Download& d, bool paused) : DownloadState(d, kDlHashing), paused_(paused) { d.setSpeed(0.0); }

void DLS_Hashing::cancel() {
    if (AppUI* ui = theAppUI()) ui->printLine("%s", stringTable().getById(kTextCantCancelHashing));
    if (TransferUI* ui = currentTransferUI()) ui->downloadAdded(&download_);
}

void DLS_Hashing::hashDone(bool complete) {
    Download& download = download_;
    // A file of several parts whose parts did not all verify (its part
    // hashes are missing) waits for them downloading.
    PartialFile* partial = download.partialFile();
    if (complete && partial != nullptr && partial->readyToComplete()) {
        download.startCompletion();
    } else if (paused_) {
        download.setState(std::make_unique<DLS_Paused>(download));
    } else {
        download.setState(std::make_unique<DLS_Queued>(download));
        postTransferMessage(new CheckDiskSpaceMQM(download.host()));
    }
}

DLS_ErrorLoading::DLS_ErrorLoading(Download& d) : DownloadState(d, kDlErrorLoading) {
    d.setSpeed(0.0);
    refigureIfHighest(d);
}
