#pragma once
// FlockConMessageHandler: the DHT's opcodes over TCP peer connections: a
// peer asks for the address it connects from ('b'), tells this node the
// address it sees ('c', 'k'), reports that its firewall-test connection
// came through ('d'), asks this node as a buddy to have its client call
// back ('o'), and answers such a request ('p' passed on, 'q' no such client).
#include <cstdint>

#include "net/ConnectionService.h"

class FlockGateway;

class FlockConMessageHandler : public MessageHandler {
public:
    static constexpr uint8_t kAskAddress = 0x62;      // 'b'
    static constexpr uint8_t kTellAddress = 0x63;     // 'c': u32 IPv4, u16 port
    static constexpr uint8_t kTestedOpen = 0x64;      // 'd': u32 IPv4
    static constexpr uint8_t kAddressReport = 0x6B;   // 'k': u32 IPv4
    static constexpr uint8_t kCallRequest = 0x6F;     // 'o': ID16, u32 IPv4, u16 port, u8 version
    static constexpr uint8_t kCallPassed = 0x70;      // 'p': ID16, u32 IPv4, u16 port
    static constexpr uint8_t kNoSuchClient = 0x71;    // 'q': ID16
    // In the order they are registered.
    static constexpr uint8_t kOpcodes[7] = {kTestedOpen,  kAddressReport, kAskAddress, kTellAddress,
                                            kCallRequest, kCallPassed,    kNoSuchClient};

    explicit FlockConMessageHandler(FlockGateway& gateway) : gateway_(gateway) {}

    bool handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream) override;

private:
    FlockGateway& gateway_;
};
