/*
 * Stores lists of untyped pointers by key, written once as templates over an array of bucket
 * lists. A hashTableWord() overload reduces the key to a 32-bit word, bucketFor() turns the word
 * into a bucket, and the whole key is then compared along that bucket's chain. Entries are created
 * in set() alone, after a search for an existing one, so a key never has two; remove() and
 * removeKey() rely on that and stop at the first match.
 */
#include "core/tables/KeyedHashTable.h"

#include "core/ids/Hash128.h"

namespace {

// The word a key's bucket is chosen by.
uint32_t hashTableWord(uint32_t key) { return key; }
// The first four bytes, read as a little-endian word.
uint32_t hashTableWord(const Hash128& key) { return key.getWord(0); }

}  // namespace

template <class Key, NewestValue Newest>
KeyedHashTable<Key, Newest>::KeyedHashTable(uint32_t bucketCount, Entry* prototype)
    : prototype_(prototype != nullptr ? prototype : new Entry()),
      bucketCount_(bucketCount > 0 ? bucketCount : 1),
      buckets_(new LL[bucketCount_]) {}

template <class Key, NewestValue Newest>
KeyedHashTable<Key, Newest>::~KeyedHashTable() {
    // The prototype is never linked into a bucket by set(), so the loop below does not meet it
    // again.
    delete prototype_;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator it(buckets_[i]);
        while (it.hasNext()) delete static_cast<Entry*>(it.next());
        buckets_[i].clear();
    }
}

// Keys with equal words share a bucket whatever the rest of them holds, and so can others: with 10
// buckets, words 7 and 27 both give bucket 7.
template <class Key, NewestValue Newest>
LL& KeyedHashTable<Key, Newest>::bucketFor(const Key& key) const {
    return buckets_[hashTableWord(key) % bucketCount_];
}

template <class Key, NewestValue Newest>
typename KeyedHashTable<Key, Newest>::Entry* KeyedHashTable<Key, Newest>::set(const Key& key, void* value) {
    LL& bucket = bucketFor(key);
    LLIterator it(bucket);
    while (it.hasNext()) {
        auto* entry = static_cast<Entry*>(it.next());
        if (entry->key == key) {
            // Storing a, b, c in turn under one key leaves c, b, a with First and a, b, c with
            // Last.
            if constexpr (Newest == NewestValue::First) {
                entry->prepend(value);
            } else {
                entry->append(value);
            }
            return entry;
        }
    }
    // newNode() is virtual, so the prototype's class decides the entry's class. The new entry's
    // key starts at zero and must be set before later scans can match it.
    Entry* entry = prototype_->newNode();
    entry->key = key;
    entry->append(value);
    bucket.append(entry);
    return entry;
}

template <class Key, NewestValue Newest>
typename KeyedHashTable<Key, Newest>::Entry* KeyedHashTable<Key, Newest>::find(const Key& key) const {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<Entry*>(it.next());
        if (entry->key == key) return entry;
    }
    return nullptr;
}

template <class Key, NewestValue Newest>
void KeyedHashTable<Key, Newest>::remove(const Key& key, void* value) {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<Entry*>(it.next());
        // Written with == so that a key type needs no != operator.
        if (!(entry->key == key)) continue;
        entry->remove(value);
        if (entry->getAt(0) == nullptr) {
            // Unlink first: deleting a linked entry would leave a dangling pointer in the bucket.
            it.removeCurrent();
            delete entry;
        }
        return;
    }
}

template <class Key, NewestValue Newest>
void KeyedHashTable<Key, Newest>::removeKey(const Key& key) {
    LLIterator it(bucketFor(key));
    while (it.hasNext()) {
        auto* entry = static_cast<Entry*>(it.next());
        if (!(entry->key == key)) continue;
        it.removeCurrent();
        delete entry;
        return;
    }
}

template <class Key, NewestValue Newest>
uint64_t KeyedHashTable<Key, Newest>::count() const {
    uint64_t total = 0;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator it(buckets_[i]);
        while (it.hasNext()) total += static_cast<Entry*>(it.next())->count();
    }
    return total;
}

template <class Key, NewestValue Newest>
void KeyedHashTable<Key, Newest>::forEach(ElementFunctor* visitor, void* argument) {
    if (visitor == nullptr) return;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        LLIterator entries(buckets_[i]);
        while (entries.hasNext()) {
            auto* entry = static_cast<Entry*>(entries.next());
            LLIterator values(entry);
            while (values.hasNext()) {
                void* value = values.next();
                // Removal goes through the iterator so that the walk can go on from there. It
                // takes the pointer out of the entry without deleting the value.
                if (!visitor->visit(value, argument)) values.removeCurrent();
            }
        }
    }
}

// The two tables of the program (HT32.h, HT128.h).
template class KeyedHashTable<uint32_t, NewestValue::Last>;
// The member functions are defined in this source alone, so a table with another key type or order
// needs its own line here, and a new key type also needs a hashTableWord() overload.
template class KeyedHashTable<Hash128, NewestValue::First>;
