// The DHT test commands against a recording host, and the statistics
// reporter against a capturing HTTP server on 127.0.0.1.
#include "app/SearchStatsReporter.h"
#include "app/TestSearchCommands.h"
#include "core/app/ServantCommand.h"
#include "core/app/UserCommand.h"
#include "core/hash/MD4.h"
#include "core/lists/LL.h"
#include "core/records/Service.h"
#include "dht/directory/ServiceSearch.h"

#include "HttpCapture.h"
#include "WaitFor.h"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Stands in for the client: searches, publishes and command lines are noted, not carried out, and
// posted messages wait until a test executes them. No test therefore needs a network or real
// delays.
struct RecordingHost : TestSearchHost {
    struct SearchCall {
        Hash128 target;
        int32_t nodes;
        // Not owned here. Once its search has ended or was refused, the callback must not be
        // called through this pointer again.
        ResultCallback* callback;
    };
    struct PublishCall {
        Hash128 serviceId;
        Hash128 descId;
        std::string tag;
        int32_t nodes;
    };
    std::vector<SearchCall> searches;
    std::vector<PublishCall> publishes;
    std::vector<Hash128> unpublished;
    // Each message with its delay in milliseconds. The vector owns the messages and frees those a
    // test never executes.
    std::vector<std::pair<std::unique_ptr<MessageQMessage>, uint32_t>> posts;
    std::vector<std::string> commands;
    std::vector<std::pair<std::string, uint32_t>> reports;
    // The answer search() gives. Set to false, it still records the call but refuses it.
    bool accept = true;
    ResultCallback console;

    bool search(const ServiceSearch& search, ResultCallback* callback, int32_t nodeCount) override
    {
        // Recorded before the checks, so a refused search counts too. The checks hold for every
        // search in these tests, single or part of a pass. They use EXPECT because ASSERT returns
        // without a value, which a bool function cannot do.
        searches.push_back({search.target, nodeCount, callback});
        EXPECT_EQ(search.count, 100);
        EXPECT_EQ(search.start, 0);
        EXPECT_EQ(search.root(), nullptr);
        return accept;
    }
    void unpublish(const Service& entry) override { unpublished.push_back(entry.serviceId); }
    void publish(const Service& entry, int32_t nodeCount) override
    {
        // Zeroed so that an entry without the tag is recorded as an empty text and not as leftover
        // stack bytes.
        char tag[64] = {};
        entry.getTagText("DLLE", tag, sizeof tag);
        publishes.push_back({entry.serviceId, entry.descId, tag, nodeCount});
    }
    ResultCallback* consoleResults() override { return &console; }
    void post(MessageQMessage* message, uint32_t delayMs) override { posts.emplace_back(message, delayMs); }
    void runCommand(const char* line) override { commands.emplace_back(line); }
    void report(const std::string& text, uint32_t count) override { reports.emplace_back(text, count); }
};

// The four commands, run as the console would.
class TestCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        setTestSearchHost(&host);
        testsearch::registerCommands(commands);
    }
    // The host is a member of the fixture and dies soon after this, so the global pointer to it is
    // cleared first. The list holds the commands as plain pointers, hence the deletion one by one.
    void TearDown() override
    {
        setTestSearchHost(nullptr);
        for (uint32_t i = 0; i < commands.count(); ++i) delete static_cast<ServantCommand*>(commands.getAt(i));
    }
    // Offers the line to each command in list order and stops at the first that takes it. A line
    // nobody takes fails the test, so a misspelt command cannot pass unnoticed.
    void run(const char* line)
    {
        UserCommand command(line);
        for (uint32_t i = 0; i < commands.count(); ++i)
            if (static_cast<ServantCommand*>(commands.getAt(i))->matchAndRun(command)) return;
        ADD_FAILURE() << "no command for " << line;
    }

    RecordingHost host;
    LL commands;
};

}  // namespace

// Searches are capped at 8 nodes and publishes at 10, so 20 becomes 8 in one table and 10 in the
// other. A missing or non-numeric count reaches the host as 0.
TEST_F(TestCommands, NodeCountsAreCappedAndMissingCountsAreZero)
{
    struct Case {
        const char* line;
        int32_t nodes;
    } searches[] = {{"testsearch x 20", 8}, {"testsearch x 3", 3}, {"testsearch x", 0}, {"testsearch x abc", 0}};
    for (const Case& c : searches) {
        // Emptied for each case, so that index 0 is the call this line made.
        host.searches.clear();
        run(c.line);
        ASSERT_EQ(host.searches.size(), 1u) << c.line;
        EXPECT_EQ(host.searches[0].nodes, c.nodes) << c.line;
        EXPECT_TRUE(host.searches[0].target == md4HashString("x"));
        EXPECT_EQ(host.searches[0].callback, &host.console);
    }
    Case publishes[] = {{"testpublish k v t 20", 10}, {"testpublish k v t 4", 4}, {"testpublish k v t", 0}};
    for (const Case& c : publishes) {
        host.publishes.clear();
        host.unpublished.clear();
        run(c.line);
        ASSERT_EQ(host.publishes.size(), 1u) << c.line;
        // Each publish comes with one unpublish of the same key. The two lists are separate, so
        // their order is not checked here.
        ASSERT_EQ(host.unpublished.size(), 1u) << c.line;
        EXPECT_EQ(host.publishes[0].nodes, c.nodes) << c.line;
        EXPECT_TRUE(host.publishes[0].serviceId == md4HashString("k"));
        EXPECT_TRUE(host.publishes[0].descId == md4HashString("v"));
        EXPECT_EQ(host.publishes[0].tag, "t");
        EXPECT_TRUE(host.unpublished[0] == md4HashString("k"));
    }
}

// The burst goes through runCommand(), which this host only records. The lines are therefore
// compared as text, with the count 3 passed on as typed, and nothing is published.
TEST_F(TestCommands, PublishBurstRunsHundredTestPublishLines)
{
    run("starttestpublish pre 3");
    ASSERT_EQ(host.commands.size(), 100u);
    EXPECT_EQ(host.commands.front(), "testpublish pre0 descID DLLE? 3");
    EXPECT_EQ(host.commands.back(), "testpublish pre99 descID DLLE? 3");
}

// The command itself only posts a message with no delay. Executing that message makes the hundred
// searches and posts the next pass, 600000 ms later.
TEST_F(TestCommands, SearchPassSearchesPrefixZeroToNinetyNineAndComesBackInTenMinutes)
{
    run("starttestsearch ab 20");
    ASSERT_EQ(host.posts.size(), 1u);
    EXPECT_EQ(host.posts[0].second, 0u);
    EXPECT_TRUE(host.searches.empty());

    // Executing appends to the same vector that owns the running message. A reallocation moves
    // only the owning pointer, so the message stays where it is.
    host.posts[0].first->execute();
    ASSERT_EQ(host.searches.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(host.searches[i].target == md4HashString(("ab" + std::to_string(i)).c_str())) << i;
        EXPECT_EQ(host.searches[i].nodes, 8);
    }
    EXPECT_EQ(testsearch::settings().nodeCount, 8);
    ASSERT_EQ(host.posts.size(), 2u);
    EXPECT_EQ(host.posts[1].second, 600000u);

    // Each search reports its own count when it ends, and only then.
    Service result;
    // Valid only for searches of a pass. A plain testsearch hands over the console's callback,
    // which is not a SearchTesterCallback.
    auto* five = static_cast<SearchTesterCallback*>(host.searches[5].callback);
    for (int i = 0; i < 3; ++i) five->onResult(result);
    EXPECT_TRUE(host.reports.empty());
    five->searchDone(host.searches[5].target);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0], std::make_pair(std::string("ab5"), 3u));
    // Number 5 has already ended and is skipped. The other 99 found nothing but still report,
    // which with the first makes 100.
    for (size_t i = 0; i < host.searches.size(); ++i)
        if (i != 5) host.searches[i].callback->searchDone(host.searches[i].target);
    EXPECT_EQ(host.reports.size(), 100u);
}

// A refusal does not stop the pass: all hundred searches are still tried.
TEST_F(TestCommands, RefusedSearchesFreeTheirCallbacksAndReportNothing)
{
    host.accept = false;
    run("starttestsearch zz 1");
    host.posts[0].first->execute();
    EXPECT_EQ(host.searches.size(), 100u);
    EXPECT_TRUE(host.reports.empty());
    // A leak of the hundred callbacks fails the sanitized build.
}

TEST(SearchStatsReporter, UrlsCarryTheQueryKeysWithTheTextEncoded)
{
    struct Case {
        const char* host;
        const char* text;
        const char* url;
    } cases[] = {
        {"127.0.0.1:8080", "ab7", "http://127.0.0.1:8080/scripts/addstat.php?client=00ff&search=ab7&num=4"},
        {"http://stats.example/", "a b&c=d%", "http://stats.example/scripts/addstat.php?client=00ff&search=a%20b%26c%3Dd%25&num=4"},
        {"", "ab", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SearchStatsReporter::reportUrl(c.host, "00ff", c.text, 4), c.url) << c.text;
    // The byte 0xe4 is negative where char is signed, so it must be taken as unsigned to give %E4.
    // The slash is encoded as well.
    EXPECT_EQ(SearchStatsReporter::percentEncode("A-z_0.9~\xe4/"), "A-z_0.9~%E4%2F");
}


TEST(SearchStatsReporter, ReportsGoOutFromTheirOwnThreadInOrder)
{
    HttpCapture server;
    auto reporter = std::make_unique<SearchStatsReporter>();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string client(32, 'a');
    // The server holds the first answer back: report() must not wait for it.
    for (int i = 0; i < 3; ++i) reporter->report(host, client, "ab " + std::to_string(i), uint32_t(i));
    ASSERT_TRUE(waitFor([&] { return server.requestCount() == 1; }, 10s));
    // A report counts as sent only after its answer: the server already has the first request, yet
    // the count is still 0.
    EXPECT_EQ(reporter->sentCount(), 0u);
    server.release();
    ASSERT_TRUE(waitFor([&] { return reporter->sentCount() == 3; }, 10s));
    const std::vector<std::string> lines = server.requests();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i], "GET /scripts/addstat.php?client=" + client + "&search=ab%20" + std::to_string(i) +
                                "&num=" + std::to_string(i) + " HTTP/1.1");

    // Without a host nothing is sent anywhere.
    reporter->report("", client, "x", 1);
    EXPECT_EQ(reporter->sentCount(), 3u);
    // The server is asked again after the reporter is gone, and it must still have seen just the
    // three requests.
    reporter.reset();
    EXPECT_EQ(server.requestCount(), 3u);
}

// Unlike the refused searches, these were accepted and never get searchDone(), so their callbacks
// have to be freed some other way.
TEST_F(TestCommands, SearchesStillUnderWayWhenTheClientStopsLeakNothing)
{
    run("starttestsearch yy 1");
    host.posts[0].first->execute();
    EXPECT_EQ(host.searches.size(), 100u);
    // None of them ends: the client stops with them under way. A leak of
    // their callbacks fails the sanitized build.
}
