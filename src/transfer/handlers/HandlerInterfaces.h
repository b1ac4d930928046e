#pragma once
// The interfaces through which protocol handlers plug into the transfer side.
//
// A handler is an object that answers to named interfaces: the first
// operation of each, supportsInterface, is true when the name given equals
// the interface's own name exactly. Every other operation has a default that
// does nothing (or answers 0 / none), so a handler overrides only what it
// serves.
//
// The protocol handler (IProtocolHandler) makes source objects
// (IOtherSourceHandler) for links the network does not know; a source reads
// ranges from and writes data to its download through an IDownloadHandle.
// Handlers that serve our files open uploads through the CoreInterface with
// an IHandlerConnection, which answers with an IHandlerUpload that moves the
// bytes.

#include <cstdint>
#include <cstring>
#include <vector>

class CoreInterface;
class IOtherSourceHandler;
class UserMeta;

// The name test of every handler interface.
inline bool handlerNameIs(const char* asked, const char* own) {
    return asked != nullptr && std::strcmp(asked, own) == 0;
}

// --- what a handler source sees of its download --------------------------------------------

class IDownloadHandle {
public:
    virtual ~IDownloadHandle() = default;
    // The file's size; 0 while it is not known.
    virtual uint64_t getFileSize() = 0;
    // Parts of the file (0 while the size is not known).
    virtual uint32_t getPartCount() = 0;
    // A byte range [start, end) still missing and not yet handed out; false
    // when there is none to give.
    virtual bool nextRange(uint32_t& start, uint32_t& end) = 0;
    // A crumb handed out with a range goes back to the choice.
    virtual void releaseCrumb(uint32_t crumb) = 0;
    // Received bytes for [start, end); data holds end - start bytes.
    virtual void writeData(const void* data, uint32_t start, uint32_t end) = 0;
    // The source offers (+1) or no longer offers (-1) the parts set in map
    // (one byte per part, getPartCount() bytes).
    virtual void addAvailability(const uint8_t* map, int32_t delta) = 0;
    // The source learned the file's size; a download that knows none yet
    // creates its partial file with it.
    virtual void setFileSize(uint64_t size) = 0;
};

// --- the interfaces ------------------------------------------------------------------

class IImportHandler {
public:
    static constexpr const char* kName = "IImportHandler";
    virtual bool supportsInterface(const char* name) { return handlerNameIs(name, kName); }
    virtual ~IImportHandler() = default;
    virtual void importFile(void*) {}
};

class IUploadHandler {
public:
    static constexpr const char* kName = "IUploadHandler";
    virtual bool supportsInterface(const char* name) { return handlerNameIs(name, kName); }
    virtual ~IUploadHandler() = default;
};

// The names these three answer to carry the numbers of their versions.
class ISearchHandler {
public:
    static constexpr const char* kName = "ISearchHandler2";
    virtual bool supportsInterface(const char* name) { return handlerNameIs(name, kName); }
    virtual ~ISearchHandler() = default;
};

class ISharedHandler {
public:
    static constexpr const char* kName = "ISharedHandler3";
    virtual bool supportsInterface(const char* name) { return handlerNameIs(name, kName); }
    virtual ~ISharedHandler() = default;
};

class ITransferHandler {
public:
    static constexpr const char* kName = "ITransferHandler3";
    virtual bool supportsInterface(const char* name) { return handlerNameIs(name, kName); }
    virtual ~ITransferHandler() = default;
};

// One source of a download that a protocol handler made.
class IOtherSourceHandler {
public:
    static constexpr const char* kName = "IOtherSourceHandler";
    // process results.
    enum ProcessResult : int32_t { kKeep = 0, kAddSource = 1, kFailed = 2, kSetLinkTag = 3 };

    explicit IOtherSourceHandler(IDownloadHandle* download = nullptr) : download_(download) {}
    virtual bool supportsInterface(const char* name) { return handlerNameIs(name, kName); }
    virtual ~IOtherSourceHandler() = default;

    virtual IDownloadHandle* getDownload() { return download_; }
    // Bytes per millisecond.
    virtual double getRate() { return 0.0; }
    virtual int32_t getStatus() { return 0; }
    // The range being fetched: position and end.
    virtual int32_t getRange(uint32_t& start, uint32_t& end) {
        start = end = 0;
        return 3;
    }
    virtual bool isIdle() { return false; }
    virtual bool resume() { return false; }
    virtual void reset() {}
    virtual void pause() {}
    virtual const char* getUrl() { return ""; }
    virtual const char* getAddress() { return ""; }
    // One step with the milliseconds since the last; see ProcessResult.
    virtual int32_t process(int32_t) { return kKeep; }
    // One byte per part, 1 where the source has the part; null: every part.
    virtual const uint8_t* getPartMap() { return nullptr; }

protected:
    IDownloadHandle* download_;
};

class IProtocolHandler {
public:
    static constexpr const char* kName = "IProtocolHandler1.5";
    static constexpr const char* kOldName = "IProtocolHandler";

    virtual bool supportsInterface(const char* name) {
        return handlerNameIs(name, kName) || handlerNameIs(name, kOldName);
    }
    virtual ~IProtocolHandler() = default;
    virtual void setCore(CoreInterface*) {}
    // Null: no name.
    virtual const char* getName() { return nullptr; }
    virtual void start() {}
    virtual void tick(int32_t) {}
    // A source for the link, owned by the caller, or null.
    virtual IOtherSourceHandler* makeSource(IDownloadHandle*, const char*) { return nullptr; }
    virtual void getDescription(char* out, uint32_t size) {
        if (out != nullptr && size > 0) out[0] = '\0';
    }
    // Null: no name.
    virtual const char* getSourceName() { return nullptr; }
};

// --- handler uploads ------------------------------------------------------------------

// What a handler upload reads: one of our files.
class UploadInterface {
public:
    virtual ~UploadInterface() = default;
    virtual const char* getFileName() = 0;
    virtual uint64_t getFileSize() = 0;
    virtual const uint8_t* getFileHash() = 0;
    // One byte per part of the file into out, 1 where the part can be read.
    // Default: no map (out left empty).
    virtual void getPartMap(std::vector<uint8_t>& out) { out.clear(); }
    // Reads [start, end) into buffer (end - start bytes); false when it can't.
    virtual bool fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) = 0;
    // Adds n to the upload's priority and answers the new one. Default: a
    // read handle without a priority, 0.
    virtual int32_t addPriority(int32_t) { return 0; }
};

// The handler's side of one upload: it moves the bytes.
class IHandlerUpload {
public:
    virtual ~IHandlerUpload() = default;
    // The peer the bytes go to.
    virtual void getPeer(UserMeta& out) = 0;
    // Moves data for elapsedMs with at most budget bytes; bytesMoved tells
    // how many went. False: the upload is over.
    virtual bool moveData(int32_t elapsedMs, int64_t budget, int64_t& bytesMoved) = 0;
    // The text of the plug-in notice sent to a peer that asked.
    virtual const char* getNoticeText() { return ""; }
};

// The handler's connection through which the core opens uploads.
class IHandlerConnection {
public:
    virtual ~IHandlerConnection() = default;
    // An upload of file with the argument; null when refused. The caller
    // releases it through the core (CoreInterface::release).
    virtual IHandlerUpload* openUpload(UploadInterface* file, const char* argument) = 0;
    // The core is done with an upload it opened.
    virtual void closeUpload(IHandlerUpload* upload) { delete upload; }
};
