// Twelve real clients on 127.0.0.1 form one DHT: each boots from the first,
// passes the firewall test as open with its own address, keeps its contacts
// in contact.dat, and a shared file's keywords published by one are found by
// another's search (and kept from a client whose filter names them).
#include "DhtClientKit.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace dhtkit;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 12;
constexpr auto kSettleLimit = 150s;

}  // namespace

TEST(ClientDhtNetwork, TwelveClientsBootTestPublishAndSearch)
{
    std::vector<std::unique_ptr<DhtClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<DhtClient>());
        clients.back()->writePrefs();
    }
    // Client 1 shares a directory with one file; client 2 filters "bravo".
    DhtClient& sharer = *clients[1];
    const std::string shared = sharer.home.file("shared");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0755));
    sharer.home.write("shared/alpha_bravo.txt", "the file that is looked for\n");
    sharer.home.write(".wendrel/share.dat", shareListEntry(shared));
    DhtClient& filtering = *clients[2];
    filtering.home.write(".wendrel/filters.txt", "bravo\n");

    // Every client ends open, with its own address and a network estimate.
    const std::string booted = bootNetwork(clients, kSettleLimit);
    ASSERT_EQ("", booted);
    for (auto& client : clients) {
        const size_t from = client->process->output().size();
        ASSERT_TRUE(client->ask("vc", " contacts\n"));
        std::smatch count;
        const std::string listing = client->since(from);
        ASSERT_TRUE(std::regex_search(listing, count, std::regex("([0-9]+) \\([0-9]+\\) contacts")));
        EXPECT_GE(std::stoi(count[1]), 1);
    }

    // Another client finds the shared file by a word of its name; the
    // search is repeated while the publication is still on its way.
    DhtClient& searcher = *clients[5];
    bool found = false;
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        const size_t from = searcher->output().size();
        searcher->send("s alpha\n");
        found = searcher->waitForOutput("Got results. (1,1)", 4s, from);
    }
    ASSERT_TRUE(found) << searcher->output();
    ASSERT_TRUE(searcher.ask("vr 1", "alpha_bravo.txt")) << searcher->output();
    // The same file again, a word the file lacks, and the extension: no
    // second result.
    for (const char* line : {"s ALPHA", "s alpha zulu", "s txt"}) {
        const size_t from = searcher->output().size();
        searcher->send(std::string(line) + "\n");
        searcher->waitForOutput("Got results.", 4s, from);
    }
    EXPECT_TRUE(searcher.ask("vr 2", "None.")) << searcher->output();
    // In a client with no results yet, the word the file lacks and the
    // extension find nothing at all once the nodes have answered (a node's
    // counts are those of every entry under the first word).
    for (const char* line : {"s alpha zulu", "s txt"}) {
        DhtClient& fresh = *clients[line[2] == 'a' ? 6 : 7];
        ASSERT_TRUE(fresh.ask("echo quiet", "quiet\n"));
        const size_t from = fresh->output().size();
        fresh->send(std::string(line) + "\n");
        EXPECT_TRUE(fresh->waitForOutput("Got results. (", 10s, from)) << line << fresh.since(from);
        EXPECT_TRUE(fresh.ask("vr 1", "None.")) << line << fresh.since(from);
    }

    // The filtering client hears the answer but keeps nothing.
    bool heard = false;
    for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
        const size_t from = filtering->output().size();
        filtering->send("s alpha\n");
        heard = filtering->waitForOutput("Got results. (1,1)", 4s, from);
    }
    EXPECT_TRUE(heard) << filtering->output();
    EXPECT_TRUE(filtering.ask("vr 1", "None.")) << filtering->output();

    for (auto& client : clients) ASSERT_TRUE(client->quit()) << client->process->output();
    for (auto& client : clients) {
        const std::string contacts = readFile(client->settingsDir() + "/contact.dat");
        ASSERT_GE(contacts.size(), 4u + 23u);
        const uint32_t n = uint8_t(contacts[0]) | uint32_t(uint8_t(contacts[1])) << 8;
        EXPECT_GE(n, 1u);
        EXPECT_EQ(4u + 23u * n, contacts.size());
    }
}
