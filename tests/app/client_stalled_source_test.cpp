// A source that grants its upload slot and then never sends a byte: the
// ranges asked of it go to the other sources, so a download from one honest
// peer beside such a peer takes at most twice as long as from the honest
// peer alone (both timed in this run, with the real client on 127.0.0.1).
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using transferkit::readFile;
using transferkit::timedDownload;
using transferkit::writeRandomFile;

constexpr uint64_t kSize = 30'000'000;

}  // namespace

TEST(ClientStalledSource, APeerThatNeverSendsCostsAtMostTwiceTheHonestPeersTime) {
    TempDir served;
    const std::string path = served.file("served.bin");
    writeRandomFile(path, kSize, 29);
    const scripted::FileHashes hashes = scripted::FileHashes::of(path);
    const std::string original = readFile(path);

    // The honest peer keeps to 10 MB/s, so that its time alone is the
    // transfer's and not the start's.
    scripted::PeerOptions honestOptions = transferkit::servingPeer(path, hashes, 1);
    honestOptions.userName = "honest";
    honestOptions.bytesPerSecond = 10'000'000;
    scripted::ScriptedPeer honest(honestOptions);

    scripted::PeerOptions silentOptions = honestOptions;
    silentOptions.idSeed = 2;
    silentOptions.userName = "silent";
    silentOptions.sendsData = false;
    scripted::ScriptedPeer silent(silentOptions);

    const auto alone = timedDownload(hashes, original, {honest.locator()});
    ASSERT_GT(alone.count(), 0.0);
    // The silent peer asked first holds ranges from the start; asked second,
    // it takes ranges the honest peer is not asked for yet.
    const struct {
        const char* name;
        std::vector<const scripted::ScriptedPeer*> order;
    } cases[] = {{"silent first", {&silent, &honest}}, {"honest first", {&honest, &silent}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t asked = silent.count('G');
        const auto beside = timedDownload(hashes, original, transferkit::locatorsOf(c.order));
        ASSERT_GT(beside.count(), 0.0);
        std::printf("[ %s: %.2f s, the honest peer alone %.2f s, ratio %.2f ]\n", c.name, beside.count(), alone.count(),
                    beside.count() / alone.count());
        EXPECT_GT(silent.count('G'), asked) << "the silent peer was never asked for data";
        EXPECT_EQ(honest.uploadsEndedOnEmptyRangeZero(), 0u);
        EXPECT_LE(beside.count(), 2 * alone.count())
            << "alone " << alone.count() << " s, beside a silent peer " << beside.count() << " s";
    }
    EXPECT_EQ(silent.bytesServed(), 0u);
}
