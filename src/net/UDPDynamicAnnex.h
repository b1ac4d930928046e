#pragma once

#include <cstdint>

#include "net/UDPAnnex.h"

class UDPDynamicAnnex;
class i4_address;
class i4_file;

// What a datagram handler is given; one record per annex, overwritten for
// every datagram. The stream stands after the opcode and ends with the
// datagram; the sender belongs to the annex and is valid only during the
// call (clone it to keep it).
struct UDPMessage {
    uint32_t opcode = 0;
    UDPDynamicAnnex* annex = nullptr;
    i4_file* stream = nullptr;
    const i4_address* sender = nullptr;
    uint32_t length = 0;  // payload bytes after the opcode
};

class UDPMessageHandler {
public:
    virtual ~UDPMessageHandler() = default;
    virtual void onMessage(UDPMessage& message) = 0;
};

// An annex that dispatches each datagram by its opcode byte to one of 256
// handlers (not owned, all null at first). A datagram with no handler for its
// opcode is ignored. A foreign datagram is dispatched the same way, so its
// first byte serves as the opcode.
class UDPDynamicAnnex : public UDPAnnex {
public:
    static constexpr int kHandlers = 256;

    explicit UDPDynamicAnnex(uint8_t protocolByte);
    UDPDynamicAnnex(uint32_t port, int32_t waitMs, uint8_t protocolByte);

    void dispatch(int64_t length) override;
    void foreignDatagram(int64_t length) override;

    void setHandler(uint8_t opcode, UDPMessageHandler* handler) { handlers_[opcode] = handler; }
    UDPMessageHandler* handler(uint8_t opcode) const { return handlers_[opcode]; }

protected:
    // Reads the opcode and calls its handler; length counts the opcode.
    void dispatchByOpcode(int64_t length);

    UDPMessageHandler* handlers_[kHandlers] = {};
    UDPMessage message_;
};
