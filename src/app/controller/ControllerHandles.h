#pragma once
// The ids a remote controller sees for downloads and upload slots: a number
// handed out per object, stable while the object is known and never reused,
// so no pointer value ever leaves the process. An object is forgotten when
// it goes (its removal is reported) or when a full listing no longer holds
// it, so that a new object at the same address gets a new id.
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ctl {

class HandleTable {
public:
    // Ids first, first + step, first + 2 step, ...: tables with the same
    // step and different first ids never hand out the same id.
    explicit HandleTable(uint32_t first = 1, uint32_t step = 1) : first_(first ? first : 1), step_(step ? step : 1), next_(first_) {}

    // The object's id; a new one (from 1 on, never 0) when it has none.
    uint32_t idFor(const void* object);
    // The object's id, or 0 when it has none.
    uint32_t find(const void* object) const;
    void forget(const void* object);
    // Forgets every object not in the list.
    void keepOnly(const std::vector<const void*>& live);
    size_t size() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<const void*, uint32_t> ids_;
    uint32_t first_;
    uint32_t step_;
    uint32_t next_;
};

}  // namespace ctl
