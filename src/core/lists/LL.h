#pragma once

#include <atomic>
#include <cstdint>

#include "i4min/threads/i4_threads.h"

// The general container of the system: a singly linked list of untyped
// element pointers.
//
// - The list never owns its elements: clear() and the destructor free the
//   nodes only; elements are compared by pointer identity.
// - A null element is never stored; the insertion operations ignore it.
// - The list is circular through a sentinel node whose element is null, so
//   every walk stops at the first null element.
// - Walk a list with LLIterator rather than by index: indexing, remove() and
//   contains() are linear; count() is kept as elements come and go.

struct LLNode
{
    void* element;
    LLNode* next;
};

// Comparison for LL::sort. A comparator orders by its key; less(a, b) must be
// false when a and b are the same pointer, and should break ties of keys by
// pointer value. A null element sorts after every other.
class LLSortFuntor
{
public:
    virtual ~LLSortFuntor() = default;
    virtual bool less(void* a, void* b) = 0;
};

// Plain less-than function for LL::sortBy, with the same contract.
using LLLessFunction = bool (*)(void* a, void* b);

class LL
{
public:
    LL();
    // A new list holding the same elements (shared, not copied).
    LL(const LL& other);
    LL& operator=(const LL&) = delete;
    virtual ~LL();

    virtual void append(void* element);
    virtual void prepend(void* element);
    // Appends unless the element is null or already present; true when added.
    virtual bool addUnique(void* element);
    // Replaces the element at the index, or appends when there is none.
    virtual void setAt(int64_t index, void* element);
    // Inserts so the element lands at the index; past the end it appends.
    virtual void insertAt(int64_t index, void* element);
    // Unlinks the first node holding the element; true when found.
    virtual bool remove(void* element);
    // Unlinks the node at the index and returns its element; null past the end.
    virtual void* removeAt(int64_t index);
    virtual void clear();
    virtual uint32_t count() const;
    // Element at the index; null for a negative index or one past the end.
    virtual void* getAt(int64_t index) const;
    // Unlinks the node after `node` (after the head sentinel for null).
    // Returns `node` (the sentinel for null), or null when nothing follows.
    virtual LLNode* removeAfterNode(LLNode* node);
    virtual bool contains(void* element) const;
    // append() (so an override applies) of every element of `other`, in order.
    virtual void appendAll(const LL* other);
    // remove() of every element of `other`, one occurrence each.
    virtual void removeAll(const LL* other);
    // Insertion sort; elements whose keys tie need not keep their order.
    virtual void sort(LLSortFuntor* less);
    virtual void sortBy(LLLessFunction less);
    // Random order, drawn with i4_random.
    virtual void shuffle();

    // Links a new node after `node` (the sentinel for null) and returns it;
    // null (and no change) for a null element.
    LLNode* insertAfterNode(LLNode* node, void* element);

private:
    friend class LLIterator;

    template <class Less>
    void insertionSort(Less less);

    LLNode* sentinel() const { return const_cast<LLNode*>(&head_); }
    LLNode* nodeAt(int64_t index) const;

    std::atomic<uint32_t> count_{0};
    LLNode head_;   // sentinel: element null, next is the first node
    LLNode* tail_;  // last node, or the sentinel when empty
};

// LL with a recursive lock held inside every operation. A walk with an
// iterator is not locked by itself: a caller that walks, or that needs
// several operations to act as one, holds the lock around them
// (lock()/unlock(), or std::lock_guard on getLock()).
class LLsafe : public LL
{
public:
    LLsafe() = default;
    ~LLsafe() override;

    void append(void* element) override;
    void prepend(void* element) override;
    bool addUnique(void* element) override;
    void setAt(int64_t index, void* element) override;
    void insertAt(int64_t index, void* element) override;
    bool remove(void* element) override;
    void* removeAt(int64_t index) override;
    void clear() override;
    void* getAt(int64_t index) const override;
    LLNode* removeAfterNode(LLNode* node) override;
    bool contains(void* element) const override;
    void appendAll(const LL* other) override;
    void removeAll(const LL* other) override;
    void sort(LLSortFuntor* less) override;
    void sortBy(LLLessFunction less) override;
    void shuffle() override;

    void lock() const { lock_.lock(); }
    void unlock() const { lock_.unlock(); }
    i4_recursive_lock& getLock() const { return lock_; }

private:
    mutable i4_recursive_lock lock_;
};

// Cursor over a list. next() returns the elements in order; removeCurrent()
// removes the element next() last returned, so a walk may remove as it goes.
class LLIterator
{
public:
    LLIterator() = default;
    explicit LLIterator(LL* list) { setList(list); }
    explicit LLIterator(LL& list) { setList(&list); }

    // Attaches to a list (null detaches) and rewinds.
    void setList(LL* list);
    // Back to before the first element.
    void rewind();
    bool hasNext() const;
    // The next element; null (and no move) at the end of the list.
    void* next();
    // Steps over up to n elements.
    void skip(int64_t n);
    // Removes the element next() last returned; the following next() returns
    // the element after it. Does nothing before the first next() or when
    // called twice in a row.
    void removeCurrent();
    // Replaces the element next() last returned and returns the old one; a
    // null element or no current element changes nothing and returns null.
    void* replaceCurrent(void* element);
    // Inserts in front of the current element (not visited by this walk).
    void insertBeforeCurrent(void* element);
    // Inserts after the current element (the next step returns it).
    void insertAfterCurrent(void* element);

private:
    LLNode* current_ = nullptr;   // node of the element next() last returned
    LLNode* previous_ = nullptr;  // node before current_; null after removal
    LL* list_ = nullptr;
};

// The walking steps are inline: every record's tags are walked by them.
inline void LLIterator::setList(LL* list)
{
    list_ = list;
    rewind();
}

inline void LLIterator::rewind()
{
    current_ = list_ ? list_->sentinel() : nullptr;
    previous_ = current_;
}

inline bool LLIterator::hasNext() const
{
    return current_ && current_->next != list_->sentinel();
}

inline void* LLIterator::next()
{
    if (!hasNext())
        return nullptr;
    previous_ = current_;
    current_ = current_->next;
    return current_->element;
}
