/*
 * Serves a shared or partial file to a peer through a protocol handler's upload object.
 * makePeerHandlerUpload picks the data source and opens the upload; open() then creates a
 * FakeConnection, which has no socket and exists so that the pool's clock drives the handler's
 * moveData(). The handler reads file data back through fillBuffer(). Upload and connection point
 * at each other, but only the connection holds a counted reference, so ending from either side has
 * to clear both pointers and release that reference once.
 */
#include "transfer/handlers/OtherUpload.h"

#include <cstdio>

#include "core/hash/FileHash.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "net/ByteBudgets.h"
#include "net/ConnectionService.h"
#include "net/peer/BWConnectionService.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/pool/STSocketPool.h"
#include "transfer/partial/PartialFile.h"

namespace {
}  // namespace

// A path wins over a partial file when both are given; with neither there is no upload. The caller
// receives the reference taken here, and a failed open gives it back.
OtherUpload* makePeerHandlerUpload(IProtocolHandler* handler, const char* argument, ConnectionInterface* peer,
                                   const Hash128& hash, const std::string& name, uint64_t size, const char* path,
                                   PartialFile* partial, UploadOwner* owner) {
    auto* connection = dynamic_cast<IHandlerConnection*>(handler);
    if (connection == nullptr) return nullptr;
    OtherUpload* upload = nullptr;
    if (path != nullptr) {
        i4_file* file = i4_open(path, I4_READ);
        if (file == nullptr) return nullptr;
        upload = new OtherUpload(hash, name, size, file, owner);
    } else if (partial != nullptr) {
        upload = new PartOtherUpload(hash, name, size, partial, owner);
    } else {
        return nullptr;
    }
    upload->addRef();
    if (upload->open(connection, argument, peer)) return upload;
    upload->release();
    return nullptr;
}

// --- OtherUpload ---------------------------------------------------------------------

OtherUpload::OtherUpload(const Hash128& hash, const std::string& name, uint64_t size, i4_file* file,
                         UploadOwner* owner)
    : Upload(hash, name, size, UserMeta(), owner), file_(file) {}

// The handler's upload is closed before the file goes, because the handler reads that file through
// fillBuffer(). file_ is null for a partial upload.
OtherUpload::~OtherUpload() {
    stop();
    delete file_;
}

const uint8_t* OtherUpload::getFileHash() { return hash_.data(); }

// The peer is told only after the handler has opened its upload, so a refused open sends no
// notice. A null argument reaches the handler as an empty string.
bool OtherUpload::open(IHandlerConnection* connection, const char* argument, ConnectionInterface* peerConnection) {
    if (connection == nullptr) return false;
    IHandlerUpload* upload = connection->openUpload(this, argument ? argument : "");
    if (upload == nullptr) return false;
    handlerConnection_ = connection;
    handlerUpload_ = upload;
    upload->getPeer(peer_);
    fake_ = new FakeConnection(upload, this);
    fake_->join();
    if (peerConnection != nullptr) sendPluginUploadNotice(peerConnection, hash_, upload->getNoticeText());
    return true;
}

// Each pointer is cleared before the call that ends its object, so a nested or repeated stop()
// finds nothing left to do. The connection finishes first: it must not call moveData() on an
// upload the handler has already closed.
void OtherUpload::stop() {
    if (fake_ != nullptr) {
        FakeConnection* fake = fake_;
        fake_ = nullptr;
        fake->finish();
    }
    if (handlerUpload_ != nullptr) {
        IHandlerUpload* upload = handlerUpload_;
        handlerUpload_ = nullptr;
        if (handlerConnection_ != nullptr) handlerConnection_->closeUpload(upload);
    }
    handlerConnection_ = nullptr;
}

void OtherUpload::closeFile(bool close) {
    if (close) stop();
    Upload::closeFile(close);
}

// With an owner the end goes through it, so that it can do its own bookkeeping; otherwise the
// upload just stops itself.
void OtherUpload::endFromConnection() {
    if (owner_ != nullptr)
        owner_->endUpload(this);
    else
        stop();
}

// The comparison keeps a connection that is no longer the current one from clearing its successor.
void OtherUpload::connectionGone(FakeConnection* connection) {
    if (fake_ == connection) fake_ = nullptr;
}

double OtherUpload::connectionRate() { return fake_ != nullptr ? fake_->averageSentRate() : -1.0; }

// The range is half open and must be filled whole: for 1000 to 1500 the read has to return 500
// bytes, and a short read counts as failure.
bool OtherUpload::fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) {
    if (start >= end || file_ == nullptr || buffer == nullptr) return false;
    try {
        if (file_->seek(static_cast<int64_t>(start)) != static_cast<int64_t>(start)) return false;
        return file_->read(buffer, static_cast<int64_t>(end - start)) == static_cast<int64_t>(end - start);
    } catch (const i4_err&) {
        return false;
    }
}

// --- PartOtherUpload ------------------------------------------------------------------------

PartOtherUpload::PartOtherUpload(const Hash128& hash, const std::string& name, uint64_t size, PartialFile* partial,
                                 UploadOwner* owner)
    : OtherUpload(hash, name, size, nullptr, owner), reader_(partial) {}

bool PartOtherUpload::fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) {
    return reader_.read(buffer, start, end);
}

void PartOtherUpload::getPartMap(std::vector<uint8_t>& out) {
    // Without a partial file nothing can be read: no part is offered.
    if (PartialFile* partial = reader_.partial(); partial != nullptr)
        partialPartMap(*partial, reader_.switched(), out);
    else
        out.assign(partCount(fileSize()), 0);
}

// --- FakeConnection ---------------------------------------------------------------------------

FakeConnection::FakeConnection(IHandlerUpload* handlerUpload, OtherUpload* upload)
    : handlerUpload_(handlerUpload), upload_(upload) {
    // This reference keeps the upload alive while the connection can still call it; finish() or
    // the destructor gives it back.
    if (upload_ != nullptr) upload_->addRef();
}

// Covers a connection deleted without finish(). After finish() upload_ is null, so the reference
// is not released twice.
FakeConnection::~FakeConnection() {
    if (upload_ != nullptr) {
        OtherUpload* upload = upload_;
        upload_ = nullptr;
        upload->connectionGone(this);
        upload->release();
    }
}

bool FakeConnection::join() {
    auto* service = dynamic_cast<BWConnectionService*>(theConnectionService);
    SocketPool* pool = service ? service->pool() : nullptr;
    if (pool == nullptr) return false;
    // joined_ also settles the ending: finish() takes a joined connection out of the pool, while
    // one that never joined deletes itself.
    joined_ = pool;
    pool->addConnection(this);
    return true;
}

bool FakeConnection::attach(SocketPool* pool) {
    // No socket: the pool only clocks it.
    if (!unattached_ || pool == nullptr) return false;
    unattached_ = false;
    pool_ = pool;
    return true;
}

void FakeConnection::clockTick(int32_t elapsedMs) {
    ClockedConnection::clockTick(elapsedMs);
    if (finished_ || handlerUpload_ == nullptr || upload_ == nullptr) return;
    // While this is set, finish() does not delete an unjoined connection, since the rest of this
    // method still uses its members; the deletion waits for the last line.
    inTick_ = true;
    int64_t moved = 0;
    const bool more = handlerUpload_->moveData(elapsedMs, uploadBudget, moved);
    // The bytes the handler reports are charged here: a moved of 4096 is taken from the upload
    // budget and added to the connection's rate, its total and the upload's count.
    if (moved > 0) {
        spendBudget(uploadBudget, moved);
        addSent(moved);
        moved_ += static_cast<uint64_t>(moved);
        upload_->countSent(static_cast<uint64_t>(moved));
    }
    if (!more) {
        OtherUpload* upload = upload_;
        // Ending can drop both the owner's reference and this connection's, so an extra one keeps
        // the upload valid until the release below.
        upload->addRef();
        // The slot ends the upload, which finishes this connection.
        upload->endFromConnection();
        // Returns at once when the end has already finished this connection, and finishes it when
        // it has not.
        finish();
        upload->release();
    }
    inTick_ = false;
    if (finished_ && joined_ == nullptr) delete this;
}

// The returned text lives in scratch and is valid only as long as the caller keeps that unchanged.
const char* FakeConnection::describe(i4_str& scratch) {
    char text[96];
    std::snprintf(text, sizeof text, "Plugin: (%.2f,%.2f)", averageSentRate(), averageReceivedRate());
    scratch = text;
    return scratch.c_str();
}

void FakeConnection::finish() {
    if (finished_) return;
    // Set first, so that a call coming back through the release below returns immediately.
    finished_ = true;
    handlerUpload_ = nullptr;
    if (upload_ != nullptr) {
        OtherUpload* upload = upload_;
        upload_ = nullptr;
        // The upload must forget this connection before the release, which may destroy it: its
        // destructor calls stop(), and that would otherwise finish this object again.
        upload->connectionGone(this);
        upload->release();
    }
    if (joined_ != nullptr) {
        joined_->removeConnection(this);
    } else if (!inTick_) {
        delete this;
    }
}
