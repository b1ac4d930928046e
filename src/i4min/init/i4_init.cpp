/*
 * Starts and stops registered objects level by level through two intrusive lists. Constructors
 * push an object onto the front of its list and destructors unlink it; a thread-init object is in
 * both lists, because its base constructor registers it too. The links live in the objects, so
 * registering allocates nothing.
 */
#include "i4min/init/i4_init.h"

namespace {

// Both lists run from the newest registration to the oldest. Plain pointers
// are zero before any static constructor runs, so registration during static
// construction is safe.
i4_init_class* initList = nullptr;
i4_thread_init_class* threadInitList = nullptr;
bool initialised = false;

constexpr int firstLevel = 0;
constexpr int lastLevel = 9;

template <class Node, class Next>
void unlink(Node*& head, Node* node, Next next)
{
    // Walks the links rather than the nodes, so removing the head needs no special case. A node
    // that is not in the list changes nothing.
    for (Node** link = &head; *link; link = &((*link)->*next)) {
        if (*link == node) {
            *link = node->*next;
            return;
        }
    }
}

}  // namespace

i4_init_class::i4_init_class()
    : next_init_(initList)
{
    initList = this;
}

i4_init_class::~i4_init_class()
{
    unlink(initList, this, &i4_init_class::next_init_);
}

i4_thread_init_class::i4_thread_init_class()
    : next_thread_init_(threadInitList)
{
    threadInitList = this;
}

i4_thread_init_class::~i4_thread_init_class()
{
    unlink(threadInitList, this, &i4_thread_init_class::next_thread_init_);
}

void i4_init()
{
    for (int level = firstLevel; level <= lastLevel; level++) {
        // Each level walks the whole list again, so an object whose init_type is outside 0 to 9 is
        // never started.
        for (i4_init_class* p = initList; p; p = p->next_init_)
            if (p->init_type() == level)
                p->init();
        if (level == firstLevel)
            initialised = true;
    }
    for (i4_thread_init_class* p = threadInitList; p; p = p->next_thread_init_)
        p->thread_init();
}

void i4_uninit()
{
    for (i4_thread_init_class* p = threadInitList; p; p = p->next_thread_init_)
        p->thread_uninit();
    for (int level = lastLevel; level >= firstLevel; level--)
        for (i4_init_class* p = initList; p; p = p->next_init_)
            if (p->init_type() == level)
                p->uninit();
    initialised = false;
}

bool i4_is_initialised()
{
    return initialised;
}
