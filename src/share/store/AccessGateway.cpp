/*
 * Keeps the process-wide pointer to the program's share store and the count of share changes, and
 * supplies the base behaviour that concrete stores extend. Building or destroying a store raises
 * the count too, so an answer cached against changes() does not outlive the store it came from.
 * Loading and saving go through settingsFile, which picks the directory.
 */
#include "share/store/AccessGateway.h"

#include <atomic>

#include "core/options/AppOptions.h"
#include "share/store/ShareHooks.h"

namespace {

std::atomic<AccessGateway*> currentStore{nullptr};
std::atomic<uint64_t> shareChanges{0};

}  // namespace

AccessGateway::AccessGateway() {
    noteChange();
    AccessGateway* none = nullptr;
    // Succeeds just while the slot is empty: with two stores built in turn, the first stays
    // current and the second is left unregistered.
    currentStore.compare_exchange_strong(none, this);
}

AccessGateway::~AccessGateway() {
    noteChange();
    AccessGateway* self = this;
    // Clears the slot if this store holds it; a second store still alive does not move up, so
    // current() is then null.
    currentStore.compare_exchange_strong(self, nullptr);
}

AccessGateway* AccessGateway::current() { return currentStore.load(); }

uint64_t AccessGateway::changes() { return shareChanges.load(); }

void AccessGateway::noteChange() { ++shareChanges; }

void AccessGateway::fileChanged(FileMeta*) {}

FileMeta* AccessGateway::lookupShared(const Hash128& hash, int32_t, int32_t* status) {
    if (status) *status = 0;
    return findSharedByHash(hash);
}

i4_str AccessGateway::describeFile(const Hash128&, int32_t, int32_t* status) {
    if (status) *status = 0;
    return i4_str();
}

void AccessGateway::setIncomingDirectory(const char* path) {
    if (TransferHooks* hooks = transferHooks()) hooks->setIncomingDir(path);
}

void AccessGateway::load() { known_.load(settingsFile(KnownFileList::kFileName).c_str()); }

void AccessGateway::save() { known_.save(settingsFile(KnownFileList::kFileName).c_str()); }

i4_str AccessGateway::settingsFile(const char* name) {
    AppOptions* options = theAppOptions();
    const i4_str& directory = options ? options->dataDirectory() : theGorbleOptions().dataDirectory();
    if (directory.isEmpty()) return i4_str(name);
    i4_str path;
    path.sprintf("%s%c%s", directory.c_str(), '/', name);
    return path;
}

AccessInterface::AccessInterface(const char* name) : name_(name) {}

AccessInterface::~AccessInterface() = default;

void AccessInterface::directoryHashed(const char*) {}

uint64_t AccessInterface::shareGeneration() const { return 0; }
