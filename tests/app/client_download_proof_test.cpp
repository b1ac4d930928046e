// Bad sources dropped only on proof, with the real binary and scripted
// uploaders on 127.0.1.x, in both orders of the link's sources:
// - a "p=" link, an honest uploader and one inverting every byte at 2 MB/s,
//   neither sending crumb hashes: every part the two wrote together fails,
//   yet the honest one is never dropped, the inverter is once a part it
//   wrote verifies;
// - two uploaders inverting every byte beside an honest one; and the same
//   with all three behind one address, the poisoners coming back on new
//   connections every three crumbs;
// - uploaders that never send a hash set, one inverting every 20th crumb:
//   the whole file does not make its hash, the console says so once, each
//   sender's bytes are fetched again from the other in turn, and the file
//   completes with the inverter proven bad.
// Each ends with the file byte-identical in incoming. Each case prints its
// time beside the honest uploader alone on the same file; the two-poisoner
// cases may take at most eight times as long.
#include "ClientProcess.h"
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

using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::writeRandomFile;

constexpr uint64_t kSize = 30'000'000;

enum class Kind {
    Honest,
    Inverter,         // every byte inverted
    SlowInverter,     // every byte inverted, at 2 MB/s
    EveryTwentieth,   // the bytes of every 20th crumb inverted
};

enum class Hashes {
    Sent,        // answers for the hash set (part and crumb hashes)
    PartLink,    // the link carries the part hashes; no crumb hashes ever
    None,        // no hash set, no part hashes: the file hash alone
};

struct Case {
    std::vector<Kind> uploaders;
    Hashes hashes;
    // Every uploader on one address (hosts behind one NAT), the poisoners
    // closing each connection after this many bytes (0: never).
    bool oneAddress = false;
    uint64_t poisonerCloseEvery = 0;
};

bool inverts(Kind kind) { return kind != Kind::Honest; }

class DownloadRun {
public:
    explicit DownloadRun(const Case& c) : case_(c), path_(served_.file("served.bin")) {
        writeRandomFile(path_, kSize, 91);
        hashes_ = scripted::FileHashes::of(path_);
        uint8_t seed = 1;
        int bad = 0;
        for (const Kind kind : c.uploaders) {
            // Each uploader at an address of its own, as peers are, unless
            // the case puts them behind one.
            scripted::PeerOptions options = transferkit::servingPeer(path_, hashes_, seed);
            options.listenAddress = c.oneAddress ? 0x7F000101u : 0x7F000100u + seed;
            ++seed;
            if (inverts(kind)) options.closeEveryBytes = c.poisonerCloseEvery;
            options.userName = inverts(kind) ? "poisoner" + std::to_string(++bad) : "honest";
            if (kind == Kind::Inverter || kind == Kind::SlowInverter) options.invertsAllData = true;
            if (kind == Kind::SlowInverter) options.bytesPerSecond = 2'000'000;
            if (kind == Kind::EveryTwentieth) options.invertsEveryNthCrumb = 20;
            if (c.hashes == Hashes::PartLink)
                options.hook = [](scripted::Session&, const scripted::Packet& p) { return p.opcode == 'i'; };
            if (c.hashes == Hashes::None)
                options.hook = [](scripted::Session&, const scripted::Packet& p) {
                    return p.opcode == 'i' || p.opcode == 'Q';
                };
            peers_.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        }
        client_ = home_.start();
    }

    // Runs the download to the "Complete" line: the file byte-identical.
    void run() {
        ClientProcess& client = *client_;
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        const auto began = std::chrono::steady_clock::now();
        const std::string link = transferkit::fileLink(hashes_, transferkit::locatorsOf(peers_), "big.bin",
                                                       case_.hashes == Hashes::PartLink);
        client.send("dllink " + link + "\n");
        if (!client.waitForOutput("Complete: big.bin", 180s)) {
            // What each source was doing.
            client.send("m 1 v\n");
            client.waitForOutput("no such output", 3s);
            FAIL() << tail();
        }
        took_ = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(readFile(home_.file(".wendrel/incoming/big.bin")) == readFile(path_)) << "the file differs";
    }

    // Every uploader that sent bad bytes is dropped (waited for: the line
    // follows the verification that proves it, which a loaded machine can
    // put well after the file completes), the honest one never is.
    void expectOnlyPoisonersDropped() {
        for (size_t i = 0; i < peers_.size(); ++i) {
            if (!inverts(case_.uploaders[i]) || !peers_[i]->corrupted()) continue;
            const std::string name = "poisoner" + std::to_string(poisonerNumber(i));
            EXPECT_TRUE(client_->waitForOutput("Dropped source " + name + " of big.bin: its data failed verification",
                                               30s))
                << tail();
        }
        EXPECT_EQ(client_->output().find("Dropped source honest"), std::string::npos) << tail();
    }

    std::string tail() const {
        const std::string& out = client_->output();
        return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }

    // The bytes each uploader sent, per byte of the file, in the link's order.
    std::string sentPerByte() const {
        std::string out;
        char number[32];
        for (const auto& peer : peers_) {
            std::snprintf(number, sizeof number, " %.2f", static_cast<double>(peer->bytesServed()) / kSize);
            out += number;
        }
        return out;
    }

    ClientProcess& client() { return *client_; }
    scripted::ScriptedPeer& peer(size_t i) { return *peers_[i]; }
    double seconds() const { return took_.count(); }

private:
    int poisonerNumber(size_t index) const {
        int n = 0;
        for (size_t i = 0; i <= index; ++i) n += inverts(case_.uploaders[i]) ? 1 : 0;
        return n;
    }

    Case case_;
    ClientHome home_;
    TempDir served_;
    std::string path_;
    scripted::FileHashes hashes_;
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers_;
    std::unique_ptr<ClientProcess> client_;
    std::chrono::duration<double> took_{0};
};

// The honest uploader alone on the same file with the same hashes: the
// measure each case is printed against.
double honestAlone(Hashes hashes) {
    DownloadRun alone({{Kind::Honest}, hashes});
    alone.run();
    return alone.seconds();
}

void report(const char* what, const DownloadRun& run, double alone) {
    std::printf("%s: %.2f s, honest alone %.2f s, ratio %.2f; bytes sent per byte of the file:%s\n", what,
                run.seconds(), alone, alone > 0 ? run.seconds() / alone : 0.0, run.sentPerByte().c_str());
}

const std::string kPartsDoNotMakeTheHash = "big.bin: its parts do not make its file hash";

}  // namespace

class ClientDownloadProof : public ::testing::TestWithParam<bool> {};

TEST_P(ClientDownloadProof, APartHashLinkDropsTheSlowInverterAndNeverTheHonestUploader) {
    const bool inverterFirst = GetParam();
    DownloadRun run({inverterFirst ? std::vector<Kind>{Kind::SlowInverter, Kind::Honest}
                           : std::vector<Kind>{Kind::Honest, Kind::SlowInverter},
             Hashes::PartLink});
    run.run();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(run.peer(inverterFirst ? 0 : 1).corrupted()) << "the inverter was asked for data";
    run.expectOnlyPoisonersDropped();
    report(inverterFirst ? "p= link, inverter first" : "p= link, honest first", run, honestAlone(Hashes::PartLink));
}

TEST_P(ClientDownloadProof, TwoPoisonersBesideAnHonestUploaderAreDroppedAndItIsNot) {
    const bool poisonersFirst = GetParam();
    DownloadRun run({poisonersFirst ? std::vector<Kind>{Kind::Inverter, Kind::Inverter, Kind::Honest}
                            : std::vector<Kind>{Kind::Honest, Kind::Inverter, Kind::Inverter},
             Hashes::Sent});
    run.run();
    if (HasFatalFailure()) return;
    run.expectOnlyPoisonersDropped();
    // About 1 to 3 times (once 4.9 on a loaded machine): a crumb that failed
    // with the honest uploader's bytes beside a poisoner's is its to fetch
    // again at once, before the other poisoner. The ratio is noisy under
    // load, so the bound leaves room; the stepped refetch tests hold the
    // order exactly.
    const double alone = honestAlone(Hashes::Sent);
    report(poisonersFirst ? "two poisoners first" : "honest before two poisoners", run, alone);
    EXPECT_LE(run.seconds(), 8.0 * alone);
}

TEST_P(ClientDownloadProof, AnHonestUploaderBehindOneAddressWithTwoPoisonersIsNeverHeldWithThem) {
    // The poisoners come back on a new connection after every three crumbs.
    const bool poisonersFirst = GetParam();
    DownloadRun run({poisonersFirst ? std::vector<Kind>{Kind::Inverter, Kind::Inverter, Kind::Honest}
                                    : std::vector<Kind>{Kind::Honest, Kind::Inverter, Kind::Inverter},
                     Hashes::Sent, true, 3 * 486'400});
    run.run();
    if (HasFatalFailure()) return;
    run.expectOnlyPoisonersDropped();
    const double alone = honestAlone(Hashes::Sent);
    report(poisonersFirst ? "one address, two poisoners first" : "one address, honest first", run, alone);
    // Alone the honest uploader takes 1 to 3 s; held with the poisoners it
    // took minutes. (On a machine so loaded that it takes over 7.5 s alone,
    // eight times that.)
    EXPECT_LE(run.seconds(), std::max(60.0, 8.0 * alone));
}

TEST_P(ClientDownloadProof, AFileWithoutPartHashesFindsTheSenderOfItsBadCrumbs) {
    const bool inverterFirst = GetParam();
    DownloadRun run({inverterFirst ? std::vector<Kind>{Kind::EveryTwentieth, Kind::Honest}
                           : std::vector<Kind>{Kind::Honest, Kind::EveryTwentieth},
             Hashes::None});
    run.run();
    if (HasFatalFailure()) return;
    const std::string& out = run.client().output();
    // The inverter sent bad crumbs (nearly every run): the file did not
    // make its hash at first, and the search proved whose bytes were bad.
    if (run.peer(inverterFirst ? 0 : 1).corrupted()) {
        EXPECT_NE(out.find(kPartsDoNotMakeTheHash), std::string::npos) << run.tail();
        EXPECT_EQ(out.find(kPartsDoNotMakeTheHash), out.rfind(kPartsDoNotMakeTheHash)) << "said once";
        run.expectOnlyPoisonersDropped();
    } else {
        std::printf("the inverter sent none of its bad crumbs\n");
    }
    report(inverterFirst ? "no part hashes, inverter first" : "no part hashes, honest first", run,
           honestAlone(Hashes::None));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ClientDownloadProof, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "BadFirst" : "HonestFirst";
                         });
