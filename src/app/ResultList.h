#pragma once
// The search results of the session: one entry per distinct (service id,
// description id) pair, in order of arrival, numbered from 1 on the console.
// The list is never emptied while the client runs, so a number keeps naming
// the same result. Every operation takes the list's lock: results arrive on
// the task thread while command-line words read the list from the main
// thread.
#include <cstdint>
#include <memory>

#include "core/records/MetaList.h"
#include "i4min/threads/i4_threads.h"

class Service;

class ResultList {
public:
    ResultList();
    ~ResultList();
    ResultList(const ResultList&) = delete;
    ResultList& operator=(const ResultList&) = delete;

    // Appends the entry; the list owns it (null is ignored).
    void add(Service* entry);
    // Appends a copy of the entry unless one with the same two ids is held;
    // true when it was new.
    bool addIfNew(const Service& entry);
    // Deletes every entry.
    void clear();

    uint32_t count() const;
    // A copy of the entry numbered n (from 1); null when there is none.
    std::unique_ptr<Service> copyOf(int64_t number) const;

    // The whole list as a table ("None." when empty).
    void printAll() const;
    // The tags of entry n; "None." when there is none.
    void printOne(int64_t number) const;

private:
    bool holdsLocked(const Service& entry) const;

    mutable i4_recursive_lock lock_;
    MetaList entries_;  // Service*, owned
};
