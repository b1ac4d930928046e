/*
 * Forwards the connection core's questions to the installed DHT; without one, the first two answer
 * false and the call-back check answers true.
 */
#include "net/peer/DHTLink.h"

DHTLink* theDHTLink = nullptr;

bool dhtAskFor(UserMeta* peer)
{
    return theDHTLink && peer ? theDHTLink->askFor(peer) : false;
}

bool dhtGetServerAddress(uint32_t& ip, uint16_t& port)
{
    return theDHTLink ? theDHTLink->getServerAddress(ip, port) : false;
}

bool dhtMayCallBack(ConnectionInterface* from, uint32_t ip, uint16_t port)
{
    return theDHTLink ? theDHTLink->mayCallBack(from, ip, port) : true;
}
