#pragma once
// The DHT's UDP port kind.
#include <cstdint>

#include "net/UDPDynamicAnnex.h"

// A UDP port that prints the datagrams that do not start with the protocol
// byte (through the verbose output) and otherwise ignores them.
class QZPAnnex : public UDPDynamicAnnex {
public:
    explicit QZPAnnex(uint8_t protocolByte);
    QZPAnnex(uint32_t port, int32_t waitMs, uint8_t protocolByte);

    void foreignDatagram(int64_t length) override;
};
