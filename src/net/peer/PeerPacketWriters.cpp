/*
 * Builds the peer messages and hands them to the connection. A function works out the body size,
 * beginPeerPacket gets a packet of that size and writes the opcode, the payload follows in wire
 * order, and sendPeerPacket passes it on. The size must equal the bytes written afterwards, so a
 * change to a payload needs the same change in its size. Unsuitable arguments are turned away
 * before a packet is begun, because a begun packet is always carried through to sendPeerPacket.
 * Messages with no payload or just a hash share two helpers, and no state is kept between calls.
 */
#include "net/peer/PeerPacketWriters.h"

#include <cstring>
#include <string>

#include "core/hash/FileHash.h"
#include "core/ids/Hash128.h"
#include "core/records/Meta.h"
#include "i4min/string/i4_str.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/PeerOpcodes.h"
#include "net/peer/PeerPacketSink.h"

namespace {

// Longest text a u16 length field carries (0xFFFF is reserved).
constexpr size_t kMaxText = 0xFFFE;

// Null fails, while an empty text passes and becomes a field of two length bytes. The longest text
// that passes has 65,534 bytes.
bool textFits(const char* text) { return text && std::strlen(text) <= kMaxText; }

// A text field: u16 length and the bytes, as i4_str writes itself. The
// callers have checked textFits.
void writeText(i4_file& stream, const char* text) { i4_str(text).writeTo(&stream); }

// The && matters: without a packet nothing is queued and the answer is false.
bool sendOpcodeOnly(PeerPacketSink* connection, uint8_t opcode) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kOpcodeOnly, opcode);
    return packet && sendPeerPacket(connection, packet);
}

// The body is 1 + 16 = 17 bytes. The opcode alone tells these messages apart, so the caller must
// pass one whose payload is exactly one hash or id.
bool sendHashOnly(PeerPacketSink* connection, uint8_t opcode, const Hash128& hash) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kHashOnly, opcode);
    if (!packet) return false;
    hash.write(&packet->stream());
    return sendPeerPacket(connection, packet);
}

// Writes 24 bytes, the three starts first and then the three ends, not pair by pair. The ranges
// [0, 10), [10, 20) and [20, 30) go out as 0, 10, 20, 10, 20, 30.
void writeRanges(i4_file& stream, const uint32_t starts[3], const uint32_t ends[3]) {
    for (int i = 0; i < 3; ++i) stream.write_32(starts[i]);
    for (int i = 0; i < 3; ++i) stream.write_32(ends[i]);
}

}  // namespace

// A non-null result also proves that the connection is not null, which is why the writers check
// the packet alone before they go on.
TCPPacket* beginPeerPacket(PeerPacketSink* connection, uint32_t bodySize, uint8_t opcode) {
    if (!connection) return nullptr;
    TCPPacket* packet = connection->newPacket(bodySize);
    if (!packet) return nullptr;
    packet->stream().write_8(opcode);
    return packet;
}

// The connection must be the one that made the packet. It owns the packet after send, so callers
// must not touch it again. True means handed over for sending, not that the peer has received it.
bool sendPeerPacket(PeerPacketSink* connection, TCPPacket* packet) {
    connection->send(packet, 0);
    return true;
}

// The 0 for an unsendable text cannot be mistaken for an empty one, which takes 2 bytes. Writers
// still test textFits first, since a 0 added into a sum would go unnoticed.
uint32_t peerTextFieldSize(const char* text) {
    return textFits(text) ? static_cast<uint32_t>(2 + std::strlen(text)) : 0;
}

// The body is 1 + 16 + 12 + 12 = 41 bytes. The ranges are written as given, with no check of their
// order or of the file's length.
bool sendRequestParts(PeerPacketSink* connection, const Hash128& fileHash,
                      const uint32_t starts[3], const uint32_t ends[3]) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kRequestParts, peer_op::requestParts);
    if (!packet) return false;
    fileHash.write(&packet->stream());
    writeRanges(packet->stream(), starts, ends);
    return sendPeerPacket(connection, packet);
}

// The connection is checked first so that the extension is not asked to produce a text that could
// not be sent. If either text is too long the whole request is dropped, rather than sent without
// the extension.
bool sendRequestPartsWithExtension(PeerPacketSink* connection, const Hash128& fileHash,
                                   const uint32_t starts[3], const uint32_t ends[3],
                                   RequestExtension* extension) {
    if (!connection) return false;
    if (!extension) return sendRequestParts(connection, fileHash, starts, ends);
    // The name is copied at once, so it does not depend on the extension's buffer while
    // textForDownload runs. A null name becomes an empty text.
    const std::string name = extension->extensionName() ? extension->extensionName() : "";
    const i4_str produced = extension->textForDownload(fileHash);
    if (!textFits(name.c_str()) || !textFits(produced.c_str())) return false;
    // A name of 3 bytes and a text of 10 give 41 + 5 + 12 = 58. Two texts of the longest length
    // give 41 + 2 * 65,536 = 131,113, far within 32 bits.
    const uint32_t size = peer_body::kRequestParts + peerTextFieldSize(name.c_str()) +
                          peerTextFieldSize(produced.c_str());
    TCPPacket* packet = beginPeerPacket(connection, size, peer_op::requestParts);
    if (!packet) return false;
    fileHash.write(&packet->stream());
    writeRanges(packet->stream(), starts, ends);
    writeText(packet->stream(), name.c_str());
    produced.writeTo(&packet->stream());
    return sendPeerPacket(connection, packet);
}

bool sendNoSuchFile(PeerPacketSink* connection, const Hash128& fileHash) {
    return sendHashOnly(connection, peer_op::noSuchFile, fileHash);
}

bool sendOwnAddresses(PeerPacketSink* connection, uint32_t ownIp, uint32_t buddyIp) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kOwnAddresses, peer_op::ownAddresses);
    if (!packet) return false;
    packet->stream().write_32(ownIp);
    packet->stream().write_32(buddyIp);
    return sendPeerPacket(connection, packet);
}

// A text of 5 bytes makes a body of 1 + 2 + 5 = 8. An empty text is still sent, as a body of 3.
bool sendChatMessage(PeerPacketSink* connection, const char* text) {
    if (!textFits(text)) return false;
    TCPPacket* packet = beginPeerPacket(connection, 1 + peerTextFieldSize(text), peer_op::chatMessage);
    if (!packet) return false;
    writeText(packet->stream(), text);
    return sendPeerPacket(connection, packet);
}

// With revision 0, a file of exactly kPartSize bytes sends nothing and one byte more sends the
// request. From revision 1 on the size does not matter.
bool sendSetRequestFileId(PeerPacketSink* connection, const Hash128& fileHash,
                          uint64_t fileSize, bool hasPartialFile) {
    if (!connection || !hasPartialFile) return false;
    // Files larger than one part are asked for by id even from peers of
    // protocol revision 0.
    if (connection->peerRevision() < 1 && fileSize <= kPartSize) return false;
    return sendHashOnly(connection, peer_op::setRequestFileId, fileHash);
}

// The null check cannot be left to beginPeerPacket, because peerRevision is called before it. Both
// opcodes carry the same payload, so the choice changes one byte only.
bool sendHashSetRequest(PeerPacketSink* connection, const Hash128& fileHash) {
    if (!connection) return false;
    const uint8_t opcode = connection->peerRevision() >= 1 ? peer_op::hashSetRequestWithCrumbs
                                                           : peer_op::hashSetRequest;
    return sendHashOnly(connection, opcode, fileHash);
}

bool sendStartUploadRequest(PeerPacketSink* connection, const Hash128& fileHash) {
    return sendHashOnly(connection, peer_op::startUploadRequest, fileHash);
}

bool sendAcceptUpload(PeerPacketSink* connection) {
    return sendOpcodeOnly(connection, peer_op::acceptUpload);
}

bool sendCancelTransfer(PeerPacketSink* connection) {
    return sendOpcodeOnly(connection, peer_op::cancelTransfer);
}

bool sendOutOfPartRequests(PeerPacketSink* connection) {
    return sendOpcodeOnly(connection, peer_op::outOfPartRequests);
}

bool sendRequestFileName(PeerPacketSink* connection, const Hash128& fileHash) {
    return sendHashOnly(connection, peer_op::requestFileName, fileHash);
}

// The body is 1 + 4 + 2 + 1 = 8 bytes. It shares its opcode with sendCallBackWithoutFlag, so only
// the body length shows whether the flag byte is present.
bool sendFlockConPacketZ(PeerPacketSink* connection, uint32_t ip, uint16_t port, uint8_t value) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kCallBack, peer_op::callBack);
    if (!packet) return false;
    packet->stream().write_32(ip);
    packet->stream().write_16(port);
    packet->stream().write_8(value);
    return sendPeerPacket(connection, packet);
}

bool sendCallBackWithoutFlag(PeerPacketSink* connection, uint32_t ip, uint16_t port) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kCallBackWithoutFlag, peer_op::callBack);
    if (!packet) return false;
    packet->stream().write_32(ip);
    packet->stream().write_16(port);
    return sendPeerPacket(connection, packet);
}

bool sendFileHashNotice(PeerPacketSink* connection, const Hash128& fileHash) {
    return sendHashOnly(connection, peer_op::fileHashNotice, fileHash);
}

bool sendQueueRank(PeerPacketSink* connection, uint32_t rank) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kQueueRank, peer_op::queueRank);
    if (!packet) return false;
    packet->stream().write_32(rank);
    return sendPeerPacket(connection, packet);
}

// Null and empty differ: null asks for the list of directories with a body of 1 byte, while an
// empty name asks for the files of a directory with that name, in a body of 3.
bool sendAskSharedFiles(PeerPacketSink* connection, const char* directoryName) {
    if (!directoryName) return sendOpcodeOnly(connection, peer_op::askSharedDirs);
    if (!textFits(directoryName)) return false;
    TCPPacket* packet = beginPeerPacket(connection, 1 + peerTextFieldSize(directoryName),
                                        peer_op::askSharedFilesInDir);
    if (!packet) return false;
    writeText(packet->stream(), directoryName);
    return sendPeerPacket(connection, packet);
}

bool sendSharedDenied(PeerPacketSink* connection) {
    return sendOpcodeOnly(connection, peer_op::sharedDenied);
}

// Despite its name this asks the peer for an address, and the message with the matching payload is
// the one sendCallbackAddress writes.
bool sendPing(PeerPacketSink* connection) {
    return sendOpcodeOnly(connection, peer_op::askAddress);
}

// remoteIp and remotePort are read here, before beginPeerPacket could catch a null connection,
// hence the separate check.
bool sendCallbackAddress(PeerPacketSink* connection) {
    if (!connection) return false;
    return sendCallbackAddress(connection, connection->remoteIp(), connection->remotePort());
}

// The address is expected with its first octet in the lowest byte, as remoteIp gives it, so the
// little-endian write puts the octets out in their usual order.
bool sendCallbackAddress(PeerPacketSink* connection, uint32_t ip, uint16_t port) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kTellAddress,
                                        peer_op::tellAddress);
    if (!packet) return false;
    packet->stream().write_32(ip);
    packet->stream().write_16(port);
    return sendPeerPacket(connection, packet);
}

bool sendBuddyPacketD(PeerPacketSink* connection) {
    if (!connection) return false;
    return sendBuddyPacketD(connection, connection->remoteIp());
}

// Carries no port, unlike sendCallbackAddress: 1 + 4 = 5 bytes.
bool sendBuddyPacketD(PeerPacketSink* connection, uint32_t ip) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kTestedOpen, peer_op::testedOpen);
    if (!packet) return false;
    packet->stream().write_32(ip);
    return sendPeerPacket(connection, packet);
}

bool sendSourceExtensionRequest(PeerPacketSink* connection, const Hash128& fileHash) {
    return sendHashOnly(connection, peer_op::sourceExtensionRequest, fileHash);
}

// The value is the index of a crumb the sender has verified. The body is 1 + 16 + 4 = 21 bytes.
bool sendPartRequestJ(PeerPacketSink* connection, const Hash128& fileHash, uint32_t value) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kCrumbNotice, peer_op::crumbNotice);
    if (!packet) return false;
    fileHash.write(&packet->stream());
    packet->stream().write_32(value);
    return sendPeerPacket(connection, packet);
}

bool sendPluginUploadNotice(PeerPacketSink* connection, const Hash128& fileHash, const char* text) {
    if (!textFits(text)) return false;
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kHashOnly + peerTextFieldSize(text),
                                        peer_op::pluginUploadNotice);
    if (!packet) return false;
    fileHash.write(&packet->stream());
    writeText(packet->stream(), text);
    return sendPeerPacket(connection, packet);
}

// Works in two passes: the first picks the names and adds up the size, the second writes them,
// since the packet needs its exact size and the count comes before the names. Names that are null,
// already in the record or too long are skipped without failing the rest. A name listed twice is
// sent twice, because only the record is checked.
bool requestHandlerTags(PeerPacketSink* connection, const Hash128& fileHash,
                        const Meta* fileRecord, const std::vector<const char*>& handlerNames) {
    if (!connection || !fileRecord) return false;
    std::vector<std::string> names;
    // Starts at 17 + 2 = 19, the second part being the u16 count. A handler "abc" becomes a name
    // of 5 bytes and adds 7, giving 26. The sum is kept in 64 bits so that it cannot wrap before
    // it is tested.
    uint64_t size = peer_body::kHashOnly + 2;
    for (const char* handler : handlerNames) {
        if (!handler) continue;
        std::string name;
        // Neither prefix byte is zero, so the name stays a whole C string and strlen agrees with
        // name.size() in the sum below.
        name += static_cast<char>(0xFE);
        name += static_cast<char>(0x01);
        name += handler;
        if (fileRecord->findTag(name.c_str())) continue;
        if (!textFits(name.c_str())) continue;
        size += 2 + name.size();
        names.push_back(std::move(name));
    }
    // The count field is a u16, so more than 65,535 names cannot be stated.
    if (names.empty() || names.size() > 0xFFFF || size > 0xFFFFFFFFu) return false;
    TCPPacket* packet = beginPeerPacket(connection, static_cast<uint32_t>(size),
                                        peer_op::handlerTagRequest);
    if (!packet) return false;
    fileHash.write(&packet->stream());
    packet->stream().write_16(static_cast<uint16_t>(names.size()));
    for (const std::string& name : names) writeText(packet->stream(), name.c_str());
    return sendPeerPacket(connection, packet);
}

// Both texts must fit or nothing is sent. A 4-byte name with a 6-byte value gives 17 + 6 + 8 = 31.
bool sendHandlerTag(PeerPacketSink* connection, const Hash128& fileHash, const char* tagName,
                    const char* tagValue) {
    if (!textFits(tagName) || !textFits(tagValue)) return false;
    const uint32_t size =
        peer_body::kHashOnly + peerTextFieldSize(tagName) + peerTextFieldSize(tagValue);
    TCPPacket* packet = beginPeerPacket(connection, size, peer_op::handlerTag);
    if (!packet) return false;
    fileHash.write(&packet->stream());
    writeText(packet->stream(), tagName);
    writeText(packet->stream(), tagValue);
    return sendPeerPacket(connection, packet);
}

// The body is 1 + 16 + 4 + 2 + 1 = 24 bytes, ending in the fixed version byte.
bool sendFlockConPacketO(PeerPacketSink* connection, const Hash128& id, uint32_t ip, uint16_t port) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kAskCallBack, peer_op::askCallBack);
    if (!packet) return false;
    id.write(&packet->stream());
    packet->stream().write_32(ip);
    packet->stream().write_16(port);
    packet->stream().write_8(1);
    return sendPeerPacket(connection, packet);
}

// Same layout as sendFlockConPacketO without the last byte, so 23 bytes.
bool sendFlockConPacketP(PeerPacketSink* connection, const Hash128& id, uint32_t ip, uint16_t port) {
    TCPPacket* packet = beginPeerPacket(connection, peer_body::kCallBackPassed, peer_op::callBackPassed);
    if (!packet) return false;
    id.write(&packet->stream());
    packet->stream().write_32(ip);
    packet->stream().write_16(port);
    return sendPeerPacket(connection, packet);
}

bool sendFlockConPacketQ(PeerPacketSink* connection, const Hash128& id) {
    return sendHashOnly(connection, peer_op::noSuchClient, id);
}
