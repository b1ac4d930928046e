/*
 * Runs the directory's expiry at each interval with the current epoch seconds, and does nothing
 * without a directory.
 */
#include "dht/directory/ServiceCleaner.h"

#include "dht/node/FlockContext.h"
#include "dht/directory/ServiceDirectory.h"

void ServiceCleaner::run()
{
    if (context_.directory != nullptr)
        context_.directory->expire(flockEpochSeconds(context_), ServiceDirectory::kMaxAgeSeconds);
}
