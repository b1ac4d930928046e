#pragma once
// PortMapper: a router's port mapping as the firewall test sees it. The
// newest mapper constructed is the process-wide one until it is destroyed;
// every user checks the pointer first and goes on without port mapping when
// it is empty. This client constructs no mapper, so the pointer stays empty
// and the firewall test never maps a port.
#include <cstdint>
#include <vector>

class PortMapper
{
public:
    enum Protocol : int32_t { kUdp = 0, kTcp = 1 };

    struct PortEntry {
        Protocol protocol = kUdp;
        uint16_t internalPort = 0;
        uint16_t externalPort = 0;
        bool operator==(const PortEntry&) const = default;
    };

    // Becomes the process-wide mapper.
    PortMapper();
    // Clears the process-wide pointer when it names this mapper.
    virtual ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Whether a gateway was found.
    virtual bool isAvailable() = 0;
    // Prepares the gateway before a mapping.
    virtual void discover() = 0;
    // Ends a series of mappings.
    virtual void release() = 0;
    virtual bool addPortMapping(Protocol protocol, uint16_t internalPort, uint16_t externalPort) = 0;
    virtual bool removePortMapping(Protocol protocol, uint16_t externalPort) = 0;
    // The ports about to be mapped.
    virtual void setPortList(const std::vector<PortEntry>& ports) = 0;
};

// The process-wide mapper, or null (always null in this client). Any thread.
PortMapper* thePortMapper();
