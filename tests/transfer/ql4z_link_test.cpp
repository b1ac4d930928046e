// ql4z links and peer locators: the reader cases as tables. A file link's
// messages are run, so what it starts is read back from the download pool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingUI.h"
#include "PartialTestKit.h"
#include "core/msg/MessageQ.h"
#include "net/IPv4.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/Ql4zLink.h"
#include "transfer/gateway/TransferMessages.h"

namespace {

// Link and locator texts are fed to the readers, and what comes out is compared with tables:
// console text, queued messages, downloads and user fields. A file link takes two stages: reading
// it may post messages, and running those messages is what starts the download and gives it
// sources. LinkRun performs both stages in order and keeps the results. Friend and fetch links go
// through hooks set outside the pool, so the tests that set a hook clear it again. Tests that
// start downloads open a Sandbox before the first LinkRun.
const std::string kHash = "0123456789abcdef0123456789abcdef";

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
}

// Reads a link into a pool of its own with its messages going to a queue of
// the test, then runs them; answers what the console printed.
class LinkRun {
public:
    // The queue is set before the link is read, so that the messages land in it, and unset at the
    // end, because it dies with this object. The pending count is taken before runAll, while it
    // still shows what the reading alone posted; the text is joined last, so it holds output from
    // both stages.
    explicit LinkRun(const std::string& link) {
        setTransferMessageQueue(&queue);
        pool.handleQl4zLink(link.c_str());
        posted = queue.pending();
        queue.runAll();
        setTransferMessageQueue(nullptr);
        printed = joined(ui.lines);
    }

    // Null unless there is exactly one download, so a duplicate fails a test just as a missing one
    // does. The reference is released before the pointer is returned, which leaves the pool to
    // keep the download alive: use the pointer only while this LinkRun exists.
    Download* only() {
        if (pool.downloadCount() != 1) return nullptr;
        Download* d = pool.downloadAt(0);
        d->release();
        return d;
    }

    CapturingUI ui;
    DLPool pool;  // before the queue: messages left in it name the pool
    MessageQ queue;
    size_t posted = 0;
    std::string printed;
};

}  // namespace

// The size field is read as a general number and its fraction dropped: "1e3" and "1000.4" both
// give 1000, while "0.4" gives 0 and is refused. The accepted range ends at 4294967295; one more
// is refused with the same text as zero, negative and non-numeric sizes.
TEST(Ql4zLink, FileLinkSizesAndFields) {
    partialkit::Sandbox sandbox;
    struct Case {
        std::string link;
        const char* printed;  // the first console line expected
        uint32_t size;        // 0: nothing starts
        const char* name;
    };
    const std::string h = "|" + kHash + "|";
    // The table keeps pointers into this string, so it must outlive the loop below.
    const std::string refusedSize = "Invalid ql4z-link with 0 size.";
    // The three hash rows have 31 digits, 33 digits, and 32 characters of which the last is not a
    // hex digit, so both length and alphabet are covered.
    const Case cases[] = {
        {"ql4z://|file|a%20b|1000" + h, "Downloading: a b", 1000, "a b"},
        {"ql4z://|file|a+b|1000" + h, "Downloading: a b", 1000, "a b"},
        {"ql4z://|file|x|1e3" + h, "Downloading: x", 1000, "x"},
        {"ql4z://|file|x|1000.4" + h, "Downloading: x", 1000, "x"},
        {"ql4z://|file|x|4294967295" + h, "", 4294967295u, "x"},
        {"ql4z://|file|x|0.4" + h, refusedSize.c_str(), 0, ""},
        {"ql4z://|file|x|5e9" + h, refusedSize.c_str(), 0, ""},
        {"ql4z://|file|x|-5" + h, refusedSize.c_str(), 0, ""},
        {"ql4z://|file|x|nan" + h, refusedSize.c_str(), 0, ""},
        {"ql4z://|file|x|inf" + h, refusedSize.c_str(), 0, ""},
        {"ql4z://|file|x|4294967296" + h, refusedSize.c_str(), 0, ""},
        {"ql4z://|file|x|abc" + h, refusedSize.c_str(), 0, ""},
        {"ql4z://|file|x|1000|" + kHash.substr(1) + "|", "Invalid hash in ql4z-link.", 0, ""},
        {"ql4z://|file|x|1000|" + kHash + "0|", "Invalid hash in ql4z-link.", 0, ""},
        {"ql4z://|file|x|1000|" + kHash.substr(1) + "g|", "Invalid hash in ql4z-link.", 0, ""},
        {"ql4z://|file|", "This is not a valid ql4z-link.", 0, ""},
        {"ql4z://|file|x|1000|", "This is not a valid ql4z-link.", 0, ""},
        {"ql4z://|", "This is not a valid ql4z-link.", 0, ""},
        {"ql4z://|nonsense|x", "This is not a valid ql4z-link.", 0, ""},
        {"http://|file|x|1000" + h, "", 0, ""},
        {"|file|x|1000" + h, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        LinkRun run(c.link);
        // With nothing posted, the refusal is known to happen while the link is read, not in a
        // message that fails later. An empty expected text is a real check here: a link without
        // the ql4z scheme must print nothing.
        if (c.size == 0) {
            EXPECT_EQ(run.printed, c.printed);
            EXPECT_EQ(run.posted, 0u);
            EXPECT_EQ(run.pool.downloadCount(), 0u);
            continue;
        }
        // For an accepted link an empty text means the console is not checked. Otherwise at(0)
        // throws if nothing was printed, which fails the test instead of reading past the end.
        if (*c.printed) {
            EXPECT_EQ(run.ui.lines.at(0), c.printed);
        }
        if (c.size > PartialFile::kMaxSize) continue;
        Download* d = run.only();
        if (c.size == 4294967295u) {
            // Accepted by the link; the partial file may refuse to make a
            // file that large on this disk, never more.
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->fileSize(), c.size);
        EXPECT_EQ(d->fileName(), c.name);
        EXPECT_EQ(d->fileHash(), Hash128(kHash.c_str()));
    }
}

TEST(Ql4zLink, SourcesFollowTheDownloadAndPartHashesNeedTheirCount) {
    partialkit::Sandbox sandbox;
    // Two parts: 19,456,000 bytes needs two part hashes.
    const std::string a(32, 'a'), b(32, 'b');
    struct Case {
        std::string extra;
        bool hashesHeld;
        size_t sources;
    };
    // A list with one hash for two parts is dropped whole. A zero address, port 0, port 70000 and
    // a 31-digit ID each add no source, yet the download still starts. A number and colon before
    // the locator, or an unknown field after it, does not cost the source.
    const Case cases[] = {
        {"|p=" + a + ":" + b + "|", true, 0},
        {"|p=" + a + ":" + b.substr(1) + "|", false, 0},  // a 31-character piece ends the list
        {"|p=" + a + "|", false, 0},
        {"|s=bcp://10.1.2.3:4662|s=bcp://10.1.2.4:4663|", false, 2},
        {"|s=bcp://0.0.0.0:4662|s=bcp://10.1.2.4:0|s=bcp://10.1.2.4:70000|s=bcp://" + a.substr(1) + "|", false, 0},
        {"|s=7:bcp://10.1.2.3:4662|unknown=1|", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        LinkRun run("ql4z://|file|two|19456000|" + kHash + c.extra);
        Download* d = run.only();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->partialFile()->meta().hasPartHashes(), c.hashesHeld);
        EXPECT_EQ(d->sourceCount(), c.sources);
    }
}

// 70 parts: the "p=" field (2,311 characters) is longer than a field may be.
// The list is cut, so the download has no part hashes from the link; the
// sources after it are kept.
TEST(Ql4zLink, APartHashListBeyondTheFieldLimitIsCutAndTheSourcesAfterItAreKept) {
    partialkit::Sandbox sandbox;
    const uint64_t size = 70ull * 9'728'000;
    std::string parts = "p=";
    // Each hash is one hex digit repeated 32 times, the digit being i % 16. The length is 2 for
    // "p=", 70 * 32 = 2,240 digits and 69 colons, 2,311 in all.
    for (int i = 0; i < 70; ++i) parts += (i ? ":" : "") + std::string(32, "0123456789abcdef"[i % 16]);
    // If the limit were raised past this length nothing would be cut, and the checks below would
    // no longer test the cut.
    ASSERT_GT(parts.size(), ql4z_link::kFieldLimit);
    LinkRun run("ql4z://|file|seventy|" + std::to_string(size) + "|" + kHash + "|" + parts +
                "|s=bcp://10.1.2.3:4662|s=bcp://10.1.2.4:4663|");
    Download* d = run.only();
    ASSERT_NE(d, nullptr) << run.printed;
    EXPECT_FALSE(d->partialFile()->meta().hasPartHashes());
    EXPECT_EQ(d->sourceCount(), 2u);
}

TEST(Ql4zLink, ServerFriendAndKeyLinks) {
    struct Case {
        const char* link;
        const char* printed;
    };
    // Port 65536 is the first that does not fit 16 bits. The long friend address has 18
    // characters, more than the 15 a dotted IPv4 address can need.
    const Case cases[] = {
        {"ql4z://|server|1.2.3.4|", "1.2.3.4 added\n"},
        {"ql4z://|server|1.2.3.4|4000|", "1.2.3.4 added\n"},
        {"ql4z://|server|1.2.3|", "Invalid arguments"},
        {"ql4z://|server|", "Invalid arguments"},
        {"ql4z://|server|1.2.3.4|0|", "Invalid arguments"},
        {"ql4z://|friend|bob|1.2.3.4|65536|", "This is not a valid ql4z-friend-link."},
        {"ql4z://|friend|bob|", "This is not a valid ql4z-friend-link."},
        {"ql4z://|friend|bob|1234567890.1234567|", "This is not a valid ql4z-friend-link."},
        {"ql4z://|key|name|text|", ""},
    };
    DLPool pool;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // A new console for each row keeps one row's output out of the next, while the pool is
        // shared by them all.
        CapturingUI ui;
        pool.handleQl4zLink(c.link);
        EXPECT_EQ(joined(ui.lines), c.printed);
    }
    // A valid friend link hands the friend over, with port 4662 by default.
    std::vector<UserMeta> friends;
    ql4z_link::setFriendAdder([&](const UserMeta& user) { friends.push_back(user); });
    CapturingUI ui;
    pool.handleQl4zLink("ql4z://|friend|bob|1.2.3.4|");
    // Cleared before the first ASSERT, which can leave the test early: the hook holds a reference
    // to the local vector.
    ql4z_link::setFriendAdder(nullptr);
    ASSERT_EQ(friends.size(), 1u);
    EXPECT_EQ(friends[0].port(), 4662);
    EXPECT_EQ(friends[0].address(), parseIp("1.2.3.4"));
    EXPECT_STREQ(friends[0].getName().c_str(), "bob");
    EXPECT_EQ(joined(ui.lines), "Added Friend");
}

TEST(Ql4zLink, FetchedLinkReplacesThePastedTextAndAFailedFetchKeepsIt) {
    partialkit::Sandbox sandbox;
    std::string asked;
    ql4z_link::setFetcher([&](const std::string& url, std::string& out) {
        asked = url;
        if (url != "http://links.invalid/ok") return false;
        out = "ql4z://|file|fetched|2000|" + kHash + "|";
        return true;
    });
    {
        // This link has no file fields of its own, so a download can only come from the fetched
        // text.
        LinkRun run("ql4z://|f=http://links.invalid/ok|");
        EXPECT_EQ(asked, "http://links.invalid/ok");
        ASSERT_NE(run.only(), nullptr);
        EXPECT_EQ(run.only()->fileName(), "fetched");
    }
    {
        LinkRun run("ql4z://|file|pasted|3000|" + kHash + "|f=http://links.invalid/down|");
        ASSERT_NE(run.only(), nullptr);
        EXPECT_EQ(run.only()->fileName(), "pasted");
    }
    ql4z_link::setFetcher(nullptr);
}

TEST(Ql4zLink, OverlongFieldsAreCutAndEndTheReading) {
    partialkit::Sandbox sandbox;
    const std::string longName(1500, 'n');
    // Size and hash are well formed, so only the length of the name can cause the refusal.
    LinkRun run("ql4z://|file|" + longName + "|1000|" + kHash + "|");
    // The name is cut at 1,023 characters and the fields after it count as
    // missing.
    EXPECT_EQ(run.printed, "This is not a valid ql4z-link.");
}

TEST(PeerLocator, FormsAsATable) {
    const std::string id = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string text;
        bool ok;
        uint32_t ip;
        uint16_t port;
        uint32_t buddyIp;
        uint16_t buddyPort;
        bool hasId;
    };
    const uint32_t ip1234 = parseIp("1.2.3.4");
    const uint32_t ip5678 = parseIp("5.6.7.8");
    const Case cases[] = {
        {"bcp://1.2.3.4:4662", true, ip1234, 4662, 0, 0, false},
        {"bcp://1.2.3.4::4662", true, ip1234, 4662, 0, 0, false},  // runs of ':' are one separator
        {"bcp://" + id, true, 0, 0, 0, 0, true},
        {"bcp://" + id + ":5.6.7.8:4000", true, 0, 0, ip5678, 4000, true},
        {"bcp://" + id + ":5.6.7.8:4000:4662", true, 0, 4662, ip5678, 4000, true},
        {"bcp://0.0.0.0:4662", false, 0, 0, 0, 0, false},
        {"bcp://1.2.3.4:0", false, 0, 0, 0, 0, false},
        {"bcp://1.2.3.4:70000", false, 0, 0, 0, 0, false},
        {"bcp://1.2.3.4:65536", false, 0, 0, 0, 0, false},
        {"bcp://1.2.3.4:x", false, 0, 0, 0, 0, false},
        {"bcp://" + id.substr(2), false, 0, 0, 0, 0, false},
        {"bcp://" + id + "00", false, 0, 0, 0, 0, false},
        {"bcp://" + std::string(32, '0'), false, 0, 0, 0, 0, false},
        {"bcp://" + id + ":0.0.0.0:4000", false, 0, 0, 0, 0, false},
        {"bcp://" + id + ":5.6.7.8:0", false, 0, 0, 0, 0, false},
        {"bcp://" + id + ":5.6.7.8:4000:70000", false, 0, 0, 0, 0, false},
        {"bcp://", false, 0, 0, 0, 0, false},
        {"bcp://a:b:c:d:e", false, 0, 0, 0, 0, false},
        {"ftp://1.2.3.4:4662", false, 0, 0, 0, 0, false},
        {"bcp:1.2.3.4:4662", false, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UserMeta user;
        // A wrong verdict ends the table, since the field checks below mean nothing without a
        // matching one. What a refused text leaves in the user is not checked.
        ASSERT_EQ(parseLocator(c.text.c_str(), user), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(user.address(), c.ip);
        EXPECT_EQ(user.port(), c.port);
        EXPECT_EQ(user.buddyAddress(), c.buddyIp);
        EXPECT_EQ(user.buddyPort(), c.buddyPort);
        EXPECT_EQ(user.userId().equals(Hash128(id.c_str())), c.hasId);
    }
    EXPECT_FALSE(parseLocator(nullptr, *std::make_unique<UserMeta>()));
}

TEST(PeerLocator, WrittenLocatorsReadBack) {
    UserMeta direct(parseIp("10.20.30.40"), 4321);
    i4_str text;
    direct.toLocator(text);
    UserMeta back;
    ASSERT_TRUE(parseLocator(text.c_str(), back));
    EXPECT_TRUE(back.matches(&direct));

    // The top byte of this address is zero, and only the user ID is compared after the round trip,
    // so the locator has to carry the ID.
    UserMeta low(0x00123456, 4662);
    low.setUserId(Hash128("00112233445566778899aabbccddeeff"));
    // The string still holds the first locator, so toLocator has to replace the text, not append
    // to it.
    low.toLocator(text);
    UserMeta lowBack;
    ASSERT_TRUE(parseLocator(text.c_str(), lowBack));
    EXPECT_TRUE(lowBack.userId().equals(low.userId()));
}
