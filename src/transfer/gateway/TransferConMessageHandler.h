#pragma once
// TransferConMessageHandler: the transfer side's handler of the peer
// opcodes (TransferGatewayImp::kOpcodes). It reads each packet's fields,
// finds the download or shared file concerned and calls the download pool,
// a download, its partial file or the upload side, or answers the peer
// directly. It keeps no state of its own.
//
// A packet from a user without a live connection is dropped unread. Before
// any field is read, a packet shorter than the fixed fields of its opcode
// (minPayload) is refused with a verbose line; a data packet ('F') whose
// data is not exactly its range also is, and closes its connection. A
// variable part cut short raises the stream's read error, which the
// connection service's dispatch turns into dropping the packet. Packets for
// unknown downloads and unshared files are dropped.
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

class TransferConMessageHandler : public MessageHandler {
public:
    // Strings from peers keep at most this many bytes (the rest is read and
    // dropped).
    static constexpr int64_t kMaxPeerString = 300;
    // Payload bytes (after the opcode) of a data packet's fixed fields: the
    // file hash, u32 start and u32 end.
    static constexpr int64_t kDataHeader = 16 + 4 + 4;

    explicit TransferConMessageHandler(TransferGateway& gateway);

    bool handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream) override;

    // The fixed payload bytes (after the opcode) that the handler reads
    // before it acts on a packet of the opcode: the hash, counts and fixed
    // fields; 0 for an opcode without any.
    static int64_t minPayload(uint8_t opcode);

    // The crumb map (crumbs bits) of a peer's bit array for a file of size
    // bytes: an empty array is the whole file, partMapBits(size) bits a
    // part map, crumbs bits a crumb map.
    // False for any other count.
    static bool crumbMapFromPeer(const boolarray& bits, uint64_t size, uint32_t crumbs, boolarray& out);

private:
    void receiveData(ConnectionInterface* connection, i4_file* stream);
    void partMap(UserMeta* peer, ConnectionInterface* connection, i4_file* stream);
    void ownAddresses(ConnectionInterface* connection, i4_file* stream);
    void fileNameRequest(ConnectionInterface* connection, i4_file* stream);
    void callbackRequest(ConnectionInterface* connection, i4_file* stream);
    void tagRequest(ConnectionInterface* connection, i4_file* stream);
    void partHashes(ConnectionInterface* connection, i4_file* stream, bool withCrumbs);

    TransferGateway& gateway_;
};
