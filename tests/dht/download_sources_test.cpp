// A download's source search in the DHT: when it is due by the number of
// sources it has, that it waits for the firewall verdict, that long pauses
// never wrap its counter, and that the locators of the entries found reach
// the transfer gateway, here through a simulated network.
#include "ProtocolTestNode.h"
#include "RoutingTestKit.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/requests/FlockDownloadSources.h"
#include "dht/requests/PublishRequester.h"
#include "dht/requests/SearchRequester.h"
#include "dht/sim/SimulatedNetwork.h"
#include "share/records/FileMeta.h"
#include "transfer/gateway/TransferGateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace dhttest;

// Records the sources handed to the transfer side. The gateway built last
// is the current one, so one lives for the whole program.
class RecordingGateway : public TransferGateway {
public:
    RecordingGateway() : TransferGateway(nullptr, nullptr, nullptr) {}
    void adoptObject(GatewayObject* object) override { delete object; }
    bool addSourceByLocator(const Hash128& hash, const char* locator) override {
        added.emplace_back(hash, locator);
        return true;
    }
    void saveSettings() override {}
    void start() override {}

    std::vector<std::pair<Hash128, std::string>> added;
};

RecordingGateway& recordingGateway() {
    static RecordingGateway* gateway = new RecordingGateway();
    return *gateway;
}

// Counts the searches a node starts.
class CountingResults : public ResultCallback {};

FileMeta fileOf(const Hash128& hash) {
    FileMeta meta;
    meta.setHash(hash);
    return meta;
}

// A node with a few contacts, so that a search has somebody to ask.
struct SearchingNode : RoutingNode {
    SearchingNode() {
        for (uint32_t i = 0; i < 8; ++i) contacts->add(Node(idOf(uint8_t(0x10 + i)), hostIp(i), 5000 + i, 0));
    }
    // Searches started so far (each sends its first lookups at once).
    size_t searches() const { return requesters->size(); }
};

TEST(FlockDownloadSources, FirstTickSearchesOnceTheFirewallHasAVerdict) {
    const struct {
        FirewallState state;
        size_t searches;
    } cases[] = {{FirewallState::open, 1}, {FirewallState::firewalled, 1}, {FirewallState::unclear, 0}};
    for (const auto& c : cases) {
        SearchingNode node;
        node.context.firewall = c.state;
        CountingResults results;
        FlockDownloadSources sources(node.context, results);
        sources.tick(fileOf(idOf(0x42, 7)), 0);
        EXPECT_EQ(node.searches(), c.searches) << int(c.state);
    }
}

TEST(FlockDownloadSources, SearchesSoonerTheFewerSourcesTheDownloadHas) {
    // Sources held -> ms from one search to the next.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 600000},  {1, 720000},  {2, 840000},  {3, 960000},
                                                   {4, 1080000}, {5, 1200000}, {6, 1200000}, {500, 1200000}};
    for (const auto& [sourceCount, interval] : cases) {
        SearchingNode node;
        CountingResults results;
        FlockDownloadSources sources(node.context, results);
        const FileMeta file = fileOf(idOf(0x42, 7));
        sources.tick(file, sourceCount);
        ASSERT_EQ(node.searches(), 1u);

        // Passed in the steps a download ticks with.
        for (uint32_t passed = 0; passed + 601 <= interval - 1; passed += 601) sources.addElapsed(601);
        sources.addElapsed(int32_t((interval - 1) % 601));
        sources.tick(file, sourceCount);
        EXPECT_EQ(node.searches(), 1u) << sourceCount << " sources, 1 ms early";
        sources.addElapsed(1);
        sources.tick(file, sourceCount);
        EXPECT_EQ(node.searches(), 2u) << sourceCount << " sources, on time";
        // The time starts over with each search.
        sources.tick(file, sourceCount);
        EXPECT_EQ(node.searches(), 2u) << sourceCount << " sources";
    }
}

TEST(FlockDownloadSources, LongPausesStayDueAndSearchSoonMakesTheNextTickSearch) {
    SearchingNode node;
    CountingResults results;
    FlockDownloadSources sources(node.context, results);
    const FileMeta file = fileOf(idOf(0x42, 7));
    sources.tick(file, 9);
    ASSERT_EQ(node.searches(), 1u);

    // A week of elapsed time in the largest steps there are: never wraps.
    for (int i = 0; i < 300; ++i) sources.addElapsed(INT_MAX);
    EXPECT_EQ(sources.sinceLastSearch(), FlockDownloadSources::kSearchInterval + 1);
    // Negative steps are no time at all.
    sources.addElapsed(-5);
    EXPECT_EQ(sources.sinceLastSearch(), FlockDownloadSources::kSearchInterval + 1);
    sources.tick(file, 9);
    EXPECT_EQ(node.searches(), 2u);

    sources.searchSoon();
    sources.tick(file, 9);
    EXPECT_EQ(node.searches(), 3u);

    // While the verdict is open again, nothing, however long it has been.
    node.context.firewall = FirewallState::unclear;
    sources.searchSoon();
    sources.tick(file, 0);
    EXPECT_EQ(node.searches(), 3u);
}

// A restarted client may reach its first source search before it knows any
// node: that search is not counted, and the first contact brings it on.
TEST(FlockDownloadSources, ASearchWithNobodyToAskStaysDueUntilTheFirstContact) {
    RoutingNode node;
    CountingResults results;
    FlockDownloadSources sources(node.context, results);
    const FileMeta file = fileOf(idOf(0x42, 7));
    ContactList* table = node.context.contacts;

    // No routing table at all, then an empty one, for a minute of ticks.
    node.context.contacts = nullptr;
    sources.tick(file, 0);
    node.context.contacts = table;
    for (int i = 0; i < 100; ++i) {
        sources.addElapsed(601);
        sources.tick(file, 0);
    }
    EXPECT_EQ(node.requesters->size(), 0u);
    EXPECT_GT(sources.sinceLastSearch(), FlockDownloadSources::kSearchInterval - 1);

    table->add(Node(idOf(0x10), hostIp(1), 5001, 0));
    sources.tick(file, 0);
    EXPECT_EQ(node.requesters->size(), 1u);
    EXPECT_EQ(sources.sinceLastSearch(), 0u);
    // That one counts: the next waits its interval.
    sources.addElapsed(601);
    sources.tick(file, 0);
    EXPECT_EQ(node.requesters->size(), 1u);
}

TEST(SourcesDispatcher, OnlyEntriesWithALocatorTextBecomeSources) {
    Service entry;
    entry.serviceId = idOf(0x42, 7);
    entry.descId = idOf(0x99);
    entry.setOrAddTag("loc", "bcp://1.2.3.4:4662", TAG_STRING);
    // Nothing happens while no gateway exists.
    if (currentTransferGateway() == nullptr) theSourcesDispatcher().onResult(entry);

    RecordingGateway& gateway = recordingGateway();
    gateway.added.clear();
    theSourcesDispatcher().onResult(entry);

    Service noLocator;
    noLocator.serviceId = idOf(0x42, 8);
    theSourcesDispatcher().onResult(noLocator);
    Service emptyLocator = noLocator;
    emptyLocator.setOrAddTag("loc", "", TAG_STRING);
    theSourcesDispatcher().onResult(emptyLocator);
    Service numberLocator = noLocator;
    uint32_t number = 7;
    numberLocator.setOrAddTag("loc", &number, TAG_INT);
    theSourcesDispatcher().onResult(numberLocator);

    ASSERT_EQ(gateway.added.size(), 1u);
    EXPECT_EQ(gateway.added[0].first, idOf(0x42, 7));
    EXPECT_EQ(gateway.added[0].second, "bcp://1.2.3.4:4662");
}

TEST(SourcesDispatcher, SourceEntriesPublishedInTheNetworkReachTheGatewayThroughADownloadsSearch) {
    RecordingGateway& gateway = recordingGateway();
    gateway.added.clear();
    SimulatedNetwork net({60, 3, 0.0});
    net.settle();

    // Two peers publish their source entries for the file hash.
    Hash128 fileHash;
    fileHash.randomize();
    const std::vector<std::string> locators = {"bcp://10.0.0.1:4662", "bcp://10.0.0.2:5000"};
    for (size_t i = 0; i < locators.size(); ++i) {
        Service entry;
        entry.serviceId = fileHash;
        entry.descId = net.node(uint32_t(10 + i)).context.ownId;
        entry.setOrAddTag("loc", locators[i].c_str(), TAG_STRING);
        (new PublishRequester(net.node(uint32_t(10 + i)).context, entry, nullptr))->start();
    }
    net.advance(60000);

    FlockDownloadSources sources(net.node(40).context, theSourcesDispatcher());
    sources.tick(fileOf(fileHash), 0);
    for (int waited = 0; gateway.added.size() < locators.size() && waited < 130; ++waited) net.advance(1000);

    std::vector<std::string> found;
    for (const auto& [hash, locator] : gateway.added) {
        EXPECT_EQ(hash, fileHash);
        found.push_back(locator);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    EXPECT_EQ(found, locators);
}

}  // namespace
