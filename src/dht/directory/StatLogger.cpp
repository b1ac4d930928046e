/*
 * Prints the estimated user count and the number of stored entries through flockPrintLine, showing
 * 0 where the contact list or directory is null.
 */
#include "dht/directory/StatLogger.h"

#include "dht/routing/ContactList.h"
#include "dht/node/FlockContext.h"
#include "dht/directory/ServiceDirectory.h"

void StatLogger::run()
{
    const uint32_t users = context_.contacts != nullptr ? context_.contacts->estimateNetworkUsers() : 0;
    const uint32_t held =
        context_.directory != nullptr ? static_cast<uint32_t>(context_.directory->table().count()) : 0;
    flockPrintLine(context_, "Users: %u, Indexing: %u", users, held);
}
