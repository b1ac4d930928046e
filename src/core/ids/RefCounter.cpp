/*
 * Counts references inside the object, which deletes itself when a release brings the count to
 * zero or below.
 */
#include "core/ids/RefCounter.h"

RefCounter::~RefCounter() = default;

RefCounter* RefCounter::addRef() {
    ++refs_;
    return this;
}

bool RefCounter::release() {
    if (--refs_ <= 0) {
        // No member may be used after this.
        delete this;
        return true;
    }
    return false;
}

RefCounter* refAddRef(RefCounter* object) { return object ? object->addRef() : nullptr; }

bool refRelease(RefCounter* object) { return object ? object->release() : false; }
