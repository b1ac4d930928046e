/*
 * Connects registered protocol handlers to the core in both directions. Towards the handlers, it
 * walks the list in order of registration to tick them, find one by name or link tag, or get a
 * source for a link. Towards the core, it answers their calls: upload requests become messages
 * that later run on the handler slot, file requests give read handles, and address and rate
 * questions are answered from the connection options. The handler pointers are borrowed, so a
 * handler must be unregistered before it is destroyed.
 */
#include "transfer/handlers/ProtocolManager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "i4min/file/i4_file_ops.h"
#include "net/ConnectionOptions.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/upload/UploadHost.h"
#include "transfer/download/Download.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/handlers/HandlerInterfaces.h"
#include "transfer/handlers/OtherDownload.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/handlers/OtherUploadSlot.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/handlers/SimplePluginUpload.h"
#include "i4min/file/i4_file.h"

namespace {

void ipText(uint32_t ip, char* out, uint32_t size) {
    if (out == nullptr || size == 0) return;
    // The lowest byte comes first: 0x0100007F gives 127.0.0.1. snprintf cuts the text to size and
    // still ends it with a null.
    std::snprintf(out, size, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
}

Hash128 hashOf(const uint8_t* bytes) {
    Hash128 hash;
    if (bytes != nullptr) std::memcpy(hash.data(), bytes, 16);
    return hash;
}

}  // namespace

namespace {
// Atomic, so the flag may be set on one thread and read on another.
std::atomic<bool> handlersAtStart{false};
}  // namespace

void setRegisterHandlersAtStart(bool on) { handlersAtStart.store(on); }

bool registerHandlersAtStart() { return handlersAtStart.load(); }

ProtocolManager& theProtocolManager() {
    static ProtocolManager manager;
    return manager;
}

const char* handlerLinkRest(const char* text, const char* scheme) {
    if (text == nullptr || scheme == nullptr || *scheme == '\0') return nullptr;
    const std::string marker = std::string(scheme) + "://";
    const char* at = std::strstr(text, marker.c_str());
    return at ? at + marker.size() : nullptr;
}

ProtocolManager::ProtocolManager() = default;
ProtocolManager::~ProtocolManager() = default;

void ProtocolManager::registerHandler(IProtocolHandler* handler) {
    if (handler == nullptr || !handler->supportsInterface(IProtocolHandler::kName)) return;
    // The core is set before start, so the handler can already call back while it starts; by then
    // it is also in the list.
    handler->setCore(this);
    handlers_.push_back(handler);
    handler->start();
}

void ProtocolManager::unregisterHandler(IProtocolHandler* handler) {
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
        if (*it != handler) continue;
        handlers_.erase(it);
        // erase invalidates the iterator, so the loop must end here. The handler itself is not
        // told.
        return;
    }
}

OtherFileSource* ProtocolManager::createSourceForLink(IDownloadHandle* download, const char* link,
                                                      std::string& sourceName) {
    sourceName.clear();
    if (download == nullptr || link == nullptr || *link == '\0') return nullptr;
    for (IProtocolHandler* handler : handlers_) {
        IOtherSourceHandler* source = handler->makeSource(download, link);
        const char* name = handler->getSourceName();
        // Written for each handler asked, whether or not it makes a source. After a miss by all,
        // it holds the name of the last one.
        sourceName = name ? name : "";
        if (source != nullptr) return new OtherFileSource(source, link, sourceName.c_str());
    }
    return nullptr;
}

IProtocolHandler* ProtocolManager::findHandlerByName(const char* name) {
    if (name == nullptr) return nullptr;
    for (IProtocolHandler* handler : handlers_) {
        const char* own = handler->getName();
        if (own != nullptr && strcasecmp(own, name) == 0) return handler;
    }
    return nullptr;
}

std::vector<const char*> ProtocolManager::handlerNames() const {
    std::vector<const char*> names;
    for (IProtocolHandler* handler : handlers_) names.push_back(handler->getName());
    return names;
}

bool ProtocolManager::isHandlerLinkTag(const char* tagName) const {
    // The cast is needed where char is signed, as 0xFE would compare as a negative number. The
    // second byte is read only after the first matched, so an empty tag is not read past its end.
    if (tagName == nullptr || static_cast<unsigned char>(tagName[0]) != 0xFE || tagName[1] != 0x01) return false;
    for (IProtocolHandler* handler : handlers_) {
        const char* own = handler->getName();
        // The name starts after the two marker bytes: 0xFE 0x01 "abc" matches a handler named
        // "abc". Letter case counts here, unlike in findHandlerByName.
        if (own != nullptr && std::strcmp(own, tagName + 2) == 0) return true;
    }
    return false;
}

bool ProtocolManager::doTask(int32_t elapsedMs) {
    // A handler must not register or unregister handlers from its tick, since changing the vector
    // would invalidate this loop.
    for (IProtocolHandler* handler : handlers_) handler->tick(elapsedMs);
    // More work only while handlers run: without one the task thread may
    // rest between cycles.
    return !handlers_.empty();
}

void ProtocolManager::makeUpload(IHandlerConnection* connection, uint32_t id, const uint8_t* fileHash,
                                 const char* name) {
    // The hash and the name are copied into the message, so the caller's buffers may go after this
    // returns. The connection is kept as a bare pointer and must live until the message has run.
    postTransferMessage(new OtherMakeUploadMQM(theOtherUploadSlot(), connection, id, hashOf(fileHash), name));
}

void ProtocolManager::makeUpload(IHandlerConnection* connection, IDownloadHandle* download, const char* name) {
    postTransferMessage(new OtherMakeUploadForDownloadMQM(theOtherUploadSlot(), connection, download, name));
}

bool ProtocolManager::hashFromText(const char* text, uint8_t* out) {
    // The length is checked before parsing, and out is written only after the parse succeeded, so
    // a failure leaves it untouched.
    if (text == nullptr || out == nullptr || std::strlen(text) != 32) return false;
    Hash128 hash;
    if (!hash.parseHex(text)) return false;
    std::memcpy(out, hash.data(), 16);
    return true;
}

const char* ProtocolManager::getPluginDir() {
    // Worked out on the first call only; a later change of the working directory has no effect,
    // and the returned pointer stays valid as long as the manager.
    if (pluginDir_.empty()) {
        // The client runs in its settings directory.
        char cwd[4096];
        const char* dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
        // Large enough for the longest directory getcwd can put in cwd, 4095 characters, plus
        // "/plugins" and the null.
        char path[4200];
        std::snprintf(path, sizeof path, "%s%cplugins", dir, '/');
        pluginDir_ = path;
    }
    return pluginDir_.c_str();
}

UploadInterface* ProtocolManager::openSharedFile(const uint8_t* fileHash) {
    const Hash128 hash = hashOf(fileHash);
    AccessGateway* store = AccessGateway::current();
    FileMeta* record = store ? store->findSharedByHash(hash) : nullptr;
    if (record != nullptr && record->getPath().c_str()[0] != '\0') {
        if (i4_file* file = i4_open(record->getPath().c_str(), I4_READ)) return new SimplePluginUpload(*record, file);
    }
    // Reached also when a shared record exists but its path is empty or does not open.
    Download* download = host_ != nullptr ? host_->findDownload(hash) : nullptr;
    if (download == nullptr) return nullptr;
    UploadInterface* handle = nullptr;
    if (PartialFile* partial = download->partialFile()) handle = new SimplePluginPartUpload(partial);
    // The part handle has taken its own reference to the partial file, so the download's can be
    // dropped before the handle is used.
    download->release();
    return handle;
}

UploadInterface* ProtocolManager::openDownload(IDownloadHandle* handle) {
    // A null handle, or one that is not a Download, gives null here.
    auto* download = dynamic_cast<Download*>(handle);
    if (download == nullptr) return nullptr;
    if (!download->fileHash().isNull()) {
        if (PartialFile* partial = download->partialFile()) return new SimplePluginPartUpload(partial);
        return nullptr;
    }
    return openSharedFile(download->fileHash().data());
}

void ProtocolManager::release(UploadInterface* object) { delete object; }

void ProtocolManager::postMessage(MessageQMessage* message) {
    if (message != nullptr) postTransferMessage(message);
}

void ProtocolManager::getOwnAddress(char* out, uint32_t size) {
    ipText(theConnectionOptions().you().address(), out, size);
}

uint16_t ProtocolManager::getOwnPort() { return theConnectionOptions().you().port(); }

// The same 32 bits that getOwnAddress writes as text.
uint32_t ProtocolManager::getOwnId() { return theConnectionOptions().you().address(); }

void ProtocolManager::getOwnBuddyAddress(char* out, uint32_t size) {
    ipText(theConnectionOptions().you().buddyAddress(), out, size);
}

uint16_t ProtocolManager::getOwnBuddyPort() { return theConnectionOptions().you().buddyPort(); }

double ProtocolManager::getDownloadRate() { return theConnectionOptions().currentDownRate(); }

double ProtocolManager::getUploadRate() { return theConnectionOptions().currentUpRate(); }

// --- queued upload requests -----------------------------------------------------------------

OtherMakeUploadMQM::OtherMakeUploadMQM(OtherUploadSlot& slot, IHandlerConnection* connection, uint32_t id,
                                       const Hash128& hash, const char* name)
    : slot_(slot), connection_(connection), id_(id), hash_(hash), name_(name ? name : "") {}

void OtherMakeUploadMQM::execute() { slot_.makeUpload(connection_, id_, hash_, name_.c_str()); }

OtherMakeUploadForDownloadMQM::OtherMakeUploadForDownloadMQM(OtherUploadSlot& slot,
                                                             IHandlerConnection* connection,
                                                             IDownloadHandle* download, const char* name)
    : slot_(slot), connection_(connection), download_(download), name_(name ? name : "") {
    // Keeps the download alive while the message waits in the queue. A handle that is not a
    // Download is not counted.
    if (auto* held = dynamic_cast<Download*>(download_)) held->addRef();
}

OtherMakeUploadForDownloadMQM::~OtherMakeUploadForDownloadMQM() {
    // The same cast as in the constructor, so release runs exactly when addRef did.
    if (auto* held = dynamic_cast<Download*>(download_)) held->release();
}

void OtherMakeUploadForDownloadMQM::execute() {
    // A handle that is not a Download arrives as null, for which the slot starts no upload.
    slot_.makeUpload(connection_, dynamic_cast<Download*>(download_), name_.c_str());
}
