#pragma once
// The client's interface to a router's port mapping. One process-wide
// pointer names the gateway object; every user checks it first and goes on
// without port mapping when it is empty. This client builds no gateway, so
// the pointer stays empty; the operations here do nothing.
#include <cstdint>
#include <string>
#include <vector>

class UPnPGateway
{
public:
    enum Protocol : int32_t { kUdp = 0, kTcp = 1 };

    struct PortEntry {
        Protocol protocol = kUdp;
        uint16_t internalPort = 0;
        uint16_t externalPort = 0;
    };

    // Becomes the process-wide gateway.
    UPnPGateway();
    // Clears the process-wide pointer when it names this gateway.
    virtual ~UPnPGateway();
    UPnPGateway(const UPnPGateway&) = delete;
    UPnPGateway& operator=(const UPnPGateway&) = delete;

    // Whether a gateway was found.
    virtual bool isAvailable() { return false; }
    // Prepares the gateway before a mapping.
    virtual void discover() {}
    // Ends a series of mappings.
    virtual void release() {}
    virtual bool addPortMapping(Protocol /*protocol*/, uint16_t /*internalPort*/, uint16_t /*externalPort*/)
    {
        return false;
    }
    virtual bool removePortMapping(Protocol /*protocol*/, uint16_t /*externalPort*/) { return false; }
    // The ports about to be mapped.
    virtual void setPortList(const std::vector<PortEntry>& /*ports*/) {}

private:
    std::string text_;
};

// The process-wide gateway, or null (always null in this client).
UPnPGateway* theUPnPGateway();
