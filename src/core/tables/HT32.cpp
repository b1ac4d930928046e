/*
 * Keeps untyped pointers in lists grouped by 32-bit key, with the groups chained in a fixed array
 * of buckets. Storing, finding and removing go through bucketFor() to the one bucket a key can be
 * in and compare keys along its chain, while counting and visiting walk the whole array. set()
 * adds an entry only after its scan finds none, so a key has at most one entry and the other scans
 * can stop at the first match.
 */
#include "core/tables/HT32.h"

HT32_InnerList* HT32_InnerList::newNode() const { return new HT32_InnerList(); }

// The count is raised to at least 1 because bucketFor() divides by it.
HT32::HT32(uint32_t bucketCount, HT32_InnerList* prototype)
    : bucketCount_(bucketCount > 0 ? bucketCount : 1),
      buckets_(new LL[bucketCount_]),
      prototype_(prototype != nullptr ? prototype : new HT32_InnerList()) {}

HT32::~HT32() {
    delete prototype_;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator it(buckets_[i]);
        while (it.hasNext()) delete static_cast<HT32_InnerList*>(it.next());
        buckets_[i].clear();
    }
}

// With 16 buckets, keys 5 and 37 both land in bucket 5, so callers still have to compare keys.
LL& HT32::bucketFor(uint32_t key) const { return buckets_[key % bucketCount_]; }

void HT32::set(uint32_t key, void* value) {
    LL& bucket = bucketFor(key);
    LLIterator it(bucket);
    while (it.hasNext()) {
        auto* entry = static_cast<HT32_InnerList*>(it.next());
        if (entry->key == key) {
            entry->append(value);
            return;
        }
    }
    HT32_InnerList* entry = prototype_->newNode();
    entry->key = key;
    entry->append(value);
    bucket.append(entry);
}

HT32_InnerList* HT32::find(uint32_t key) const {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<HT32_InnerList*>(it.next());
        if (entry->key == key) return entry;
    }
    return nullptr;
}

void HT32::remove(uint32_t key, void* value) {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<HT32_InnerList*>(it.next());
        if (entry->key != key) continue;
        entry->remove(value);
        // A null first value is taken to mean that the entry is empty, so stored values need to be
        // non-null.
        if (entry->getAt(0) == nullptr) {
            it.removeCurrent();
            delete entry;
        }
        return;
    }
}

void HT32::removeKey(uint32_t key) {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<HT32_InnerList*>(it.next());
        if (entry->key != key) continue;
        // Unlink before deleting, or the bucket would keep a pointer to a freed entry.
        it.removeCurrent();
        delete entry;
        return;
    }
}

uint64_t HT32::count() const {
    uint64_t total = 0;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator it(buckets_[i]);
        while (it.hasNext()) total += static_cast<HT32_InnerList*>(it.next())->count();
    }
    return total;
}

void HT32::forEach(ElementFunctor* visitor, void* argument) {
    if (visitor == nullptr) return;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator entries(buckets_[i]);
        while (entries.hasNext()) {
            auto* entry = static_cast<HT32_InnerList*>(entries.next());
            LLIterator values(entry);
            while (values.hasNext()) {
                void* value = values.next();
                if (!visitor->visit(value, argument)) values.removeCurrent();
            }
        }
    }
}
