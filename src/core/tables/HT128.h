#pragma once
// HT128: a chained hash table keyed by a 16-byte Hash128 that maps each key to
// a list of values (a multimap of untyped pointers).
//
// Every bucket is a list of entries in insertion order; every entry is an
// HT128_InnerList holding the values stored under one key. The bucket of a
// key is its first four bytes read as a little-endian word, modulo the
// bucket count, which is fixed when the table is made.
//
// The table owns its prototype entry and every entry; it never deletes a
// value itself (an entry subclass may, in its destructor).

#include <cstdint>
#include <memory>

#include "core/ids/Hash128.h"
#include "core/lists/LL.h"
#include "core/tables/ElementFunctor.h"

// The values stored under one key. Subclasses may own their values, and may
// override prepend() and newNode(); the table asks its prototype for every
// new entry, so a subclass prototype yields entries of that subclass.
class HT128_InnerList : public LL {
public:
    HT128_InnerList() = default;
    ~HT128_InnerList() override = default;

    // A new empty entry of the same class (key all zero).
    virtual HT128_InnerList* newNode() const;

    const Hash128& getKey() const { return key; }

    Hash128 key;
};

class HT128 {
public:
    // bucketCount buckets (0 is taken as 1). With a null prototype a plain
    // HT128_InnerList serves; the table takes ownership of the prototype.
    explicit HT128(uint32_t bucketCount, HT128_InnerList* prototype = nullptr);
    ~HT128();
    HT128(const HT128&) = delete;
    HT128& operator=(const HT128&) = delete;

    // Adds the value under the key. An existing entry gets it through its
    // prepend() (newest first); a new entry, made by the prototype, gets it
    // through append() and goes to the end of its bucket. Returns the entry.
    HT128_InnerList* set(const Hash128& key, void* value);
    // The key's entry, or null.
    HT128_InnerList* find(const Hash128& key) const;
    // Removes one occurrence of the value from the key's entry; an entry left
    // without values is unlinked and deleted. A missing key does nothing.
    void remove(const Hash128& key, void* value);
    // Unlinks and deletes the key's entry. A missing key does nothing.
    void removeKey(const Hash128& key);
    // The number of values over all entries (not the number of keys).
    uint64_t count() const;
    // Visits every value, bucket by bucket, entry by entry, in order; a value
    // the visitor rejects is removed from its entry. An entry emptied this
    // way stays in place (find returns it, empty).
    void forEach(ElementFunctor* visitor, void* argument);

    uint32_t bucketCount() const { return bucketCount_; }

private:
    LL& bucketFor(const Hash128& key) const;

    HT128_InnerList* prototype_;
    uint32_t bucketCount_;
    std::unique_ptr<LL[]> buckets_;
};
