// A file whose sources never send part hashes, with the real binary and
// scripted uploaders on 127.0.0.1 that serve as uploaders must (a new 'G'
// replaces the three ranges): an honest full source is listed the whole
// time, and the file completes whatever the others do:
// - two poisoners beside it, with the same or with different wrong bytes;
// - a poisoner that joins while a candidate is being tried;
// - a partial source whose bytes are wrong (it holds the first part only);
// - the client killed while a candidate is being tried (the bytes kept
//   aside are there when it starts again), the link given again;
// - a poisoner that sends most of the file fast and then trickles, tried
//   first (with a restart and the link given again too), and one that goes
//   away while it is being tried: neither holds the search.
// Each prints its time beside the honest uploader alone, and the bytes the
// uploaders sent per byte of the file.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::writeRandomFile;

// Three parts: two whole and a short one.
constexpr uint64_t kSize = 2 * 9'728'000 + 600'000;

const std::string kPartsDoNotMakeTheHash = "big.bin: its parts do not make its file hash";

struct Uploader {
    const char* name;
    uint32_t invertsEveryNthCrumb = 0;  // 0: honest
    bool invertsAll = false;
    std::vector<bool> parts = {};       // the parts it offers; empty: all
    uint64_t bytesPerSecond = 0;        // 0: as fast as it can
    uint64_t slowAfterBytes = 0;        // then 1,000-byte blocks at 2 KB/s
};

const Uploader kHonest{"honest"};

class TrialRun {
public:
    explicit TrialRun(uint64_t size = kSize) : size_(size), path_(served_.file("served.bin")) {
        writeRandomFile(path_, size, 77);
        hashes_ = scripted::FileHashes::of(path_);
    }

    scripted::ScriptedPeer& add(const Uploader& u) {
        scripted::PeerOptions options = transferkit::servingPeer(path_, hashes_, static_cast<uint8_t>(peers_.size() + 1));
        options.userName = u.name;
        options.invertsEveryNthCrumb = u.invertsEveryNthCrumb;
        options.invertsAllData = u.invertsAll;
        options.statusBits = u.parts;
        options.bytesPerSecond = u.bytesPerSecond;
        options.slowAfterBytes = u.slowAfterBytes;
        // No hash set is ever sent.
        options.hook = [](scripted::Session&, const scripted::Packet& p) { return p.opcode == 'i' || p.opcode == 'Q'; };
        peers_.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        return *peers_.back();
    }

    void startClient() {
        client_ = home_.start();
        ASSERT_TRUE(client_->waitForOutput(kGreeting)) << client_->output();
    }

    // Gives the client the link with the sources [from, to) (all by
    // default).
    void giveLink(size_t from = 0, size_t to = SIZE_MAX) {
        std::vector<std::string> locators;
        for (size_t i = from; i < std::min(to, peers_.size()); ++i) locators.push_back(peers_[i]->locator());
        if (began_ == std::chrono::steady_clock::time_point{}) began_ = std::chrono::steady_clock::now();
        client_->send("dllink " + transferkit::fileLink(hashes_, locators, "big.bin") + "\n");
    }

    bool waitFor(const std::string& line, std::chrono::seconds bound = 120s) {
        return client_->waitForOutput(line, bound);
    }

    // Waits until the file is whole and does not make its hash (true), or
    // completes at once (false: the poisoners' wrong crumbs were all
    // fetched from the honest source).
    bool wholeAndWrong() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (client_->output().find(kPartsDoNotMakeTheHash) != std::string::npos) return true;
            if (client_->output().find("Complete: big.bin") != std::string::npos) return false;
            client_->waitForOutput(kPartsDoNotMakeTheHash, 1s);
        }
        ADD_FAILURE() << client_->tail();
        return false;
    }

    void restart() {
        client_->signal(SIGKILL);
        client_->waitForExit();
        client_ = home_.start();
        ASSERT_TRUE(client_->waitForOutput(kGreeting)) << client_->output();
    }

    // The file byte-identical in incoming.
    void expectComplete(std::chrono::seconds bound = 180s) {
        if (!client_->waitForOutput("Complete: big.bin", bound)) {
            client_->send("m 1 v\n");
            client_->waitForOutput("no such output", 3s);
            FAIL() << client_->tail();
        }
        took_ = std::chrono::steady_clock::now() - began_;
        EXPECT_TRUE(readFile(home_.file(".wendrel/incoming/big.bin")) == readFile(path_)) << "the file differs";
        EXPECT_FALSE(asideExists()) << "nothing left aside";
    }

    // Whether bytes are kept aside (committed) under the settings directory.
    bool asideExists() const {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(home_.file(".wendrel"), error), end;
             !error && it != end; it.increment(error))
            if (it->path().extension() == ".aside") return true;
        return false;
    }

    void report(const char* what) const {
        uint64_t sent = 0;
        for (const auto& peer : peers_) sent += peer->bytesServed();
        const double alone = honestAlone();
        std::printf("%s: %.2f s, honest alone %.2f s, ratio %.2f; %.2f bytes sent per byte of the file (", what,
                    took_.count(), alone, alone > 0 ? took_.count() / alone : 0.0,
                    static_cast<double>(sent) / static_cast<double>(size_));
        for (const auto& peer : peers_)
            std::printf(" %.2f", static_cast<double>(peer->bytesServed()) / static_cast<double>(size_));
        std::printf(" ); bytes asked of each:");
        for (const auto& peer : peers_) {
            uint64_t asked = 0;
            for (const auto& [start, end] : peer->askedRanges()) asked += end - start;
            std::printf(" %llu", static_cast<unsigned long long>(asked));
        }
        std::printf("\n");
    }

    // Seconds since the link was first given.
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    }

    ClientProcess& client() { return *client_; }

private:
    // The honest uploader alone on the same file.
    double honestAlone() const {
        TrialRun alone(size_);
        alone.add(honestAlone_);
        alone.startClient();
        alone.giveLink();
        alone.expectComplete(std::chrono::seconds(1800));
        std::printf("honest alone: %.2f bytes sent per byte of the file\n",
                    static_cast<double>(alone.peers_[0]->bytesServed()) / static_cast<double>(size_));
        return alone.took_.count();
    }

public:
    // The uploader the ratio is taken against (the honest one of the run).
    Uploader honestAlone_ = kHonest;

private:
    uint64_t size_;
    ClientHome home_;
    TempDir served_;
    std::string path_;
    scripted::FileHashes hashes_;
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers_;
    std::unique_ptr<ClientProcess> client_;
    std::chrono::steady_clock::time_point began_{};
    std::chrono::duration<double> took_{0};
};

}  // namespace

TEST(ClientDownloadTrial, TwoPoisonersBesideAnHonestSourceSameOrDifferentWrongBytes) {
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "same wrong bytes" : "different wrong bytes");
        TrialRun run;
        run.add({"poisoner1", 20});
        run.add({"poisoner2", same ? 20u : 7u});
        run.add(kHonest);
        run.startClient();
        run.giveLink();
        run.expectComplete();
        if (HasFatalFailure()) return;
        run.report(same ? "two poisoners, same wrong bytes" : "two poisoners, different wrong bytes");
    }
}

TEST(ClientDownloadTrial, APoisonerThatJoinsWhileACandidateIsTriedCannotStopIt) {
    TrialRun run;
    run.add({"poisoner1", 20});
    run.add(kHonest);
    run.add({"poisoner2", 0, true});
    run.startClient();
    run.giveLink(0, 2);
    if (run.wholeAndWrong()) {
        // A candidate is being tried (or soon is): the late poisoner, full
        // and inverting everything, comes now.
        run.giveLink(2, 3);
    }
    run.expectComplete();
    if (HasFatalFailure()) return;
    run.report("a poisoner joining");
}

TEST(ClientDownloadTrial, APartialPoisonerBesideAnHonestFullSource) {
    TrialRun run;
    run.add({"partial", 0, true, {true, false, false}});
    run.add(kHonest);
    run.startClient();
    run.giveLink();
    run.expectComplete();
    if (HasFatalFailure()) return;
    run.report("a partial poisoner");
}

TEST(ClientDownloadTrial, KilledWhileACandidateIsTriedTheBytesKeptAsideSurviveAndTheFileCompletes) {
    TrialRun run;
    run.add({"poisoner", 0, true});
    run.add(kHonest);
    run.startClient();
    run.giveLink();
    if (run.wholeAndWrong()) {
        if (!::waitFor([&] { return run.asideExists(); }, 60s, 20ms)) {
            run.client().send("vd\nm 1 v\n");
            run.client().waitForOutput("no such output", 3s);
            FAIL() << run.client().tail();
        }
        run.restart();
        if (HasFatalFailure()) return;
        // With no source yet, the restored download puts the bytes back.
        EXPECT_TRUE(::waitFor([&] { return !run.asideExists(); }, 60s, 20ms)) << run.client().tail();
        EXPECT_EQ(run.client().output().find("could not be"), std::string::npos) << run.client().tail();
        run.giveLink();
    }
    run.expectComplete();
    if (HasFatalFailure()) return;
    run.report("killed mid-round, link given again");
}

// On demand, in a release build (--gtest_also_run_disabled_tests): 400 MB,
// no hash sets, one poisoner beside the honest source. The console is asked
// all the while; its slowest answer is printed and must stay under 0.5 s.
TEST(ClientDownloadTrial, DISABLED_FourHundredMegabytesOnePoisonerTheConsoleAnswersThroughout) {
    TrialRun run(400'000'000);
    run.add({"poisoner", 20});
    run.add(kHonest);
    run.startClient();
    run.giveLink();
    ClientProcess& client = run.client();
    std::chrono::duration<double, std::milli> worst{0};
    int asked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (client.output().find("Complete: big.bin") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        const std::string word = "alive" + std::to_string(++asked);
        const auto at = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.ask("echo " + word, word + "\n", 60s)) << client.tail();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at));
        client.waitForOutput("Complete: big.bin", 200ms);
    }
    const bool trial = client.output().find(kPartsDoNotMakeTheHash) != std::string::npos;
    run.expectComplete(std::chrono::seconds(60));
    std::printf("400 MB, one poisoner%s: the console's slowest answer of %d: %.0f ms\n",
                trial ? " (its candidates tried)" : " (no trial was needed)", asked, worst.count());
    EXPECT_LT(worst.count(), 500.0);
    run.report("400 MB, one poisoner");
    // What the client said of the file.
    const std::string& out = client.output();
    for (size_t at = out.find("big.bin"); at != std::string::npos; at = out.find("big.bin", at + 1)) {
        const size_t begin = out.rfind('\n', at) + 1;
        const size_t end = out.find('\n', at);
        std::printf("  %s\n", out.substr(begin, end - begin).c_str());
        at = end == std::string::npos ? out.size() : end;
    }
}

// An honest uploader at 2 MB/s beside a poisoner that sends fast while the
// file is first fetched, so it wrote the most and is tried first, and then,
// from its round on, 1,000-byte blocks at 2 KB/s: never silent, it must not
// hold its round.
namespace {
const Uploader kSlowHonest{"honest", 0, false, {}, 2'000'000};
const Uploader kTrickler{"trickler", 0, true};
}  // namespace

TEST(ClientDownloadTrial, APoisonerThatTricklesAfterAFastStartDoesNotHoldTheSearch) {
    TrialRun run;
    run.honestAlone_ = kSlowHonest;
    scripted::ScriptedPeer& trickler = run.add(kTrickler);
    run.add(kSlowHonest);
    run.startClient();
    run.giveLink();
    if (run.wholeAndWrong()) {
        ASSERT_TRUE(::waitFor([&] { return run.asideExists(); }, 60s, 20ms)) << run.client().tail();
        trickler.slowDown();
    }
    run.expectComplete(std::chrono::seconds(300));
    if (HasFatalFailure()) return;
    EXPECT_LT(run.elapsed(), 300.0);
    run.report("a trickling poisoner");
}

TEST(ClientDownloadTrial, APoisonerThatTricklesAfterARestartWithTheLinkGivenAgainDoesNotHoldTheSearch) {
    TrialRun run;
    run.honestAlone_ = kSlowHonest;
    scripted::ScriptedPeer& trickler = run.add(kTrickler);
    run.add(kSlowHonest);
    run.startClient();
    run.giveLink();
    if (run.wholeAndWrong()) {
        ASSERT_TRUE(::waitFor([&] { return run.asideExists(); }, 60s, 20ms)) << run.client().tail();
        trickler.slowDown();
        run.restart();
        if (HasFatalFailure()) return;
        // After the restart no writer is known: every byte goes aside for
        // the first candidate's round.
        run.giveLink();
    }
    run.expectComplete(std::chrono::seconds(420));
    if (HasFatalFailure()) return;
    EXPECT_LT(run.elapsed(), 420.0);
    run.report("a trickling poisoner, restarted");
}

TEST(ClientDownloadTrial, APoisonerThatGoesAwayWhileItIsTriedDoesNotHoldTheSearch) {
    TrialRun run;
    run.honestAlone_ = kSlowHonest;
    scripted::ScriptedPeer& leaver = run.add({"leaver", 20});
    run.add(kSlowHonest);
    run.startClient();
    run.giveLink();
    if (run.wholeAndWrong()) {
        // It wrote the most, so its round is first: its process ends now.
        ASSERT_TRUE(::waitFor([&] { return run.asideExists(); }, 60s, 20ms)) << run.client().tail();
        leaver.stop();
    }
    run.expectComplete(std::chrono::seconds(150));
    if (HasFatalFailure()) return;
    EXPECT_LT(run.elapsed(), 150.0);
    run.report("a poisoner that goes away");
}
