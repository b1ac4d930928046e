#pragma once
// FlockConMessageHandler: the DHT's opcodes over TCP peer connections: a
// peer asks for the address it connects from ('b'), tells this node the
// address it sees ('c', 'k'), reports that its firewall-test connection
// came through ('d'), asks this node as a buddy to have its client call
// back ('o'), and answers such a request ('p' passed on, 'q' no such client).
#include <cstdint>

#include "net/ConnectionService.h"
#include "net/peer/PeerOpcodes.h"

class FlockGateway;

class FlockConMessageHandler : public MessageHandler {
public:
    // The opcodes handled (net/peer/PeerOpcodes.h), in the order they are
    // registered.
    static constexpr uint8_t kOpcodes[7] = {peer_op::testedOpen,  peer_op::addressReport,  peer_op::askAddress,
                                            peer_op::tellAddress, peer_op::askCallBack,    peer_op::callBackPassed,
                                            peer_op::noSuchClient};

    explicit FlockConMessageHandler(FlockGateway& gateway) : gateway_(gateway) {}

    bool handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream) override;

private:
    FlockGateway& gateway_;
};
