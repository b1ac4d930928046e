/*
 * Keeps a member's relay reference, peer record and identifier list in step. Setting or copying a
 * relay takes one reference, and replacing it or destroying the member gives one back, so the
 * counts stay balanced.
 */
#include "friends/RingMember.h"

#include <algorithm>

#include "net/ConnectionOptions.h"
#include "net/peer/ConnectionInterface.h"

RingMember::RingMember()
{
    i4_get_time(created_);
    updated_ = created_;
}

RingMember::RingMember(const RingMember& other)
    : displayName(other.displayName),
      name(other.name),
      user_(other.user_),
      relay_(other.relay_),
      ids_(other.ids_),
      flag_(other.flag_)
{
    if (relay_) relay_->addRef();
    i4_get_time(created_);
    updated_ = created_;
}

RingMember::~RingMember()
{
    if (relay_) relay_->release();
}

bool RingMember::hasId(const Hash128& id) const
{
    return std::any_of(ids_.begin(), ids_.end(), [&](const Hash128& known) { return known.equals(id); });
}

void RingMember::setRelay(ConnectionInterface* relay)
{
    // The new reference first, so that setting the same relay again cannot
    // close it in between.
    if (relay) relay->addRef();
    if (relay_) relay_->release();
    relay_ = relay;
    if (relay_) {
        // With a null relay, or a relay that has no peer record, the member keeps the record it
        // had before.
        if (UserMeta* peer = relay_->getPeer()) user_.copyFrom(peer);
    }

    const Hash128& own = theConnectionOptions().you().userId();
    if (relay_) {
        // Swapping one relay for another finds the id already listed, so it is not added twice.
        if (!hasId(own)) ids_.push_back(own);
    } else {
        ids_.erase(std::remove_if(ids_.begin(), ids_.end(), [&](const Hash128& id) { return id.equals(own); }),
                   ids_.end());
    }
}
