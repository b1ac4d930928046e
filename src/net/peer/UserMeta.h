#pragma once
// UserMeta: the record of one peer client. Who it is (a 16-byte user id and
// tags such as its name) and where it can be reached (IPv4 address or low ID,
// TCP port, a buddy address).
//
// Network form (hello, upload queue entries), little-endian:
//   16  user id
//    4  address (a low ID unchanged)
//    2  port
//   4+  tag list (Meta network form)
// Disk form (friend list, upload queue file):
//    4  address; 0 when the address is a low ID
//    2  port; 0 when the address is a low ID
//   16  user id
//   4+  tag list (Meta disk form)
// byteSize is the tag list's size + 22 in both forms.

#include <cstdint>

#include "core/ids/Hash128.h"
#include "core/records/Meta.h"
#include "i4min/string/i4_str.h"

class i4_file;

class UserMeta : public Meta {
public:
    // Fixed bytes in front of (network) or behind (disk) the address fields.
    static constexpr uint64_t kFixedBytes = 22;
    // Tag names of the record besides the special "Name" (id 1).
    static constexpr const char* kDisplayNameTag = "displayName";
    static constexpr const char* kRevisionTag = "pr";
    static constexpr const char* kAppVersionTag = "AppVersion";

    // Addresses, ports and flag 0, user id zero, no tags.
    UserMeta();
    UserMeta(uint32_t address, uint16_t port);
    // A copy made with copyFrom.
    UserMeta(const UserMeta& other);
    UserMeta& operator=(const UserMeta& other);
    ~UserMeta() override;

    // The forms above. A read or write error is caught here and answers
    // false; a failed read may leave the record partly filled. fromNetwork
    // ends by bringing the tags to their full (uncompact) forms.
    bool toNetwork(i4_file* file) override;
    bool fromNetwork(i4_file* file) override;
    bool toDisk(i4_file* file) override;
    bool fromDisk(i4_file* file) override;
    uint64_t byteSize() override;

    // When other is neither null nor this record: the tags, the addresses
    // and ports and the trailer flag; the user id only when other's is not
    // zero (a zero id never overwrites a known one).
    void copyFrom(const UserMeta* other);

    // The same user: both ids non-zero and equal; or this record's address
    // is not a low ID and equals other's, with equal ports. False for null.
    bool matches(const UserMeta* other) const;

    // The "Name" tag's value, or "".
    i4_str getName() const;
    // The setters add the tag when absent and replace a tag of another kind
    // under the name in its place (see Meta::setOrAddTag).
    void setName(const char* name);
    // The "displayName" tag's value, else getName().
    i4_str getDisplayName() const;
    void setDisplayName(const char* name);
    // Sets the named 32-bit integer tag ("pr", "Version").
    void setIntTag(const char* name, int32_t value);

    // "bcp://a.b.c.d:port" for an address; "bcp://" and the user id as 32
    // lower-case hex digits for a low ID. Returns out's characters.
    const char* toLocator(i4_str& out) const;

    uint32_t address() const { return address_; }
    void setAddress(uint32_t address) { address_ = address; }
    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    uint32_t buddyAddress() const { return buddyAddress_; }
    uint16_t buddyPort() const { return buddyPort_; }
    void setBuddy(uint32_t address, uint16_t port)
    {
        buddyAddress_ = address;
        buddyPort_ = port;
    }
    // A third address word a peer tells with its own addresses ('M'); kept
    // with the record, sent and stored nowhere.
    uint32_t thirdAddress() const { return thirdAddress_; }
    void setThirdAddress(uint32_t word) { thirdAddress_ = word; }
    const Hash128& userId() const { return userId_; }
    Hash128& userId() { return userId_; }
    void setUserId(const Hash128& id) { userId_.copy(id); }
    // 1 when the peer's hello carried a matching check trailer, else 0.
    int32_t trailerFlag() const { return trailerFlag_; }
    void setTrailerFlag(int32_t flag) { trailerFlag_ = flag; }

private:
    uint32_t address_ = 0;
    uint32_t buddyAddress_ = 0;
    uint32_t thirdAddress_ = 0;
    uint16_t port_ = 0;
    uint16_t buddyPort_ = 0;
    Hash128 userId_;
    int32_t trailerFlag_ = 0;
};
