/*
 * Has the directory, when there is one, drop entries past its age limit, measured in epoch
 * seconds.
 */
#include "dht/ServiceCleaner.h"

#include "dht/FlockContext.h"
#include "dht/ServiceDirectory.h"

void ServiceCleaner::run()
{
    if (context_.directory != nullptr)
        context_.directory->expire(flockEpochSeconds(context_), ServiceDirectory::kMaxAgeSeconds);
}
