#pragma once
// The client's interface to a router's port mapping: the port mapper that
// the firewall test and "testupnp" ask. It is the process-wide mapper while
// it exists; every user checks the pointer first and goes on without port
// mapping when it is empty. This client builds no gateway, so the pointer
// stays empty; the operations here do nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "dht/reach/PortMapper.h"

class UPnPGateway : public PortMapper
{
public:
    UPnPGateway() = default;
    ~UPnPGateway() override = default;

    bool isAvailable() override { return false; }
    void discover() override {}
    void release() override {}
    bool addPortMapping(Protocol /*protocol*/, uint16_t /*internalPort*/, uint16_t /*externalPort*/) override
    {
        return false;
    }
    bool removePortMapping(Protocol /*protocol*/, uint16_t /*externalPort*/) override { return false; }
    void setPortList(const std::vector<PortEntry>& /*ports*/) override {}

private:
    std::string text_;
};

// The process-wide gateway, or null (always null in this client).
UPnPGateway* theUPnPGateway();
