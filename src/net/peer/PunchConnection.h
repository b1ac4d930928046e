#pragma once
#include <cstdint>

#include "net/peer/BWConnection.h"

class SocketPool;

// An outgoing connection whose socket is bound to a given local port.
class PunchConnection : public BWConnection {
public:
    PunchConnection(uint32_t ip, uint32_t port, uint8_t protocolByte, bool keep,
                    uint32_t localPort);
    bool connect(SocketPool* pool) override;
    uint32_t localPort() const { return localPort_; }

private:
    uint32_t localPort_;
};
