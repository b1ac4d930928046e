/*
 * Checks how a bcp: link becomes a UserMeta, and which strings yield null instead. A link carries
 * either address:port, which fills the peer's own address, or 32 hex digits before address:port,
 * which fills the user id and the buddy fields. One protocol object parses the accepted table
 * first and then the refused one.
 */
#include "friends/BCPProtocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ids/Hash128.h"
#include "net/IPv4.h"
#include "net/peer/UserMeta.h"

TEST(BCPProtocol, ContactLinksAsATable)
{
    struct Case {
        const char* link;
        // Written in lower case because toHexString() is compared as text: the link with
        // AABBCCDDEEFF must still give aabbccddeeff.
        const char* userId;  // hex, or null for none
        const char* address;
        uint16_t port;
        bool buddy;  // address and port are the buddy's
    } cases[] = {
        {"bcp:1.2.3.4:4662", nullptr, "1.2.3.4", 4662, false},
        {"BCP:10.0.0.1:1", nullptr, "10.0.0.1", 1, false},
        {"Bcp:255.255.255.255:65535", nullptr, "255.255.255.255", 65535, false},
        {"bcp:00112233445566778899AABBCCDDEEFF:5.6.7.8:4672", "00112233445566778899aabbccddeeff",
         "5.6.7.8", 4672, true},
        {"bcp:00112233445566778899aabbccddeeff:5.6.7.8:1", "00112233445566778899aabbccddeeff", "5.6.7.8",
         1, true},
    };
    BCPProtocol protocol;
    for (const Case& c : cases) {
        // The caller owns the returned peer, so each case frees its own.
        std::unique_ptr<UserMeta> peer(protocol.parseLink(c.link));
        ASSERT_NE(peer, nullptr) << c.link;
        const uint32_t ip = parseIp(c.address);
        if (c.buddy) {
            EXPECT_EQ(peer->buddyAddress(), ip) << c.link;
            EXPECT_EQ(peer->buddyPort(), c.port) << c.link;
            EXPECT_EQ(peer->address(), 0u) << c.link;
            EXPECT_EQ(peer->userId().toHexString(), c.userId) << c.link;
        } else {
            EXPECT_EQ(peer->address(), ip) << c.link;
            EXPECT_EQ(peer->port(), c.port) << c.link;
            EXPECT_TRUE(peer->userId().isNull()) << c.link;
        }
    }
    // Near misses around the accepted forms: ports 0 and 65536 lie just outside 1 to 65535, and
    // the ids have 34 digits, 31 digits, or 32 with a non-hex pair.
    const char* refused[] = {
        "bcp://1.2.3.4:4662",
        "bcp:1.2.3.4",
        "bcp:1.2.3.4:",
        "bcp:1.2.3.4:0",
        "bcp:1.2.3.4:65536",
        "bcp:1.2.3.4:46x2",
        "bcp:1.2.3.4:-1",
        "bcp:1.2.3:4662",
        "bcp:1.2.3.256:4662",
        "bcp:1.2.3.4.5:4662",
        "bcp: 1.2.3.4:4662",
        "bcp:host.example:4662",
        "bcp:1.2.3.4:4662:",
        "bcp:0011223344556677889900aabbccddeeff:5.6.7.8:4672",
        "bcp:00112233445566778899aabbccddeef:5.6.7.8:4672",
        "bcp:00112233445566778899aabbccddeegg:5.6.7.8:4672",
        "bcp:00112233445566778899aabbccddeeff:5.6.7.8:4672:9",
        "ql4z:1.2.3.4:4662",
        "bcpx:1.2.3.4:4662",
        "",
        ":",
        "bcp",
    };
    for (const char* link : refused) EXPECT_EQ(protocol.parseLink(link), nullptr) << link;
    EXPECT_EQ(protocol.parseLink(nullptr), nullptr);
    // 4096 colons make a long link of nothing but empty fields.
    EXPECT_EQ(protocol.parseLink(std::string(4096, ':').c_str()), nullptr);
}
