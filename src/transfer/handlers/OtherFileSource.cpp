/*
 * Presents a protocol handler's source object through the source interface a download works with.
 * Rate, state, name and range are asked of the handler on each call, with a fixed fallback when
 * there is none. Progress comes from step(), which runs one process() and turns the answer into a
 * message or a record tag; tick() or drive() calls it, depending on whether a handle was adopted.
 * The hash, host and download must be set before the step that uses them.
 */
#include "transfer/handlers/OtherFileSource.h"

#include "core/hash/FileHash.h"
#include "core/records/MetaTag.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/DownloadHost.h"
#include "transfer/handlers/HandlerInterfaces.h"
#include "transfer/handlers/OtherDownload.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/gateway/TransferMessages.h"

namespace {

}  // namespace

OtherFileSource::OtherFileSource(IOtherSourceHandler* source, const char* link, const char* sourceName)
    : source_(source), link_(link ? link : ""), sourceName_(sourceName ? sourceName : "") {}

OtherFileSource::~OtherFileSource() = default;

// A crumb takes the bit of the part it lies in, found by dividing its index by kCrumbsPerPart.
// Without a handler source or a part map every bit is set.
boolarray OtherFileSource::crumbMap(uint64_t size) {
    const auto crumbs = static_cast<uint32_t>(crumbCount(size));
    const auto parts = static_cast<uint32_t>(partCount(size));
    boolarray map(crumbs);
    const uint8_t* parts_map = source_ ? source_->getPartMap() : nullptr;
    for (uint32_t c = 0; c < crumbs; ++c) {
        const uint32_t part = c / kCrumbsPerPart;
        map.set(c, parts_map == nullptr || (part < parts && parts_map[part] != 0));
    }
    return map;
}

bool OtherFileSource::matchesUser(const UserMeta* user) const { return peer_ && peer_->matches(user); }

void OtherFileSource::setPeer(const UserMeta& peer) { peer_ = std::make_unique<UserMeta>(peer); }

double OtherFileSource::getSpeed() { return source_ ? source_->getRate() : 0.0; }

uint32_t OtherFileSource::getStateCode() const {
    return source_ ? static_cast<uint32_t>(source_->getStatus()) : 0;
}

std::string OtherFileSource::getUserName() const {
    if (!source_) return sourceName_;
    const char* address = source_->getAddress();
    return address && *address ? address : source_->getUrl();
}

void OtherFileSource::pause() {
    if (source_) source_->pause();
}

void OtherFileSource::resume() {
    if (source_) source_->resume();
}

void OtherFileSource::reset() {
    if (source_) source_->reset();
}

void OtherFileSource::getRequests(uint64_t starts[kRequestSlots], uint64_t ends[kRequestSlots]) const {
    for (int i = 0; i < kRequestSlots; ++i) starts[i] = ends[i] = 0;
    if (!source_) return;
    uint32_t start = 0, end = 0;
    source_->getRange(start, end);
    if (end > start) {
        starts[0] = start;
        ends[0] = end;
    }
}

// Only slot 0 is ever filled. With a range of 100 to 200, asking for 120 to 180 gives true and 120
// to 220 false; with no range the slot is 0 to 0, so a non-empty question fails on its end.
bool OtherFileSource::requested(uint64_t start, uint64_t end) const {
    uint64_t starts[kRequestSlots], ends[kRequestSlots];
    getRequests(starts, ends);
    return end > start && start >= starts[0] && end <= ends[0];
}

void OtherFileSource::adoptHandle(std::unique_ptr<IDownloadHandle> handle) { handle_ = std::move(handle); }

bool OtherFileSource::tick(int32_t elapsedMs) {
    // With an adopted handle the stepping belongs to drive(); stepping here as well would count
    // the elapsed time twice.
    if (handle_) return !finished_;
    return step(elapsedMs);
}

void OtherFileSource::drive(int32_t elapsedMs) {
    // finished_ latches: after a step has returned false the handler is not processed again.
    if (handle_ && !finished_) finished_ = !step(elapsedMs);
}

bool OtherFileSource::step(int32_t elapsedMs) {
    if (!source_) return false;
    switch (source_->process(elapsedMs)) {
    case IOtherSourceHandler::kAddSource:
        if (host_ != nullptr) postTransferMessage(new AddSourceMQM(*host_, hash_, link_.c_str()));
        return false;
    case IOtherSourceHandler::kFailed:
        return false;
    // The running download's partial file and the shared record are separate holders of the tag,
    // so both get it; either may be absent. The source carries on afterwards.
    case IOtherSourceHandler::kSetLinkTag: {
        const std::string tag = OtherDownload::linkTagName(sourceName_);
        if (AccessGateway* store = AccessGateway::current())
            if (FileMeta* record = store->findSharedByHash(hash_))
                record->setOrAddTag(tag.c_str(), link_.c_str(), TAG_STRING);
        if (download_ != nullptr)
            if (PartialFile* partial = download_->partialFile())
                partial->setRecordTag(tag.c_str(), link_.c_str(), TAG_STRING);
        return true;
    }
    default:
        return true;
    }
}
