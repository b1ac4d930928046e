/*
 * Maps object addresses to ids under one mutex, which each method holds for its whole body. Only
 * idFor adds entries; forget and keepOnly drop them, and an address seen again after that draws
 * the next number.
 */
#include "app/controller/ControllerHandles.h"

#include <algorithm>

namespace ctl {

uint32_t HandleTable::idFor(const void* object)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = ids_.find(object);
    if (it != ids_.end()) return it->second;
    const uint32_t id = next_;
    next_ += step_;
    if (next_ < id) next_ = first_;  // wrapped after four billion objects
    ids_.emplace(object, id);
    return id;
}

uint32_t HandleTable::find(const void* object) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = ids_.find(object);
    return it == ids_.end() ? 0 : it->second;
}

void HandleTable::forget(const void* object)
{
    std::lock_guard<std::mutex> guard(lock_);
    ids_.erase(object);
}

void HandleTable::keepOnly(const std::vector<const void*>& live)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Addresses are compared and not followed, so the list may name objects already released. An
    // empty list clears the table.
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (std::find(live.begin(), live.end(), it->first) == live.end())
            it = ids_.erase(it);
        else
            ++it;
    }
}

size_t HandleTable::size() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return ids_.size();
}

}  // namespace ctl
