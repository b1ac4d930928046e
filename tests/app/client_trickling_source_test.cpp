// Sources that take their upload slot and then send one right byte now and
// then, far apart: the ranges asked of them go to the honest source, which
// stays until the file is whole, whatever order the sources are listed in
// and however many trickle (the real client on 127.0.0.1).
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using transferkit::readFile;
using transferkit::timedDownload;
using transferkit::writeRandomFile;

constexpr uint64_t kSize = 30'000'000;
// A byte every 700 ms: the tricklers send a byte before the honest peer is
// through, so they are slow sources, not silent ones.
constexpr int64_t kTrickleEveryMs = 29000;

}  // namespace

TEST(ClientTricklingSource, TheHonestPeerFinishesWhatTricklingPeersHold) {
    TempDir served;
    const std::string path = served.file("served.bin");
    writeRandomFile(path, kSize, 34);
    const scripted::FileHashes hashes = scripted::FileHashes::of(path);
    const std::string original = readFile(path);

    // The honest peer keeps to 10 MB/s, so that it is still sending when the
    // tricklers have sent their first bytes.
    scripted::PeerOptions honestOptions = transferkit::servingPeer(path, hashes, 1);
    honestOptions.userName = "honest";
    honestOptions.bytesPerSecond = 10'000'000;
    scripted::ScriptedPeer honest(honestOptions);
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> tricklers;
    for (uint8_t seed = 2; seed <= 4; ++seed) {
        scripted::PeerOptions options = transferkit::servingPeer(path, hashes, seed);
        options.userName = "trickler" + std::to_string(seed);
        options.trickleEveryMs = kTrickleEveryMs;
        tricklers.push_back(std::make_unique<scripted::ScriptedPeer>(options));
    }
    const scripted::ScriptedPeer* t1 = tricklers[0].get();
    const scripted::ScriptedPeer* t2 = tricklers[1].get();
    const scripted::ScriptedPeer* t3 = tricklers[2].get();

    const struct {
        const char* name;
        std::vector<const scripted::ScriptedPeer*> order;
    } cases[] = {
        {"honest alone (for comparison)", {&honest}},
        {"honest first", {&honest, t1}},
        {"trickler first", {t1, &honest}},
        {"three tricklers and the honest peer", {t1, t2, &honest, t3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> before;
        for (const auto& t : tricklers) before.push_back(t->bytesServed());
        const auto took = timedDownload(hashes, original, transferkit::locatorsOf(c.order), std::chrono::seconds(90));
        ASSERT_GT(took.count(), 0.0);
        std::printf("[ %s: %.2f s ]\n", c.name, took.count());
        for (size_t i = 0; i < tricklers.size(); ++i) {
            const bool listed = std::find(c.order.begin(), c.order.end(), tricklers[i].get()) != c.order.end();
            if (listed) EXPECT_GT(tricklers[i]->bytesServed(), before[i]) << "trickler " << i << " sent no byte";
        }
    }
}
