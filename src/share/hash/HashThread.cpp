#include "share/hash/HashThread.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/Application.h"
#include "core/msg/MessageQ.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_path.h"
#include "i4min/time/i4_time.h"
#include "share/store/AccessGateway.h"
#include "share/records/FileHashState.h"
#include "share/records/FileMeta.h"
#include "share/hash/HashMessages.h"
#include "share/import/ImportMaster.h"
#include "share/store/ShareHooks.h"
#include "share/store/ShareMessages.h"

namespace {

// Raised by the stop check; ends the step without a message.
struct HashingStopped {};

constexpr int kTextNone = 26;          // "None."
constexpr int kTextCouldntHash = 35;   // "Couldn't hash"

const char* numberedText(int id, const char* fallback) {
    const char* text = stringTable().getById(id);
    return text ? text : fallback;
}

// The file's status after following links; false when it cannot be read.
bool fileStatus(const char* path, struct stat& status) { return ::stat(path, &status) == 0; }

}  // namespace

struct HashThread::DirRequest {
    i4_str path;
    AccessInterface* target;
    uint64_t generation;
};

struct HashThread::PartialEntry {
    HashablePartialFile* partial;
    HashedDownload* download;
};

HashThread& HashThread::instance() {
    // What the hasher's thread uses is built first, so that it is destroyed
    // after the hasher, which stops its thread when destroyed.
    stringTable();
    ImportMaster::instance();
    static HashThread hasher;
    return hasher;
}

HashThread::HashThread() = default;

HashThread::~HashThread() {
    shutdown();
    std::lock_guard<i4_recursive_lock> hold(queueLock_);
    for (LL* list : {&partialQueue_, &partialWork_}) {
        while (auto* entry = static_cast<PartialEntry*>(list->removeAt(0))) {
            refRelease(entry->download);
            refRelease(entry->partial);
            delete entry;
        }
    }
    for (LL* list : {&directoryQueue_, &directoryWork_}) {
        while (auto* request = static_cast<DirRequest*>(list->removeAt(0))) delete request;
    }
}

void HashThread::addDirectory(const char* path, AccessInterface* target) {
    doneHashing_ = false;
    {
        std::lock_guard<i4_recursive_lock> hold(queueLock_);
        directoryQueue_.append(
            new DirRequest{i4_str(path ? path : ""), target, target ? target->shareGeneration() : 0});
    }
    start();
}

void HashThread::addPartialFile(HashablePartialFile* partial) {
    if (partial == nullptr) return;
    {
        std::lock_guard<i4_recursive_lock> hold(queueLock_);
        partial->addRef();
        HashedDownload* download = partial->download();
        if (download) download->addRef();
        partialQueue_.append(new PartialEntry{partial, download});
    }
    start();
}

void HashThread::shutdown() {
    // A step in progress ends at its next stop check and requests its own
    // stop; onStop then only marks the loop ended.
    shuttingDown_ = true;
    while (!idle()) i4_sleep_ms(2);
}

bool HashThread::idle() const {
    return state() == Stopped && loopsStarted_.load() == loopsEnded_.load();
}

uint32_t HashThread::pendingDirectories() const {
    std::lock_guard<i4_recursive_lock> hold(queueLock_);
    return directoryQueue_.count() + directoryWork_.count();
}

void HashThread::setSleeps(int32_t crumbMs, int32_t partialMs) {
    crumbSleepMs_ = crumbMs;
    partialSleepMs_ = partialMs;
}

void HashThread::setMessageQueue(MessageQ* queue) { queue_ = queue; }

void HashThread::onStart() {
    ++loopsStarted_;
    i4_seed_random(0);
}

void HashThread::onStop() {
    if (!shuttingDown_) {
        if (ShareUI* ui = currentShareUI()) ui->showHashing(numberedText(kTextNone, "None."));
        post(new DoneHashingMQM(*this));
    }
    ++loopsEnded_;  // the last touch of the object: the owner may destroy it now
}

void HashThread::run() {
    requestStop();
    try {
        verifyPartialFiles();
        hashQueuedFiles();
    } catch (const HashingStopped&) {
        requestStop();
    } catch (const i4_err& error) {
        if (AppUI* ui = theAppUI()) ui->printAndLog("Error during hashing: %s", error.message());
        requestStop();
    } catch (...) {
        if (AppUI* ui = theAppUI()) ui->printAndLog("ERROR: Exception during hash.");
        requestStop();
    }
}

void HashThread::stopCheck() {
    Application* app = Application::instance();
    if (shuttingDown_ || (app && !app->isRunning())) throw HashingStopped{};
}

void HashThread::post(MessageQMessage* message) {
    MessageQ* queue = queue_.load();
    if (queue == nullptr) {
        Application* app = Application::instance();
        if (app) queue = &app->messageQ();
    }
    if (queue) queue->post(message);
    else delete message;
}

void HashThread::verifyPartialFiles() {
    {
        std::lock_guard<i4_recursive_lock> hold(queueLock_);
        while (void* entry = partialQueue_.removeAt(0)) partialWork_.append(entry);
    }
    while (auto* entry = static_cast<PartialEntry*>(partialWork_.getAt(0))) {
        if (const int32_t ms = partialSleepMs_; ms > 0) i4_sleep_ms(ms);
        const uint8_t result = entry->partial->checkAllParts();
        // The message takes over both references and releases them on the
        // task thread.
        post(new PartialHashedMQM(entry->partial, entry->download, result));
        partialWork_.removeAt(0);
        delete entry;
        stopCheck();
    }
}

void HashThread::hashQueuedFiles() {
    {
        std::lock_guard<i4_recursive_lock> hold(queueLock_);
        while (void* request = directoryQueue_.removeAt(0)) directoryWork_.append(request);
    }
    while (auto* request = static_cast<DirRequest*>(directoryWork_.getAt(0))) {
        stopCheck();
        hashDirectory(*request);
        directoryWork_.removeAt(0);
        delete request;
    }
}

void HashThread::hashDirectory(DirRequest& request) {
    AccessInterface* target = request.target;
    std::vector<i4_str> files, directories;
    if (!i4_get_directory(request.path.c_str(), files, directories)) {
        if (AppUI* ui = theAppUI())
            ui->printLine("%s: %s", numberedText(kTextCouldntHash, "Couldn't hash"), request.path.c_str());
        post(new UnshareDirMQM(target ? target->getGateway() : nullptr, request.path.c_str()));
        return;
    }
    // Known files go over in batches; a newly hashed file (which took its
    // time) goes at once, after the batch before it, so that the order holds.
    std::vector<FileMeta*> batch;
    auto handOver = [&] { postBatch(batch, target, request.generation); };
    // Every file's full path: the directory with one separator, then the
    // name, written over the same buffer file after file.
    i4_str directory(request.path);
    directory.stripTrailing('/');
    directory.stripTrailing('\\');
    directory.ensureTrailing('/');
    std::string fullPath(directory.c_str());
    const size_t directoryLength = fullPath.size();
    try {
        for (const i4_str& name : files) {
            stopCheck();
            verifyPartialFiles();
            fullPath.resize(directoryLength);
            fullPath.append(name.c_str());
            bool known = false;
            FileMeta* result = resultFor(fullPath.c_str(), target, name.c_str(), known);
            if (result == nullptr) continue;
            if (target == nullptr) {
                delete result;
                continue;
            }
            batch.push_back(result);
            if (!known || batch.size() >= kBatchFiles) handOver();
        }
    } catch (...) {
        // What was found before the stop is shared, as if posted file by file.
        handOver();
        throw;
    }
    handOver();
    post(new HashDirDoneMQM(request.path.c_str(), target));
}

void HashThread::postBatch(std::vector<FileMeta*>& batch, AccessInterface* target, uint64_t generation) {
    if (batch.empty()) return;
    waitForRoom();
    auto* message = new AddFileMQM(std::move(batch), target, generation);
    batch.clear();
    std::shared_ptr<std::atomic<int>> inQueue = batchesInQueue_;
    ++*inQueue;
    message->whenGone([inQueue] { --*inQueue; });
    post(message);
}

void HashThread::waitForRoom() {
    while (batchesInQueue_->load() >= kBatchesAhead) {
        if (queue_.load() != nullptr) return;  // nobody is known to run it meanwhile
        Application* app = Application::instance();
        if (app == nullptr || !app->isRunning() || shuttingDown_ || app->taskThread().state() != Thread::Running)
            return;
        i4_sleep_ms(1);
    }
}

FileMeta* HashThread::resultFor(const char* fullPath, AccessInterface* target, const char* name, bool& known) {
    AppUI* ui = theAppUI();

    // One status query gives the size, the time and the kind; only regular
    // files (after following links) are shared.
    struct stat status;
    if (!fileStatus(fullPath, status)) {
        if (ui) ui->printAndLog("Couldn't get status of %s\n", name);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) return nullptr;
    if (static_cast<int64_t>(status.st_size) >= kTooLarge) {
        if (ui) ui->printAndLog("ERROR Couldn't hash: %s is too large, skipping...\n", name);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    const int64_t modTime = static_cast<int64_t>(status.st_mtime);

    AccessGateway* store = target ? target->getGateway() : nullptr;
    if (store) {
        if (FileMeta* copy = store->knownFiles().copyKnown(size, modTime, name)) {
            copy->setPath(fullPath);
            known = true;
            return copy;
        }
    }

    if (ShareUI* shareUI = currentShareUI()) shareUI->showHashing(name);
    std::unique_ptr<FileMeta> record(hashOneFile(fullPath));
    // A file that changed or vanished while it was read has no trustworthy
    // hash: it is left for the next refresh.
    struct stat after;
    if (record && (!fileStatus(fullPath, after) || after.st_size != status.st_size ||
                   after.st_mtime != status.st_mtime))
        record.reset();
    if (!record) {
        if (ui) ui->printAndLog("ERROR: Couldn't hash %s\n", name);
        return nullptr;
    }
    record->setPath(fullPath);
    record->setModTime(modTime);
    if (!ImportMaster::instance().import(record.get())) {
        if (ui) ui->printLine("%s %s", stringTable().lookupCStr("importFailed", "Import failed:"), name);
        return nullptr;
    }
    if (store) store->knownFiles().addOrUpdate(record.get());
    return record.release();
}

FileMeta* HashThread::hashOneFile(const char* fullPath) {
    FileHashState state;
    state.reset();
    auto record = std::make_unique<FileMeta>();
    try {
        record->fromFile(fullPath, state);
        for (;;) {
            if (const int32_t ms = crumbSleepMs_; ms > 0) i4_sleep_ms(ms);
            if (!record->hashCrumb(state)) break;
            stopCheck();  // unwinding deletes the record being hashed
        }
    } catch (const i4_err&) {
        state.release();
        return nullptr;
    }
    state.release();
    return record.release();
}
