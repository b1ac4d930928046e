#pragma once
// KeyedHashTable: a chained hash table that maps each key to a list of values
// (a multimap of untyped pointers). HT32 and HT128 are its two kinds.
//
// Every bucket is a list of entries in insertion order; every entry is a
// KeyedHashEntry holding the values stored under one key. The bucket of a key
// is its bucket word (hashTableWord) modulo the bucket count, which is fixed
// when the table is made.
//
// The table owns its prototype entry and every entry; it never deletes a
// value itself (an entry subclass may, in its destructor).
//
// The member functions are defined once, in KeyedHashTable.cpp, for the key
// types the tables use.

#include <cstdint>
#include <memory>

#include "core/lists/LL.h"
#include "core/tables/ElementFunctor.h"

// The values stored under one key. Subclasses may own their values, and may
// override prepend(), append() and newNode(); the table asks its prototype for
// every new entry, so a subclass prototype yields entries of that subclass.
template <class Key>
class KeyedHashEntry : public LL {
public:
    KeyedHashEntry() = default;
    ~KeyedHashEntry() override = default;

    // A new empty entry of the same class (key zero).
    virtual KeyedHashEntry* newNode() const { return new KeyedHashEntry(); }

    const Key& getKey() const { return key; }

    Key key{};
};

// Where a value added under an existing key goes in its entry.
enum class NewestValue { First, Last };

template <class Key, NewestValue Newest>
class KeyedHashTable {
public:
    using Entry = KeyedHashEntry<Key>;

    // bucketCount buckets (0 is taken as 1). With a null prototype a plain
    // entry serves; the table takes ownership of the prototype.
    explicit KeyedHashTable(uint32_t bucketCount, Entry* prototype = nullptr);
    ~KeyedHashTable();
    KeyedHashTable(const KeyedHashTable&) = delete;
    KeyedHashTable& operator=(const KeyedHashTable&) = delete;

    // Adds the value under the key. An existing entry gets it through its
    // prepend() (NewestValue::First) or append() (NewestValue::Last); a new
    // entry, made by the prototype, gets it through append() and goes to the
    // end of its bucket. Returns the entry.
    Entry* set(const Key& key, void* value);
    // The key's entry, or null.
    Entry* find(const Key& key) const;
    // Removes one occurrence of the value from the key's entry; an entry left
    // without values is unlinked and deleted. A missing key does nothing.
    void remove(const Key& key, void* value);
    // Unlinks and deletes the key's entry. A missing key does nothing.
    void removeKey(const Key& key);
    // The number of values over all entries (not the number of keys).
    uint64_t count() const;
    // Visits every value, bucket by bucket, entry by entry, in order; a value
    // the visitor rejects is removed from its entry. An entry emptied this
    // way stays in place (find returns it, empty).
    void forEach(ElementFunctor* visitor, void* argument);

    uint32_t bucketCount() const { return bucketCount_; }

private:
    LL& bucketFor(const Key& key) const;

    Entry* prototype_;
    uint32_t bucketCount_;
    std::unique_ptr<LL[]> buckets_;
};
