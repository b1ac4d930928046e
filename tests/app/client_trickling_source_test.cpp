// Sources that take their upload slot and then send one right byte every
// few seconds: the ranges asked of them go to the honest source, which
// delivers them, until the file is whole, whatever order the sources are
// listed in and however many trickle (the real client on 127.0.0.1, the
// peers uploading range 0 of each request as an uploader must).
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using transferkit::readFile;
using transferkit::timedDownload;
using transferkit::writeRandomFile;

// A byte every 2 s: the tricklers' first bytes come while the honest peer
// is still sending, so they are slow sources, not silent ones.
constexpr int64_t kTrickleEveryMs = 2'000;

// A file served by one honest peer, kept to 10 MB/s so that its time alone
// is the transfer's and not the start's, and three trickling peers.
class TricklingPeers {
public:
    explicit TricklingPeers(uint64_t size) : path_(served_.file("served.bin")) {
        writeRandomFile(path_, size, 34);
        hashes_ = scripted::FileHashes::of(path_);
        original_ = readFile(path_);
        scripted::PeerOptions options = transferkit::servingPeer(path_, hashes_, 1);
        options.userName = "honest";
        options.bytesPerSecond = 10'000'000;
        honest_ = std::make_unique<scripted::ScriptedPeer>(options);
        for (uint8_t seed = 2; seed <= 4; ++seed) {
            options = transferkit::servingPeer(path_, hashes_, seed);
            options.userName = "trickler" + std::to_string(seed);
            options.trickleEveryMs = kTrickleEveryMs;
            tricklers_.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        }
    }

    const scripted::ScriptedPeer* honest() const { return honest_.get(); }
    const scripted::ScriptedPeer* trickler(size_t i) const { return tricklers_[i].get(); }

    // A fresh client downloads the file from the peers in order: the file
    // in incoming equals the served one; every trickler listed was asked and
    // sent bytes; of every trickler, ranges asked of it were delivered by the
    // honest peer (taken over); and no upload of the honest peer ended on a
    // request whose first range was empty.
    void download(const char* name, const std::vector<const scripted::ScriptedPeer*>& order) {
        SCOPED_TRACE(name);
        if (alone_ <= 0.0) {
            // The honest peer alone on the same file, for the printed ratio.
            alone_ = timedDownload(hashes_, original_, {honest_->locator()}, std::chrono::seconds(90)).count();
            ASSERT_GT(alone_, 0.0);
        }
        std::vector<uint64_t> before;
        std::vector<size_t> askedBefore;
        for (const auto& t : tricklers_) {
            before.push_back(t->bytesServed());
            askedBefore.push_back(t->askedRanges().size());
        }
        const size_t honestRuns = honest_->servedRuns().size();
        const auto took = timedDownload(hashes_, original_, transferkit::locatorsOf(order), std::chrono::seconds(90));
        ASSERT_GT(took.count(), 0.0);
        std::printf("[ %s: %.2f s, the honest peer alone %.2f s, ratio %.2f ]\n", name, took.count(), alone_,
                    took.count() / alone_);
        for (size_t i = 0; i < tricklers_.size(); ++i) {
            const scripted::ScriptedPeer& t = *tricklers_[i];
            if (std::find(order.begin(), order.end(), &t) == order.end()) continue;
            EXPECT_GT(t.bytesServed(), before[i]) << "trickler " << i << " sent no byte";
            std::vector<std::pair<uint64_t, uint64_t>> asked = t.askedRanges();
            asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(askedBefore[i]));
            std::sort(asked.begin(), asked.end());
            asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
            // A range the honest peer sent nine tenths of or more: taken
            // over (the trickler sent at most a few bytes of it).
            size_t takenOver = 0;
            for (const auto& [start, end] : asked)
                if (10 * honest_->servedWithin(start, end, honestRuns) >= 9 * (end - start)) ++takenOver;
            EXPECT_GT(takenOver, 0u) << "none of the " << asked.size() << " ranges asked of trickler " << i
                                     << " was delivered by the honest peer";
        }
        EXPECT_EQ(honest_->uploadsEndedOnEmptyRangeZero(), 0u);
    }

private:
    TempDir served_;
    std::string path_;
    scripted::FileHashes hashes_;
    std::string original_;
    std::unique_ptr<scripted::ScriptedPeer> honest_;
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> tricklers_;
    double alone_ = 0.0;
};

}  // namespace

// 30,000,000 bytes: the honest peer is sending when the tricklers have taken
// their ranges, and runs out of ranges while they hold theirs.
TEST(ClientTricklingSource, TheHonestPeerFinishesWhatATricklerHoldsInEitherOrder) {
    TricklingPeers peers(30'000'000);
    peers.download("honest first", {peers.honest(), peers.trickler(0)});
    peers.download("trickler first", {peers.trickler(0), peers.honest()});
}

TEST(ClientTricklingSource, TheHonestPeerFinishesWhatThreeTricklersHold) {
    TricklingPeers peers(30'000'000);
    peers.download("three tricklers and the honest peer",
                   {peers.trickler(0), peers.trickler(1), peers.honest(), peers.trickler(2)});
}

// 2,000,000 bytes, nine ranges: the honest peer is through before its speed
// can be told, while a trickler asked first holds three ranges; or the
// tricklers hold all nine before it connects.
TEST(ClientTricklingSource, TheHonestPeerFinishesWhatTricklersHoldOfASmallFile) {
    TricklingPeers peers(2'000'000);
    peers.download("trickler first", {peers.trickler(0), peers.honest()});
    peers.download("three tricklers, then the honest peer",
                   {peers.trickler(0), peers.trickler(1), peers.trickler(2), peers.honest()});
}

// A source listed first sends fast and then, with the last ranges out,
// 100-byte blocks at 200 B/s, beside an honest source at 1 MB/s: the two must
// not keep taking the last ranges from each other, throwing the honest
// source's bytes away. The file completes within a minute (the honest
// source's own time is printed beside it), the honest source sending at
// most about twice the file,
// wherever in the file the slow source slows.
TEST(ClientTricklingSource, ASourceThatSlowsWithTheLastRangesOutCostsTheHonestOneAtMostTwiceTheFile) {
    constexpr uint64_t kSize = 4'000'000;
    TempDir served;
    const std::string path = served.file("served.bin");
    writeRandomFile(path, kSize, 53);
    const scripted::FileHashes hashes = scripted::FileHashes::of(path);
    const std::string original = readFile(path);
    scripted::PeerOptions options = transferkit::servingPeer(path, hashes, 1);
    options.userName = "honest";
    options.bytesPerSecond = 1'000'000;
    scripted::ScriptedPeer honest(options);
    const double alone = timedDownload(hashes, original, {honest.locator()}, std::chrono::seconds(90)).count();
    ASSERT_GT(alone, 0.0);
    for (const uint64_t slowAfter : {kSize / 2, kSize * 2 / 3, kSize * 5 / 6}) {
        SCOPED_TRACE("slow after " + std::to_string(slowAfter) + " bytes");
        options = transferkit::servingPeer(path, hashes, 2);
        options.userName = "slowing";
        options.slowAfterBytes = slowAfter;
        options.slowBlockSize = 100;
        options.slowBytesPerSecond = 200;
        // On a loaded machine the honest source can take so much of the file
        // that the other one finishes before it slows: that run shows
        // nothing, and is made again (three times at most).
        std::unique_ptr<scripted::ScriptedPeer> slowingPeer;
        std::chrono::duration<double> took{0};
        double sent = 0;
        for (int attempt = 0; attempt < 3 && (!slowingPeer || slowingPeer->bytesServed() <= slowAfter); ++attempt) {
            slowingPeer = std::make_unique<scripted::ScriptedPeer>(options);
            const uint64_t before = honest.bytesServed();
            took = timedDownload(hashes, original, {slowingPeer->locator(), honest.locator()}, std::chrono::seconds(90));
            sent = static_cast<double>(honest.bytesServed() - before) / static_cast<double>(kSize);
        }
        const scripted::ScriptedPeer& slowing = *slowingPeer;
        std::printf("[ slow after %llu bytes: %.2f s (the honest source alone %.2f s); bytes sent per byte of the "
                    "file: honest %.2f, slowing %.2f ]\n",
                    static_cast<unsigned long long>(slowAfter), took.count(), alone, sent,
                    static_cast<double>(slowing.bytesServed()) / static_cast<double>(kSize));
        ASSERT_GT(took.count(), 0.0);
        EXPECT_GT(slowing.bytesServed(), slowAfter) << "the source never slowed";
        EXPECT_LE(sent, 2.0) << "the honest source sent " << sent << " times the file";
        // A dry honest source rests 30 s before it looks again while the
        // slow one's recent rate still reads fast: about 35 s at worst.
        EXPECT_LE(took.count(), 60.0) << "the honest source alone took " << alone << " s";
    }
}
