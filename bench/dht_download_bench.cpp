// A download whose sources come from the DHT against the same download
// with its sources given, real clients on 127.0.0.1, in one run:
// - a network of six clients and the four downloaders of the rounds boots
//   from its first client and settles (every node open); then three of the
//   six share the same 100,000,000-byte file;
// - system: a downloader of the network finds the file with "s" and
//   downloads it with "d 1"; timed from "d 1" until the whole file stands in
//   its incoming directory (the search on the file hash, the connects and
//   the transfer); then it gives the file up;
// - reference: a fresh client that never joins the DHT downloads the same
//   file from the same three clients with "dllink" and three "s=" locators;
//   timed from "dllink" until the whole file stands in its incoming
//   directory.
// Counters: "ratio" = reference time / system time (1.0: finding the
// sources costs nothing), both times in seconds; "settle_s": seconds from
// the boot until every node of the network is open. Reference and system
// alternate; the best of each counts, and every round's times go to stderr.
// Later system rounds also meet the source entries the earlier downloaders
// left behind: each such source is tried and found without the file, and a
// download starts one source connecting per 500 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleClient.h"
#include "LoopbackReference.h"
#include "ScriptedPeer.h"

#ifndef WENDREL_BINARY
#error "WENDREL_BINARY must name the client binary"
#endif

namespace {

using benchclient::Client;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSize = 100'000'000;
constexpr int kNodes = 6;
constexpr int kSharers = 3;
constexpr int kRounds = 4;
// Nodes that hold each sharer's source entry (of the four it is published
// to) before the rounds start.
constexpr int kHoldersWanted = 3;
constexpr const char* kName = "charlie_delta.bin";
constexpr auto kSettleLimit = std::chrono::seconds(240);
constexpr auto kDownloadLimit = std::chrono::minutes(5);

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit,
               std::chrono::milliseconds pace = std::chrono::milliseconds(200))
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(pace);
    }
    return done();
}

// Whether the client could not have a port of its pref.xml: a free port the
// OS handed out may be taken by another process before the client binds it.
bool lostAPort(const Client& client)
{
    const std::string out = client.output();
    return out.find("Port In Use Already") != std::string::npos ||
           out.find("Couldn't create UDP socket") != std::string::npos;
}

// Starts the client and waits for its greeting, on other free ports when it
// lost one of its own; false when it never greets.
bool startGreeted(Client& client, const std::string& binary)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) client.stop();
        client.start(binary);
        if (!client.waitFor("Welcome to Wendrel", 0, std::chrono::seconds(20))) return false;
        // A lost port is reported right before the greeting.
        if (!lostAPort(client)) return true;
    }
    return false;
}

// Whether the "g" block shows no contacts at all.
bool knowsNobody(Client& client)
{
    const size_t from = client.output().size();
    client.send("g\n");
    return client.waitFor("Users: ", from, std::chrono::seconds(2)) &&
           client.output().find("Users: 0 ", from) != std::string::npos;
}

// Boots the clients from the first node and waits until every one of them
// is open. Booting is one datagram each way: a client that still knows
// nobody after a while is told again, as a user would.
bool settle(std::vector<Client*> clients, const Client& first)
{
    const std::string boot = "boot 127.0.0.1 " + std::to_string(first.annex) + "\n";
    std::vector<Clock::time_point> booted(clients.size(), Clock::now());
    for (Client* client : clients)
        if (client != &first) client->send(boot);
    std::vector<bool> open(clients.size(), false);
    return waitUntil(
        [&] {
            for (size_t i = 0; i < clients.size(); ++i) {
                if (open[i]) continue;
                open[i] = clients[i]->open();
                if (!open[i] && clients[i] != &first && Clock::now() - booted[i] > std::chrono::seconds(20) &&
                    knowsNobody(*clients[i])) {
                    clients[i]->send(boot);
                    booted[i] = Clock::now();
                }
            }
            return std::all_of(open.begin(), open.end(), [](bool b) { return b; });
        },
        kSettleLimit, std::chrono::milliseconds(500));
}

// Whether each sharer's source entry for the key is held by enough nodes.
bool sourcesStored(const std::vector<Client*>& nodes, const std::string& keyHex)
{
    std::vector<std::pair<std::string, int>> holders;
    for (Client* node : nodes) {
        const std::string listing = node->command("dir");
        for (size_t at = listing.find("ServiceID: " + keyHex); at != std::string::npos;
             at = listing.find("ServiceID: " + keyHex, at + 1)) {
            const size_t desc = listing.find("DescID: ", at);
            if (desc == std::string::npos) break;
            const std::string value = listing.substr(desc + 8, 32);
            auto it = std::find_if(holders.begin(), holders.end(), [&](const auto& h) { return h.first == value; });
            if (it == holders.end()) holders.emplace_back(value, 1);
            else ++it->second;
        }
    }
    return std::count_if(holders.begin(), holders.end(), [](const auto& h) { return h.second >= kHoldersWanted; }) >=
           kSharers;
}

// Seconds from the command until the whole file stands in the incoming
// directory; a negative value when it never did.
double timeDownload(Client& client, const std::string& command)
{
    const auto begin = Clock::now();
    client.send(command + "\n");
    const std::string target = client.incoming(kName);
    const auto deadline = begin + kDownloadLimit;
    while (benchFileSize(target) != kSize && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return benchFileSize(target) == kSize ? seconds : -1.0;
}

void BM_DhtSourcesDownload100MB(benchmark::State& state)
{
    const std::string binary = WENDREL_BINARY;
    const std::string dir = benchScratchDir("dht_download_bench");
    if (dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string source = dir + "/source.bin";
    writeRandomSource(source, (kSize / 65536 + 1) * 65536, 23);
    std::filesystem::resize_file(source, kSize);
    const scripted::FileHashes hashes = scripted::FileHashes::of(source);
    const std::string hashHex = hashes.fileHash.toHexString();

    std::vector<std::unique_ptr<Client>> nodes;
    std::vector<std::string> sharedDirs;
    std::string link = "ql4z://|file|" + std::string(kName) + "|" + std::to_string(kSize) + "|" + hashHex + "|";
    const char* failure = nullptr;
    for (int i = 0; i < kNodes && !failure; ++i) {
        auto node = std::make_unique<Client>();
        node->home = dir + "/node" + std::to_string(i);
        if (!startGreeted(*node, binary)) failure = "a node did not start";
        if (i >= 1 && i <= kSharers) {
            const std::string shared = node->home + "/shared";
            std::filesystem::create_directories(shared);
            if (::link(source.c_str(), (shared + "/" + kName).c_str()) != 0)
                std::filesystem::copy_file(source, shared + "/" + kName);
            sharedDirs.push_back(shared);
            link += "s=bcp://127.0.0.1:" + std::to_string(node->door) + "|";
        }
        nodes.push_back(std::move(node));
    }
    // The downloaders of the rounds are in the network from the start: a node
    // that joined after the entries were published could be one of the
    // nodes nearest the file hash, which the search asks, without holding
    // them (entries are not handed on to newcomers).
    std::vector<std::unique_ptr<Client>> downloaders;
    for (int round = 0; round < kRounds && !failure; ++round) {
        downloaders.push_back(std::make_unique<Client>());
        downloaders.back()->home = dir + "/downloader" + std::to_string(round);
        if (!startGreeted(*downloaders.back(), binary)) failure = "a downloader did not start";
    }
    // Every node boots at once (the firewall test of each needs two others
    // to answer), then each must end open.
    std::vector<Client*> all;
    for (auto& node : nodes) all.push_back(node.get());
    for (auto& node : downloaders) all.push_back(node.get());
    const auto bootedAt = Clock::now();
    if (!failure && !settle(all, *nodes[0])) failure = "a node did not settle";
    const double settleSeconds = std::chrono::duration<double>(Clock::now() - bootedAt).count();
    // The sharers share once the network stands: a source entry is published
    // to the nodes nearest its key that the sharer knows then, and is not
    // published again for hours.
    for (size_t i = 0; i < sharedDirs.size() && !failure; ++i) nodes[i + 1]->send("a " + sharedDirs[i] + "\n");
    for (Client* node : all) node->command("master");
    if (!failure && !waitUntil([&] { return sourcesStored(all, hashHex); }, kSettleLimit, std::chrono::seconds(1)))
        failure = "the sharers' source entries were not stored";

    // A fresh client that never joins the DHT: "dllink" with the locators.
    auto referenceRound = [&](int round) {
        Client reference;
        reference.home = dir + "/reference" + std::to_string(round);
        double seconds = -1.0;
        if (startGreeted(reference, binary))
            seconds = timeDownload(reference, "dllink " + link);
        reference.stop();
        std::fprintf(stderr, "round %d: with the locators %.2f s\n", round, seconds);
        if (seconds < 0) failure = "the reference download did not finish";
        else std::filesystem::remove_all(reference.home);
        return seconds;
    };
    // A client of the network finds the file and takes "d 1". Afterwards it
    // gives the file up, so that the next downloader downloads from the same
    // three sharers (its own source entry stays behind, as it would).
    auto systemRound = [&](int round) {
        Client& downloader = *downloaders[size_t(round)];
        // The result to download: searched until "vr 1" names it.
        bool listed = false;
        for (int attempt = 0; !listed && attempt < 20; ++attempt) {
            const size_t from = downloader.output().size();
            downloader.send("s charlie\n");
            downloader.waitFor("Got results.", from, std::chrono::seconds(4));
            listed = downloader.command("vr 1").find(kName) != std::string::npos;
        }
        const double seconds = listed ? timeDownload(downloader, "d 1") : -1.0;
        if (seconds < 0) {
            failure = listed ? "the download through the DHT did not finish" : "the search found nothing";
            // What the download and the sharers' uploads looked like, in their
            // output for a look afterwards.
            downloader.command("vd");
            downloader.command("m 1 v");
            for (int i = 1; i <= kSharers; ++i) {
                nodes[size_t(i)]->command("vu");
                nodes[size_t(i)]->command("vq");
            }
        }
        std::fprintf(stderr, "round %d: through the DHT %.2f s\n", round, seconds);
        std::filesystem::remove(downloader.incoming(kName));
        downloader.command("refresh");
        return seconds;
    };

    double bestReference = 1e300, bestSystem = 1e300;
    for (auto _ : state) {
        // Each round in the other order, so neither side always follows the
        // other's departure from the sharers.
        for (int round = 0; round < kRounds && !failure; ++round) {
            // Each side starts with the disk's write-back of the other's
            // file done.
            double referenceSeconds = -1.0, systemSeconds = -1.0;
            if (round % 2 == 0) {
                ::sync();
                referenceSeconds = referenceRound(round);
                ::sync();
                if (!failure) systemSeconds = systemRound(round);
            } else {
                ::sync();
                systemSeconds = systemRound(round);
                ::sync();
                if (!failure) referenceSeconds = referenceRound(round);
            }
            if (failure) break;
            bestReference = std::min(bestReference, referenceSeconds);
            bestSystem = std::min(bestSystem, systemSeconds);
        }
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
        state.SetIterationTime(bestSystem);
    }
    for (auto& node : downloaders) node->stop();
    for (auto& node : nodes) node->stop();
    // A failed run leaves its directory for a look at the clients' output.
    if (failure) {
        std::fprintf(stderr, "%s: see %s\n", failure, dir.c_str());
        return;
    }
    std::filesystem::remove_all(dir);
    state.counters["ratio"] = bestReference / bestSystem;
    state.counters["reference_s"] = bestReference;
    state.counters["system_s"] = bestSystem;
    state.counters["settle_s"] = settleSeconds;
}

}  // namespace

BENCHMARK(BM_DhtSourcesDownload100MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
