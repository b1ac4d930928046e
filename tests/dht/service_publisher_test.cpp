// The publisher of the own entries on a stepped clock: one publication a
// second, pauses while the firewall state is unclear, repeats by interval
// and after poor acknowledgement; and the cleaner and statistics tasks.
#include "dht/directory/ServicePublisher.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ProtocolTestNode.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "dht/requests/PublishRequester.h"
#include "dht/directory/ServiceCleaner.h"
#include "dht/directory/StatLogger.h"

using namespace dhttest;

namespace {

// Drives a ServicePublisher by hand on a clock that moves only when told, so no test waits in real
// time. Entries go from the queue to the published list one at a time and can return to the queue,
// which the tests follow through queued(), published() and the publish times. The cleaner and the
// logger are driven by direct doTask() calls too, and their timers must exceed the interval, not
// just reach it, before they fire.
Service entry(uint8_t k, uint8_t d = 1)
{
    Service s;
    s.serviceId = idOf(0x40, k);
    s.descId = idOf(0x50, d);
    return s;
}

// publisher is built from node.context, so it is declared after node and destroyed before it. The
// destructor clears the context's pointer first, so that node is not torn down while still
// pointing at a dead publisher.
struct PublisherFixture : ::testing::Test {
    PublisherFixture() : publisher(node.context) { node.context.publisher = &publisher; }
    ~PublisherFixture() override { node.context.publisher = nullptr; }

    // Steps clock and tasks by ms in steps of stepMs.
    void run(int64_t ms, int32_t stepMs = 10)
    {
        // Time moves in whole steps, so ms is rounded up to a multiple of stepMs: run(1010, 1000)
        // would take two steps, 2000 ms. The node steps first, so the publisher works with the new
        // time.
        for (int64_t t = 0; t < ms; t += stepMs) {
            node.step(stepMs);
            publisher.doTask(stepMs);
        }
    }

    ProtocolNode node;
    ServicePublisher publisher;
};

}  // namespace

TEST(PublishService, IntervalIsPriorityTimesFiveHoursTruncatedAndFourNodesByDefault)
{
    // Five hours are 18000 s. The product is cut, not rounded: 0.0001 gives 1.8 and so 1, and
    // 0.00001 gives 0.18 and so 0.
    struct Case {
        double priority;
        uint32_t interval;
    } cases[] = {{1.5, 27000}, {1.0, 18000}, {0.0001, 1}, {0.00001, 0}};
    for (const Case& c : cases) EXPECT_EQ(c.interval, PublishService(entry(1), c.priority, nullptr, 0).republishInterval);
    // A node count of 0 selects the default, while 7 is taken as given.
    EXPECT_EQ(4, PublishService(entry(1), 1, nullptr, 0).nodeCount);
    EXPECT_EQ(7, PublishService(entry(1), 1, nullptr, 7).nodeCount);
}

TEST_F(PublisherFixture, TenQueuedEntriesGoOneASecond)
{
    for (uint8_t i = 0; i < 10; ++i) publisher.add(entry(i), false, 1.0, nullptr, 0);
    std::vector<int64_t> publishedAt;
    for (int64_t t = 10; t <= 12000; t += 10) {
        node.step(10);
        publisher.doTask(10);
        // At most one time is noted per step, so two entries sent in the same step would leave
        // fewer than ten times and fail the count below.
        if (publisher.published() > publishedAt.size()) publishedAt.push_back(t);
    }
    ASSERT_EQ(10u, publishedAt.size());
    for (size_t i = 1; i < publishedAt.size(); ++i) {
        // The gap must be more than 1000 ms, and the first 10 ms step past that is 1010, hence the
        // open lower and the closed upper bound.
        EXPECT_GT(publishedAt[i] - publishedAt[i - 1], 1000);
        EXPECT_LE(publishedAt[i] - publishedAt[i - 1], 1010);
    }
    EXPECT_EQ(0u, publisher.queued());
    // In queue order, each stamped with the time it went out.
    EXPECT_EQ(idOf(0x40, 0), publisher.publishedAt(0)->serviceId);
    EXPECT_EQ(idOf(0x40, 9), publisher.publishedAt(9)->serviceId);
    EXPECT_LT(publisher.publishedAt(0)->publishTime, publisher.publishedAt(9)->publishTime);
}

TEST_F(PublisherFixture, FrontEntriesGoFirstAndNothingGoesWhileTheFirewallStateIsUnclear)
{
    node.context.firewall = FirewallState::unclear;
    publisher.add(entry(1), false, 1.0, nullptr, 0);
    publisher.add(entry(2), true, 1.0, nullptr, 0);
    // Five seconds would be enough for both entries, so a count of zero shows that the unclear
    // state holds them back.
    run(5000);
    EXPECT_EQ(0u, publisher.published());
    node.context.firewall = FirewallState::firewalled;
    // 1010 ms leave room for just one publication, so the entry that went out must be the one
    // queued at the front, though it was added second.
    run(1010);
    ASSERT_EQ(1u, publisher.published());
    EXPECT_EQ(idOf(0x40, 2), publisher.publishedAt(0)->serviceId);
}

TEST_F(PublisherFixture, APublishedEntryQueuedAgainTakesTheNewTagsButKeepsItsTime)
{
    publisher.add(entry(1), false, 1.0, nullptr, 0);
    run(1010);
    const int64_t first = publisher.publishedAt(0)->publishTime;
    const size_t requests = node.requesters->size();
    Service newer = entry(1);
    newer.setOrAddTagById(TAGID_NAME, "renamed");
    // Both ids match the published entry, so that one ends up updated in place instead of a second
    // one being listed. Priority 2.0 makes its interval 2 x 18000 = 36000 s.
    publisher.add(newer, false, 2.0, nullptr, 0);
    run(5000);
    ASSERT_EQ(1u, publisher.published());
    EXPECT_EQ(first, publisher.publishedAt(0)->publishTime);
    EXPECT_EQ(36000u, publisher.publishedAt(0)->republishInterval);
    char name[16];
    EXPECT_STREQ("renamed", publisher.publishedAt(0)->getTagTextById(TAGID_NAME, name, sizeof name));
    EXPECT_EQ(requests, node.requesters->size());  // nothing sent again
}

TEST_F(PublisherFixture, EntriesGoOutAgainAfterTheirIntervalOrAfterPoorAcknowledgement)
{
    publisher.add(entry(1), false, 0.5, nullptr, 0);  // 9000 s
    publisher.add(entry(2), false, 1.0, nullptr, 0);  // 18000 s
    run(2100, 10);
    ASSERT_EQ(2u, publisher.published());
    // No explorer: the requests end unanswered at two minutes, poorly
    // acknowledged, and both entries are marked.
    run(120000, 1000);
    // A publish time of 0 is the mark for an entry that has to go out again. The whole test covers
    // about 603 s, far less than either interval, so the second sending comes from the mark and
    // not from age.
    EXPECT_EQ(0, publisher.publishedAt(0)->publishTime);
    EXPECT_EQ(0, publisher.publishedAt(1)->publishTime);
    // The requeue scan (at just over 600 s) queues them; they go out again.
    run(600000 - 122100 - 1000, 1000);
    EXPECT_EQ(2u, publisher.published());
    EXPECT_EQ(0, publisher.publishedAt(0)->publishTime);
    run(4000, 1000);
    ASSERT_EQ(2u, publisher.published());
    EXPECT_NE(0, publisher.publishedAt(0)->publishTime);
    EXPECT_NE(0, publisher.publishedAt(1)->publishTime);
}

TEST_F(PublisherFixture, RemoveAndLocatorUpdates)
{
    Service withLoc = entry(1);
    withLoc.setOrAddTag("loc", "bcp://1.1.1.1:1", TAG_STRING);
    publisher.add(withLoc, false, 1.0, nullptr, 0);
    publisher.add(entry(2), false, 1.0, nullptr, 0);
    run(2100);
    ASSERT_EQ(2u, publisher.published());
    Service queuedLoc = entry(3);
    queuedLoc.setOrAddTag("loc", "old", TAG_STRING);
    publisher.add(queuedLoc, false, 1.0, nullptr, 0);

    node.context.firewall = FirewallState::unclear;  // hold the queue
    // Queued and published entries both get the new locator, but only a published one that carries
    // "loc" has to move: entry 1 joins entry 3 in the queue, and entry 2 stays published.
    publisher.updateLocator("bcp://2.2.2.2:2");
    EXPECT_EQ(1u, publisher.published());  // the published one with "loc" is queued again
    EXPECT_EQ(2u, publisher.queued());
    node.context.firewall = FirewallState::open;
    run(2100);
    ASSERT_EQ(3u, publisher.published());
    char text[32];
    for (size_t i = 0; i < 3; ++i) {
        const PublishService* p = publisher.publishedAt(i);
        if (p->findTag("loc") != nullptr) {
            EXPECT_STREQ("bcp://2.2.2.2:2", p->getTagText("loc", text, sizeof text));
        }
    }
    // A newly built entry is enough for the removal, so the match goes by content and not by
    // address.
    publisher.remove(entry(2));
    EXPECT_EQ(2u, publisher.published());
}

TEST(ServiceCleaner, ExpiresEveryTwentyMinutes)
{
    ProtocolNode node;
    ServiceCleaner cleaner(node.context);
    auto* s = new Service(entry(1));
    // With the clock moved on, the entry is 21000 + 1200 = 22200 s old, past the six hours of
    // 21600 s. It is thus due at the first doTask() already, and only the timer keeps it.
    node.directory.add(s, node.clock.epochSeconds() - 21000);
    node.clock.advance(1200000);
    cleaner.doTask(1200000);
    EXPECT_EQ(1u, node.directory.entries());  // a timer equal to the interval does not fire
    cleaner.doTask(1);
    EXPECT_EQ(0u, node.directory.entries());
}

TEST(StatLogger, ReportsUsersAndEntriesHourly)
{
    // Keeps only what arrives through vprintLine() and drops the other channels. It is declared
    // before node, so it outlives the context that points at it.
    struct Lines : ReportingMechanism {
        void setLogFile(const char*, bool) override {}
        void setVerbose(bool) override {}
        bool isVerbose() const override { return false; }
        void vprintLine(const char* format, va_list args) override
        {
            char text[256];
            std::vsnprintf(text, sizeof text, format, args);
            lines.emplace_back(text);
        }
        void vprintAndLog(const char*, va_list) override {}
        void vprintVerbose(const char*, va_list) override {}
        void vprintRaw(const char*, va_list) override {}
        void vlog(const char*, va_list) override {}
        void appendToLogFile(const void*, size_t) override {}
        std::vector<std::string> lines;
    } lines;
    ProtocolNode node;
    node.context.quiet = false;
    node.context.report = &lines;
    node.directory.add(new Service(entry(1)), 0);
    node.directory.add(new Service(entry(2)), 0);
    StatLogger logger(node.context);
    logger.doTask(3600000);
    EXPECT_TRUE(lines.lines.empty());
    logger.doTask(1);
    EXPECT_EQ(std::vector<std::string>{"Users: 0, Indexing: 2"}, lines.lines);

    // Users as the facade reckons them: the own leaf's 3 contacts x 4.375.
    for (uint8_t i = 1; i <= 3; ++i) node.contacts->add(Node(idOf(i), ipOf(20, 0, 0, i), 5000 + i, 0));
    ASSERT_EQ(3u, node.contacts->estimateUsers());
    // One call past the hour fires again, as the timer started over after the first report. 3 x
    // 4.375 is 13.125, printed as 13.
    logger.doTask(3600001);
    EXPECT_EQ("Users: 13, Indexing: 2", lines.lines.back());
}
