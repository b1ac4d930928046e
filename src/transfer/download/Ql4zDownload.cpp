#include "transfer/download/Ql4zDownload.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "share/hash/HashThread.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/CompPartialFile.h"
#include "transfer/partial/CompleteFileThread.h"
#include "transfer/download/DownloadHost.h"
#include "transfer/download/DownloadSourcesFactory.h"
#include "transfer/download/DownloadStates.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferSettings.h"
#include "transfer/TransferUI.h"
#include "transfer/UploadHooks.h"

namespace {

// Tags a new download's record must not carry into its partial file.
const char kGorbTag[] = "\xFE" "gorb";
const char kZeroTag[] = "0";
// Stored plug-in source links: string tags named 0xFE 0x01 + handler.
constexpr unsigned char kPluginLinkPrefix[2] = {0xFE, 0x01};

std::string safeName(const char* name) {
    const std::string text = name ? name : "";
    if (text.empty() || text == ".") return "_";
    if (text == "..") return "__";
    return text;
}

void forEachSource(Download& download, void (FileSourceInterface::*operation)()) {
    const auto& sources = download.sources();
    for (size_t i = 0; i < sources.size(); ++i) (sources[i]->*operation)();
}

}  // namespace

Ql4zDownload::Ql4zDownload(DownloadHost& host) : Download(host) {
    completeThread_ = std::make_unique<CompleteFileThread>(*this);
    downloadSources_ = makeDownloadSources(*this);
}

Ql4zDownload::~Ql4zDownload() { waitForCompletion(); }

bool Ql4zDownload::startNew(const FileMeta& source, const char* incomingDir, AccessInterface* group) {
    bool created = false;
    FileMeta meta(source);
    {
        Guard guard(mutex_);
        hash_ = meta.getHash();
        meta.setName(safeName(meta.nameOrNull()).c_str());
        meta.removeTag(std::string(1, static_cast<char>(TAGID_AVAILABILITY)).c_str());
        meta.removeTag(kGorbTag);
        meta.removeTag(kZeroTag);
        PartialFile* partial = theTransferSettings().oldStyleParts ? new PartialFile(this) : new CompPartialFile(this);
        setPartialFile(partial);
        created = partial->create(meta, incomingDir, group);
        if (created) {
            // Crumb hashes given with the download are no peer's word.
            holdStartingCrumbSet();
            lastTransferred_ = partial->transferred();
            state_ = std::make_unique<DLS_Queued>(*this);
            noteStopped();
            if (TransferUI* ui = currentTransferUI()) ui->downloadAdded(this);
        } else if (AppUI* ui = theAppUI()) {
            ui->printLine("%s", stringTable().getById(kTextCouldntCreate));
        }
    }
    readSpecialTags(meta);
    countChange();
    return created;
}

bool Ql4zDownload::loadFromMeta(FileMeta& meta, uint32_t partNumber, const char* metPath) {
    PartialFile* partial = partNumber != 0 ? new CompPartialFile(this) : new PartialFile(this);
    partial->addRef();
    hash_ = meta.getHash();
    const bool loaded = partial->loadFromMeta(meta, partNumber, metPath);
    if (loaded)
        loadFromPartial(partial, -1, false);
    else
        listUnloadable(partial);
    partial->release();
    return true;
}

void Ql4zDownload::listUnloadable(PartialFile* partial) {
    {
        Guard guard(mutex_);
        setPartialFile(partial);
        hash_ = partial->meta().getHash();
        state_ = std::make_unique<DLS_ErrorLoading>(*this);
        noteStopped();
        if (TransferUI* ui = currentTransferUI()) ui->downloadAdded(this);
    }
    countChange();
}

void Ql4zDownload::loadFromPartial(PartialFile* partial, int32_t priority, bool paused) {
    if (partial->loadFailed()) {
        listUnloadable(partial);
        return;
    }
    {
        Guard guard(mutex_);
        setPartialFile(partial);
        // The sets refused, and who sent the set held, as the record kept them.
        loadCrumbSetRecord();
        auto& meta = const_cast<FileMeta&>(partial->meta());
        hash_ = meta.getHash();
        // The priority and the stopped flag travel in the state file's
        // record; they are the download's, not the file's.
        const std::string priorityTag(1, static_cast<char>(TAGID_PRIORITY2));
        const std::string stateTag(1, static_cast<char>(TAGID_STATE));
        if (priority < 0) priority = meta.getTagInt(priorityTag.c_str());
        uint32_t stopped = 0;
        if (meta.getTagU32(stateTag.c_str(), stopped) && stopped != 0) paused = true;
        meta.removeTag(priorityTag.c_str());
        meta.removeTag(stateTag.c_str());
        setPriority(priority);
        lastTransferred_ = partial->transferred();
        state_ = std::make_unique<DLS_Hashing>(*this, paused);
        noteStopped();
        if (TransferUI* ui = currentTransferUI()) ui->downloadAdded(this);
    }
    HashThread::instance().addPartialFile(partial);
    readSpecialTags(partial->meta());
    countChange();
}

void Ql4zDownload::readSpecialTags(const FileMeta& meta) {
    std::vector<std::string> links;
    const LL& tags = meta.tags();
    for (uint32_t i = 0; i < tags.count(); ++i) {
        auto* tag = static_cast<MetaTag*>(tags.getAt(i));
        if (tag == nullptr || tag->getType() != TAG_STRING || tag->getName() == nullptr) continue;
        const char* name = tag->getName();
        // A handler without a source name leaves the bare prefix as the name.
        if (std::strlen(name) < 2 || std::memcmp(name, kPluginLinkPrefix, 2) != 0) continue;
        char text[1024];
        links.emplace_back(tag->valueText(text, sizeof text));
    }
    for (const std::string& link : links) addSourceByLocator(link.c_str());
}

void Ql4zDownload::tick(int32_t elapsedMs) {
    Guard guard(mutex_);
    drainCrumbNotices();
    // Once the file completes its thread judges what is left.
    if (!completeThread_->busy()) judgeSuspects(kJudgeStepBytes);
    dropBadSources();
    if (endDue_.exchange(false)) postTransferMessage(new DownloadDoneMQM(this));
    sourceTick_ += elapsedMs;
    if (sourceTick_ >= kSourceTickMs) {
        tickSources(static_cast<int32_t>(sourceTick_));
        sourceTick_ = 0;
    }
    for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->drive(elapsedMs);
    if (downloadSources_) downloadSources_->addElapsed(elapsedMs);
    if (state_) state_->tick(elapsedMs);
    if (partial_ != nullptr) partial_->takeHashedParts();
    if (saveDue_ && partial_ != nullptr && partial_->state() == PartialFile::Active) {
        saveDue_ = false;
        // In the middle of a download: the task thread does not wait for the
        // disk.
        partial_->saveSoon();
    }
}

void Ql4zDownload::pause() {
    {
        Guard guard(mutex_);
        forEachSource(*this, &FileSourceInterface::pause);
        if (state_) state_->pause();
    }
    if (host_.highest() == this) postTransferMessage(new FigureHighestDLMQM(host_));
}

void Ql4zDownload::resume() {
    {
        Guard guard(mutex_);
        if (state_) state_->resume();
    }
    postTransferMessage(new EnsureHighestDLMQM(host_));
}

void Ql4zDownload::cancel() {
    {
        Guard guard(mutex_);
        forEachSource(*this, &FileSourceInterface::toBadSource);
        if (state_) state_->cancel();
    }
    if (host_.highest() == this) postTransferMessage(new FigureHighestDLMQM(host_));
}

void Ql4zDownload::diskFull() {
    Guard guard(mutex_);
    if (state_) state_->diskFull();
}

void Ql4zDownload::diskOk() {
    Guard guard(mutex_);
    if (state_) state_->diskOk();
}

void Ql4zDownload::hashDone(bool complete, bool hashedOk) {
    Guard guard(mutex_);
    drainCrumbNotices();
    if (!hashedOk) {
        // The data could not be read: the files stay for a later start.
        setState(std::make_unique<DLS_Done>(*this, kDlErrorHashing));
        postTransferMessage(new DownloadDoneMQM(this));
        return;
    }
    if (partial_ != nullptr) hash_ = partial_->meta().getHash();
    if (state_) state_->hashDone(complete);
}

void Ql4zDownload::startCompletion() {
    Guard guard(mutex_);
    if (completeThread_->busy()) return;
    forEachSource(*this, &FileSourceInterface::abandon);
    setState(std::make_unique<DLS_Done>(*this, kDlCompleting));
    theUploadHooks().setFileUploadsPaused(hash_, true);
    completeThread_->begin();
    countChange();
}

void Ql4zDownload::finishCompletion() {
    if (partial_ == nullptr) {
        countChange();
        return;
    }
    // Parts still being hashed are verified, and the suspects of every
    // verified part judged, while the parts can still be read.
    partial_->finishBackgroundHashing();
    PartialFile::step("complete.judging");
    judgeSuspects(UINT64_MAX);
    const bool done = partial_->complete();
    {
        Guard guard(mutex_);
        // The pool hears of the end from the task thread (the next tick):
        // references are counted there only.
        if (done) {
            setState(std::make_unique<DLS_Done>(*this, kDlComplete));
            endDue_.store(true);
        } else if (partial_->state() != PartialFile::Active) {
            setState(std::make_unique<DLS_Done>(*this, kDlCorrupted));
            endDue_.store(true);
        } else {
            // Bad parts were reopened (or the file could not be moved): the
            // download goes on.
            completionRetryMs_ = 0;
            setState(std::make_unique<DLS_Queued>(*this));
        }
    }
    countChange();
}
