/*
 * Runs a download whose data comes from one link through a protocol handler. startFromLink() or
 * restore() creates the source, tick() drives it, and the source calls back into the handle
 * methods to learn the size, get ranges and write data. For a new link the partial file is made
 * only once setFileSize() brings the size. A write that leaves nothing missing sets completeDue_,
 * tick() starts the completion, and finishCompletion() sets endDue_ for tick() to post the end.
 * mutex_ guards this state and must allow re-entry, as tick() holds it while calling methods that
 * take it again.
 */
#include "transfer/handlers/OtherDownload.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/partial/CompleteFileThread.h"
#include "transfer/download/DownloadStates.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/handlers/OtherPartialFile.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferUI.h"

namespace {

constexpr uint32_t kPartCrumbs = 20;

// Begins the name of the tag that holds the link; the handler's source name follows. Stored
// records carry it, so changing it would keep restore() from finding their links.
constexpr unsigned char kLinkTagPrefix[2] = {0xFE, 0x01};

// The download's shown state: OtherDownload sets its status from its
// source's.
class DLS_Handler : public DownloadState {
public:
    explicit DLS_Handler(Download& d) : DownloadState(d, kDlLooking) {}
    void setStatus(int32_t status) { status_ = status; }
    void setStopped(bool stopped) { stopped_ = stopped; }
    void setActive(bool active) { active_ = active; }
    bool isStopped() const override { return stopped_; }
    bool isActive() const override { return active_; }
    void cancel() override {}

private:
    bool stopped_ = false;
    bool active_ = true;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isLinkTagName(const char* name) {
    return name != nullptr && std::strlen(name) >= 2 && std::memcmp(name, kLinkTagPrefix, 2) == 0;
}

}  // namespace

// The first string tag with the prefix wins; a record without one gives an empty string, which
// isHandlerRecord takes as not its own.
std::string handlerLinkOf(const FileMeta& meta) {
    const LL& tags = meta.tags();
    for (uint32_t i = 0; i < tags.count(); ++i) {
        auto* tag = static_cast<MetaTag*>(tags.getAt(i));
        if (tag == nullptr || tag->getType() != TAG_STRING || !isLinkTagName(tag->getName())) continue;
        char text[4096];
        return tag->valueText(text, sizeof text);
    }
    return "";
}

OtherDownload::OtherDownload(DownloadHost& host) : Download(host) {
    completeThread_ = std::make_unique<CompleteFileThread>(*this);
    downloadSources_ = std::make_unique<DownloadSources>();
    state_ = std::make_unique<DLS_Handler>(*this);
}

OtherDownload::~OtherDownload() { waitForCompletion(); }

std::string OtherDownload::linkTagName(const std::string& sourceName) {
    return std::string(reinterpret_cast<const char*>(kLinkTagPrefix), 2) + sourceName;
}

bool OtherDownload::isHandlerRecord(const FileMeta& meta) {
    return meta.getHash().isNull() && !handlerLinkOf(meta).empty();
}

// For a link to host/a/b%20c.txt?x=1 the steps leave /a/b%20c.txt?x=1, then /a/b%20c.txt, then
// b%20c.txt, and decode that to "b c.txt".
std::string OtherDownload::nameFromLink(const char* link) {
    std::string text = link ? link : "";
    // The path without query or fragment; its last component.
    const size_t scheme = text.find("://");
    std::string path = scheme == std::string::npos ? text : text.substr(scheme + 3);
    const size_t slash = path.find('/');
    // Without a slash after the host there is no path, and the host must not pass for a file name.
    path = slash == std::string::npos ? std::string() : path.substr(slash);
    const size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.resize(cut);
    const size_t last = path.rfind('/');
    const std::string component = last == std::string::npos ? path : path.substr(last + 1);
    std::string decoded;
    for (size_t i = 0; i < component.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it stands, as in "50%" or
        // "%zz".
        if (component[i] == '%' && i + 2 < component.size() && hexValue(component[i + 1]) >= 0 &&
            hexValue(component[i + 2]) >= 0) {
            const char byte = static_cast<char>(hexValue(component[i + 1]) * 16 + hexValue(component[i + 2]));
            i += 2;
            // A NUL would cut the name short.
            decoded += byte == '\0' ? '_' : byte;
        } else {
            decoded += component[i];
        }
    }
    // Done after the decoding, since %2F has only now become a slash that the name must not carry.
    return i4_safe_path_component(decoded);
}

OtherPartialFile* OtherDownload::otherPartial() const { return static_cast<OtherPartialFile*>(partial_); }

bool OtherDownload::startFromLink(const char* link) {
    if (link == nullptr || *link == '\0') return false;
    Guard guard(mutex_);
    std::string sourceName;
    OtherFileSource* source = theProtocolManager().createSourceForLink(this, link, sourceName);
    if (source == nullptr) return false;
    source_ = source;
    source->setDownload(this);
    source->setHost(&host_);
    putSourceFirst(source);
    link_ = link;
    // Kept for createPartial, which writes the link under this tag so that restore() can find it
    // again.
    tagName_ = linkTagName(sourceName);
    name_ = nameFromLink(link);
    code_ = kRunning;
    updateStatus();
    if (TransferUI* ui = currentTransferUI()) ui->downloadAdded(this);
    countChange();
    return true;
}

bool OtherDownload::createPartial(uint64_t size) {
    if (partial_ != nullptr || size == 0) return partial_ != nullptr;
    FileMeta meta;
    meta.setName(name_.c_str());
    // Checked before the cast to 32 bits, which would turn exactly 4 GiB into 0.
    if (size > PartialFile::kMaxSize) {
        uiPrintLine("Refused download of %llu bytes: sizes of 1 byte to 4 GiB - 1 are supported",
                    static_cast<unsigned long long>(size));
        return false;
    }
    meta.setSize(static_cast<uint32_t>(size));
    meta.setOrAddTag(tagName_.c_str(), link_.c_str(), TAG_STRING);
    AccessGateway* store = AccessGateway::current();
    AccessInterface* group = store ? store->findInterface(PartialFile::kDefaultGroup) : nullptr;
    auto* partial = new OtherPartialFile(this);
    setPartialFile(partial);
    if (!partial->create(meta, nullptr, group)) {
        // With partial_ back at null getFileSize() goes on answering 0, which is how the source
        // learns of the refusal.
        setPartialFile(nullptr);
        return false;
    }
    if (TransferUI* ui = currentTransferUI()) ui->downloadAdded(this);
    return true;
}

bool OtherDownload::restore(const char* metPath) {
    bool fromBackup = false;
    OtherPartialFile* partial = OtherPartialFile::load(metPath, this, &fromBackup);
    Guard guard(mutex_);
    if (partial == nullptr) {
        if (AppUI* ui = theAppUI()) ui->log("Error loading: %s", metPath ? metPath : "");
        code_ = kLoadError;
        updateStatus();
        return false;
    }
    setPartialFile(partial);
    // The state file that loaded survives; its twin goes.
    const std::string twin = fromBackup ? std::string(metPath) : std::string(metPath) + PartialFile::kBakSuffix;
    i4_unlink(twin.c_str());
    auto& meta = const_cast<FileMeta&>(partial->meta());
    const std::string priorityTag(1, static_cast<char>(TAGID_PRIORITY2));
    const std::string stateTag(1, static_cast<char>(TAGID_STATE));
    const int32_t priority = meta.getTagInt(priorityTag.c_str());
    uint32_t stopped = 0;
    meta.getTagU32(stateTag.c_str(), stopped);
    meta.removeTag(priorityTag.c_str());
    meta.removeTag(stateTag.c_str());
    setPriority(priority);
    link_ = handlerLinkOf(meta);
    name_ = meta.getName();
    std::string sourceName;
    OtherFileSource* source = theProtocolManager().createSourceForLink(this, link_.c_str(), sourceName);
    if (source == nullptr) {
        partial->close();
        setPartialFile(nullptr);
        code_ = kLoadError;
        updateStatus();
        return false;
    }
    tagName_ = linkTagName(sourceName);
    source_ = source;
    source->setDownload(this);
    source->setHost(&host_);
    putSourceFirst(source);
    code_ = stopped != 0 ? kStopped : kLoaded;
    if (code_ == kStopped) source->pause();
    // Nothing was missing: the completion did not get to run.
    if (partial->isComplete()) completeDue_ = true;
    updateStatus();
    if (TransferUI* ui = currentTransferUI()) ui->downloadAdded(this);
    countChange();
    return true;
}

bool OtherDownload::loadFromMeta(FileMeta&, uint32_t, const char* metPath) { return restore(metPath); }

// The caller holds mutex_. The first case that fits wins: completing, load error, the source's own
// status, then what became of a source that is gone.
void OtherDownload::updateStatus() {
    auto* shown = dynamic_cast<DLS_Handler*>(state_.get());
    if (shown == nullptr) return;
    int32_t status = kDlLooking;
    if (completing_) {
        status = kDlCompleting;
    } else if (code_ == kLoadError) {
        status = kDlErrorLoading;
    } else if (source_ != nullptr) {
        // In HttpSource's terms 3 is requested, 6 failed and 11 reset. Paused, connecting and
        // receiving end up as looking, and the stop test below turns a stopped one into kDlPaused.
        switch (source_->handlerSource()->getStatus()) {
        case 3: status = kDlQueued; break;
        case 6: status = kDlCorrupted; break;
        case 7: status = kDlComplete; break;
        case 11: status = kDlPaused; break;
        default: status = kDlLooking; break;
        }
        if (code_ == kStopped) status = kDlPaused;
    } else {
        // A finished download has no source either: finishCompletion() leaves code_ at kRunning,
        // which tells it from kSourceGone after a failure or cancel.
        status = code_ == kSourceGone ? kDlCorrupted : kDlComplete;
    }
    shown->setStatus(status);
    shown->setStopped(code_ == kStopped || code_ == kLoadError);
    noteStopped();
    shown->setActive((code_ == kRunning || code_ == kLoaded) && source_ != nullptr);
}

void OtherDownload::dropSource() {
    if (source_ == nullptr) return;
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (*it != source_) continue;
        // The list entry goes before the object is deleted, so sources_ isn't left with a dangling
        // pointer; the loop ends at once because erase makes the iterator invalid.
        sources_.erase(it);
        break;
    }
    delete source_;
    source_ = nullptr;
}

void OtherDownload::tick(int32_t elapsedMs) {
    Guard guard(mutex_);
    drainCrumbNotices();
    if (endDue_.exchange(false)) postTransferMessage(new DownloadDoneMQM(this));
    if (completeDue_ && !completing_) {
        completeDue_ = false;
        startCompletion();
    }
    if (source_ != nullptr && !completing_ && (code_ == kRunning || code_ == kLoaded)) {
        if (source_->tick(elapsedMs)) {
            setSpeed(source_->getSpeed());
        } else {
            dropSource();
            code_ = kSourceGone;
            setSpeed(0.0);
            if (partial_ != nullptr) {
                // Saved before closing so that what has arrived is on record although the source
                // is gone.
                partial_->save();
                partial_->close();
            }
            countChange();
        }
    }
    sinceSave_ += elapsedMs;
    if (saveDue_ && sinceSave_ >= kSaveEveryMs && partial_ != nullptr && partial_->state() == PartialFile::Active &&
        !completing_) {
        saveDue_ = false;
        sinceSave_ = 0;
        partial_->save();
    }
    updateStatus();
}

void OtherDownload::pause() {
    Guard guard(mutex_);
    if (source_ != nullptr) source_->pause();
    if (code_ == kRunning || code_ == kLoaded) code_ = kStopped;
    setSpeed(0.0);
    updateStatus();
    countChange();
}

void OtherDownload::resume() {
    Guard guard(mutex_);
    if (code_ != kStopped) return;
    if (source_ != nullptr) source_->resume();
    code_ = kRunning;
    updateStatus();
    countChange();
}

void OtherDownload::cancel() {
    {
        Guard guard(mutex_);
        // The completion works on partial_ without the lock, so the file can't be taken from it
        // now.
        if (completing_) return;
        // The source goes first: its reset() may hand crumbs back through releaseCrumb(), which
        // works only while partial_ is there.
        if (source_ != nullptr) source_->reset();
        dropSource();
        // A cancelled download leaves nothing behind, like any other.
        if (partial_ != nullptr) partial_->cancel();
        code_ = kSourceGone;
        setSpeed(0.0);
        updateStatus();
    }
    // Outside the guard's block, because release() may destroy the object and mutex_ with it. The
    // added reference keeps it alive through the post.
    addRef();
    postTransferMessage(new DownloadDoneMQM(this));
    release();
}

void OtherDownload::hashDone(bool, bool) {}

void OtherDownload::startCompletion() {
    Guard guard(mutex_);
    if (completing_ || completeThread_->busy() || partial_ == nullptr) return;
    // Set before the thread begins, so nextRange() and writeData() already refuse and the file
    // holds still.
    completing_ = true;
    updateStatus();
    completeThread_->begin();
    countChange();
}

void OtherDownload::finishCompletion() {
    PartialFile* partial = nullptr;
    {
        Guard guard(mutex_);
        partial = partial_;
    }
    // Runs without the lock so that a long completion doesn't hold up tick() and the other
    // callers; completing_ keeps cancel() and writeData() off the file meanwhile.
    const bool done = partial != nullptr && partial->complete();
    {
        Guard guard(mutex_);
        completing_ = false;
        if (done) {
            if (source_ != nullptr) source_->reset();
            dropSource();
            setSpeed(0.0);
            code_ = kRunning;
            // Left to the next tick() to post. If complete() failed, the source and code_ stay as
            // they were.
            endDue_.store(true);
        }
        updateStatus();
    }
    countChange();
}

// --- the download handle ---------------------------------------------------------------

uint64_t OtherDownload::getFileSize() {
    Guard guard(mutex_);
    // 0 means not known yet; HttpSource then asks for the first byte alone and reads the size from
    // the answer.
    return partial_ != nullptr ? partial_->size() : 0;
}

uint32_t OtherDownload::getPartCount() {
    Guard guard(mutex_);
    return partial_ != nullptr ? partial_->partCount() : 0;
}

bool OtherDownload::nextRange(uint32_t& start, uint32_t& end) {
    Guard guard(mutex_);
    // completeDue_ counts as well: between the last write and the start of the completion no new
    // range may go out.
    if (partial_ == nullptr || completing_ || completeDue_ || source_ == nullptr || partial_->isComplete())
        return false;
    const boolarray offered = source_->crumbMap(partial_->size());
    bool whole = true;
    for (uint32_t c = 0; c < offered.count() && whole; ++c) whole = offered.get(c);
    uint64_t s = 0, e = 0;
    // A source with the whole file fetches runs of a part at a time.
    const bool found = whole ? progress_.getRandomPartRange(s, e) : progress_.getNextRange(&offered, s, e, 0);
    // The bounds are checked while still 64 bits wide; the casts below are exact because the size
    // fits 32 bits.
    if (!found || e <= s || e > partial_->size()) return false;
    start = static_cast<uint32_t>(s);
    end = static_cast<uint32_t>(e);
    return true;
}

void OtherDownload::releaseCrumb(uint32_t crumb) {
    Guard guard(mutex_);
    if (partial_ == nullptr) return;
    refreshCrumb(crumb);
}

void OtherDownload::writeData(const void* data, uint32_t start, uint32_t end) {
    Guard guard(mutex_);
    if (partial_ == nullptr || completing_ || end <= start || end > partial_->size()) return;
    // Whole parts' worth before and after the write are compared: going from 1.9 to 2.1 parts
    // turns 1 into 2 and asks for a save, while 2.1 to 2.3 doesn't.
    const int64_t before = partial_->transferred();
    const bool more = partial_->write(data, start, end);
    // The state file follows once a part's worth has arrived, at most every
    // kSaveEveryMs (saving syncs the data to the disk first).
    if (partial_->transferred() / static_cast<int64_t>(kPartSize) != before / static_cast<int64_t>(kPartSize))
        saveDue_ = true;
    if (!more) {
        // Only noted here, because this runs inside the source's own call; tick() starts the
        // completion later.
        completeDue_ = true;
        countChange();
    }
}

void OtherDownload::addAvailability(const uint8_t* map, int32_t delta) {
    Guard guard(mutex_);
    if (partial_ == nullptr || map == nullptr) return;
    const uint32_t parts = partial_->partCount();
    boolarray crumbs(partial_->crumbCount());
    for (uint32_t c = 0; c < crumbs.count(); ++c) {
        // Crumbs 20 to 39 take the entry of part 1. The test against parts keeps the index inside
        // map.
        const uint32_t part = c / kPartCrumbs;
        crumbs.set(c, part < parts && map[part] != 0);
    }
    changeWeight(&crumbs, delta);
}

void OtherDownload::setFileSize(uint64_t size) {
    Guard guard(mutex_);
    // The first size stays; later ones are ignored, and so is 0.
    if (partial_ == nullptr && size > 0) createPartial(size);
}
