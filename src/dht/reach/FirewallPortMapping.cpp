// The firewall test's port mapping: a firewalled verdict first asks the
// router to forward the DHT's UDP port and the peer door's TCP port, then
// tests again.
#include "dht/reach/FirewallTask.h"

#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "dht/node/FlockContext.h"
#include "dht/reach/PortMapper.h"
#include "dht/reach/UPnPForwardThread.h"

PortMapper* FirewallHost::portMapper()
{
    return thePortMapper();
}

void FirewallHost::forwardPorts(uint16_t udpPort, uint16_t tcpPort)
{
    UPnPForwardThread::launch(udpPort, tcpPort);
}

bool FirewallTask::mayMapPorts()
{
    if (portMappingTried_) return false;
    PortMapper* mapper = host_.portMapper();
    return mapper && mapper->isAvailable() && host_.portMappingEnabled();
}

void FirewallTask::tryUPnP()
{
    portMappingTried_ = true;
    PortMapper* mapper = host_.portMapper();
    if (!mapper || !mapper->isAvailable()) return;
    if (AppUI* ui = theAppUI()) ui->printLine("%s...", stringTable().lookupCStr("tryingUPNP", "Trying UPnP"));
    host_.forwardPorts(context_.ownPort, host_.doorPort());
    state_ = kPortMapping;
    counter_ = 0;
    sync();
}
