#pragma once
// "testupnp [off]": tries the router's port mapping by hand. With a gateway
// that is available it prepares the gateway, then maps the external TCP
// port 8888 to the peer door's default port 4662, or with "off" (in any
// case) removes that mapping. Without a gateway, or with one that is not
// available, it does nothing. The client registers no such command.
#include <cstdint>

#include "core/app/ServantCommand.h"

class UserCommand;

class TestUPNPSC : public ServantCommand
{
public:
    static constexpr uint16_t kInternalPort = 4662;
    static constexpr uint16_t kExternalPort = 8888;

    TestUPNPSC();
    void execute(UserCommand& command) override;
};
