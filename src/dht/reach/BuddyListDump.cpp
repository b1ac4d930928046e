// The buddy list's console listing.
#include "dht/reach/BuddyList.h"

#include "core/ui/AppUI.h"
#include "i4min/string/i4_str.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

void BuddyList::dump() const
{
    AppUI* ui = theAppUI();
    if (!ui) return;
    ui->printLine("Buddies:");
    for (const std::shared_ptr<Buddy>& buddy : buddies_) {
        UserMeta* peer = buddy->connection ? buddy->connection->getPeer() : nullptr;
        // A buddy that has not connected yet has no name: its ID tells which
        // node it is.
        ui->printLine("%s", peer ? peer->getName().c_str() : buddy->id.toHexString().c_str());
    }
}
