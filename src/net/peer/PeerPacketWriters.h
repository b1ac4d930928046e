#pragma once
// Writers of the outgoing peer messages, one function per message (the
// hello, its answer and the address report are the peer connection's own;
// the writers that look into the shared files are in share/SharePacketWriters.h).
//
// Every writer: sends nothing for a null connection (or a null text, record
// or name list where it takes one); asks the connection for a packet of the
// message's exact body size (opcode included); writes the opcode and the
// payload (integers little-endian, hashes as 16 raw bytes, texts as a u16
// length and the bytes); queues it with send(packet, 0). Each answers
// whether a packet was queued. A text too long for its u16 length field
// (65,535 bytes or more) sends nothing.

#include <cstdint>
#include <vector>

class Hash128;
class Meta;
class PeerPacketSink;
class TCPPacket;
class i4_str;

// Fixed body sizes, opcode included.
namespace peer_body {
constexpr uint32_t kOpcodeOnly = 1;
constexpr uint32_t kHashOnly = 17;           // opcode, file hash
constexpr uint32_t kRequestParts = 41;       // hash, 3 starts, 3 ends
constexpr uint32_t kOwnAddresses = 9;
constexpr uint32_t kCallBack = 8;            // 'Z': address, port, flag
constexpr uint32_t kCallBackWithoutFlag = 7; // 'Z' relayed for a datagram 24
constexpr uint32_t kQueueRank = 5;
constexpr uint32_t kTellAddress = 7;
constexpr uint32_t kTestedOpen = 5;
constexpr uint32_t kCrumbNotice = 21;
constexpr uint32_t kAskCallBack = 24;
constexpr uint32_t kCallBackPassed = 23;
}  // namespace peer_body

// The transfer side's optional extension of the 'G' request: its name and
// the text it produces for the download of a file.
class RequestExtension {
public:
    virtual ~RequestExtension() = default;
    virtual const char* extensionName() = 0;
    virtual i4_str textForDownload(const Hash128& fileHash) = 0;
};

// Starts a packet: null for a null connection or when it gives no packet;
// otherwise the opcode has been written. Finish it with sendPacket.
TCPPacket* beginPeerPacket(PeerPacketSink* connection, uint32_t bodySize, uint8_t opcode);
// Queues a packet begun with beginPeerPacket; true.
bool sendPeerPacket(PeerPacketSink* connection, TCPPacket* packet);
// Body bytes of a text field (u16 length and the bytes); 0 for a text that
// cannot be sent (null, or 65,535 bytes or more).
uint32_t peerTextFieldSize(const char* text);

// 'G': the ranges [starts[i], ends[i]) of a file.
bool sendRequestParts(PeerPacketSink* connection, const Hash128& fileHash,
                      const uint32_t starts[3], const uint32_t ends[3]);
// 'G' followed, when an extension is given, by its name and the text it
// produces for the file (body 45 + s1 + s2); without one, as sendRequestParts.
bool sendRequestPartsWithExtension(PeerPacketSink* connection, const Hash128& fileHash,
                                   const uint32_t starts[3], const uint32_t ends[3],
                                   RequestExtension* extension);
bool sendNoSuchFile(PeerPacketSink* connection, const Hash128& fileHash);        // 'H'
bool sendOwnAddresses(PeerPacketSink* connection, uint32_t ownIp, uint32_t buddyIp);  // 'M'
bool sendChatMessage(PeerPacketSink* connection, const char* text);             // 'N'
// 'O', asking a source for a download's file. Only once the download has its
// partial file, and to a peer of revision 0 only for a file of more than one
// part; false (nothing sent) otherwise.
bool sendSetRequestFileId(PeerPacketSink* connection, const Hash128& fileHash,
                          uint64_t fileSize, bool hasPartialFile);
// 'i' to a peer of revision 1 or more, else 'Q'.
bool sendHashSetRequest(PeerPacketSink* connection, const Hash128& fileHash);
bool sendStartUploadRequest(PeerPacketSink* connection, const Hash128& fileHash);  // 'T'
bool sendAcceptUpload(PeerPacketSink* connection);                              // 'U'
bool sendCancelTransfer(PeerPacketSink* connection);                            // 'V'
bool sendOutOfPartRequests(PeerPacketSink* connection);                         // 'W'
bool sendRequestFileName(PeerPacketSink* connection, const Hash128& fileHash);  // 'X'
// 'Z': a buddy asks its client to call the peer at ip:port back; value is
// the flag byte. The form without it is the one relayed for a datagram 24.
bool sendFlockConPacketZ(PeerPacketSink* connection, uint32_t ip, uint16_t port, uint8_t value);
bool sendCallBackWithoutFlag(PeerPacketSink* connection, uint32_t ip, uint16_t port);
bool sendFileHashNotice(PeerPacketSink* connection, const Hash128& fileHash);   // '['
bool sendQueueRank(PeerPacketSink* connection, uint32_t rank);                  // 0x5C
// ']' without a name (null), '^' with the directory name.
bool sendAskSharedFiles(PeerPacketSink* connection, const char* directoryName);
bool sendSharedDenied(PeerPacketSink* connection);                              // 'a'
bool sendPing(PeerPacketSink* connection);                                      // 'b'
// 'c' with the connection's own remoteIp and remotePort, or with the
// address and port given.
bool sendCallbackAddress(PeerPacketSink* connection);
bool sendCallbackAddress(PeerPacketSink* connection, uint32_t ip, uint16_t port);
// 'd' with the connection's remoteIp, or with the address given.
bool sendBuddyPacketD(PeerPacketSink* connection);
bool sendBuddyPacketD(PeerPacketSink* connection, uint32_t ip);
bool sendSourceExtensionRequest(PeerPacketSink* connection, const Hash128& fileHash);  // 'e'
bool sendPartRequestJ(PeerPacketSink* connection, const Hash128& fileHash, uint32_t value);  // 'j'
bool sendPluginUploadNotice(PeerPacketSink* connection, const Hash128& fileHash,
                            const char* text);                                  // 'l'
// 'm': for every named handler (null entries have no name), the tag name
// 0xFE, 0x01 and the handler's name, unless the file's record already holds
// a tag of that name; nothing when no name is left.
bool requestHandlerTags(PeerPacketSink* connection, const Hash128& fileHash,
                        const Meta* fileRecord, const std::vector<const char*>& handlerNames);
// 'n': one tag held for the file, by name and value.
bool sendHandlerTag(PeerPacketSink* connection, const Hash128& fileHash, const char* tagName,
                    const char* tagValue);
// The same message under the name the download side uses.
inline bool sendPeerInfoRequest(PeerPacketSink* connection, const Hash128& fileHash,
                                const char* tagName, const char* tagValue) {
    return sendHandlerTag(connection, fileHash, tagName, tagValue);
}
// 'o': the id, the DHT's own address and port, and the byte 1.
bool sendFlockConPacketO(PeerPacketSink* connection, const Hash128& id, uint32_t ip,
                         uint16_t port);
bool sendFlockConPacketP(PeerPacketSink* connection, const Hash128& id, uint32_t ip,
                         uint16_t port);                                        // 'p'
bool sendFlockConPacketQ(PeerPacketSink* connection, const Hash128& id);       // 'q'
