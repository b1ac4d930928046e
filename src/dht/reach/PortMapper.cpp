/*
 * Holds the process-wide mapper in an atomic pointer, so threads can look it up without a lock of
 * their own.
 */
#include "dht/reach/PortMapper.h"

#include <atomic>

namespace {

std::atomic<PortMapper*> currentMapper{nullptr};

}  // namespace

PortMapper::PortMapper()
{
    currentMapper.store(this);
}

PortMapper::~PortMapper()
{
    PortMapper* self = this;
    // If A and then B were constructed, destroying A leaves B in place.
    currentMapper.compare_exchange_strong(self, nullptr);
}

PortMapper* thePortMapper()
{
    return currentMapper.load();
}
