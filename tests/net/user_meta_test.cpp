// The peer record: its network and disk bytes, locators, matching and
// copying, and the user list file.
#include "net/peer/UserMeta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "i4min/file/i4_ram_file.h"
#include "net/peer/UserList.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIp1234 = 0x04030201;  // 1.2.3.4
// A low id stands in the address field of a peer but is no routable address. The tests below show
// it left out of the disk form, the locator and the matching by address.
constexpr uint32_t kLowId = 1193046;      // 0x123456

// Gives 16 consecutive bytes, so idOf(0x10) runs from 0x10 to 0x1F.
Hash128 idOf(uint8_t first)
{
    Hash128 id;
    for (int i = 0; i < 16; i++) id[i] = static_cast<uint8_t>(first + i);
    return id;
}

UserMeta record(uint32_t ip, uint16_t port, uint8_t idFirst, const char* name)
{
    UserMeta user(ip, port);
    // Zero leaves the default all-zero id in place. idOf(0) would not do, since its bytes run from
    // 0 to 15 and are not all zero.
    if (idFirst != 0) user.setUserId(idOf(idFirst));
    if (name) user.setName(name);
    return user;
}

Bytes written(UserMeta& user, bool network)
{
    i4SelfCleaningRamFile out(0, 1024);
    EXPECT_TRUE(network ? user.toNetwork(&out) : user.toDisk(&out));
    // The memory belongs to the file object, so the bytes are copied out before it is destroyed.
    const uint8_t* p = out.memoryAt(0);
    return Bytes(p, p + out.size());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The same sequence as idOf, as raw bytes for building the expected layouts.
Bytes idBytes(uint8_t first)
{
    Bytes b;
    for (int i = 0; i < 16; i++) b.push_back(static_cast<uint8_t>(first + i));
    return b;
}

// One tag: the special "Name" (id 1) holding "ab", in its full form: type 2,
// the name as u16 length 1 and the byte 0x01, u16 length 2, "ab".
const Bytes kNameTags = {0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 0x02, 0x00, 'a', 'b'};

}  // namespace

TEST(UserMeta, NetworkFormPutsIdAddressPortThenTags)
{
    UserMeta user = record(kIp1234, 4662, 0x10, "ab");
    // The port 4662 is 0x1236 and goes out low byte first as 36 12. The tag block opens with its
    // count as four bytes, so the whole is 16 + 4 + 2 + 12 = 34 bytes.
    Bytes expected = concat({idBytes(0x10), {0x01, 0x02, 0x03, 0x04}, {0x36, 0x12}, kNameTags});
    EXPECT_EQ(expected, written(user, true));
    EXPECT_EQ(expected.size(), user.byteSize());
}

TEST(UserMeta, DiskFormPutsAddressPortThenIdAndTags)
{
    UserMeta user = record(kIp1234, 4662, 0x10, "ab");
    // The same parts in another order, so byteSize has one answer for both forms.
    Bytes expected = concat({{0x01, 0x02, 0x03, 0x04}, {0x36, 0x12}, idBytes(0x10), kNameTags});
    EXPECT_EQ(expected, written(user, false));
    EXPECT_EQ(expected.size(), user.byteSize());
}

TEST(UserMeta, LowIdGoesToTheNetworkButIsZeroOnDisk)
{
    UserMeta user = record(kLowId, 4662, 0x10, nullptr);
    // A tag count of zero, written even when there are no tags.
    Bytes empty = {0, 0, 0, 0};
    EXPECT_EQ(concat({idBytes(0x10), {0x56, 0x34, 0x12, 0x00}, {0x36, 0x12}, empty}), written(user, true));
    // The port is zeroed along with the low id. What still identifies the peer on disk is its user
    // id.
    EXPECT_EQ(concat({{0, 0, 0, 0}, {0, 0}, idBytes(0x10), empty}), written(user, false));
}

TEST(UserMeta, BothFormsReadBackWhatWasWritten)
{
    for (bool network : {true, false}) {
        UserMeta user = record(kIp1234, 4662, 0x10, "ab");
        // Adds a second tag, so reading back has to get past the first one correctly.
        user.setDisplayName("Alice B");
        Bytes bytes = written(user, network);
        i4_ram_file_class in(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
        UserMeta back;
        ASSERT_TRUE(network ? back.fromNetwork(&in) : back.fromDisk(&in)) << network;
        // The reader must stop exactly at the end of the record, since the user list file stores
        // records one after another.
        EXPECT_EQ(in.size(), in.tell());
        EXPECT_EQ(kIp1234, back.address());
        EXPECT_EQ(4662, back.port());
        EXPECT_TRUE(back.userId() == idOf(0x10));
        EXPECT_STREQ("ab", back.getName().c_str());
        EXPECT_STREQ("Alice B", back.getDisplayName().c_str());
    }
}

TEST(UserMeta, ShortOrLyingInputIsRefusedWithoutThrowing)
{
    UserMeta user = record(kIp1234, 4662, 0x10, "ab");
    for (bool network : {true, false}) {
        Bytes full = written(user, network);
        // Every cut, and a tag count that claims more tags than are present.
        std::vector<Bytes> cases;
        // From 0 to 33 bytes of the 34, so the input ends once inside or before every field.
        for (size_t n = 0; n < full.size(); n++) cases.emplace_back(full.begin(), full.begin() + n);
        Bytes lying = full;
        // The tag count starts at offset 22 in both forms, because id, address and port take 16 +
        // 4 + 2 bytes in either order. The record now claims 64 tags and holds one.
        lying[22] = 0x40;
        cases.push_back(lying);
        for (Bytes& bytes : cases) {
            i4_ram_file_class in(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
            UserMeta back;
            // Bad input is reported by the return value; an exception would end the test here.
            EXPECT_FALSE(network ? back.fromNetwork(&in) : back.fromDisk(&in))
                << (network ? "network " : "disk ") << bytes.size();
        }
    }
}

TEST(UserMeta, LocatorNamesTheAddressOrTheUserId)
{
    i4_str out;
    EXPECT_STREQ("bcp://1.2.3.4:4662", record(kIp1234, 4662, 0x10, nullptr).toLocator(out));
    Hash128 id;
    ASSERT_TRUE(id.parseHex("00112233445566778899aabbccddeeff"));
    // The low id cannot be dialled, so the locator carries the user id in hex instead of address
    // and port.
    UserMeta low(kLowId, 4662);
    low.setUserId(id);
    EXPECT_STREQ("bcp://00112233445566778899aabbccddeeff", low.toLocator(out));
    // An empty record still gives a well-formed locator, made from the all-zero id.
    EXPECT_STREQ("bcp://00000000000000000000000000000000", UserMeta().toLocator(out));
}

// Two zero ids do not count as the same id, or all peers without an id would match each other.
// Equal low ids with equal ports are no match either, since a low id is not a routable address.
TEST(UserMeta, MatchesBySameIdOrSameRoutableAddressAndPort)
{
    struct Case {
        const char* what;
        uint32_t ipA;
        uint16_t portA;
        // Zero leaves the record without an id.
        uint8_t idA;
        uint32_t ipB;
        uint16_t portB;
        uint8_t idB;
        bool expected;
    } cases[] = {
        {"same id, other addresses", kIp1234, 1, 0x10, 0x08070605, 2, 0x10, true},
        {"other ids, same address and port", kIp1234, 4662, 0x10, kIp1234, 4662, 0x20, true},
        {"zero ids, same address and port", kIp1234, 4662, 0, kIp1234, 4662, 0, true},
        {"zero ids, same address, other port", kIp1234, 4662, 0, kIp1234, 4663, 0, false},
        {"zero ids, same low id and port", kLowId, 4662, 0, kLowId, 4662, 0, false},
        {"one zero id, other addresses", kIp1234, 4662, 0, 0x08070605, 4662, 0x10, false},
        {"other ids, other addresses", kIp1234, 4662, 0x10, 0x08070605, 4662, 0x20, false},
    };
    for (const Case& c : cases) {
        UserMeta a = record(c.ipA, c.portA, c.idA, nullptr);
        UserMeta b = record(c.ipB, c.portB, c.idB, nullptr);
        EXPECT_EQ(c.expected, a.matches(&b)) << c.what;
    }
    UserMeta a = record(kIp1234, 4662, 0x10, nullptr);
    // A null argument is answered with false.
    EXPECT_FALSE(a.matches(nullptr));
}

// A source without an id says nothing about who the peer is, so the id already known survives the
// copy. Address, port, buddy, trailer flag and tags are taken over in each case.
TEST(UserMeta, CopyFromTakesEverythingButAZeroId)
{
    struct Case {
        const char* what;
        uint8_t sourceId;
        uint8_t targetId;
        uint8_t expectedId;
    } cases[] = {
        {"zero id keeps the known one", 0, 0x20, 0x20},
        {"non-zero id replaces", 0x10, 0x20, 0x10},
        {"non-zero id fills a zero one", 0x10, 0, 0x10},
    };
    for (const Case& c : cases) {
        UserMeta source = record(kIp1234, 4662, c.sourceId, "ab");
        source.setBuddy(0x0100A8C0, 4661);
        source.setTrailerFlag(1);
        UserMeta target = record(0x08070605, 1, c.targetId, "zz");
        // The source has no display name, so this one must be gone after the copy; merging the
        // tags would keep it.
        target.setDisplayName("old");
        target.copyFrom(&source);
        EXPECT_EQ(kIp1234, target.address()) << c.what;
        EXPECT_EQ(4662, target.port());
        EXPECT_EQ(0x0100A8C0u, target.buddyAddress());
        EXPECT_EQ(4661, target.buddyPort());
        EXPECT_EQ(1, target.trailerFlag());
        EXPECT_STREQ("ab", target.getName().c_str());
        EXPECT_EQ(nullptr, target.findTag(UserMeta::kDisplayNameTag)) << "tags replaced whole";
        Hash128 expected;
        if (c.expectedId != 0) expected = idOf(c.expectedId);
        EXPECT_TRUE(target.userId() == expected) << c.what;
    }
    UserMeta self = record(kIp1234, 4662, 0x10, "ab");
    // Replacing the tags must not empty the source when source and target are the same object. The
    // null copy after it must change nothing.
    self.copyFrom(&self);
    self.copyFrom(nullptr);
    EXPECT_STREQ("ab", self.getName().c_str());
}

TEST(UserMeta, DisplayNameFallsBackToTheName)
{
    UserMeta user;
    EXPECT_STREQ("", user.getName().c_str());
    EXPECT_STREQ("", user.getDisplayName().c_str());
    user.setName("bob");
    EXPECT_STREQ("bob", user.getDisplayName().c_str());
    user.setName("bobby");
    // The second setName replaced the first tag instead of adding another.
    EXPECT_EQ(1u, user.tagCount());
    user.setDisplayName("Bobby B");
    EXPECT_STREQ("Bobby B", user.getDisplayName().c_str());
    // The display name is a tag of its own and leaves the name as it was.
    EXPECT_STREQ("bobby", user.getName().c_str());
}

TEST(UserMeta, SettersReplaceATagOfAnotherKindUnderTheName)
{
    // As a peer's hello or a damaged file may carry them: the well-known
    // names with values of other kinds.
    UserMeta user;
    const int32_t number = 7;
    // Written past the setters, which would not store a number under this name.
    user.setOrAddTag(specialTagName(TAGID_NAME), &number, TAG_INT);
    user.setOrAddTag(UserMeta::kDisplayNameTag, &number, TAG_INT);
    user.setOrAddTag(UserMeta::kRevisionTag, "x", TAG_STRING);
    user.setName("ann");
    user.setDisplayName("Ann A");
    user.setIntTag(UserMeta::kRevisionTag, 1);
    EXPECT_STREQ("ann", user.getName().c_str());
    EXPECT_STREQ("Ann A", user.getDisplayName().c_str());
    EXPECT_EQ(1, user.getTagInt(UserMeta::kRevisionTag));
    // Three names and three tags: a setter that left the old tag of the other kind beside its own
    // would give six.
    EXPECT_EQ(3u, user.tagCount());
}

TEST(UserList, FileHoldsVersionCountAndDiskForms)
{
    TempDir dir;
    std::string path = dir.path() + "/friend.met";
    UserMeta a = record(kIp1234, 4662, 0x10, "ab");
    // The low id shows what the disk form does to a record inside the list file.
    UserMeta b = record(kLowId, 4662, 0x30, "cd");
    {
        UserList list;
        list.add(&a);
        list.add(&b);
        ASSERT_TRUE(list.save(path.c_str(), true));
        // The list holds pointers to a and b, which live on the stack. Letting go of them first
        // keeps the list's destructor away from objects it must not delete.
        list.detachAll();
    }
    UserList back;
    ASSERT_TRUE(back.load(path.c_str()));
    ASSERT_EQ(2u, back.count());
    // The list hands out a base type, so each entry is checked to be a UserMeta before its members
    // are used.
    auto* first = dynamic_cast<UserMeta*>(back.getAt(0));
    auto* second = dynamic_cast<UserMeta*>(back.getAt(1));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(first->matches(&a));
    EXPECT_EQ(0u, second->address()) << "a low id is not stored";
    EXPECT_TRUE(second->userId() == idOf(0x30));
    EXPECT_STREQ("cd", second->getName().c_str());
    // The loaded entries were created by load and belong to the test at this point. After deleting
    // them, detachAll drops the dangling pointers before the list is destroyed.
    for (uint32_t i = 0; i < back.count(); i++) delete back.getAt(i);
    back.detachAll();
}
