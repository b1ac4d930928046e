// A poisoned crumb-hash set offered first, with the real binary and scripted
// uploaders on 127.0.1.x that serve as an uploader does (range 0 of each
// request): the poisoner answers the hash-set request with the right part
// hashes and the crumb hashes of the bytes it sends, every 5th crumb
// inverted; it is the only source until an honest uploader joins a few
// seconds later. The first part that fails although all its crumbs matched
// proves the set wrong: the set is dropped, the poisoner too, the honest
// uploader's set is proven and the file completes, the poisoner having sent
// at most 5 times the file. The same with a second poisoner whose set is
// another, asked next; and after a restart with the link given again
// (poisoner first): its set is refused and it is dropped again. One host
// that dials the client under a new user id every few seconds, each with a
// new poisoned set, sends a bounded amount before the honest uploader
// comes, and beside an honest uploader that sends no set the file
// completes without waiting on the host's identities. Each
// case prints its time beside the honest uploader alone on the same file,
// and the bytes fetched per byte of file.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::writeRandomFile;

constexpr uint64_t kSize = 30'000'000;
constexpr uint32_t kEveryNth = 5;
constexpr uint32_t kOtherNth = 7;
const std::string kDropped = "Dropped source poisoner of big.bin: its data failed verification";

// The served file and its hashes, and the hashes of copies with every 5th
// (7th) crumb inverted.
struct Files {
    Files() : path(dir.file("served.bin")) {
        writeRandomFile(path, kSize, 42);
        hashes = scripted::FileHashes::of(path);
        poisoned = poisonedEvery(kEveryNth);
        poisonedOther = poisonedEvery(kOtherNth);
    }
    // With below, the crumbs from that one on stay right.
    scripted::FileHashes poisonedEvery(uint32_t nth, uint64_t below = 0) {
        return transferkit::invertedEveryNth(
            path, nth, below,
            dir.file("poisoned" + std::to_string(nth) + (below ? "below" + std::to_string(below) : "") + ".bin"));
    }
    TempDir dir;
    std::string path;
    scripted::FileHashes hashes;
    scripted::FileHashes poisoned;
    scripted::FileHashes poisonedOther;
};

// Answers the hash-set request with the right part hashes and these crumb
// hashes.
std::function<bool(scripted::Session&, const scripted::Packet&)> answersWithSet(const Files& files,
                                                                             std::vector<uint64_t> crumbs) {
    return transferkit::answersHashSet(files.hashes, std::move(crumbs));
}

std::unique_ptr<scripted::ScriptedPeer> honestPeer(const Files& files, uint8_t seed) {
    scripted::PeerOptions options = transferkit::servingPeer(files.path, files.hashes, seed);
    options.userName = "honest";
    options.listenAddress = 0x7F000100u + seed;
    return std::make_unique<scripted::ScriptedPeer>(options);
}

// Sends the poisoned bytes (every 5th crumb inverted, or every 7th for the
// other), and for the hash set the right part hashes with the crumb hashes
// of the bytes it sends.
std::unique_ptr<scripted::ScriptedPeer> poisonerPeer(const Files& files, uint8_t seed, bool other = false) {
    scripted::PeerOptions options = transferkit::servingPeer(files.path, files.hashes, seed);
    options.userName = other ? "other" : "poisoner";
    options.listenAddress = 0x7F000100u + seed;
    options.invertsEveryNthCrumb = other ? kOtherNth : kEveryNth;
    options.hook = answersWithSet(files, (other ? files.poisonedOther : files.poisoned).crumbs);
    return std::make_unique<scripted::ScriptedPeer>(options);
}

// One host (127.0.0.5) that dials the client's door under a new user id
// every kDialEvery, each identity with a poisoned set of its own (the 5th
// crumbs' hashes of the bytes it sends, and its number in the last crumb's
// hash, so that no two sets are alike): it announces the file ('O') and
// serves as the poisoner does.
class OneHostManyIds {
public:
    static constexpr uint32_t kHost = 0x7F000005;
    static constexpr std::chrono::seconds kDialEvery{4};

    // oneId: the host dials once, under one identity, and stays.
    OneHostManyIds(const Files& files, uint16_t door, uint32_t host = kHost, bool oneId = false)
        : files_(files), door_(door), host_(host), oneId_(oneId) {}

    // Dials under the next identity when it is due.
    void dialWhenDue() {
        const auto now = std::chrono::steady_clock::now();
        if (!ids_.empty() && (oneId_ || now - lastDial_ < kDialEvery)) return;
        lastDial_ = now;
        const auto number = static_cast<uint32_t>(ids_.size() + 1);
        scripted::PeerOptions options = transferkit::servingPeer(files_.path, files_.hashes, 40);
        options.idNumber = number;
        options.userName = "identity" + std::to_string(number);
        options.invertsEveryNthCrumb = kEveryNth;
        options.listenAddress = host_;
        options.localAddress = host_;
        std::vector<uint64_t> set = files_.poisoned.crumbs;
        set.back() ^= number;
        options.hook = answersWithSet(files_, std::move(set));
        ids_.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        if (scripted::Session* session = ids_.back()->connectTo(door_, 5s))
            session->sendFrame('O', transferkit::rawHash(files_.hashes.fileHash));
    }
    uint64_t bytesServed() const {
        uint64_t sum = 0;
        for (const auto& id : ids_) sum += id->bytesServed();
        return sum;
    }
    size_t identities() const { return ids_.size(); }
    // The hash-set requests its identities were sent.
    size_t setAsks() const {
        size_t sum = 0;
        for (const auto& id : ids_) sum += id->count('i');
        return sum;
    }
    // The bytes each identity sent, in MB.
    std::string perIdentity() const {
        std::string text;
        for (const auto& id : ids_) text += std::to_string(id->bytesServed() / 1'000'000) + " ";
        return text;
    }

private:
    const Files& files_;
    const uint16_t door_;
    const uint32_t host_;
    const bool oneId_;
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> ids_;
    std::chrono::steady_clock::time_point lastDial_{};
};

std::string linkTo(const Files& files, const std::vector<std::string>& locators) {
    return transferkit::fileLink(files.hashes, locators);
}

std::string tailOf(const ClientProcess& client) {
    const std::string& out = client.output();
    return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

// The honest uploader alone: seconds from the link to the "Complete" line.
double honestAlone(const Files& files) {
    auto honest = honestPeer(files, 9);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    EXPECT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    const auto began = std::chrono::steady_clock::now();
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    EXPECT_TRUE(client->waitForOutput("Complete: big.bin", 120s)) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("honest alone sent %llu bytes\n", static_cast<unsigned long long>(honest->bytesServed()));
    return took;
}

void report(const char* what, double seconds, double alone, uint64_t fetched) {
    std::printf("%s: %.2f s, honest alone %.2f s, ratio %.2f; %.2f bytes fetched per byte of file\n", what, seconds,
                alone, alone > 0 ? seconds / alone : 0.0, static_cast<double>(fetched) / kSize);
}

// What every run must show: no weight of the crumb choice below zero.
void expectNoNegativeWeights(const ClientProcess& client) {
    EXPECT_EQ(client.output().find("DLProgress::"), std::string::npos) << tailOf(client);
}

}  // namespace

TEST(ClientDownloadCrumbSet, APoisonedSetTakenFirstIsDroppedWithItsSenderAndTheFileCompletes) {
    Files files;
    auto poisoner = poisonerPeer(files, 1);
    auto honest = honestPeer(files, 2);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    const auto began = std::chrono::steady_clock::now();
    client->send("dllink " + linkTo(files, {poisoner->locator()}) + "\n");
    // The honest uploader joins once the poisoner is dropped, or 8 s on.
    ASSERT_TRUE(poisoner->waitForPacket('i', 1, 20s)) << tailOf(*client);
    client->waitForOutput(kDropped, 8s);
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Complete: big.bin", 150s)) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    EXPECT_TRUE(client->waitForOutput(kDropped, 10s)) << tailOf(*client);
    EXPECT_NE(client->output().find("failed though its crumbs matched"), std::string::npos)
        << "the poisoned set was proven wrong\n"
        << tailOf(*client);
    EXPECT_EQ(client->output().find("Dropped source honest"), std::string::npos) << tailOf(*client);
    EXPECT_LE(poisoner->bytesServed(), 5 * kSize);
    expectNoNegativeWeights(*client);
    std::printf("poisoner sent %llu bytes, honest %llu\n", static_cast<unsigned long long>(poisoner->bytesServed()),
                static_cast<unsigned long long>(honest->bytesServed()));
    report("poisoned set first", took, honestAlone(files), poisoner->bytesServed() + honest->bytesServed());
}

TEST(ClientDownloadCrumbSet, AfterARestartWithTheLinkGivenAgainThePoisonedSetIsRefused) {
    Files files;
    auto poisoner = poisonerPeer(files, 3);
    auto honest = honestPeer(files, 4);
    ClientHome home;
    const auto began = std::chrono::steady_clock::now();
    {
        std::unique_ptr<ClientProcess> client = home.start();
        ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
        client->send("dllink " + linkTo(files, {poisoner->locator()}) + "\n");
        ASSERT_TRUE(client->waitForOutput(kDropped, 120s)) << tailOf(*client);
        expectNoNegativeWeights(*client);
        ASSERT_TRUE(client->quit()) << tailOf(*client);
    }
    const uint64_t before = poisoner->bytesServed();
    const size_t asksBefore = poisoner->count('i');
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    // The poisoner first again, then the honest uploader.
    client->send("dllink " + linkTo(files, {honest->locator(), poisoner->locator()}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Complete: big.bin", 150s)) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    EXPECT_EQ(client->output().find("Dropped source honest"), std::string::npos) << tailOf(*client);
    // Asked for its set again, it is dropped at once.
    if (poisoner->count('i') > asksBefore) {
        EXPECT_NE(client->output().find(kDropped), std::string::npos) << tailOf(*client);
    }
    EXPECT_LE(poisoner->bytesServed(), 5 * kSize);
    expectNoNegativeWeights(*client);
    std::printf("poisoner sent %llu bytes (%llu before the restart), honest %llu\n",
                static_cast<unsigned long long>(poisoner->bytesServed()), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(honest->bytesServed()));
    report("poisoned set first, restart", took, honestAlone(files), poisoner->bytesServed() + honest->bytesServed());
}

TEST(ClientDownloadCrumbSet, TwoPoisonersWithDifferentSetsOneAfterTheOtherAreBothDropped) {
    Files files;
    auto poisoner = poisonerPeer(files, 5);
    auto other = poisonerPeer(files, 6, true);
    auto honest = honestPeer(files, 7);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    const auto began = std::chrono::steady_clock::now();
    // The first poisoner is asked first; the other is asked once its set
    // is gone. The honest uploader joins once both are dropped, or 8 s on.
    client->send("dllink " + linkTo(files, {other->locator(), poisoner->locator()}) + "\n");
    ASSERT_TRUE(poisoner->waitForPacket('i', 1, 20s)) << tailOf(*client);
    waitFor([&] { return client->output().find("Dropped source other") != std::string::npos; }, 8s);
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Complete: big.bin", 150s)) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    EXPECT_EQ(client->output().find("Dropped source honest"), std::string::npos) << tailOf(*client);
    EXPECT_LE(poisoner->bytesServed(), 5 * kSize);
    EXPECT_LE(other->bytesServed(), 5 * kSize) << tailOf(*client);
    expectNoNegativeWeights(*client);
    std::printf("poisoners sent %llu and %llu bytes (the other asked for its set %zu times), honest %llu\n",
                static_cast<unsigned long long>(poisoner->bytesServed()),
                static_cast<unsigned long long>(other->bytesServed()), other->count('i'),
                static_cast<unsigned long long>(honest->bytesServed()));
    report("two poisoned sets one after the other", took, honestAlone(files),
           poisoner->bytesServed() + other->bytesServed() + honest->bytesServed());
}

// The host dials under new identities for kAlone before an honest uploader
// joins: its first set is proven wrong, and then no set is taken from its
// address, and its identities are held from ranges for a while that grows
// with each proof. It sends at most 75 MB (2.5 times the file; with its
// address not held it sent 108 MB, and 518 MB with no set refused either);
// the file completes.
TEST(ClientDownloadCrumbSet, OneHostUnderNewIdsSendsABoundedAmountBeforeTheHonestSourceComes) {
    constexpr auto kAlone = 60s;
    Files files;
    auto honest = honestPeer(files, 41);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    const auto began = std::chrono::steady_clock::now();
    client->send("dllink " + linkTo(files, {}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Downloading: big.bin")) << tailOf(*client);
    OneHostManyIds host(files, home.door);
    waitFor(
        [&] {
            host.dialWhenDue();
            // Reads the client's output meanwhile.
            client->waitForOutput("Complete: big.bin", 100ms);
            return false;
        },
        kAlone, 100ms);
    const uint64_t before = host.bytesServed();
    std::printf("per identity: %s\n", host.perIdentity().c_str());
    EXPECT_TRUE(client->waitForOutput("Dropped source identity1 of big.bin", 10s)) << tailOf(*client);
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Complete: big.bin", 150s)) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    EXPECT_EQ(client->output().find("Dropped source honest"), std::string::npos) << tailOf(*client);
    EXPECT_LE(before, 75'000'000u);
    expectNoNegativeWeights(*client);
    std::printf("one host, %zu identities asked for %zu sets: %llu bytes in %lld s before the honest source came, "
                "%llu in all; honest %llu\n",
                host.identities(), host.setAsks(), static_cast<unsigned long long>(before), static_cast<long long>(kAlone.count()),
                static_cast<unsigned long long>(host.bytesServed()),
                static_cast<unsigned long long>(honest->bytesServed()));
    report("one host under new ids, then the honest source", took, honestAlone(files),
           host.bytesServed() + honest->bytesServed());
}

// The same host beside an honest uploader that is there from the start and
// sends no hash set.
TEST(ClientDownloadCrumbSet, OneHostUnderNewIdsBesideAnHonestSourceWithoutASet) {
    Files files;
    scripted::PeerOptions options = transferkit::servingPeer(files.path, files.hashes, 42);
    options.userName = "honest";
    options.listenAddress = 0x7F000100u + 42;
    options.hook = [](scripted::Session&, const scripted::Packet& p) { return p.opcode == 'i'; };
    scripted::ScriptedPeer honest(options);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    const auto began = std::chrono::steady_clock::now();
    OneHostManyIds host(files, home.door);
    client->send("dllink " + linkTo(files, {honest.locator()}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Downloading: big.bin")) << tailOf(*client);
    const bool complete = waitFor(
        [&] {
            host.dialWhenDue();
            return client->waitForOutput("Complete: big.bin", 100ms);
        },
        150s, 200ms);
    if (!complete) {
        client->send("vd\n");
        client->waitForOutput("Total:", 5s);
    }
    std::printf("per identity: %s\n", host.perIdentity().c_str());
    ASSERT_TRUE(complete) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    EXPECT_EQ(client->output().find("Dropped source honest"), std::string::npos) << tailOf(*client);
    EXPECT_LE(host.bytesServed(), 150'000'000u);
    expectNoNegativeWeights(*client);
    std::printf("one host, %zu identities asked for %zu sets, sent %llu bytes; honest %llu\n", host.identities(),
                host.setAsks(),
                static_cast<unsigned long long>(host.bytesServed()),
                static_cast<unsigned long long>(honest.bytesServed()));
    report("one host under new ids beside an honest source without a set", took, honestAlone(files),
           host.bytesServed() + honest.bytesServed());
}

// Four hosts (127.0.0.30 on) dial the client's door, each under one user id
// with a poisoned set of its own (the right part hashes), offering the whole
// file and sending none of it; the honest uploader joins once each was asked
// for its set.
// No set judges before a verified part proved it: the honest uploader's
// right bytes stay, it is asked for its set, and the file completes within
// kAfterHonest of its coming (more than two minutes when the first set
// offered judged).
TEST(ClientDownloadCrumbSet, HostsWithUnprovenPoisonedSetsKeepNoRightBytesFromTheHonestSource) {
    constexpr int kHosts = 4;
    constexpr auto kAfterHonest = 60s;
    Files files;
    auto honest = honestPeer(files, 44);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    client->send("dllink " + linkTo(files, {}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Downloading: big.bin")) << tailOf(*client);
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> hosts;
    for (int h = 0; h < kHosts; ++h) {
        scripted::PeerOptions options = transferkit::servingPeer(files.path, files.hashes, 50);
        options.idNumber = static_cast<uint32_t>(h + 1);
        options.userName = "host" + std::to_string(h);
        options.listenAddress = options.localAddress = 0x7F00001Eu + static_cast<uint32_t>(h);
        // It offers the whole file and sends none of it.
        options.sendsData = false;
        std::vector<uint64_t> set = files.poisoned.crumbs;
        set.back() ^= static_cast<uint64_t>(h + 1);
        options.hook = answersWithSet(files, std::move(set));
        hosts.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        scripted::Session* session = hosts.back()->connectTo(home.door, 5s);
        ASSERT_NE(session, nullptr);
        session->sendFrame('O', transferkit::rawHash(files.hashes.fileHash));
    }
    waitFor(
        [&] {
            client->waitForOutput("Complete: big.bin", 100ms);
            return std::all_of(hosts.begin(), hosts.end(), [](const auto& host) { return host->count('i') > 0; });
        },
        20s, 100ms);
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    const auto came = std::chrono::steady_clock::now();
    const bool complete = client->waitForOutput("Complete: big.bin", kAfterHonest);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - came).count();
    uint64_t fromHosts = 0;
    for (const auto& host : hosts) fromHosts += host->bytesServed();
    std::printf("%d hosts sent %llu bytes; the file %s %.1f s after the honest uploader came (it sent %llu bytes, "
                "asked for its set %zu times)\n",
                kHosts, static_cast<unsigned long long>(fromHosts), complete ? "complete" : "NOT complete", took,
                static_cast<unsigned long long>(honest->bytesServed()), honest->count('i'));
    ASSERT_TRUE(complete) << tailOf(*client);
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    const std::string& out = client->output();
    EXPECT_EQ(out.find("Dropped source honest"), std::string::npos) << tailOf(*client);
    EXPECT_EQ(out.find("Dropped source host"), std::string::npos) << "their sets only disagreed\n"
                                                                  << tailOf(*client);
    EXPECT_GE(honest->count('i'), 1u) << "asked for its set";
    EXPECT_LE(honest->count('i'), 2u) << "asked once a connection";
    EXPECT_LE(honest->bytesServed(), 2 * kSize);
    expectNoNegativeWeights(*client);
}

// On demand (measures, asserts the bounds asked of it): HOSTS hosts
// (127.0.0.10 on), each under a new id every few seconds (under one id with
// ONE_ID=1) with its own poisoned set, for ALONE seconds before the honest
// uploader joins; the
// bytes they sent, how long the file took after the honest uploader came,
// and the console's slowest answer meanwhile.
TEST(ClientDownloadCrumbSet, DISABLED_ManyHostsUnderNewIdsCostABoundedAmountTogether) {
    const int hosts = std::getenv("HOSTS") ? std::atoi(std::getenv("HOSTS")) : 4;
    const auto alone = std::chrono::seconds(std::getenv("ALONE") ? std::atoi(std::getenv("ALONE")) : 120);
    const bool oneId = std::getenv("ONE_ID") != nullptr && std::atoi(std::getenv("ONE_ID")) != 0;
    Files files;
    auto honest = honestPeer(files, 43);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    client->send("dllink " + linkTo(files, {}) + "\n");
    ASSERT_TRUE(client->waitForOutput("Downloading: big.bin")) << tailOf(*client);
    std::vector<std::unique_ptr<OneHostManyIds>> many;
    for (int h = 0; h < hosts; ++h)
        many.push_back(
            std::make_unique<OneHostManyIds>(files, home.door, 0x7F00000Au + static_cast<uint32_t>(h), oneId));
    double slowest = 0;
    int asked = 0;
    const auto dialAll = [&] {
        for (auto& host : many) host->dialWhenDue();
    };
    // The console's answer to "vd", timed.
    const auto timeConsole = [&] {
        const std::string mark = "Total:";
        const size_t seen = client->output().size();
        const auto began = std::chrono::steady_clock::now();
        client->send("vd\n");
        if (!waitFor([&] {
                client->waitForOutput("Complete: big.bin", 10ms);
                return client->output().find(mark, seen) != std::string::npos;
            }, 10s, 10ms))
            return;
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        ++asked;
    };
    waitFor(
        [&] {
            dialAll();
            timeConsole();
            client->waitForOutput("Complete: big.bin", 200ms);
            return false;
        },
        alone, 100ms);
    uint64_t before = 0;
    uint64_t most = 0;
    for (const auto& host : many) {
        before += host->bytesServed();
        most = std::max(most, host->bytesServed());
    }
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    const auto came = std::chrono::steady_clock::now();
    const bool complete = waitFor(
        [&] {
            dialAll();
            timeConsole();
            return client->waitForOutput("Complete: big.bin", 200ms);
        },
        300s, 100ms);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - came).count();
    uint64_t all = 0;
    size_t ids = 0;
    for (const auto& host : many) {
        all += host->bytesServed();
        ids += host->identities();
    }
    std::printf("%d hosts, %zu identities: %.1f MB before the honest source came (%.1f times the file; one host at "
                "most %.1f MB), %.1f MB in all; the file %s %.1f s after the honest source came (honest sent %.1f MB); "
                "the console's slowest answer %.3f s of %d\n",
                hosts, ids, before / 1e6, static_cast<double>(before) / kSize, most / 1e6, all / 1e6,
                complete ? "complete" : "NOT complete", took, honest->bytesServed() / 1e6, slowest, asked);
    EXPECT_TRUE(complete) << tailOf(*client);
    if (complete) {
        EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    }
}

namespace {

// A liar whose set agrees with the short last part (crumbs 60 and 61, which
// its every-7th-crumb poison misses), at 4 MB/s, that leaves after 6 MB;
// and the honest uploader at 1 MB/s, given once the liar has left.
std::unique_ptr<scripted::ScriptedPeer> leavingLiar(const Files& files, uint8_t seed) {
    auto options = transferkit::servingPeer(files.path, files.hashes, seed);
    options.userName = "liar";
    options.listenAddress = 0x7F000100u + seed;
    options.invertsEveryNthCrumb = kOtherNth;
    options.hook = answersWithSet(files, files.poisonedOther.crumbs);
    options.bytesPerSecond = 4'000'000;
    options.dropAfterBytes = 6'000'000;
    return std::make_unique<scripted::ScriptedPeer>(options);
}

std::unique_ptr<scripted::ScriptedPeer> slowHonestPeer(const Files& files, uint8_t seed) {
    auto options = transferkit::servingPeer(files.path, files.hashes, seed);
    options.userName = "honest";
    options.listenAddress = 0x7F000100u + seed;
    options.bytesPerSecond = 1'000'000;
    return std::make_unique<scripted::ScriptedPeer>(options);
}

// The liar has sent its 6 MB (or 30 s passed).
void liarLeaves(const scripted::ScriptedPeer& liar, ClientProcess& client) {
    waitFor(
        [&] {
            client.waitForOutput("Complete: big.bin", 100ms);
            return liar.bytesServed() >= 6'000'000;
        },
        30s, 100ms);
}

void expectHonestOutcome(const Files& files, ClientHome& home, ClientProcess& client,
                         const scripted::ScriptedPeer& honest) {
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    EXPECT_EQ(client.output().find("Dropped source honest"), std::string::npos) << tailOf(client);
    // What the set passed goes again once it is disproved (its senders' bytes
    // among it): at most the honest source's bytes written so far.
    EXPECT_LE(honest.bytesServed(), kSize + 3 * kSize / 4) << "the honest source sends at most 1.75 times the file";
    expectNoNegativeWeights(client);
    std::printf("honest sent %llu bytes; the set %s\n", static_cast<unsigned long long>(honest.bytesServed()),
                client.output().find("crumb hashes disagree with a verified part") != std::string::npos
                    ? "was disproved by a part that verified with bytes it disputed"
                    : "was not held against the honest bytes");
}

}  // namespace

// The set held on the word of the short last part judges no byte of the
// other parts: the honest uploader's right bytes at its lies are kept for
// their parts, and the file completes soon after the honest uploader's own
// time (30 s at 1 MB/s).
TEST(ClientDownloadCrumbSet, ALiarsSetAShortPartAgreedWithHoldsNoHonestBytesOnceItsSenderLeft) {
    Files files;
    auto liar = leavingLiar(files, 50);
    auto honest = slowHonestPeer(files, 51);
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    const auto began = std::chrono::steady_clock::now();
    client->send("dllink " + linkTo(files, {liar->locator()}) + "\n");
    liarLeaves(*liar, *client);
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    // About 45 s here (the honest uploader alone takes 30 s); a loaded
    // machine is given room.
    ASSERT_TRUE(client->waitForOutput("Complete: big.bin", 180s)) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    expectHonestOutcome(files, home, *client, *honest);
    std::printf("the liar sent %llu bytes; the file %.1f s after the link\n",
                static_cast<unsigned long long>(liar->bytesServed()), took);
}

// The same with the client restarted once the liar has left: what the
// state file kept (the set, and the bytes) judges nothing either.
TEST(ClientDownloadCrumbSet, ALiarsSetHeldAcrossARestartHoldsNoHonestBytes) {
    Files files;
    auto liar = leavingLiar(files, 52);
    auto honest = slowHonestPeer(files, 53);
    ClientHome home;
    const auto began = std::chrono::steady_clock::now();
    {
        std::unique_ptr<ClientProcess> client = home.start();
        ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
        client->send("dllink " + linkTo(files, {liar->locator()}) + "\n");
        liarLeaves(*liar, *client);
        ASSERT_TRUE(client->quit()) << tailOf(*client);
    }
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    // About 40 s here; a loaded machine is given room.
    ASSERT_TRUE(client->waitForOutput("Complete: big.bin", 180s)) << tailOf(*client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    expectHonestOutcome(files, home, *client, *honest);
    std::printf("the liar sent %llu bytes; the file %.1f s after the first link\n",
                static_cast<unsigned long long>(liar->bytesServed()), took);
}

namespace {

// The first crumb of the short last part (part 3: crumbs 60 and 61).
constexpr uint64_t kLastPartCrumb = 3 * scripted::kPartSize / scripted::kCrumbSize;

// A lone liar: every 5th crumb inverted but those of the short last part,
// its set the crumb hashes of the bytes it sends, at 4 MB/s, leaving once it
// has sent leavesAfter bytes.
struct LoneLiarCase {
    const char* name;
    uint64_t leavesAfter;
    uint8_t seed;  // the liar's; the honest uploader's is the next
};

void PrintTo(const LoneLiarCase& c, std::ostream* out) { *out << c.name; }

class ClientDownloadCrumbSetLoneLiar : public testing::TestWithParam<LoneLiarCase> {};

}  // namespace

// The liar's set agrees with the short last part, so it may be held; it
// judges none of the honest uploader's bytes (1 MB/s, linked 5 s after the
// liar, whether the liar has left by then or not): the file completes (33 to
// 54 s after the first link, three at once on two cores; the honest uploader
// alone takes 30 s), the honest source is never dropped and sends at most 1.6
// times the file.
TEST_P(ClientDownloadCrumbSetLoneLiar, ItsSetCostsTheHonestSourceNeitherItsBytesNorItsStanding) {
    constexpr auto kHonestAfter = 5s;
    const LoneLiarCase& c = GetParam();
    Files files;
    const scripted::FileHashes lies = files.poisonedEvery(kEveryNth, kLastPartCrumb);
    auto options = transferkit::servingPeer(files.path, files.hashes, c.seed);
    options.userName = "liar";
    options.listenAddress = 0x7F000100u + c.seed;
    options.invertsEveryNthCrumb = kEveryNth;
    options.invertsBelowCrumb = kLastPartCrumb;
    options.hook = answersWithSet(files, lies.crumbs);
    options.bytesPerSecond = 4'000'000;
    options.dropAfterBytes = c.leavesAfter;
    scripted::ScriptedPeer liar(options);
    auto honest = slowHonestPeer(files, static_cast<uint8_t>(c.seed + 1));
    ClientHome home;
    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    const auto began = std::chrono::steady_clock::now();
    client->send("dllink " + linkTo(files, {liar.locator()}) + "\n");
    // The file cannot complete from the liar alone: this only reads the
    // client's output until the honest uploader is due.
    client->waitForOutput("Complete: big.bin", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   began + kHonestAfter - std::chrono::steady_clock::now()));
    const uint64_t liarBefore = liar.bytesServed();
    client->send("dllink " + linkTo(files, {honest->locator()}) + "\n");
    const bool complete = client->waitForOutput("Complete: big.bin", 180s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!complete) {
        client->send("vd\n");
        client->waitForOutput("Total:", 5s);
        const auto asked = honest->askedRanges();
        std::printf("the honest uploader was asked %zu times; its last ranges:", honest->count('G'));
        for (size_t i = asked.size() > 8 ? asked.size() - 8 : 0; i < asked.size(); ++i)
            std::printf(" %llu-%llu", static_cast<unsigned long long>(asked[i].first),
                        static_cast<unsigned long long>(asked[i].second));
        std::printf("\n");
        // What the download holds, as its state file says once saved.
        client->quit();
        for (const std::string& path : transferkit::stateFilesUnder(home.file(".wendrel/temp"))) {
            transferkit::SavedDownload saved;
            if (!transferkit::readSavedDownload(path, saved)) continue;
            std::printf("%s: %s; gaps", path.c_str(), saved.standingText().c_str());
            for (const auto& [start, end] : saved.gaps)
                std::printf(" %llu-%llu", static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
            std::printf("\n");
        }
    }
    const std::string& out = client->output();
    std::printf("lone liar leaving after %llu bytes: the file %s %.1f s after the first link; the liar sent %llu "
                "bytes (%llu before the honest link) on %zu connections, honest %llu (%.2f times the file); the set "
                "%s\n",
                static_cast<unsigned long long>(c.leavesAfter), complete ? "complete" : "NOT complete", took,
                static_cast<unsigned long long>(liar.bytesServed()), static_cast<unsigned long long>(liarBefore),
                liar.acceptedCount(),
                static_cast<unsigned long long>(honest->bytesServed()),
                static_cast<double>(honest->bytesServed()) / kSize,
                out.find("crumb hashes disagree with a verified part") != std::string::npos
                    ? "was disproved by a part that verified with bytes it disputed"
                    : "was not held against the honest bytes");
    ASSERT_TRUE(complete) << tailOf(*client);
    EXPECT_TRUE(readFile(home.file(".wendrel/incoming/big.bin")) == readFile(files.path)) << "the file differs";
    EXPECT_EQ(out.find("Dropped source honest"), std::string::npos) << tailOf(*client);
    EXPECT_LE(honest->bytesServed(), kSize * 8 / 5) << "the honest source sends at most 1.6 times the file";
    expectNoNegativeWeights(*client);
}

INSTANTIATE_TEST_SUITE_P(Leaving, ClientDownloadCrumbSetLoneLiar,
                         testing::Values(LoneLiarCase{"After6MB", 6'000'000, 60},
                                         LoneLiarCase{"After12MB", 12'000'000, 62}),
                         [](const testing::TestParamInfo<LoneLiarCase>& info) { return info.param.name; });
