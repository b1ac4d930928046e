#pragma once
// RingMember: one member of a ring, reached directly or through a relay
// connection. While a relay is set the member's identifier list holds the own
// user id (once); clearing the relay removes it.

#include <cstdint>
#include <vector>

#include "core/ids/Hash128.h"
#include "i4min/string/i4_str.h"
#include "i4min/time/i4_time.h"
#include "net/peer/UserMeta.h"

class ConnectionInterface;

class RingMember {
public:
    // No relay, flag 0, both time stamps now.
    RingMember();
    // A copy of every field (taking its own reference on the relay), with
    // both time stamps now.
    RingMember(const RingMember& other);
    RingMember& operator=(const RingMember&) = delete;
    // Releases the relay.
    virtual ~RingMember();

    // Takes a reference on the new relay (null for none), releases the old
    // one, copies the new relay's peer record into the member's record, and
    // brings the own user id into or out of the identifier list.
    void setRelay(ConnectionInterface* relay);
    ConnectionInterface* relay() const { return relay_; }

    UserMeta& user() { return user_; }
    const UserMeta& user() const { return user_; }
    const std::vector<Hash128>& ids() const { return ids_; }
    bool hasId(const Hash128& id) const;

    uint8_t getFlag() const { return flag_; }
    void setFlag(uint8_t flag) { flag_ = flag; }
    const i4_time_stamp& created() const { return created_; }
    const i4_time_stamp& updated() const { return updated_; }

    i4_str displayName;
    i4_str name;

private:
    UserMeta user_;
    ConnectionInterface* relay_ = nullptr;
    std::vector<Hash128> ids_;
    i4_time_stamp created_{};
    i4_time_stamp updated_{};
    uint8_t flag_ = 0;
};
