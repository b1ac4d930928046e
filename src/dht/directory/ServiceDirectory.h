#pragma once
// ServiceDirectory: the entries other nodes publish to this node, filed by
// service id. Each key's entries live in one HashServicesList in arrival
// order; an entry stored again under the same key and description id
// replaces the stored one in place (merging the "Availability" tag).
//
// The directory is bounded: at most perKeyLimit entries under one key,
// totalLimit entries in all, and byteLimit bytes of entries by an estimate
// of their memory (an entry's wire size plus a fixed cost per entry and per
// tag), so that 200,000 entries of 3 KB each cannot fill the memory. When a
// new entry would pass a bound it is refused (deleted) and the caller gets
// the key's current count; an entry that replaces a stored one is taken
// unless it would grow past the byte bound.

#include <cstdint>
#include <functional>

#include "core/tables/ElementFunctor.h"
#include "core/tables/HT128.h"

class LL;
class Service;
class ServiceSearch;

// The entries under one service id (Service*, owned), in arrival order.
class HashServicesList : public HT128_InnerList {
public:
    HashServicesList() = default;
    ~HashServicesList() override;

    HT128_InnerList* newNode() const override;
    // The merge rule: an entry whose description id is not stored yet is
    // appended; otherwise the stored entry takes its tags, ids and time
    // (with tag 21 "Availability" averaged, see the .cpp) and it is deleted.
    void prepend(void* element) override;

    // The stored entry with that description id, or null.
    Service* findByDescId(const Hash128& descId) const;
};

class ServiceDirectory : public ElementFunctor {
public:
    static constexpr uint32_t kBuckets = 1033;
    static constexpr uint32_t kDefaultPerKeyLimit = 1000;
    static constexpr uint32_t kDefaultTotalLimit = 200000;
    static constexpr uint64_t kDefaultByteLimit = 256ull << 20;
    // Entries a search hands out at most.
    static constexpr uint32_t kMaxSearchResults = 100;
    // Age in seconds after which the cleaner drops an entry.
    static constexpr int64_t kMaxAgeSeconds = 21600;

    explicit ServiceDirectory(uint32_t perKeyLimit = kDefaultPerKeyLimit,
                              uint32_t totalLimit = kDefaultTotalLimit, uint64_t byteLimit = kDefaultByteLimit);

    // The memory an entry is reckoned to take.
    static uint64_t costOf(Service& service);
    ~ServiceDirectory() override;
    ServiceDirectory(const ServiceDirectory&) = delete;
    ServiceDirectory& operator=(const ServiceDirectory&) = delete;

    // Takes the entry (null is ignored and answers 0), stamps it with now
    // (seconds), files it and tells the listener the store count; answers
    // the number of entries now under its service id.
    uint32_t add(Service* service, int64_t now);

    // Appends to out (borrowed pointers) up to min(count, 100) entries of the
    // search's key from its start index that its expression matches. next
    // is the index of the last entry taken when that limit was reached, else
    // the total. Answers the total: the larger of the key's entry count and
    // the start index (0, and next 0, for an unknown key).
    uint32_t search(const ServiceSearch& search, uint32_t& next, LL& out) const;

    // Deletes every entry stored more than maxAge seconds before now, then
    // tells the listener the store count.
    void expire(int64_t now, int64_t maxAge);

    // "\nService Directory:" then every entry (ids, then its tags).
    void print() const;

    // Entries under the key.
    uint32_t countFor(const Hash128& serviceId) const;
    // Entries held, and stores since creation (merges included, less the
    // expired entries, never below 0).
    uint64_t entries() const { return entries_; }
    uint64_t bytes() const { return bytes_; }
    int32_t storeCount() const { return stores_; }
    const HT128& table() const { return table_; }

    // Told the store count after every entry filed and after every expiry
    // pass (the client passes it on to the user interface).
    void setCountListener(std::function<void(int32_t)> listener) { countListener_ = std::move(listener); }

    // ElementFunctor: the expiry visit.
    bool visit(void* value, void* argument) override;

private:
    HT128 table_;
    uint32_t perKeyLimit_;
    uint32_t totalLimit_;
    uint64_t byteLimit_;
    uint64_t entries_ = 0;
    uint64_t bytes_ = 0;
    int32_t stores_ = 0;
    std::function<void(int32_t)> countListener_;
    // Set while expiring.
    int64_t now_ = 0;
    int64_t maxAge_ = 0;
};
