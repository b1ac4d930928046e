/*
 * Reads wall time from system_clock and the millisecond scale from steady_clock, which changes to
 * the wall time do not move.
 */
#include "dht/node/FlockClock.h"

#include <chrono>

int64_t SystemFlockClock::epochSeconds() const
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemFlockClock::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
