/*
 * Maps a 128-bit key to a list of values through an array of buckets, each a list of entries, with
 * one entry per key. The calls that take a key walk the one bucket chosen by bucketFor, while
 * count and forEach walk them all. Entries belong to the table and are deleted here; no method
 * here calls delete on a value.
 */
#include "core/tables/HT128.h"

HT128_InnerList* HT128_InnerList::newNode() const { return new HT128_InnerList(); }

// buckets_ is sized from the member bucketCount_, which must therefore be declared before it. A
// count of 0 becomes 1, since bucketFor divides by it. The table owns the prototype from here on.
HT128::HT128(uint32_t bucketCount, HT128_InnerList* prototype)
    : prototype_(prototype != nullptr ? prototype : new HT128_InnerList()),
      bucketCount_(bucketCount > 0 ? bucketCount : 1),
      buckets_(new LL[bucketCount_]) {}

HT128::~HT128() {
    delete prototype_;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator it(buckets_[i]);
        while (it.hasNext()) delete static_cast<HT128_InnerList*>(it.next());
        buckets_[i].clear();
    }
}

LL& HT128::bucketFor(const Hash128& key) const {
    // With 8 buckets, a key whose word 0 is 10 goes to bucket 10 % 8 = 2. Different keys can share
    // a bucket, so callers still compare the key.
    return buckets_[key.getWord(0) % bucketCount_];
}

HT128_InnerList* HT128::set(const Hash128& key, void* value) {
    LL& bucket = bucketFor(key);
    LLIterator it(bucket);
    while (it.hasNext()) {
        auto* entry = static_cast<HT128_InnerList*>(it.next());
        if (entry->key.equals(key)) {
            // A later value for a known key goes in front: setting a, then b, leaves b, a.
            entry->prepend(value);
            return entry;
        }
    }
    HT128_InnerList* entry = prototype_->newNode();
    entry->key.copy(key);
    entry->append(value);
    bucket.append(entry);
    return entry;
}

HT128_InnerList* HT128::find(const Hash128& key) const {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<HT128_InnerList*>(it.next());
        if (entry->key.equals(key)) return entry;
    }
    return nullptr;
}

void HT128::remove(const Hash128& key, void* value) {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<HT128_InnerList*>(it.next());
        if (!entry->key.equals(key)) continue;
        entry->remove(value);
        // Dropping an entry with no values left makes find answer null for the key again.
        if (entry->getAt(0) == nullptr) {
            it.removeCurrent();
            delete entry;
        }
        return;
    }
}

void HT128::removeKey(const Hash128& key) {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<HT128_InnerList*>(it.next());
        if (!entry->key.equals(key)) continue;
        it.removeCurrent();
        delete entry;
        return;
    }
}

uint64_t HT128::count() const {
    uint64_t total = 0;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator it(buckets_[i]);
        while (it.hasNext()) total += static_cast<HT128_InnerList*>(it.next())->count();
    }
    return total;
}

void HT128::forEach(ElementFunctor* visitor, void* argument) {
    if (visitor == nullptr) return;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator entries(buckets_[i]);
        while (entries.hasNext()) {
            auto* entry = static_cast<HT128_InnerList*>(entries.next());
            LLIterator values(entry);
            while (values.hasNext()) {
                void* value = values.next();
                // Takes out the value only; an entry emptied this way stays in its bucket and find
                // still answers it, unlike after remove.
                if (!visitor->visit(value, argument)) values.removeCurrent();
            }
        }
    }
}
