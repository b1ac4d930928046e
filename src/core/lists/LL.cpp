/*
 * Implements a singly linked list of untyped pointers, a locked variant, and a cursor that edits
 * while it walks. The nodes form a ring closed by a sentinel inside the list object, so inserting
 * into an empty list or removing the last node needs no separate path. insertAfterNode and
 * removeAfterNode keep tail_ and count_ in step with the links; clear and the sort relink on their
 * own. The locked class takes its recursive lock and calls the base operation, whose virtual calls
 * may enter that lock again. The cursor remembers the node before the current one, because a node
 * is unlinked through its predecessor.
 */
#include "core/lists/LL.h"

#include <mutex>

#include "i4min/time/i4_time.h"

// ---------------------------------------------------------------- LL

LL::LL()
    : head_{nullptr, &head_}, tail_(&head_)
{
}

LL::LL(const LL& other)
    : LL()
{
    // Virtual calls made during construction reach LL's own append, not an override.
    appendAll(&other);
}

LL::~LL()
{
    LL::clear();
}

LLNode* LL::insertAfterNode(LLNode* node, void* element)
{
    if (!element)
        return nullptr;
    if (!node)
        node = sentinel();
    auto* added = new LLNode{element, node->next};
    node->next = added;
    // In an empty list tail_ is the sentinel, so the first insertion moves it as well.
    if (node == tail_)
        tail_ = added;
    count_.fetch_add(1, std::memory_order_relaxed);
    return added;
}

LLNode* LL::nodeAt(int64_t index) const
{
    if (index < 0)
        return nullptr;
    LLNode* node = head_.next;
    // The sentinel's null element ends the walk: with two elements, index 2 steps first, second,
    // sentinel and yields null.
    for (; node->element && index > 0; index--)
        node = node->next;
    return node->element ? node : nullptr;
}

void LL::append(void* element)
{
    insertAfterNode(tail_, element);
}

void LL::prepend(void* element)
{
    insertAfterNode(sentinel(), element);
}

bool LL::addUnique(void* element)
{
    if (!element || contains(element))
        return false;
    append(element);
    return true;
}

void LL::setAt(int64_t index, void* element)
{
    if (!element)
        return;
    // A negative index finds no node either, so it appends too.
    if (LLNode* node = nodeAt(index))
        node->element = element;
    else
        append(element);
}

void LL::insertAt(int64_t index, void* element)
{
    if (!element)
        return;
    if (index <= 0) {
        insertAfterNode(sentinel(), element);
        return;
    }
    // An index equal to the count finds the tail here; a larger one finds nothing and appends,
    // with the same result.
    if (LLNode* before = nodeAt(index - 1))
        insertAfterNode(before, element);
    else
        append(element);
}

LLNode* LL::removeAfterNode(LLNode* node)
{
    if (!node)
        node = sentinel();
    LLNode* gone = node->next;
    if (gone == sentinel())
        return nullptr;
    node->next = gone->next;
    // When the only node goes, node is the sentinel and tail_ is back in its empty state.
    if (gone == tail_)
        tail_ = node;
    delete gone;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return node;
}

bool LL::remove(void* element)
{
    if (!element)
        return false;
    for (LLNode* before = sentinel(); before->next->element; before = before->next) {
        if (before->next->element == element) {
            // The qualified call bypasses overrides, so LLsafe::remove does not take its lock a
            // second time here.
            LL::removeAfterNode(before);
            return true;
        }
    }
    return false;
}

void* LL::removeAt(int64_t index)
{
    if (index < 0)
        return nullptr;
    LLNode* before = index == 0 ? sentinel() : nodeAt(index - 1);
    // With three elements, index 3 gets the tail as before, but the sentinel follows it, so there
    // is nothing to remove.
    if (!before || !before->next->element)
        return nullptr;
    void* element = before->next->element;
    LL::removeAfterNode(before);
    return element;
}

void LL::clear()
{
    LLNode* node = head_.next;
    while (node != sentinel()) {
        LLNode* next = node->next;
        delete node;
        node = next;
    }
    head_.next = sentinel();
    tail_ = sentinel();
    count_.store(0, std::memory_order_relaxed);
}

uint32_t LL::count() const
{
    return count_.load(std::memory_order_relaxed);
}

void* LL::getAt(int64_t index) const
{
    LLNode* node = nodeAt(index);
    return node ? node->element : nullptr;
}

bool LL::contains(void* element) const
{
    if (!element)
        return false;
    for (LLNode* node = head_.next; node->element; node = node->next)
        if (node->element == element)
            return true;
    return false;
}

void LL::appendAll(const LL* other)
{
    if (!other || other == this) {
        // Appending a list to itself doubles it, once.
        if (other == this) {
            // The count is fixed before the first append; a walk to the sentinel would keep
            // meeting the nodes it adds. A list a, b becomes a, b, a, b.
            const uint32_t n = count();
            LLNode* node = head_.next;
            for (uint32_t i = 0; i < n; i++, node = node->next)
                append(node->element);
        }
        return;
    }
    for (LLNode* node = other->head_.next; node->element; node = node->next)
        append(node->element);
}

void LL::removeAll(const LL* other)
{
    if (!other)
        return;
    // Walking this list while remove() frees its nodes would step through a deleted node.
    if (other == this) {
        clear();
        return;
    }
    for (LLNode* node = other->head_.next; node->element; node = node->next)
        remove(node->element);
}

// Insertion sort over the links. The sorted run goes from `first` to `last`;
// each following node x moves to the front when less(x, first), else in front
// of the first node after `first` that is not less than x. Ties therefore need
// not keep their order.
template <class Less>
void LL::insertionSort(Less less)
{
    LLNode* const end = sentinel();
    LLNode* first = head_.next;
    if (first == end)
        return;
    LLNode* last = first;
    // Example 3, 1, 2: 1 moves to the front, giving 1, 3, 2 with last still at 3; then 2 stops
    // before 3, giving 1, 2, 3.
    while (last->next != end) {
        LLNode* x = last->next;
        if (less(x->element, first->element)) {
            last->next = x->next;
            x->next = first;
            first = x;
            continue;
        }
        LLNode* before = first;
        LLNode* y = first->next;
        // The walk never passes x, whatever the comparator answers.
        while (y != x && less(y->element, x->element)) {
            before = y;
            y = y->next;
        }
        if (y == x) {
            last = x;
        } else {
            // The run's end must take over x's link to the unsorted rest before x->next is
            // overwritten.
            last->next = x->next;
            before->next = x;
            x->next = y;
        }
    }
    // Until this point head_ and tail_ describe the old order, so a comparator must not use the
    // list being sorted.
    head_.next = first;
    tail_ = last;
}

void LL::sort(LLSortFuntor* less)
{
    if (less)
        insertionSort([less](void* a, void* b) { return less->less(a, b); });
}

void LL::sortBy(LLLessFunction less)
{
    if (less)
        insertionSort(less);
}

void LL::shuffle()
{
    LL pool(*this);
    clear();
    // k equals the number of elements left in pool, so the draw must lie in 0 to k - 1 for each
    // element to come back exactly once.
    for (uint32_t k = pool.count(); k > 0; k--)
        append(pool.removeAt(i4_random(static_cast<int>(k))));
}

// ---------------------------------------------------------------- LLsafe

LLsafe::~LLsafe()
{
    // Clears while lock_ still exists: members are destroyed before the base destructor runs,
    // which then finds an empty list.
    std::lock_guard hold(lock_);
    LL::clear();
}

void LLsafe::append(void* element)
{
    std::lock_guard hold(lock_);
    LL::append(element);
}

void LLsafe::prepend(void* element)
{
    std::lock_guard hold(lock_);
    LL::prepend(element);
}

bool LLsafe::addUnique(void* element)
{
    std::lock_guard hold(lock_);
    // The base calls contains() and append() virtually and so re-enters the lock; holding it here
    // makes the check and the append one step.
    return LL::addUnique(element);
}

void LLsafe::setAt(int64_t index, void* element)
{
    std::lock_guard hold(lock_);
    LL::setAt(index, element);
}

void LLsafe::insertAt(int64_t index, void* element)
{
    std::lock_guard hold(lock_);
    LL::insertAt(index, element);
}

bool LLsafe::remove(void* element)
{
    std::lock_guard hold(lock_);
    return LL::remove(element);
}

void* LLsafe::removeAt(int64_t index)
{
    std::lock_guard hold(lock_);
    return LL::removeAt(index);
}

void LLsafe::clear()
{
    std::lock_guard hold(lock_);
    LL::clear();
}

void* LLsafe::getAt(int64_t index) const
{
    std::lock_guard hold(lock_);
    return LL::getAt(index);
}

LLNode* LLsafe::removeAfterNode(LLNode* node)
{
    std::lock_guard hold(lock_);
    // The lock covers only the unlinking; a caller passing a node must keep that node in the list
    // until this call has the lock.
    return LL::removeAfterNode(node);
}

bool LLsafe::contains(void* element) const
{
    std::lock_guard hold(lock_);
    return LL::contains(element);
}

void LLsafe::appendAll(const LL* other)
{
    std::lock_guard hold(lock_);
    // Only this list's lock is taken; a caller whose other list is shared must hold that one
    // itself.
    LL::appendAll(other);
}

void LLsafe::removeAll(const LL* other)
{
    std::lock_guard hold(lock_);
    LL::removeAll(other);
}

void LLsafe::sort(LLSortFuntor* less)
{
    std::lock_guard hold(lock_);
    LL::sort(less);
}

void LLsafe::sortBy(LLLessFunction less)
{
    std::lock_guard hold(lock_);
    LL::sortBy(less);
}

void LLsafe::shuffle()
{
    std::lock_guard hold(lock_);
    LL::shuffle();
}

// ---------------------------------------------------------------- LLIterator

void LLIterator::skip(int64_t n)
{
    for (; n > 0 && hasNext(); n--)
        next();
}

void LLIterator::removeCurrent()
{
    if (!previous_ || current_ == list_->sentinel())
        return;
    list_->removeAfterNode(previous_);
    // After next() returned b in a, b, c, the cursor steps back to a, so next() returns c. The
    // null previous_ makes a second removal do nothing.
    current_ = previous_;
    previous_ = nullptr;
}

void* LLIterator::replaceCurrent(void* element)
{
    if (!element || !current_ || current_ == list_->sentinel())
        return nullptr;
    void* old = current_->element;
    current_->element = element;
    return old;
}

void LLIterator::insertBeforeCurrent(void* element)
{
    if (!element || !current_)
        return;
    LLNode* before = previous_;
    // previous_ is null after a removal, and after a rewind it is the current node itself, so the
    // predecessor is searched from the start.
    if (!before || before->next != current_) {
        // Find the node in front of the current one (the tail when the
        // current node is the sentinel).
        before = list_->sentinel();
        while (before->next != current_)
            before = before->next;
    }
    // The new node becomes the predecessor, so repeated insertions keep their order: a then b in
    // front of c gives a, b, c.
    previous_ = list_->insertAfterNode(before, element);
}

void LLIterator::insertAfterCurrent(void* element)
{
    if (!element || !current_)
        return;
    // current_ stays put, so repeated insertions come out in reverse order; before the first
    // next() it is the sentinel, and the element goes to the front.
    list_->insertAfterNode(current_, element);
}
