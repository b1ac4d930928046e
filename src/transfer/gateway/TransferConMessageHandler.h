#pragma once
// TransferConMessageHandler: the transfer side's handler of the peer
// opcodes (TransferGatewayImp::kOpcodes). It reads each packet's fields,
// finds the download or shared file concerned and calls the download pool,
// a download, its partial file or the upload side, or answers the peer
// directly. It keeps no state of its own.
//
// A packet from a user without a live connection is dropped unread. A packet
// cut short raises the stream's read error, which the connection's dispatch
// turns into closing that connection. Packets for unknown downloads and
// unshared files are dropped.
//
// Runs on the task thread inside the connection service's dispatch.

#include <cstdint>

#include "net/ConnectionService.h"

class ConnectionInterface;
class Download;
class Hash128;
class TransferGateway;
class boolarray;
class i4_file;

// Opcodes of the transfer side that the peer-protocol table does not name.
namespace transfer_op {
constexpr uint8_t clientOld = 0x05;
constexpr uint8_t sendingPart = 0x46;        // 'F'
constexpr uint8_t endOfDownload = 0x49;      // 'I'
constexpr uint8_t fileName = 0x59;           // 'Y'
constexpr uint8_t sourceExtensionAnswer = 0x67;  // 'g'
constexpr uint8_t sourceExtensionNotice = 0x66;  // 'f'
}  // namespace transfer_op

class TransferConMessageHandler : public MessageHandler {
public:
    // Strings from peers keep at most this many bytes (the rest is read and
    // dropped).
    static constexpr int64_t kMaxPeerString = 300;
    static constexpr uint64_t kPartSize = 9'728'000;

    explicit TransferConMessageHandler(TransferGateway& gateway);

    bool handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream) override;

    // The crumb map (crumbs bits) of a peer's bit array for a file of size
    // bytes: an empty array is the whole file, parts + 1 bits
    // (floor(size / 9,728,000) + 1) a part map, crumbs bits a crumb map.
    // False for any other count.
    static bool crumbMapFromPeer(const boolarray& bits, uint64_t size, uint32_t crumbs, boolarray& out);

private:
    void receiveData(ConnectionInterface* connection, i4_file* stream);
    void partMap(UserMeta* peer, ConnectionInterface* connection, i4_file* stream);
    void ownAddresses(ConnectionInterface* connection, i4_file* stream);
    void fileNameRequest(ConnectionInterface* connection, i4_file* stream);
    void callbackRequest(ConnectionInterface* connection, i4_file* stream);
    void tagRequest(ConnectionInterface* connection, i4_file* stream);
    void partHashes(i4_file* stream, bool withCrumbs);

    TransferGateway& gateway_;
};
