/*
 * Keeps its own copy of the peer's record, so the notification does not depend on the connection
 * that failed.
 */
#include "net/peer/BWConCantConnectMessage.h"

#include "net/ConnectionService.h"

BWConCantConnectMessage::BWConCantConnectMessage(const UserMeta& peer) : peer_(peer) {}

void BWConCantConnectMessage::execute()
{
    if (theConnectionService) theConnectionService->notifyConnectFailed(&peer_);
}
