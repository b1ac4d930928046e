#pragma once
// RefCounter: intrusive reference count of shared objects. A new object
// holds a count of 0; release() deletes it when the count drops to 0 or below.
//
// The count is a plain integer: the users of one counted object must not take
// or release references from two threads at once.

#include <cstdint>

class RefCounter {
public:
    RefCounter() = default;
    // A copy is a new object with a count of its own (0); assignment keeps
    // the target's count.
    RefCounter(const RefCounter&) : refs_(0) {}
    RefCounter& operator=(const RefCounter&) { return *this; }
    virtual ~RefCounter();

    // count + 1; returns this object.
    virtual RefCounter* addRef();
    // count - 1; at 0 or below deletes this object and returns true,
    // otherwise returns false. The object must have been made with new.
    virtual bool release();

    int32_t refCount() const { return refs_; }

private:
    int32_t refs_ = 0;
};

// The object's addRef() and release() through its virtual operations; a null
// object gives null and false.
RefCounter* refAddRef(RefCounter* object);
bool refRelease(RefCounter* object);
