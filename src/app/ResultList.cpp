/*
 * Keeps owned Service records in arrival order and guards each public operation with one recursive
 * lock. copyOf hands out a copy, so the caller's record does not depend on the list.
 */
#include "app/ResultList.h"

#include <mutex>

#include "core/records/Service.h"
#include "share/records/MetaDisplay.h"

ResultList::ResultList() = default;

ResultList::~ResultList()
{
    clear();
}

void ResultList::add(Service* entry)
{
    if (!entry) return;
    std::lock_guard<i4_recursive_lock> guard(lock_);
    entries_.add(entry);
}

// Call with lock_ held. Both ids must match: (1, 2) and (1, 3) are different results.
bool ResultList::holdsLocked(const Service& entry) const
{
    for (uint32_t i = 0; i < entries_.count(); ++i) {
        auto* held = static_cast<const Service*>(entries_.getAt(i));
        if (held->serviceId == entry.serviceId && held->descId == entry.descId) return true;
    }
    return false;
}

bool ResultList::addIfNew(const Service& entry)
{
    // Search and append share one hold of the lock, so two threads adding the same result cannot
    // both find it missing.
    std::lock_guard<i4_recursive_lock> guard(lock_);
    if (holdsLocked(entry)) return false;
    entries_.add(new Service(entry));
    return true;
}

void ResultList::clear()
{
    std::lock_guard<i4_recursive_lock> guard(lock_);
    for (uint32_t i = 0; i < entries_.count(); ++i) delete static_cast<Service*>(entries_.getAt(i));
    // The list still holds the pointers just deleted, so they have to be detached before the lock
    // is released.
    entries_.detachAll();
}

uint32_t ResultList::count() const
{
    std::lock_guard<i4_recursive_lock> guard(lock_);
    return entries_.count();
}

std::unique_ptr<Service> ResultList::copyOf(int64_t number) const
{
    std::lock_guard<i4_recursive_lock> guard(lock_);
    // Numbers start at 1 and indexes at 0: with three entries, 1 to 3 are valid, while 0 and 4
    // give null.
    if (number < 1 || number > int64_t(entries_.count())) return nullptr;
    return std::make_unique<Service>(*static_cast<const Service*>(entries_.getAt(number - 1)));
}

void ResultList::printAll() const
{
    std::lock_guard<i4_recursive_lock> guard(lock_);
    MetaDisplay::printTags(&entries_);
}

void ResultList::printOne(int64_t number) const
{
    std::lock_guard<i4_recursive_lock> guard(lock_);
    const Meta* entry = number >= 1 && number <= int64_t(entries_.count()) ? entries_.getAt(number - 1) : nullptr;
    MetaDisplay::printMetaInfo(entry);
}
