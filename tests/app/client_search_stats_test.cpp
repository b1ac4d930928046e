// The search statistics of a real client: in master mode "starttestsearch"
// searches prefix0 to prefix99 through its DHT and reports each search's
// result count to the statistics host of its settings, from a thread of its
// own while the console goes on.
#include "DhtClientKit.h"
#include "HttpCapture.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

using namespace dhtkit;
using namespace std::chrono_literals;

TEST(ClientSearchStats, HundredSearchesReportTheirCountsToTheStatisticsHost)
{
    HttpCapture stats;
    DhtClient node;
    node.writePrefs();
    DhtClient tester;
    tester.writePrefs("free", "<statHost>127.0.0.1:" + std::to_string(stats.port()) + "</statHost>");
    ASSERT_TRUE(node.start()) << node->output();
    ASSERT_TRUE(tester.start()) << tester->output();
    tester->send("boot 127.0.0.1 " + std::to_string(node.annex) + "\n");
    ASSERT_TRUE(waitFor([&] { return tester.ask("vc", "1 (", 2s); }, 30s)) << tester->output();

    const size_t from = tester->output().size();
    ASSERT_TRUE(tester.ask("g", "ID: ")) << tester->output();
    std::string ownId;
    ASSERT_TRUE(waitFor([&] {
        const std::string text = tester.since(from);
        std::smatch id;
        if (!std::regex_search(text, id, std::regex("ID: ([0-9a-f]{32})"))) return false;
        ownId = id[1];
        return true;
    }, 10s));

    tester->send("master\n");
    tester->send("starttestsearch ab 2\n");
    // The first report is held open by the server; the console answers.
    ASSERT_TRUE(waitFor([&] { return stats.requestCount() >= 1; }, 60s)) << tester->output();
    EXPECT_TRUE(tester.ask("echo still answering", "still answering\n", 10s));
    stats.release();
    ASSERT_TRUE(waitFor([&] { return stats.requestCount() >= 100; }, 90s)) << stats.requestCount();

    std::set<int> texts;
    const std::regex form("GET /scripts/addstat\\.php\\?client=" + ownId + "&search=ab([0-9]+)&num=([0-9]+) HTTP/1\\.1");
    for (const std::string& line : stats.requests()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        texts.insert(std::stoi(m[1]));
    }
    EXPECT_EQ(texts.size(), 100u);
    EXPECT_EQ(*texts.begin(), 0);
    EXPECT_EQ(*texts.rbegin(), 99);
    EXPECT_TRUE(tester.quit());
    EXPECT_TRUE(node.quit());
}

TEST(ClientSearchStats, WithoutAStatisticsHostNothingIsSent)
{
    HttpCapture stats;
    DhtClient node;
    node.writePrefs();
    DhtClient tester;
    tester.writePrefs();
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(tester.start());
    tester->send("boot 127.0.0.1 " + std::to_string(node.annex) + "\n");
    ASSERT_TRUE(waitFor([&] { return tester.ask("vc", "1 (", 2s); }, 30s)) << tester->output();
    // Not a command outside master mode.
    EXPECT_TRUE(tester.ask("starttestsearch ab 2", "Unrecognized command", 10s)) << tester->output();
    tester->send("master\n");
    tester->send("starttestsearch ab 2\n");
    EXPECT_TRUE(tester.ask("echo done", "done\n"));
    EXPECT_TRUE(tester.quit());
    EXPECT_EQ(stats.requestCount(), 0u);
}
