#pragma once
// Uploads that a protocol handler serves from the handler slot.
//
// OtherUpload reads a complete shared file; PartOtherUpload reads the partial
// file of one of our downloads (and the finished file once it completed).
// The handler opens its own upload object for the upload (IHandlerUpload)
// and moves the bytes itself; a FakeConnection in the socket pool clocks it
// every pass and charges what it moved to the upload budget, like peer
// traffic.
//
// Task thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/Connection.h"
#include "transfer/handlers/HandlerInterfaces.h"
#include "transfer/handlers/SimplePluginUpload.h"
#include "transfer/upload/Upload.h"

class ConnectionInterface;
class FakeConnection;
class IHandlerConnection;
class IHandlerUpload;
class IProtocolHandler;
class PartialFile;
class i4_file;

class OtherUpload : public Upload, public UploadInterface {
public:
    // file: opened for reading, owned (null for PartOtherUpload).
    OtherUpload(const Hash128& hash, const std::string& name, uint64_t size, i4_file* file, UploadOwner* owner);
    ~OtherUpload() override;

    // The handler connection opens its upload for this file with the
    // argument; false when it refuses. With a peer connection, the peer is
    // sent the handler's notice text with the file hash ('l').
    bool open(IHandlerConnection* connection, const char* argument, ConnectionInterface* peerConnection);
    // The upload is over: the handler's upload is closed and the fake
    // connection leaves the socket pool.
    void stop();
    // An upload slot lets go of it (a peer's request named the handler):
    // the handler's upload ends as with stop(); it is not opened again.
    void closeFile(bool close) override;

    // UploadInterface.
    const char* getFileName() override { return name_.c_str(); }
    uint64_t getFileSize() override { return size_; }
    const uint8_t* getFileHash() override;
    // The upload's (Upload::getPartMap, addPriority).
    void getPartMap(std::vector<uint8_t>& out) override { Upload::getPartMap(out); }
    bool fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) override;
    int32_t addPriority(int32_t n) override { return Upload::addPriority(n); }

    IHandlerUpload* handlerUpload() const { return handlerUpload_; }
    FakeConnection* fakeConnection() const { return fake_; }
    double connectionRate() override;
    // The handler's upload is over: the owner (the slot) ends the upload.
    void endFromConnection();
    // The fake connection went away (the socket pool shut down).
    void connectionGone(FakeConnection* connection);

protected:
    i4_file* file_;
    IHandlerConnection* handlerConnection_ = nullptr;
    IHandlerUpload* handlerUpload_ = nullptr;
    FakeConnection* fake_ = nullptr;
};

class PartOtherUpload : public OtherUpload {
public:
    // A reference to the partial file is held.
    PartOtherUpload(const Hash128& hash, const std::string& name, uint64_t size, PartialFile* partial,
                    UploadOwner* owner);
    bool fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) override;
    // 1 only for the parts the partial file has whole (every part once it
    // reads the finished file); without a partial file, 0 for every part.
    void getPartMap(std::vector<uint8_t>& out) override;

private:
    PartialReader reader_;
};

// The upload a peer's range request asks for when it names a protocol
// handler: the handler (when it also opens uploads, IHandlerConnection)
// serves the shared file at path or, without a path, the partial file, and
// the peer hears of it ('l'). Referenced once for the caller; null when the
// handler serves no uploads, refuses, or the file does not open.
OtherUpload* makePeerHandlerUpload(IProtocolHandler* handler, const char* argument, ConnectionInterface* peer,
                                   const Hash128& hash, const std::string& name, uint64_t size, const char* path,
                                   PartialFile* partial, UploadOwner* owner);

// The socket pool's view of a handler upload. It has no socket; every pass
// it asks the handler's upload to move data with the elapsed time and the
// upload budget, and takes what moved off the budget.
class FakeConnection : public ClockedConnection {
public:
    // A reference to the upload is held until finish().
    FakeConnection(IHandlerUpload* handlerUpload, OtherUpload* upload);
    ~FakeConnection() override;

    // Joins the connection service's socket pool; false when there is none
    // (the caller then clocks it itself).
    bool join();
    bool attach(SocketPool* pool) override;
    void clockTick(int32_t elapsedMs) override;
    bool doTask() override { return false; }
    const char* describe(i4_str& scratch) override;
    // The upload is over: the connection lets go of it and leaves the pool
    // (an unattached one deletes itself).
    void finish();

    uint64_t bytesMoved() const { return moved_; }

private:
    IHandlerUpload* handlerUpload_;
    OtherUpload* upload_;
    uint64_t moved_ = 0;
    SocketPool* joined_ = nullptr;
    bool finished_ = false;
    bool inTick_ = false;
};
