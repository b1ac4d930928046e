// The own-user record: bandwidth limits and their caps, the own address,
// and its settings keys.
#include "net/ConnectionOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "core/xml/XMLNode.h"

namespace {

// Drives ConnectionOptions first through its setters and then through round trips in an XMLNode.
// The setter tests cover the coupling of upload and download limits, the reporting of the own
// address and the naming of a nameless user. The settings tests store a record, load it into a
// second object and compare the two, or feed load damaged input and expect a fresh identity.
// RecordingListener keeps each address it is told, in order, so a test sees both the values and
// how often the listener was called.
class RecordingListener : public OwnAddressListener {
public:
    void setOwnIp(uint32_t ip) override { told.push_back(ip); }
    std::vector<uint32_t> told;
};

}  // namespace

TEST(ConnectionOptions, UploadLimitCapsTheDownloadLimit)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double down;  // download limit before
        double up;    // setMaxUp argument
        double expectedDown;
        double expectedUp;
    } cases[] = {
        {0, 4, 12, 4},          // no download limit: 3 x up
        {100, 15, 75, 15},      // 5 x 15 lowers it
        {100, 25, 100, 25},     // 20 and above: no cap
        {10, 4, 10, 4},         // already below 12
        {0, 5, 20, 5},          // 5 <= up < 10: 4 x up
        {0, 10, 50, 10},        // 10 <= up < 20: 5 x up
        {0, 19.5, 97.5, 19.5},
        {30, 1000000, 30, 0},   // above 999999: no limit, download untouched
        {30, 0, 30, 0},
        {30, -4, 30, 0},        // negative: no limit
        {30, inf, 30, 0},
        {30, std::nan(""), 30, 0},
    };
    // The download limit goes in first, while no upload limit exists, so it is stored uncapped and
    // setMaxUp has to lower it. In the reverse order setMaxDown would do the capping and this path
    // would go untested.
    for (const Case& c : cases) {
        ConnectionOptions options;
        options.setMaxDown(c.down);
        options.setMaxUp(c.up);
        EXPECT_DOUBLE_EQ(c.expectedDown, options.getMaxDown()) << "up " << c.up << " down " << c.down;
        EXPECT_DOUBLE_EQ(c.expectedUp, options.getMaxUp()) << "up " << c.up;
    }
}

// The opposite order: the upload limit stands and setMaxDown must respect it. With an upload limit
// of 4 the ceiling is 3 x 4 = 12, so 14 becomes 12 and 11 stays. Zero or a negative value asks for
// no limit, which under a ceiling means the ceiling itself: 0 with upload 8 gives 4 x 8 = 32.
// Without a ceiling, negative and NaN arguments are stored as 0.
TEST(ConnectionOptions, DownloadLimitIsHeldUnderTheUploadMultiple)
{
    struct Case {
        double up;
        double down;  // setMaxDown argument
        double expected;
    } cases[] = {
        {4, 14, 12}, {4, 11, 11}, {8, 0, 32}, {0, 0, 0}, {0, 500, 500}, {25, 0, 0},
        {25, 1e9, 1e9}, {4, -1, 12}, {0, -1, 0}, {0, std::nan(""), 0},
    };
    for (const Case& c : cases) {
        ConnectionOptions options;
        options.setMaxUp(c.up);
        options.setMaxDown(c.down);
        EXPECT_DOUBLE_EQ(c.expected, options.getMaxDown()) << "up " << c.up << " down " << c.down;
    }
}

TEST(ConnectionOptions, OwnIpZeroNeverForgetsAKnownAddress)
{
    RecordingListener listener;
    ConnectionOptions options;
    options.setAddressListener(&listener);
    options.setOwnIp(0);
    options.setOwnIp(0x04030201);
    options.setOwnIp(0);
    options.setOwnIp(0x08070605);
    // Four calls give three entries: the first 0 is passed on because no address is known yet,
    // while the 0 after 0x04030201 is dropped and leaves that address in place.
    EXPECT_EQ((std::vector<uint32_t>{0, 0x04030201, 0x08070605}), listener.told);
    EXPECT_EQ(0x08070605u, options.you().address());

    ConnectionOptions alone;  // without a listener the address is only stored
    alone.setOwnIp(0x04030201);
    EXPECT_EQ(0x04030201u, alone.you().address());
}

TEST(ConnectionOptions, EnsureNameGivesANewIdAndFiveLettersOnlyWhenNameless)
{
    ConnectionOptions options;
    options.ensureName();
    EXPECT_FALSE(options.you().userId().isNull());
    std::string name = options.you().getName().c_str();
    ASSERT_EQ(5u, name.size());
    // The letters run from a to y; a z would fail here.
    for (char ch : name) EXPECT_TRUE(ch >= 'a' && ch <= 'y') << name;

    // A copy taken before the second call, to show that ensureName replaces the id even when the
    // name is already set and kept.
    Hash128 before = options.you().userId();
    options.you().setName("keeper");
    options.ensureName();
    EXPECT_STREQ("keeper", options.you().getName().c_str());
    EXPECT_FALSE(options.you().userId() == before);
}

TEST(ConnectionOptions, SavedRecordComesBackWithoutAddressAndPortTag)
{
    XMLNode settings("AppOptions");
    // Declared outside the block so that the id outlives the saved object; what is loaded below
    // can then come only from the XML.
    Hash128 id;
    {
        ConnectionOptions options;
        options.you().setName("alice");
        options.you().userId().randomize();
        id = options.you().userId();
        options.you().setAddress(0x04030201);
        options.you().setPort(4662);
        int32_t port = 4662;
        options.you().setOrAddTagById(TAGID_PORT, &port);
        options.setMaxCon(60);
        // An upload limit of 20 or more sets no ceiling, so the download limit of 300 survives
        // loading. With an upload limit of 10 it would come back as 50.
        options.setMaxUp(25);
        options.setMaxDown(300);
        options.setLineDown(125);
        options.save(&settings);
        EXPECT_NE(nullptr, options.you().findTag(UserMeta::kRevisionTag)) << "pr is set again";
    }
    ASSERT_NE(nullptr, settings.getChildValue(ConnectionOptions::kYouKey));
    int32_t maxCon = 0;
    ASSERT_TRUE(settings.getChildInt("maxCon", maxCon));
    EXPECT_EQ(60, maxCon);

    RecordingListener listener;
    ConnectionOptions loaded;
    loaded.setAddressListener(&listener);
    loaded.load(&settings);
    EXPECT_STREQ("alice", loaded.you().getName().c_str());
    EXPECT_TRUE(loaded.you().userId() == id);
    EXPECT_FALSE(loaded.identityIsNew());
    EXPECT_EQ(0u, loaded.you().address());
    // The port survives as a field of the record although its tag is gone, so the two must not be
    // taken for the same storage.
    EXPECT_EQ(4662, loaded.you().port());
    EXPECT_EQ(nullptr, loaded.you().findTagById(TAGID_PORT));
    EXPECT_EQ(1, loaded.you().getTagInt(UserMeta::kRevisionTag));
    // Loading a stored record reports its address once, and that address is 0 because the saved
    // one was left out. A fresh identity reports nothing, as the damaged settings test checks.
    EXPECT_EQ((std::vector<uint32_t>{0}), listener.told);
    EXPECT_EQ(60, loaded.maxCon());
    EXPECT_DOUBLE_EQ(25, loaded.getMaxUp());
    EXPECT_DOUBLE_EQ(300, loaded.getMaxDown());
    EXPECT_DOUBLE_EQ(125, loaded.lineDown());
}

// The connection count is judged apart from the record: a damaged record still leaves a usable
// maxCon of 70 in force. A missing or negative count falls back to 45, but 0 is accepted as it
// stands.
TEST(ConnectionOptions, MissingOrDamagedSettingsGiveAFreshIdentity)
{
    struct Case {
        const char* what;
        const char* you;     // null: no child
        const char* maxCon;  // null: no child
        int32_t expectedMaxCon;
    } cases[] = {
        {"no children", nullptr, nullptr, 45},
        {"not hex", "zz", "-3", 45},
        {"odd length", "0", "0", 0},
        {"truncated record", "000102", "70", 70},
    };
    for (const Case& c : cases) {
        XMLNode settings("AppOptions");
        if (c.you) settings.setChildValue(ConnectionOptions::kYouKey, c.you);
        if (c.maxCon) settings.setChildValue("maxCon", c.maxCon);
        RecordingListener listener;
        ConnectionOptions options;
        options.setAddressListener(&listener);
        options.load(&settings);
        EXPECT_EQ(5, options.you().getName().length()) << c.what;
        EXPECT_FALSE(options.you().userId().isNull()) << c.what;
        EXPECT_EQ(1, options.you().getTagInt(UserMeta::kRevisionTag)) << c.what;
        EXPECT_TRUE(listener.told.empty()) << c.what;
        EXPECT_EQ(c.expectedMaxCon, options.maxCon()) << c.what;
        EXPECT_TRUE(options.identityIsNew()) << c.what;
        EXPECT_DOUBLE_EQ(0, options.getMaxUp());
        EXPECT_DOUBLE_EQ(0, options.getMaxDown());
    }
}

// A new identity written by itself (as the client does at once at start)
// comes back whole, the limits left as they were stored.
TEST(ConnectionOptions, ANewIdentityWrittenAloneComesBackAsTheSame)
{
    XMLNode settings("AppOptions");
    settings.setChildValue("maxUp", "12");
    ConnectionOptions fresh;
    fresh.load(&settings);
    ASSERT_TRUE(fresh.identityIsNew());
    // Changes only the object in memory. saveRecord must not write it, so the stored 12 comes back
    // below and not 30.
    fresh.setMaxUp(30);
    fresh.saveRecord(&settings);
    EXPECT_EQ(1, fresh.you().getTagInt(UserMeta::kRevisionTag)) << "pr is set again";
    // The missing child shows that saveRecord, unlike save, leaves the connection count out of the
    // settings.
    EXPECT_EQ(nullptr, settings.getChildValue("maxCon"));

    ConnectionOptions again;
    again.load(&settings);
    EXPECT_FALSE(again.identityIsNew());
    EXPECT_TRUE(again.you().userId() == fresh.you().userId());
    EXPECT_EQ(fresh.you().getName(), again.you().getName());
    EXPECT_DOUBLE_EQ(12, again.getMaxUp());
}

TEST(ConnectionOptions, NamelessStoredRecordKeepsNoOldId)
{
    // A stored record with an id but no name gets a new id and a name.
    ConnectionOptions first;
    // Only the id is set and ensureName is not called, so the record is saved without a name.
    first.you().userId().randomize();
    Hash128 old = first.you().userId();
    XMLNode settings("AppOptions");
    first.save(&settings);
    ConnectionOptions loaded;
    loaded.load(&settings);
    EXPECT_FALSE(loaded.you().userId() == old);
    EXPECT_EQ(5, loaded.you().getName().length());
}

TEST(ConnectionOptions, StoredTagsOfTheWrongKindAreReplacedNotReinterpreted)
{
    // "pr" stored as a string and the name as an integer: the loaded record
    // gets an integer "pr" of 1, and a name set later is a string again.
    UserMeta stored;
    stored.userId().randomize();
    int32_t seven = 7;
    stored.addTag(MetaTag::makeTag(TAG_INT, specialTagName(TAGID_NAME), &seven));
    stored.addTag(MetaTag::makeTag(TAG_STRING, UserMeta::kRevisionTag, "yes"));
    XMLNode settings("AppOptions");
    // The record is put in directly and not through ConnectionOptions::save, so the wrongly typed
    // tags reach load unchanged.
    ASSERT_TRUE(settings.setChildHexFromFile(ConnectionOptions::kYouKey, &stored));

    ConnectionOptions options;
    options.load(&settings);
    MetaTag* pr = options.you().findTag(UserMeta::kRevisionTag);
    ASSERT_NE(nullptr, pr);
    // The type is checked besides the value, because the tag has to be replaced by an integer one
    // and not merely read as 1.
    EXPECT_EQ(uint32_t(TAG_INT), pr->getType());
    EXPECT_EQ(1, options.you().getTagInt(UserMeta::kRevisionTag));
    // The stored name tag holds the integer 7; setName has to turn it into a string tag, which the
    // type check below confirms.
    options.you().setName("carol");
    EXPECT_STREQ("carol", options.you().getName().c_str());
    EXPECT_EQ(uint32_t(TAG_STRING), options.you().findTagById(TAGID_NAME)->getType());
}
