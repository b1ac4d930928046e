/*
 * Turns each peer packet into calls on the download pool, a single download, its partial file or
 * the upload hooks, or into a reply on the same connection. handleMessage first finds the live
 * connection and compares the bytes left with minPayload, so the case code can read its fixed
 * fields without length checks. Short cases are handled in the switch and longer ones go to
 * private methods that continue from the same stream position, so fields must be read exactly in
 * wire order. A download is held through FoundDownload while a packet works on it.
 */
#include "transfer/gateway/TransferConMessageHandler.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "core/ids/Hash128.h"
#include "core/records/MetaTag.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "net/ConnectionOptions.h"
#include "net/IPv4.h"
#include "net/PersistedBlacklist.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/DHTLink.h"
#include "net/peer/PeerOpcodes.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "share/store/SharePacketWriters.h"
#include "transfer/UploadHooks.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/partial/PartialFile.h"

namespace {

// Size of the stack buffer into which tagRequest formats one tag value before sending it.
constexpr size_t kTagTextBytes = 1024;

// The download of a hash, released when the holder goes.
class FoundDownload {
public:
    // findDownload hands over a counted reference, or null when no download has the hash. The
    // holder keeps that one reference for its whole scope, so early returns and read errors thrown
    // from the stream give it back too.
    FoundDownload(DLPool& pool, const Hash128& hash) : download_(pool.findDownload(hash)) {}
    ~FoundDownload() {
        if (download_ != nullptr) download_->release();
    }
    // A copy would release the same reference a second time, so copying is ruled out.
    FoundDownload(const FoundDownload&) = delete;
    FoundDownload& operator=(const FoundDownload&) = delete;
    // No null check happens here; test the holder with its bool conversion before using the arrow.
    Download* operator->() const { return download_; }
    explicit operator bool() const { return download_ != nullptr; }

private:
    Download* download_;
};

// Moves the stream past the hash, so the next read starts at the field behind it. Callers rely on
// this even where the value is dropped.
Hash128 readHash(i4_file* stream) {
    Hash128 hash;
    hash.read(stream);
    return hash;
}

// The length limit applies to what is kept, not to what is consumed: after an overlong text the
// stream stands at the next field, which lets handlerTag read its value right after its name.
i4_str readPeerString(i4_file* stream) {
    i4_str text;
    text.readFrom(stream, TransferConMessageHandler::kMaxPeerString);
    return text;
}

// Counts from the current position, not from the start of the packet, so the result shrinks with
// each field read.
int64_t payloadLeft(i4_file* stream) { return stream->size() - stream->tell(); }

// The verbose line for a packet that is not taken: "Refused fileData from
// ip:port: reason".
__attribute__((format(printf, 3, 4))) void reportRefusal(ConnectionInterface* connection, uint8_t opcode,
                                                        const char* format, ...) {
    // Leaving early saves the formatting when nobody would see the line. Callers must therefore
    // not depend on this function for anything but output.
    if (!uiVerbose()) return;
    char reason[160];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer reason to 159 characters and a terminator, so the buffer can't
    // overrun.
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    i4_str label;
    uiPrintVerbose("Refused %s from %s: %s\n", peerOpcodeName(opcode),
                   ipPortToText(connection->remoteIp(), connection->remotePort(), label), reason);
}

const char* text(const char* key, const char* builtIn) { return stringTable().lookupCStr(key, builtIn); }

// The format must take exactly one string argument. Without a user interface the line is dropped.
void printLine(const char* format, const char* a) {
    if (AppUI* ui = theAppUI()) ui->printLine(format, a);
}

// Null means either that the gateway has no share store or that the hash is not shared; callers
// treat both alike and stay silent.
FileMeta* sharedFile(TransferGateway& gateway, const Hash128& hash) {
    AccessGateway* store = gateway.shareStore();
    return store != nullptr ? store->findSharedByHash(hash) : nullptr;
}

}  // namespace

TransferConMessageHandler::TransferConMessageHandler(TransferGateway& gateway) : gateway_(gateway) {}

// False means the packet was dropped or refused before its opcode was looked at. True only says
// that it was dispatched: an unknown download, an unshared file or an unexpected opcode also ends
// in true.
bool TransferConMessageHandler::handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream) {
    ConnectionService* service = gateway_.connectionService();
    ConnectionInterface* connection = service != nullptr ? service->findConnection(peer) : nullptr;
    if (connection == nullptr || stream == nullptr) return false;
    // Must run before the switch, since the cases read without checking. For example, a handlerTag
    // needs 16 + 2 + 2 = 20 bytes; with 19 it is refused here and no field is read.
    const int64_t needed = minPayload(opcode);
    if (payloadLeft(stream) < needed) {
        reportRefusal(connection, opcode, "%lld payload bytes, %lld needed", static_cast<long long>(payloadLeft(stream)),
                      static_cast<long long>(needed));
        // A data packet that cannot be what it says is a broken peer.
        if (opcode == peer_op::fileData) connection->close();
        return false;
    }
    UserMeta* user = connection->getPeer();
    DLPool& pool = gateway_.downloads();

    switch (opcode) {
    case peer_op::clientOld:
        printLine("%s", text("clientOld", "Either your client or one you are connected to is out of date."));
        break;
    case peer_op::fileData:
        receiveData(connection, stream);
        break;
    case peer_op::requestParts:
        theUploadHooks().partRequest(stream, connection);
        break;
    // The answer goes to the download itself, which learns from the connection which peer lacks
    // the file.
    case peer_op::noSuchFile: {
        FoundDownload download(pool, readHash(stream));
        if (download) download->peerAnswer(connection);
        break;
    }
    // The hash is read and dropped: endRequest is told only the connection, so this case and
    // cancelTransfer have the same effect.
    case peer_op::endOfDownload:
        readHash(stream);
        theUploadHooks().endRequest(connection);
        break;
    case peer_op::cancelTransfer:
        theUploadHooks().endRequest(connection);
        break;
    case peer_op::helloAnswer:
    case peer_op::sourceExtensionNotice:
    case peer_op::sourceExtensionAnswer:
        break;
    case peer_op::ownAddresses:
        ownAddresses(connection, stream);
        break;
    // A peer that asks about a file is also offered to the pool as a source for it. The status
    // reply is sent whether or not this client downloads the file.
    case peer_op::setRequestFileId: {
        const Hash128 hash = readHash(stream);
        pool.addSource(hash, *user, connection);
        sendFileStatus(connection, hash);
        break;
    }
    case peer_op::fileStatus:
        partMap(user, connection, stream);
        break;
    case peer_op::hashSetRequest:
        sendHashSetAnswer(connection, readHash(stream));
        break;
    case peer_op::hashSetAnswer:
        partHashes(connection, stream, false);
        break;
    case peer_op::startUploadRequest:
        theUploadHooks().queueRequest(connection, readHash(stream));
        break;
    case peer_op::acceptUpload:
        // The pool releases this hold once the slot was offered.
        connection->addRef();
        pool.openDownloadSlot(*user, connection);
        break;
    case peer_op::outOfPartRequests:
        pool.askDownloadsUntil(connection);
        break;
    case peer_op::requestFileName:
        fileNameRequest(connection, stream);
        break;
    // The name is read only once the download is known; otherwise the rest of the packet stays
    // unread, which is harmless because nothing follows it.
    case peer_op::fileNameAnswer: {
        FoundDownload download(pool, readHash(stream));
        if (!download) break;
        const i4_str name = readPeerString(stream);
        download->peerFileName(name.c_str(), connection);
        break;
    }
    case peer_op::callBack:
        callbackRequest(connection, stream);
        break;
    case peer_op::fileHashNotice:
        pool.addSource(readHash(stream), *user, connection);
        break;
    case peer_op::queueRank:
        pool.userChanged(connection, stream->read_32());
        break;
    // The peer is taken as a source and answered with the same hash. If no packet can be begun,
    // the source stays added and the answer is left out.
    case peer_op::sourceExtensionRequest: {
        const Hash128 hash = readHash(stream);
        pool.addSource(hash, *user, connection);
        TCPPacket* packet = beginPeerPacket(connection, peer_body::kHashOnly, peer_op::sourceExtensionAnswer);
        if (packet != nullptr) {
            hash.write(&packet->stream());
            sendPeerPacket(connection, packet);
        }
        break;
    }
    case peer_op::hashSetAnswerWithCrumbs:
        partHashes(connection, stream, true);
        break;
    case peer_op::hashSetRequestWithCrumbs:
        sendHashSetAnswerWithCrumbs(connection, readHash(stream));
        break;
    case peer_op::crumbNotice: {
        FoundDownload download(pool, readHash(stream));
        if (!download) break;
        const uint32_t index = stream->read_32();
        download->peerCrumbNotice(connection, index);
        break;
    }
    case peer_op::pluginUploadNotice: {
        // A link through which the peer serves the file with a protocol
        // handler.
        FoundDownload download(pool, readHash(stream));
        if (!download) break;
        // This local hides the helper function text() for the rest of the block.
        const i4_str text = readPeerString(stream);
        download->addPluginSourceFromPeer(connection, text.c_str());
        break;
    }
    case peer_op::handlerTagRequest:
        tagRequest(connection, stream);
        break;
    case peer_op::handlerTag: {
        // Only tags this client asks for in its 'm' are taken: the link tags
        // of its registered protocol handlers. The link joins the record
        // and becomes a source.
        FoundDownload download(pool, readHash(stream));
        if (!download) break;
        // Both texts are read before the tag is judged, in the order name, then value. Swapping
        // them would test the link as if it were the tag name.
        const i4_str name = readPeerString(stream);
        const i4_str value = readPeerString(stream);
        if (!theProtocolManager().isHandlerLinkTag(name.c_str())) break;
        // A download without a partial file has no record to keep the tag in, but the link is
        // still added as a source below.
        if (PartialFile* partial = download->partialFile())
            partial->setRecordTag(name.c_str(), value.c_str(), TAG_STRING);
        download->addSourceByLocator(value.c_str());
        break;
    }
    default:
        if (AppUI* ui = theAppUI()) ui->printLine("Whats TransferConMessageHandler doing here? %d", opcode);
        break;
    }
    return true;
}

// Must agree with the reads in handleMessage and its helpers: a new fixed field there needs its
// bytes added here. Only fixed parts count, so a text contributes its two length bytes and not its
// characters. requestParts, for instance, needs 16 + 6 * 4 = 40 bytes.
int64_t TransferConMessageHandler::minPayload(uint8_t opcode) {
    constexpr int64_t kHash = 16;
    constexpr int64_t kText = 2;  // a text's length field
    switch (opcode) {
    case peer_op::fileData: return kDataHeader;
    case peer_op::requestParts: return kHash + 6 * 4;
    case peer_op::ownAddresses: return 4 + 4;
    case peer_op::fileStatus: return kHash + 2;  // the bit array's count
    case peer_op::fileNameAnswer:
    case peer_op::pluginUploadNotice:
    case peer_op::handlerTagRequest: return kHash + kText;  // or the count of names
    case peer_op::handlerTag: return kHash + kText + kText;
    case peer_op::callBack: return 4 + 2;  // the flag byte may be missing
    case peer_op::queueRank: return 4;
    case peer_op::crumbNotice: return kHash + 4;
    case peer_op::noSuchFile:
    case peer_op::endOfDownload:
    case peer_op::setRequestFileId:
    case peer_op::hashSetRequest:
    case peer_op::hashSetAnswer:
    case peer_op::startUploadRequest:
    case peer_op::requestFileName:
    case peer_op::fileHashNotice:
    case peer_op::sourceExtensionRequest:
    case peer_op::hashSetAnswerWithCrumbs:
    case peer_op::hashSetRequestWithCrumbs: return kHash;
    default: return 0;
    }
}

void TransferConMessageHandler::receiveData(ConnectionInterface* connection, i4_file* stream) {
    // The fixed fields are there (minPayload); the data must be exactly the
    // range, or the peer is broken and its connection goes. Such a packet
    // never reaches a download.
    const int64_t data = payloadLeft(stream) - kDataHeader;
    const Hash128 hash = readHash(stream);
    const uint64_t start = stream->read_32();
    const uint64_t end = stream->read_32();
    // The end is exclusive. Start 1000 and end 1500 need exactly 500 data bytes, a payload of 524.
    // Testing end <= start first keeps the subtraction from wrapping and also rules out empty
    // blocks.
    if (end <= start || static_cast<uint64_t>(data) != end - start) {
        reportRefusal(connection, peer_op::fileData, "%lld data bytes for the range %llu-%llu",
                      static_cast<long long>(data), static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(end));
        connection->close();
        return;
    }
    FoundDownload download(gateway_.downloads(), hash);
    if (!download) return;
    // A stream held in memory lends its bytes directly and saves a copy; other streams are read
    // into the vector. The vector is declared outside the branch because bytes may point into it
    // until receiveBlock returns.
    const uint8_t* bytes = stream->hasMemory() ? stream->memoryAt(stream->tell()) : nullptr;
    std::vector<uint8_t> copy;
    if (bytes == nullptr) {
        copy.resize(static_cast<size_t>(data));
        if (stream->read(copy.data(), data) != data) return;
        bytes = copy.data();
    }
    download->receiveBlock(bytes, start, end, connection);
}

// The form of the array is told by its bit count alone, tested in the order empty, part map, crumb
// map. If a file has as many parts as crumbs, the array is therefore read as a part map. On false,
// out is left unchanged.
bool TransferConMessageHandler::crumbMapFromPeer(const boolarray& bits, uint64_t size, uint32_t crumbs,
                                                 boolarray& out) {
    const uint64_t parts = partMapBits(size);
    // Checked before any resize, so an oversized crumb count never reaches the array.
    if (crumbs > boolarray::kMaxBits) return false;
    if (bits.count() == 0) {
        out.resize(crumbs);
        if (crumbs > 0) out.fill(true);
        return true;
    }
    if (bits.count() == parts) {
        out.resize(crumbs);
        // Each part bit is spread over the crumbs of its part: crumbs 0 to kCrumbsPerPart - 1 take
        // bit 0, the next kCrumbsPerPart take bit 1. The last part may have fewer crumbs, as the
        // loop ends at crumbs.
        for (uint32_t i = 0; i < crumbs; ++i) out.set(i, bits.get(i / kCrumbsPerPart));
        return true;
    }
    if (bits.count() == crumbs) {
        out = bits;
        return true;
    }
    return false;
}

// The peer's array is brought to crumb form before the download sees it, so peerPartMap always
// gets one bit per crumb. An array of any other length is reported and leaves the download's view
// of the peer as it was.
void TransferConMessageHandler::partMap(UserMeta* peer, ConnectionInterface* connection, i4_file* stream) {
    FoundDownload download(gateway_.downloads(), readHash(stream));
    if (!download) return;
    boolarray bits;
    bits.read(stream);
    const uint64_t size = download->fileSize();
    const uint32_t crumbs = download->numCrumbs();
    boolarray map;
    if (!crumbMapFromPeer(bits, size, crumbs, map)) {
        if (AppUI* ui = theAppUI())
            ui->printLine("%s %s (%d[%d or %d])", text("peerSentBadGaps", "Peer sent bad file gaps:"),
                          peer->getName().c_str(), static_cast<int>(bits.count()),
                          static_cast<int>(partMapBits(size)), static_cast<int>(crumbs));
        return;
    }
    download->peerPartMap(connection, map);
}

void TransferConMessageHandler::ownAddresses(ConnectionInterface* connection, i4_file* stream) {
    const uint32_t address = stream->read_32();
    const uint32_t third = stream->read_32();
    // The connection's peer: its address as told, or where it connects from.
    UserMeta* user = connection->getPeer();
    if (user == nullptr) return;
    user->setThirdAddress(third);
    // Zero stands for an address the peer did not tell; the connection's remote address then takes
    // its place. The third address has no such fallback and is stored as received.
    user->setAddress(address != 0 ? address : connection->remoteIp());
}

void TransferConMessageHandler::fileNameRequest(ConnectionInterface* connection, i4_file* stream) {
    const Hash128 hash = readHash(stream);
    FileMeta* shared = sharedFile(gateway_, hash);
    // Files above the size a partial file can have get no answer, just like unshared ones.
    if (shared == nullptr || shared->getSize() > PartialFile::kMaxSize) return;
    const char* name = shared->getName();
    // The body size is fixed when the packet is begun, so the text field is measured first. A size
    // of 0 means there is no field to send, and the request goes unanswered.
    const uint32_t field = peerTextFieldSize(name);
    if (field == 0) return;
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kHashOnly + field, peer_op::fileNameAnswer);
    if (packet == nullptr) return;
    hash.write(&packet->stream());
    i4_str(name).writeTo(&packet->stream());
    sendPeerPacket(connection, packet);
}

// Opens a connection to an address named by the peer, so every check must pass before
// newConnection: a routable address, a nonzero port, no blacklist entry, and the consent of
// dhtMayCallBack.
void TransferConMessageHandler::callbackRequest(ConnectionInterface* connection, i4_file* stream) {
    const uint32_t address = stream->read_32();
    const uint16_t port = stream->read_16();
    uint8_t flag = 0;
    // minPayload guarantees only the 6 bytes of address and port. A packet that ends there makes
    // read_8 throw, which counts as flag 0; the error must not escape, or the request would be
    // dropped.
    try {
        flag = stream->read_8();
    } catch (const i4_err&) {
        flag = 0;
    }
    if (!isRoutableIp(address) || port == 0 || !theBlacklist.isAllowed(address)) return;
    if (!dhtMayCallBack(connection, address, port)) return;
    ConnectionService* service = gateway_.connectionService();
    if (service == nullptr) return;
    UserMeta target(address, port);
    int status = 0;
    // Only a nonzero flag passes this client's own port along; otherwise 0 is passed.
    const uint32_t ownPort = flag != 0 ? theConnectionOptions().you().port() : 0;
    service->newConnection(&target, status, true, ownPort);
}

void TransferConMessageHandler::tagRequest(ConnectionInterface* connection, i4_file* stream) {
    const Hash128 hash = readHash(stream);
    FileMeta* shared = sharedFile(gateway_, hash);
    if (shared == nullptr) return;
    // Local and transfer tags never leave the machine.
    FileMeta published(*shared);
    published.removeTransientTags();
    const uint16_t count = stream->read_16();
    // Each name found is answered with its own packet as soon as it is read. If the list is cut
    // short, the read error ends the loop, but the names before it have been answered already.
    for (uint32_t i = 0; i < count; ++i) {
        const i4_str name = readPeerString(stream);
        if (published.findTag(name.c_str()) == nullptr) continue;
        char value[kTagTextBytes];
        published.getTagText(name.c_str(), value, sizeof value);
        sendPeerInfoRequest(connection, hash, name.c_str(), value);
    }
}

// The stream is left just behind the hash, and whoever takes the hash set reads the rest. Both
// forms need a partial file; without one the packet is dropped.
void TransferConMessageHandler::partHashes(ConnectionInterface* connection, i4_file* stream, bool withCrumbs) {
    FoundDownload download(gateway_.downloads(), readHash(stream));
    if (!download) return;
    PartialFile* partial = download->partialFile();
    if (partial == nullptr) return;
    if (withCrumbs)
        // The crumb hashes held stay: a later set gives its part hashes
        // only; the download judges whose crumb hashes it takes.
        download->hashSetReceived(connection, stream);
    else
        partial->setPartHashes(stream);
}
