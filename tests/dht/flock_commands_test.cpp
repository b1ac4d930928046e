// The search "s" builds from its words: the keyword, further words as text
// terms, and '-' words only as the type compare on special tag 3. The
// commands the client registers under no word, against a facade with a
// recording endpoint, and the search of one node for more results.
#include "dht/FlockCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash/MD4.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "dht/directory/ServiceSearch.h"
#include "LineCapture.h"
#include "ProtocolTestNode.h"
#include "core/app/UserCommand.h"
#include "dht/FlockGateway.h"
#include "dht/FlockMessages.h"
#include "dht/reach/BuddyList.h"
#include "net/ConnectionOptions.h"

namespace {

// Checks how typed words become a search and how the command objects act on a line, without a
// network. buildSearch is run on word lists and the result matched against four sample records
// built here. The command tests share a fixture whose gateway sends into a recording endpoint,
// while printed lines are captured; run parses a line, expects the command to match and returns
// what it printed. Forcing a buddy leaves state in the gateway that a later verdict uses, so the
// order of steps matters there.
Service record(const char* name, const char* type)
{
    Service entry;
    entry.setOrAddTag(specialTagName(TAGID_NAME), name, TAG_STRING);
    // Without a type the tag is left out altogether, which is not the same as an empty type.
    if (type) entry.setOrAddTag(specialTagName(TAGID_TYPE), type, TAG_STRING);
    return entry;
}

TEST(FlockSearchWords, KeywordTermsAndTypeFilter)
{
    // Comes before the first record is built, since record takes its tag names from
    // specialTagName.
    initSpecialTagTable();
    const Service fatDayAudio = record("Fat Day.mp3", "Audio");
    const Service fatDayVideo = record("Fat Day.avi", "Video");
    const Service fatNight = record("Fat Night.mp3", "Audio");
    // The name contains "-audio" but there is no type tag, so this record shows whether a '-' word
    // is wrongly searched for in the name.
    const Service typeless = record("fat day -audio", nullptr);

    struct Case {
        std::vector<std::string> words;
        const char* keyword;
        std::vector<bool> matches;  // fatDayAudio, fatDayVideo, fatNight, typeless
    };
    // The first word without '-' is the keyword, in lower case, and of several '-' words the last
    // one counts. "da" is too short and dropped, so "Fat Night" still matches. "movie" is in none
    // of the names, yet the video matches: the keyword selects the target and is not compared with
    // the name, and "-video" finds "Video" regardless of case.
    const Case cases[] = {
        {{"fat", "day", "-Audio"}, "fat", {true, false, false, false}},
        {{"FAT", "day"}, "fat", {true, true, false, true}},
        {{"-Audio", "fat"}, "fat", {true, false, true, false}},
        {{"fat", "-Video", "-Audio"}, "fat", {true, false, true, false}},
        {{"fat", "da"}, "fat", {true, true, true, true}},
        {{"movie", "-video"}, "movie", {false, true, false, false}},
    };
    for (const Case& test : cases) {
        std::string line;
        for (const std::string& w : test.words) line += w + " ";
        SCOPED_TRACE(line);
        std::unique_ptr<ServiceSearch> search = FlockSearchSC::buildSearch(test.words);
        ASSERT_NE(nullptr, search);
        EXPECT_EQ(md4HashString(test.keyword), search->target);
        EXPECT_STREQ(test.keyword, search->textView().c_str());
        // Must stay in the order of the matches columns, which are compared by index.
        const Service* records[] = {&fatDayAudio, &fatDayVideo, &fatNight, &typeless};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(test.matches[i], search->match(records[i])) << "record " << i;
    }
    // A search needs a usable keyword. In the last list "ab" is the first plain word and too
    // short; "abc" after it does not take its place, so the whole search is refused.
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{}, {"ab"}, {"-Audio"}, {"-Audio", "ab", "abc"}})
        EXPECT_EQ(nullptr, FlockSearchSC::buildSearch(refused));
}

using namespace dhttest;

class HiddenCommandsTest : public ::testing::Test {
protected:
    HiddenCommandsTest() : gateway(nullptr, nullptr)
    {
        // The context keeps a plain pointer to the endpoint. gateway is declared last and
        // therefore destroyed first, while the endpoint still exists.
        gateway.context().endpoint = &endpoint;
        gateway.context().ownId = idOf(0x77);
        // This port is the one the locator test expects behind the own address.
        theConnectionOptions().you().setPort(4711);
    }
    // Taking the lines also empties the capture, so each call returns the output since the
    // previous take.
    std::vector<std::string> run(ServantCommand& command, const char* line)
    {
        UserCommand parsed(line);
        EXPECT_TRUE(command.matchAndRun(parsed)) << line;
        return ui.take();
    }

    LineCapture ui;
    RecordingEndpoint endpoint;
    FlockGateway gateway;
};

TEST_F(HiddenCommandsTest, EachSpareCommandAnswersToTheWordAndShowsTheHelpItsMakerGives)
{
    // A table that registers them chooses both; the words they once had
    // built in mean nothing to them.
    GetLocatorSC locator("where", "where x\n\tThe own locator");
    UDPVerifySC verify("check", "check ip port");
    ForceBuddySC force("nextbuddy", "nextbuddy ip port");
    ViewBuddiesSC buddies("buds", "buds");
    UPnPTestSC upnp("mapnow", "mapnow");
    struct Case {
        ServantCommand* command;
        const char* word;
        const char* help;
        const char* builtIn;
    };
    const Case cases[] = {
        {&locator, "where", "where x\n\tThe own locator", "loc"},
        {&verify, "check", "check ip port", "udpverify"},
        {&force, "nextbuddy", "nextbuddy ip port", "forcebuddy"},
        {&buddies, "buds", "buds", "vbud"},
        {&upnp, "mapnow", "mapnow", "upnptest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_STREQ(c.word, c.command->name());
        EXPECT_STREQ(c.help, c.command->help());
        // The arguments are a valid address and port, so a refusal can only come from the word.
        UserCommand old((std::string(c.builtIn) + " 30.1.2.3 6000").c_str());
        EXPECT_FALSE(c.command->matchAndRun(old));
    }
    // A command that does not match must leave no trace: no usage line and no datagram.
    EXPECT_TRUE(ui.take().empty());
    EXPECT_EQ(0u, endpoint.sent.size());
}

TEST_F(HiddenCommandsTest, AddressCommandsSendOrRefuseTheirArguments)
{
    const std::string invalid = "Invalid arguments";
    // Each answers to the word its maker gives it.
    UDPVerifySC verify("udpverify");
    ForceBuddySC force("fb");
    struct Case {
        ServantCommand* command;
        const char* line;
        std::vector<std::string> printed;
        size_t datagrams;
    } cases[] = {
        {&verify, "udpverify 30.1.2.3 5000", {}, 1},
        {&verify, "udpverify 30.1.2.3", {invalid}, 0},
        {&verify, "udpverify", {invalid}, 0},
        {&verify, "udpverify somewhere 5000", {invalid}, 0},
        {&verify, "udpverify 30.1.2.3 70000", {invalid}, 0},
        {&force, "fb 30.1.2.3", {invalid}, 0},
        {&force, "fb 30.1.2.3 0", {invalid}, 0},
        {&force, "fb 30.9.9.9 6000", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        endpoint.sent.clear();
        EXPECT_EQ(c.printed, run(*c.command, c.line));
        EXPECT_EQ(c.datagrams, endpoint.sent.size());
    }
    // The check went to the address typed.
    endpoint.sent.clear();
    // Sent once more, because the loop compared counts only and cleared the endpoint for its later
    // rows.
    run(verify, "udpverify 30.1.2.3 5000");
    ASSERT_EQ(1u, endpoint.sent.size());
    EXPECT_EQ(31, endpoint.sent[0].opcode());
    EXPECT_EQ(ipOf(30, 1, 2, 3), endpoint.sent[0].ip);
    EXPECT_EQ(5000, endpoint.sent[0].port);

    // The forced candidate is asked first once the node is found firewalled
    // (a TCP verdict names no tester).
    endpoint.sent.clear();
    // The verdict ends a running test, so one is started first. The forced candidate has to
    // survive this restart.
    gateway.retest();
    gateway.reportVerdict(FirewallTask::kFirewalled);
    // The count covers the retest too, so the buddy request is the only datagram from both calls.
    ASSERT_EQ(1u, endpoint.sent.size());
    EXPECT_EQ(36, endpoint.sent[0].opcode());
    EXPECT_EQ(ipOf(30, 9, 9, 9), endpoint.sent[0].ip);
    EXPECT_EQ(6000, endpoint.sent[0].port);
}

TEST_F(HiddenCommandsTest, LocatorAndBuddyListAreShown)
{
    GetLocatorSC locator("where");
    gateway.setOwnIp(ipOf(30, 4, 5, 6));
    // Like the address commands it wants an argument, though it reads
    // nothing from it.
    EXPECT_EQ(std::vector<std::string>{"Invalid arguments"}, run(locator, "where"));
    // The locator is put together from the own IP set above and the port from the connection
    // options.
    EXPECT_EQ(std::vector<std::string>{"bcp://30.4.5.6:4711"}, run(locator, "where me"));
    UserCommand other("loc me");
    EXPECT_FALSE(locator.matchAndRun(other));

    ViewBuddiesSC buddies("vbud");
    // The heading is printed even when the list is empty, and no argument is needed here.
    EXPECT_EQ(std::vector<std::string>{"Buddies:"}, run(buddies, "vbud"));
    // A node asks to be relayed (36): listed by its ID until it connects.
    const std::string ask = std::string("\xE3\x24") + u16(2) + dhttest::record(Node(idOf(0x5A, 0x01), ipOf(30, 7, 7, 7), 6001, 1));
    // The datagram goes straight into the dispatcher, so the buddy list has to be registered there
    // to receive it.
    gateway.buddies().registerHandlers(*gateway.context().dispatch);
    gateway.context().dispatch->receiveDatagram(reinterpret_cast<const uint8_t*>(ask.data()), int64_t(ask.size()),
                                                i4_tcpip_address(ipOf(30, 7, 7, 7), 6001));
    ASSERT_EQ(1u, gateway.buddies().buddyCount());
    EXPECT_EQ((std::vector<std::string>{"Buddies:", idOf(0x5A, 0x01).toHexString()}), run(buddies, "vbud"));
}

TEST_F(HiddenCommandsTest, MoreResultsAreAskedOfTheOneNodeGiven)
{
    FlockReplyServer replies(gateway.context());
    gateway.context().replies = &replies;
    const Node node(idOf(0x31), ipOf(30, 3, 3, 3), 7001, 0);
    auto search = std::make_unique<ServiceSearch>("movie");
    // Copied now, because the search is moved into the message below and the pointer is null
    // afterwards.
    const Hash128 target = search->target;
    FlockMoreSearchMessage message(node, std::move(search), nullptr);
    message.execute();
    ASSERT_EQ(1u, endpoint.sent.size());
    EXPECT_EQ(16, endpoint.sent[0].opcode());
    EXPECT_EQ(node.ip, endpoint.sent[0].ip);
    EXPECT_EQ(7001, endpoint.sent[0].port);
    // The first two bytes are the protocol byte and the opcode; the 16 bytes of the target follow.
    EXPECT_EQ(raw(target), endpoint.sent[0].bytes.substr(2, 16));
    // replies is a local and is gone before the fixture's gateway, whose context must not keep
    // pointing to it.
    gateway.context().replies = nullptr;
}

}  // namespace
