#include "dht/ServiceCleaner.h"

#include "dht/FlockContext.h"
#include "dht/ServiceDirectory.h"

bool ServiceCleaner::doTask(int32_t elapsedMs)
{
    timerMs_ += elapsedMs;
    if (timerMs_ <= kIntervalMs) return false;
    timerMs_ = 0;
    if (context_.directory != nullptr)
        context_.directory->expire(flockEpochSeconds(context_), ServiceDirectory::kMaxAgeSeconds);
    return false;
}
