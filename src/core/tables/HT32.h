#pragma once
// HT32: the twin of HT128 keyed by a 32-bit integer. The bucket of a key is
// the key modulo the bucket count, fixed when the table is made. Unlike
// HT128, set() adds a value to an existing entry at its end (newest last).

#include <cstdint>
#include <memory>

#include "core/lists/LL.h"
#include "core/tables/ElementFunctor.h"

// The values stored under one key; subclasses may own their values and
// override newNode().
class HT32_InnerList : public LL {
public:
    HT32_InnerList() = default;
    ~HT32_InnerList() override = default;

    // A new empty entry of the same class (key 0).
    virtual HT32_InnerList* newNode() const;

    uint32_t getKey() const { return key; }

    uint32_t key = 0;
};

class HT32 {
public:
    // bucketCount buckets (0 is taken as 1). With a null prototype a plain
    // HT32_InnerList serves; the table takes ownership of the prototype.
    explicit HT32(uint32_t bucketCount, HT32_InnerList* prototype = nullptr);
    ~HT32();
    HT32(const HT32&) = delete;
    HT32& operator=(const HT32&) = delete;

    // Adds the value under the key, at the end of the key's entry; a new
    // entry, made by the prototype, goes to the end of its bucket.
    void set(uint32_t key, void* value);
    // The key's entry, or null.
    HT32_InnerList* find(uint32_t key) const;
    // Removes one occurrence of the value from the key's entry; an entry left
    // without values is unlinked and deleted. A missing key does nothing.
    void remove(uint32_t key, void* value);
    // Unlinks and deletes the key's entry. A missing key does nothing.
    void removeKey(uint32_t key);
    // The number of values over all entries.
    uint64_t count() const;
    // As HT128::forEach: rejected values are removed, emptied entries stay.
    void forEach(ElementFunctor* visitor, void* argument);

    uint32_t bucketCount() const { return bucketCount_; }

private:
    LL& bucketFor(uint32_t key) const;

    uint32_t bucketCount_;
    std::unique_ptr<LL[]> buckets_;
    HT32_InnerList* prototype_;
};
