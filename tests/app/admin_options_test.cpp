// The remote controller's settings in "pref.xml": read with their defaults,
// ports refused outside 1..65535, and written back under their keys.
#include "app/AdminOptions.h"
#include "core/xml/XMLNode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AdminOptions, PortIsReadOnlyWhenItIsAUsablePortNumber) {
    struct Case {
        const char* stored;  // null: no key
        uint32_t expected;
    } cases[] = {
        {nullptr, 4663}, {"7005", 7005}, {"1", 1},        {"65535", 65535}, {"0", 4663},
        {"65536", 4663}, {"-7", 4663},   {"abc", 4663},   {"", 4663},       {"99999999999", 4663},
    };
    for (const Case& c : cases) {
        XMLNode options("AppOptions");
        // A null case leaves the key out, while "" stores it with empty text; both must give 4663.
        if (c.stored) options.setChildValue(AdminOptions::kDoorPortKey, c.stored);
        AdminOptions admin;
        // A port other than the default is set first, so a result of 4663 proves that load put the
        // default back and did not just leave the old value: with "65536" stored, 1234 becomes
        // 4663.
        admin.setDoorPort(1234);
        admin.load(&options);
        EXPECT_EQ(admin.doorPort(), c.expected) << (c.stored ? c.stored : "(missing)");
    }
}

TEST(AdminOptions, SettersRefuseBadPortsAndLoginIsSetOrClearedWhole) {
    AdminOptions admin;
    // The cast on 1 comes before the shift, since shifting a 32-bit int by 40 is undefined.
    for (int64_t bad : {int64_t(0), int64_t(-1), int64_t(65536), int64_t(1) << 40}) {
        EXPECT_FALSE(admin.setDoorPort(bad)) << bad;
        // A refused port leaves the former one in place, here the 4663 of a new object.
        EXPECT_EQ(admin.doorPort(), 4663u);
    }
    EXPECT_TRUE(admin.setDoorPort(65535));
    EXPECT_EQ(admin.doorPort(), 65535u);

    admin.setLogin("alice", "s3cret");
    EXPECT_EQ(admin.name(), "alice");
    EXPECT_STREQ(admin.password().c_str(), "s3cret");
    // Two empty strings clear the login; there is no separate call for it here.
    admin.setLogin("", "");
    EXPECT_EQ(admin.name(), "");
    EXPECT_STREQ(admin.password().c_str(), "");
}

TEST(AdminOptions, SavedKeysLoadBackAndMissingTextsAreEmpty) {
    XMLNode options("AppOptions");
    AdminOptions written;
    written.setDoorPort(7005);
    // The password holds a space and characters that XML reserves, and must come back from the
    // node unescaped.
    written.setLogin("alice", "s3 cr<et>&");
    written.save(&options);
    // The keys are spelled out instead of taken from the constants, so renaming one, which would
    // orphan settings already saved, fails here.
    EXPECT_STREQ(options.getChildValue("adminDoorPort"), "7005");
    EXPECT_STREQ(options.getChildValue("adminName"), "alice");
    EXPECT_STREQ(options.getChildValue("adminPass"), "s3 cr<et>&");

    AdminOptions read;
    read.load(&options);
    EXPECT_EQ(read.doorPort(), 7005u);
    EXPECT_EQ(read.name(), "alice");
    EXPECT_STREQ(read.password().c_str(), "s3 cr<et>&");

    XMLNode empty("AppOptions");
    // The same object still holds 7005 and alice, so missing keys must overwrite old values, not
    // keep them.
    read.load(&empty);
    EXPECT_EQ(read.doorPort(), 4663u);
    EXPECT_EQ(read.name(), "");
    EXPECT_STREQ(read.password().c_str(), "");
}

}  // namespace
