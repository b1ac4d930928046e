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
    int number = 0;
    for (const std::shared_ptr<Buddy>& buddy : buddies_) {
        ++number;
        UserMeta* peer = buddy->connection ? buddy->connection->getPeer() : nullptr;
        if (peer)
            ui->printLine("%d) %s", number, peer->getName().c_str());
        else
            ui->printLine("%d) %s", number, buddy->id.toHexString().c_str());
    }
}
