// A download whose sources come from the DHT against the same download
// with its sources given, real clients on 127.0.0.1, in one run:
// - a network of six clients, three of which share the same 100,000,000-byte
//   file, boots from its first client and settles (every node open);
// - system: a fresh client joins the network, finds the file with "s" and
//   downloads it with "d 1"; timed from "d 1" until the whole file stands in
//   its incoming directory (the search on the file hash, the connects and
//   the transfer); each downloader stays in the network without the file;
// - reference: a fresh client that never joins the DHT downloads the same
//   file from the same three clients with "dllink" and three "s=" locators;
//   timed from "dllink" until the whole file stands in its incoming
//   directory.
// Counters: "ratio" = reference time / system time (1.0: finding the
// sources costs nothing), both times in seconds. Reference and system
// alternate; the best of each counts.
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
constexpr const char* kName = "charlie_delta.bin";
constexpr auto kSettleLimit = std::chrono::seconds(180);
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

// Boots the client from the first node and waits until it is open.
bool join(Client& client, const Client& first)
{
    client.send("boot 127.0.0.1 " + std::to_string(first.annex) + "\n");
    return waitUntil([&] { return client.open(); }, kSettleLimit, std::chrono::milliseconds(500));
}

// Whether each sharer's source entry for the key is held by two nodes.
bool sourcesStored(std::vector<std::unique_ptr<Client>>& nodes, const std::string& keyHex)
{
    std::vector<std::pair<std::string, int>> holders;
    for (auto& node : nodes) {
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
    return std::count_if(holders.begin(), holders.end(), [](const auto& h) { return h.second >= 2; }) >= kSharers;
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
    std::string link = "ql4z://|file|" + std::string(kName) + "|" + std::to_string(kSize) + "|" + hashHex + "|";
    for (int i = 0; i < kNodes; ++i) {
        auto node = std::make_unique<Client>();
        node->home = dir + "/node" + std::to_string(i);
        std::string shared;
        if (i >= 1 && i <= kSharers) {
            shared = node->home + "/shared";
            std::filesystem::create_directories(shared);
            if (::link(source.c_str(), (shared + "/" + kName).c_str()) != 0)
                std::filesystem::copy_file(source, shared + "/" + kName);
        }
        node->start(binary, shared);
        if (!shared.empty()) link += "s=bcp://127.0.0.1:" + std::to_string(node->door) + "|";
        nodes.push_back(std::move(node));
    }
    const char* failure = nullptr;
    // Every node boots at once (the firewall test of each needs two others
    // to answer), then each must end open.
    for (int i = 1; i < kNodes; ++i) nodes[size_t(i)]->send("boot 127.0.0.1 " + std::to_string(nodes[0]->annex) + "\n");
    for (auto& node : nodes)
        if (!failure && !waitUntil([&] { return node->open(); }, kSettleLimit, std::chrono::milliseconds(500)))
            failure = "a node did not settle";
    for (auto& node : nodes) node->command("master");
    if (!failure && !waitUntil([&] { return sourcesStored(nodes, hashHex); }, kSettleLimit, std::chrono::seconds(1)))
        failure = "the sharers' source entries were not stored";

    // A fresh client that never joins the DHT: "dllink" with the locators.
    auto referenceRound = [&](int round) {
        Client reference;
        reference.home = dir + "/reference" + std::to_string(round);
        reference.start(binary);
        double seconds = -1.0;
        if (reference.waitFor("Welcome to Wendrel", 0, std::chrono::seconds(20)))
            seconds = timeDownload(reference, "dllink " + link);
        reference.stop();
        if (seconds < 0) failure = "the reference download did not finish";
        else std::filesystem::remove_all(reference.home);
        return seconds;
    };
    // A fresh client that joins the DHT, finds the file and takes "d 1".
    // It stays in the network afterwards (a node that left would hold up the
    // next lookups for its time-out) but gives the file up, so that the
    // next downloader finds the same three sharers.
    std::vector<std::unique_ptr<Client>> joined;
    auto systemRound = [&](int round) {
        joined.push_back(std::make_unique<Client>());
        Client& downloader = *joined.back();
        downloader.home = dir + "/downloader" + std::to_string(round);
        downloader.start(binary);
        if (!join(downloader, *nodes[0])) {
            failure = "the downloader did not settle";
            return -1.0;
        }
        // The result to download: searched until "vr 1" names it.
        bool listed = false;
        for (int attempt = 0; !listed && attempt < 20; ++attempt) {
            const size_t from = downloader.output().size();
            downloader.send("s charlie\n");
            downloader.waitFor("Got results.", from, std::chrono::seconds(4));
            listed = downloader.command("vr 1").find(kName) != std::string::npos;
        }
        const double seconds = listed ? timeDownload(downloader, "d 1") : -1.0;
        if (seconds < 0) failure = listed ? "the download through the DHT did not finish" : "the search found nothing";
        std::filesystem::remove(downloader.incoming(kName));
        downloader.command("refresh");
        return seconds;
    };

    double bestReference = 1e300, bestSystem = 1e300;
    for (auto _ : state) {
        // Each round in the other order, so neither side always follows the
        // other's departure from the sharers.
        for (int round = 0; round < kRounds && !failure; ++round) {
            double referenceSeconds = -1.0, systemSeconds = -1.0;
            if (round % 2 == 0) {
                referenceSeconds = referenceRound(round);
                if (!failure) systemSeconds = systemRound(round);
            } else {
                systemSeconds = systemRound(round);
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
    for (auto& node : joined) node->stop();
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
}

}  // namespace

BENCHMARK(BM_DhtSourcesDownload100MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
