#pragma once
// ProtocolManager: the registry of protocol handlers and a task of the task
// thread. Each registered handler gets the manager's CoreInterface, through
// which it calls back into the core; the manager asks the handlers, in order
// of registration, for a source when a download starts from a link the
// network does not know, ticks them every cycle, and lets them open uploads
// through queued messages (which run on the task thread).
//
// The client registers no handler of its own (see
// TransferUI::registerProtocolHandlers): with none registered every
// non-network link finds no source.

#include <cstdint>
#include <string>
#include <vector>

#include "core/msg/MessageQ.h"
#include "core/ids/Hash128.h"
#include "core/task/TimeSliceTask.h"

class IDownloadHandle;
class IHandlerConnection;
class IProtocolHandler;
class OtherFileSource;
class OtherUploadSlot;
class UploadHost;
class UploadInterface;

// What a protocol handler may call of the core.
class CoreInterface {
public:
    virtual ~CoreInterface() = default;
    virtual void setContext(void* value) = 0;
    // Asks the handler slot to upload the file (queued; returns at once).
    virtual void makeUpload(IHandlerConnection* connection, uint32_t id, const uint8_t* fileHash,
                            const char* name) = 0;
    // The same for one of our downloads (by the download, whose hash may
    // not be known yet).
    virtual void makeUpload(IHandlerConnection* connection, IDownloadHandle* download, const char* name) = 0;
    // 32 hexadecimal digits into 16 bytes; false when the text is not that.
    virtual bool hashFromText(const char* text, uint8_t* out) = 0;
    virtual const char* getPluginDir() = 0;
    // A read handle for a shared file or one we download; null when we
    // have neither. Release it with release().
    virtual UploadInterface* openSharedFile(const uint8_t* fileHash) = 0;
    virtual UploadInterface* openDownload(IDownloadHandle* download) = 0;
    virtual void release(UploadInterface* object) = 0;
    // Posts the message to the task thread (the core takes it).
    virtual void postMessage(MessageQMessage* message) = 0;
    virtual void getOwnAddress(char* out, uint32_t size) = 0;
    virtual uint16_t getOwnPort() = 0;
    virtual uint32_t getOwnId() = 0;
    virtual void getOwnBuddyAddress(char* out, uint32_t size) = 0;
    virtual uint16_t getOwnBuddyPort() = 0;
    virtual double getDownloadRate() = 0;
    virtual double getUploadRate() = 0;
};

class ProtocolManager : public TimeSliceTask, public CoreInterface {
public:
    ProtocolManager();
    ~ProtocolManager() override;
    ProtocolManager(const ProtocolManager&) = delete;
    ProtocolManager& operator=(const ProtocolManager&) = delete;

    // Nothing when the handler does not answer to "IProtocolHandler1.5";
    // else it gets the core, joins the list and is started. The caller
    // keeps ownership.
    void registerHandler(IProtocolHandler* handler);
    // Drops a handler (tests, and the owner of a handler that goes away).
    void unregisterHandler(IProtocolHandler* handler);
    // The first handler that makes a source for the link, wrapped; null when
    // none does or an argument is missing. sourceName gets the handler's
    // source name (empty when it has none).
    OtherFileSource* createSourceForLink(IDownloadHandle* download, const char* link, std::string& sourceName);
    // The first handler whose name equals name in any letter case.
    IProtocolHandler* findHandlerByName(const char* name);
    bool hasHandlers() const { return !handlers_.empty(); }
    // Where the partial files of our downloads are found (the transfer
    // gateway while it exists; null: none is).
    void setHost(UploadHost* host) { host_ = host; }
    UploadHost* host() const { return host_; }
    // The names of the registered handlers, in order (null for a handler
    // without one).
    std::vector<const char*> handlerNames() const;
    // The tag name is the link tag of a registered handler (0xFE, 0x01 and
    // its name): what this client asks peers for in its 'm'.
    bool isHandlerLinkTag(const char* tagName) const;

    // TimeSliceTask: every handler is ticked; answers whether any is
    // registered.
    bool doTask(int32_t elapsedMs) override;

    // CoreInterface.
    void setContext(void* value) override { context_ = value; }
    void* context() const { return context_; }
    void makeUpload(IHandlerConnection* connection, uint32_t id, const uint8_t* fileHash, const char* name) override;
    void makeUpload(IHandlerConnection* connection, IDownloadHandle* download, const char* name) override;
    bool hashFromText(const char* text, uint8_t* out) override;
    const char* getPluginDir() override;
    UploadInterface* openSharedFile(const uint8_t* fileHash) override;
    UploadInterface* openDownload(IDownloadHandle* download) override;
    void release(UploadInterface* object) override;
    void postMessage(MessageQMessage* message) override;
    void getOwnAddress(char* out, uint32_t size) override;
    uint16_t getOwnPort() override;
    uint32_t getOwnId() override;
    void getOwnBuddyAddress(char* out, uint32_t size) override;
    uint16_t getOwnBuddyPort() override;
    double getDownloadRate() override;
    double getUploadRate() override;

private:
    std::string pluginDir_;
    void* context_ = nullptr;
    std::vector<IProtocolHandler*> handlers_;
    UploadHost* host_ = nullptr;
};

// The process's protocol manager (the transfer gateway runs it as a task).
ProtocolManager& theProtocolManager();

// Whether the transfer gateway has the current transfer UI register its
// protocol handlers when it starts (a client built for that; off by
// default).
void setRegisterHandlersAtStart(bool on);
bool registerHandlersAtStart();

// The address part of a handler link: what follows "<scheme>://" when the
// text holds the scheme followed by "://"; null otherwise.
const char* handlerLinkRest(const char* text, const char* scheme);

// Queued handler upload requests (a file by its hash, or one of our
// downloads); they run OtherUploadSlot::makeUpload on the handler slot.
class OtherMakeUploadMQM : public MessageQMessage {
public:
    OtherMakeUploadMQM(OtherUploadSlot& slot, IHandlerConnection* connection, uint32_t id, const Hash128& hash,
                       const char* name);
    void execute() override;

private:
    OtherUploadSlot& slot_;
    IHandlerConnection* connection_;
    uint32_t id_;
    Hash128 hash_;
    std::string name_;
};

class OtherMakeUploadForDownloadMQM : public MessageQMessage {
public:
    // A reference to the download is held until the message is gone.
    OtherMakeUploadForDownloadMQM(OtherUploadSlot& slot, IHandlerConnection* connection,
                                  IDownloadHandle* download, const char* name);
    ~OtherMakeUploadForDownloadMQM() override;
    void execute() override;

private:
    OtherUploadSlot& slot_;
    IHandlerConnection* connection_;
    IDownloadHandle* download_;
    std::string name_;
};
