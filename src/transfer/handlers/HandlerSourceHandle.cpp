/*
 * Connects a protocol handler's source to a peer-network download. makeHandlerSource builds the
 * handle, lets the protocol manager create the source around it, links the two and gives the
 * source ownership of the handle. From then on the source asks nextRange for work and returns
 * bytes through writeData, where they enter the same download state as other data. Availability
 * arrives per part and is widened to crumbs, the unit in which the download weighs its choices.
 */
#include "transfer/handlers/HandlerSourceHandle.h"

#include <memory>

#include "core/bits/boolarray.h"
#include "transfer/download/DLProgress.h"
#include "transfer/download/Download.h"
#include "transfer/download/DownloadStates.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/handlers/ProtocolManager.h"

namespace {
// Crumbs covered by one part; crumb c lies in part c / 20.
constexpr uint32_t kPartCrumbs = 20;
}  // namespace

uint64_t HandlerSourceHandle::getFileSize() {
    Download::Guard guard(download_.mutex());
    return download_.fileSize();
}

uint32_t HandlerSourceHandle::getPartCount() {
    Download::Guard guard(download_.mutex());
    PartialFile* partial = download_.partialFile();
    return partial != nullptr ? partial->partCount() : 0;
}

bool HandlerSourceHandle::nextRange(uint32_t& start, uint32_t& end) {
    Download::Guard guard(download_.mutex());
    PartialFile* partial = download_.partialFile();
    DownloadState* state = download_.state();
    // Only a downloading download hands out ranges (a restored one waits
    // for its check, a paused one for the user).
    if (partial == nullptr || source_ == nullptr || state == nullptr || state->status() != kDlLooking) return false;
    // The choice is limited to crumbs the source says it has, so it is not given a range it can't
    // serve.
    const boolarray offered = source_->crumbMap(partial->size());
    uint64_t s = 0, e = 0;
    // An empty range or one past the end of the file counts as no range. The outputs are written
    // only after this test, so on false the caller's values are unchanged.
    if (!download_.nextRangeFor(source_, &offered, s, e, 0) || e <= s || e > partial->size()) return false;
    start = static_cast<uint32_t>(s);
    end = static_cast<uint32_t>(e);
    return true;
}

void HandlerSourceHandle::releaseCrumb(uint32_t crumb) { download_.refreshCrumb(crumb); }

void HandlerSourceHandle::writeData(const void* data, uint32_t start, uint32_t end) {
    Download::Guard guard(download_.mutex());
    PartialFile* partial = download_.partialFile();
    DownloadState* state = download_.state();
    if (data == nullptr || partial == nullptr || state == nullptr || end <= start || end > partial->size()) return;
    // During a trial's round only its candidate's bytes are taken.
    if (!download_.trialAllows(source_)) return;
    // The handler's source is a sender like a peer: its bytes are its own
    // should they fail.
    if (state->status() == kDlLooking) download_.noteWriter(source_, static_cast<const uint8_t*>(data), start, end);
    state->dataReceived(static_cast<const uint8_t*>(data), start, end, nullptr);
    download_.countChange();
}

void HandlerSourceHandle::addAvailability(const uint8_t* map, int32_t delta) {
    Download::Guard guard(download_.mutex());
    PartialFile* partial = download_.partialFile();
    if (partial == nullptr || map == nullptr) return;
    const uint32_t parts = partial->partCount();
    boolarray crumbs(partial->crumbCount());
    // Each crumb takes the flag of its part: with a map of 1, 0, 1, crumbs 20 to 39 are clear and
    // crumb 45, in part 2, is set. The test against parts comes first so that map is not read past
    // its end.
    for (uint32_t c = 0; c < crumbs.count(); ++c) crumbs.set(c, c / kPartCrumbs < parts && map[c / kPartCrumbs] != 0);
    download_.changeWeight(&crumbs, delta);
}

OtherFileSource* makeHandlerSource(Download& download, const char* link, std::string& sourceName) {
    // The handle must exist first because the handler receives its address. Until setSource runs
    // it has no source, so nextRange answers false. If no source is made, the unique_ptr frees the
    // handle.
    auto handle = std::make_unique<HandlerSourceHandle>(download);
    OtherFileSource* source = theProtocolManager().createSourceForLink(handle.get(), link, sourceName);
    if (source == nullptr) return nullptr;
    handle->setSource(source);
    source->setFileHash(download.fileHash());
    source->setHost(&download.host());
    // Comes last: the move empties handle, so setSource has to be called before it. The object
    // itself stays at the same address, and the pointer given to the handler remains good.
    source->adoptHandle(std::move(handle));
    return source;
}

// Returns the first match in list order. Sources of other kinds fail the cast and are passed over,
// and no reference is added for the caller.
OtherFileSource* findHandlerSource(const Download& download, const char* link) {
    if (link == nullptr) return nullptr;
    for (FileSourceInterface* source : download.sources())
        if (auto* other = dynamic_cast<OtherFileSource*>(source); other != nullptr && other->link() == link)
            return other;
    return nullptr;
}
