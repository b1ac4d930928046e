/*
 * Passes one console command on to the gateway, checking availability before discovery and running
 * discovery before the mapping is changed.
 */
#include "app/TestUPnPCommand.h"

#include "app/UPnPGateway.h"
#include "core/app/UserCommand.h"
#include "i4min/string/i4_text.h"

TestUPNPSC::TestUPNPSC() : ServantCommand("testupnp", "") {}

void TestUPNPSC::execute(UserCommand& command)
{
    UPnPGateway* gateway = theUPnPGateway();
    if (!gateway || !gateway->isAvailable()) return;
    gateway->discover();
    const char* argument = command.nextArg();
    // Any other word, or none, adds the mapping.
    if (argument && i4_stricmp(argument, "off") == 0)
        gateway->removePortMapping(UPnPGateway::kTcp, kExternalPort);
    else
        gateway->addPortMapping(UPnPGateway::kTcp, kInternalPort, kExternalPort);
}
