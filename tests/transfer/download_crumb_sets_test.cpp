// Crumb-hash sets judged by the parts, through the pool with stub sources.
// A set whose crumb hashes match a poisoner's bytes (its part hashes right)
// is proven wrong by the first part that fails while all its crumbs
// matched: the set is dropped at once with what it passed, its sender is
// dropped as a bad source (even the only one), the set is never taken
// again, from anyone, nor after a restart; a set from an honest source
// stays whatever bytes others send, and what they are charged with under it
// stands. A set that only disagrees with a verified part (its sender's bytes
// right) is refused, its sender kept, and not asked for another set once
// the part hashes are known. The address of a source proven bad sends no set
// that is taken, and its new identities wait for ranges, longer with each
// part their bytes fail.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/hash/MD4.h"
#include "core/records/MetaTag.h"
#include "share/hash/HashThread.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;
using dlkit::addFullSource;

namespace {

constexpr uint64_t kC = 486'400;
constexpr uint64_t kP = 9'728'000;

// The bytes of every 5th crumb inverted.
std::vector<unsigned char> poisoned(const std::vector<unsigned char>& data) {
    auto out = data;
    for (uint64_t i = 0; i < out.size(); ++i)
        if ((i / kC) % 5 == 0) out[i] = static_cast<unsigned char>(~out[i]);
    return out;
}

using dlkit::hashSet;

class DownloadCrumbSetsTest : public DLPoolFixture {
protected:
    void offer(Download& d, FakeConnection& c, const std::vector<unsigned char>& set) { dlkit::offerHashSet(d, c, set); }
    void send(Download& d, FakeConnection& c, const std::vector<unsigned char>& bytes, uint64_t from, uint64_t to) {
        dlkit::sendInBlocks(d, c, bytes, from, to);
    }
    // The download of data, started without its crumb hashes.
    Download* start() {
        FileMeta meta = makeMeta("set.bin", data, false);
        if (pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr) != DLPool::kStarted) return nullptr;
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        return d;
    }
    // Ticks until the download leaves downloading, waits for its completion
    // and ticks once more (what the completion judged drops its sources).
    void complete(Download& d) {
        EXPECT_TRUE(waitFor([&] {
            d.tick(1);
            return d.getStatus() != kDlLooking;
        }));
        d.waitForCompletion();
        d.tick(1);
        EXPECT_EQ(d.getStatus(), kDlComplete);
    }
    bool holds(Download& d, const FileMeta& of, uint32_t crumb) {
        return d.partialFile()->meta().holdsCrumbHashes() &&
               d.partialFile()->meta().getCrumbHash(crumb) == of.getCrumbHash(crumb);
    }

    const std::vector<unsigned char> data = makeData(12'000'000, 31);
    const std::vector<unsigned char> bad = poisoned(data);
    const FileMeta good = makeMeta("set.bin", data);
    const FileMeta badMeta = makeMeta("set.bin", bad);
    FakeConnection pc{UserMeta(0x0100000A, 4662)}, hc{UserMeta(0x0200000A, 4662)}, cc{UserMeta(0x0300000A, 4662)},
        ic{UserMeta(0x0400000A, 4662)};
};

}  // namespace

TEST_F(DownloadCrumbSetsTest, APartFailingWhileAllItsCrumbsMatchedDropsTheSetAndItsSender) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    StubSource* poisoner = addFullSource(*d, &pc, 0x0100000A, "poisoner");

    // The poisoner's set is a claim: it judges no byte. Its bytes are
    // written, in part 1 too, none of them verified, until part 0 is whole
    // and fails although every crumb of it matches the claim.
    offer(*d, pc, hashSet(good, badMeta));
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    EXPECT_EQ(d->crumbSets().claimCount(), 1u);
    send(*d, pc, bad, kP, kP + 2 * kC);
    EXPECT_FALSE(partial->crumbVerified(20)) << "a claim verifies nothing";
    EXPECT_EQ(partial->missingBytesInRange(kP, kP + 2 * kC), 0u);
    send(*d, pc, bad, 0, kP);
    d->tick(1);
    std::string lines = ui.printed();
    EXPECT_NE(lines.find("set.bin: part 0 failed though its crumbs matched 1 crumb-hash sets offered"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Dropped source poisoner of set.bin: its data failed verification 1 times"), std::string::npos)
        << lines;
    EXPECT_EQ(poisoner->code, 6u) << "the only source, dropped all the same";
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    EXPECT_EQ(d->crumbSets().claimCount(), 0u);
    EXPECT_EQ(partial->missingBytesInRange(kP, kP + 2 * kC), 2 * kC) << "its unverified bytes are fetched again";
    EXPECT_EQ(partial->missingBytesInRange(0, kP), kP);
    EXPECT_FALSE(d->mayAskHashSet(*poisoner));

    // Neither the dropped peer nor anyone else gets that set in again; one
    // that sends it is proven bad with it.
    offer(*d, pc, hashSet(good, good));
    EXPECT_FALSE(partial->meta().holdsCrumbHashes()) << "nothing from a dropped peer";
    StubSource* colluder = addFullSource(*d, &cc, 0x0300000A, "colluder");
    offer(*d, cc, hashSet(good, badMeta));
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    EXPECT_EQ(colluder->code, 6u);
    EXPECT_FALSE(d->addSourceByLocator("bcp://10.0.0.1:4662"));

    // An honest source's set is held once a verified part agreed with it,
    // and stays, though an inverter's bytes fail it: those are kept until
    // their part fails; the file completes.
    StubSource* honest = addFullSource(*d, &hc, 0x0200000A, "honest");
    StubSource* inverter = addFullSource(*d, &ic, 0x0400000A, "inverter");
    offer(*d, hc, hashSet(good, good));
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    send(*d, hc, data, kP, data.size());
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return holds(*d, good, 5);
    }));
    const auto inverted = dlkit::invertedCopy(data);
    send(*d, ic, inverted, kC, 3 * kC);
    EXPECT_EQ(partial->missingBytesInRange(kC, 3 * kC), 0u) << "kept for the part to judge";
    EXPECT_FALSE(partial->crumbVerified(1));
    // The honest source's own bytes match its set, which vouches for none
    // of them: they wait for the part too.
    send(*d, hc, data, 0, kP);
    EXPECT_FALSE(partial->crumbVerified(0));
    // The part fails: the crumbs the set disputed go back, and with them
    // those only their own sender's set matched, here all the others.
    EXPECT_TRUE(dlkit::waitForMissing(*d, 0, kP, kP)) << partial->missingBytesInRange(0, kP);
    EXPECT_NE(inverter->code, 6u) << "nothing proven yet";
    {
        // The set, not the part hash, picked the crumbs that went back: the
        // part the honest source wrote alone still vouches for it, and no
        // bound of its address reaches it.
        Download::Guard guard(d->mutex());
        EXPECT_TRUE(d->vouchedFor(*honest));
        EXPECT_EQ(d->blame().rankOf(honest->id()), SourceBlame::Rank::Vouched);
    }
    EXPECT_TRUE(holds(*d, good, 5)) << "a failed part is no proof against the set";
    send(*d, hc, data, 0, kP);
    complete(*d);
    EXPECT_TRUE(holds(*d, good, 5)) << "the honest set stays";
    EXPECT_NE(honest->code, 6u);
    EXPECT_EQ(inverter->code, 6u) << "its bytes failed the honest set: proven by the verified part";
    lines = ui.printed();
    EXPECT_EQ(lines.find("Dropped source honest"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("DLProgress::"), std::string::npos) << lines;
    EXPECT_TRUE(ui.errors.empty()) << ui.errors.front();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/set.bin", data));
}

TEST_F(DownloadCrumbSetsTest, ASetOfferedAfterThePartItPoisonsFailedDropsItsSenderToo) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    StubSource* poisoner = addFullSource(*d, &pc, 0x0100000A, "poisoner");
    addFullSource(*d, &hc, 0x0200000A, "honest");
    // Part 0 fails before any set came; the poisoner's set comes later and
    // matches every crumb of the bytes that failed.
    send(*d, pc, bad, 0, kP);
    d->tick(1);
    ASSERT_EQ(d->partialFile()->missingBytesInRange(0, kP), kP) << "part 0 failed";
    EXPECT_NE(poisoner->code, 6u) << "nothing proves it bad yet";
    offer(*d, pc, hashSet(good, badMeta));
    EXPECT_EQ(d->crumbSets().claimCount(), 0u) << "no claim is made of it";
    EXPECT_EQ(poisoner->code, 6u) << ui.printed();
    EXPECT_TRUE(d->crumbSets().refused(std::vector<uint64_t>(badMeta.crumbHashes().data(),
                                                             badMeta.crumbHashes().data() +
                                                                 badMeta.crumbHashes().size())));
}

TEST_F(DownloadCrumbSetsTest, BytesThatWentMissingWithADroppedSourcesAreChargedToNobodyWhoWroteThemBefore) {
    // Two poisoners' bytes of part 0 failed together and wait for a
    // verdict; the honest source writes crumb 0 there; the first poisoner
    // is proven bad by part 1 and its failed places go missing, the honest
    // crumb with them. The second poisoner then writes part 0: what fails
    // there is its, never the honest source's.
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    StubSource* first = addFullSource(*d, &pc, 0x0100000A, "first");
    StubSource* honest = addFullSource(*d, &hc, 0x0200000A, "honest");
    StubSource* second = addFullSource(*d, &cc, 0x0300000A, "second");
    send(*d, pc, bad, 0, kP / 2);
    send(*d, cc, bad, kP / 2, kP);
    send(*d, pc, bad, kP, data.size());
    d->tick(1);
    ASSERT_EQ(d->partialFile()->missingBytesInRange(0, data.size()), data.size()) << "both parts failed";
    send(*d, hc, data, 0, kC);
    send(*d, hc, data, kP, data.size());
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return first->code == 6;
    })) << ui.printed();
    ASSERT_EQ(d->partialFile()->missingBytesInRange(0, kC), kC) << "its failed places went missing, crumb 0 with them";
    send(*d, cc, bad, 0, kP);
    send(*d, hc, data, 0, kP);
    complete(*d);
    EXPECT_NE(honest->code, 6u) << ui.printed();
    EXPECT_EQ(ui.printed().find("Dropped source honest"), std::string::npos) << ui.printed();
    EXPECT_EQ(second->code, 6u) << ui.printed();
}

TEST_F(DownloadCrumbSetsTest, ASetProvenWrongIsRefusedAfterARestartAndItsSenderDropped) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    addFullSource(*d, &hc, 0x0200000A, "honest");
    addFullSource(*d, &pc, 0x0100000A, "poisoner");
    // Part 1 verified from the honest source; then the poisoner's set is
    // proven wrong by part 0.
    send(*d, hc, data, kP, data.size());
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return d->partialFile()->partVerified(1);
    }));
    offer(*d, pc, hashSet(good, badMeta));
    ASSERT_EQ(d->crumbSets().claimCount(), 1u);
    send(*d, pc, bad, 0, kP);
    d->tick(1);
    ASSERT_NE(ui.printed().find("Dropped source poisoner"), std::string::npos) << ui.printed();

    d = restartWithOneDownload();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    EXPECT_TRUE(partial->partVerified(1)) << "the verified part is kept";
    EXPECT_EQ(partial->missingBytesInRange(0, kP), kP);
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    // The poisoner is listed again and sends the same set: refused, and it
    // is dropped; the honest set is held once part 0 verifies.
    ui.lines.clear();
    StubSource* poisoner = addFullSource(*d, &pc, 0x0100000A, "poisoner");
    offer(*d, pc, hashSet(good, badMeta));
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    EXPECT_EQ(poisoner->code, 6u);
    EXPECT_NE(ui.printed().find("Dropped source poisoner"), std::string::npos) << ui.printed();
    addFullSource(*d, &hc, 0x0200000A, "honest");
    offer(*d, hc, hashSet(good, good));
    EXPECT_EQ(d->crumbSets().claimCount(), 1u);
    send(*d, hc, data, 0, kP);
    EXPECT_TRUE(waitFor([&] {
        d->tick(1);
        return holds(*d, good, 5);
    }));
    d->release();
}

TEST_F(DownloadCrumbSetsTest, ASetThatDisagreesWithAVerifiedPartIsRefusedAndItsSenderKept) {
    // One part: a liar sends the right bytes and crumb hashes that match
    // nothing. Its set is a claim: its bytes are written, the part
    // verifies, the claim is refused; the liar stays a source but no set of
    // its is taken, nor its set from anyone.
    const auto small = makeData(1'500'000, 32);
    const FileMeta right = makeMeta("liar.bin", small);
    std::vector<uint64_t> wrong(right.crumbHashes().begin(), right.crumbHashes().end());
    for (uint64_t& h : wrong) h ^= 0x5A5A;
    const FileMeta wrongMeta = makeMetaFromHashes("liar.bin", small.size(), {right.getHash()}, wrong);
    FileMeta meta = makeMeta("liar.bin", small, false);
    ASSERT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = pool->findDownload(meta.getHash());
    d->release();
    pool->doTask(1);
    StubSource* liar = addFullSource(*d, &pc, 0x0100000A, "liar");
    offer(*d, pc, hashSet(right, wrongMeta));
    ASSERT_EQ(d->crumbSets().claimCount(), 1u);
    send(*d, pc, small, 0, small.size());
    EXPECT_TRUE(waitFor([&] {
        d->tick(1);
        return d->getStatus() != kDlLooking;
    }));
    d->waitForCompletion();
    d->tick(1);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    const std::string lines = ui.printed();
    EXPECT_NE(lines.find("liar.bin: 1 crumb-hash sets offered disagree with verified part 0; refused"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("Dropped source"), std::string::npos) << lines;
    EXPECT_NE(liar->code, 6u);
    EXPECT_FALSE(d->crumbSets().mayTakeFrom(liar->user));
    EXPECT_TRUE(d->crumbSets().refused(wrong));
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/liar.bin", small));
}

TEST_F(DownloadCrumbSetsTest, OneAddressUnderNewIdentitiesSendsNoSetAndWaitsLongerWithEachProof) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    constexpr uint32_t kHost = 0x0100000A;
    StubSource* first = addFullSource(*d, &pc, kHost, "poisoner");
    StubSource* honest = addFullSource(*d, &hc, 0x0200000A, "honest");
    offer(*d, pc, hashSet(good, badMeta));
    send(*d, pc, bad, 0, kP);
    d->tick(1);
    ASSERT_EQ(first->code, 6u) << ui.printed();
    EXPECT_EQ(d->addresses().proofs(kHost), 1u);

    // The same host comes back under another identity (another port, no
    // user id in common) with another poisoned set.
    std::vector<unsigned char> other = data;
    for (uint64_t i = 0; i < other.size(); ++i)
        if ((i / kC) % 7 == 3) other[i] = static_cast<unsigned char>(~other[i]);
    FakeConnection nc{UserMeta(kHost, 5001)};
    auto* next = new StubSource(UserMeta(kHost, 5001), d->numCrumbs(), &nc);
    next->name = "next";
    for (uint32_t i = 0; i < d->numCrumbs(); ++i) next->map.set(i, true);
    d->adoptSource(next);
    offer(*d, nc, hashSet(good, makeMeta("set.bin", other)));
    EXPECT_FALSE(partial->meta().holdsCrumbHashes()) << "no set from that address";
    EXPECT_NE(next->code, 6u) << "not proven bad itself";
    EXPECT_FALSE(d->mayAskHashSet(*next));
    EXPECT_TRUE(d->mayAskHashSet(*honest));
    EXPECT_FALSE(d->hasRangeFor(next, &next->map)) << "held";
    EXPECT_TRUE(d->hasRangeFor(honest, &honest->map));
    d->tick(AddressLedger::waitMs(1));
    EXPECT_TRUE(d->hasRangeFor(next, &next->map)) << "for a bounded time";

    // Its bytes fail part 0's hash: a proof against the address, and the
    // hold doubles.
    send(*d, nc, bad, 0, kP);
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return d->addresses().proofs(kHost) == 2;
    }));
    EXPECT_FALSE(d->hasRangeFor(next, &next->map));
    d->tick(AddressLedger::waitMs(1));
    EXPECT_FALSE(d->hasRangeFor(next, &next->map));
    d->tick(AddressLedger::waitMs(1));
    EXPECT_TRUE(d->hasRangeFor(next, &next->map));

    // The honest source completes the file; nobody at its address is held.
    offer(*d, hc, hashSet(good, good));
    EXPECT_EQ(d->crumbSets().claimCount(), 1u);
    send(*d, hc, data, 0, data.size());
    EXPECT_TRUE(waitFor([&] {
        d->tick(1);
        return d->getStatus() != kDlLooking;
    }));
    d->waitForCompletion();
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_TRUE(holds(*d, good, 5)) << "proven by the first part that verified";
    EXPECT_EQ(d->addresses().standing(0x0200000A), AddressLedger::Standing::Cleared) << ui.printed();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/set.bin", data));
}

TEST_F(DownloadCrumbSetsTest, APeerWhoseSetWasRefusedIsNotAskedForAnotherOnceThePartHashesAreKnown) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    // A set refused as disagreeing, kept in the record: the download reads
    // it back after a restart.
    std::vector<uint64_t> wrong(badMeta.crumbHashes().begin(), badMeta.crumbHashes().end());
    Hash128 digest;
    md4HashBuffer(digest, wrong.data(), wrong.size() * sizeof(uint64_t));
    const std::string refused = "W" + std::string(digest.toHexString());
    ASSERT_TRUE(d->partialFile()->setRecordTag(CrumbHashSets::kRefusedTag, refused.c_str(), TAG_STRING));
    d = restartWithOneDownload();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    EXPECT_TRUE(d->crumbSets().refused(wrong));
    StubSource* liar = addFullSource(*d, &pc, 0x0100000A, "liar");
    StubSource* honest = addFullSource(*d, &hc, 0x0200000A, "honest");
    EXPECT_TRUE(d->mayAskHashSet(*liar)) << "the part hashes are wanted from anyone";
    // It sends that set: its part hashes are taken, its crumb hashes not.
    offer(*d, pc, hashSet(good, badMeta));
    ASSERT_TRUE(d->partialFile()->hashesKnown());
    EXPECT_FALSE(d->partialFile()->meta().holdsCrumbHashes());
    EXPECT_NE(liar->code, 6u);
    EXPECT_FALSE(d->mayAskHashSet(*liar)) << "its answer would be thrown away";
    EXPECT_TRUE(d->mayAskHashSet(*honest));
    // The downloading state asks the others for the crumb hashes, never it.
    const int liarAsks = liar->hashAsks;
    for (int i = 0; i < 300; ++i) d->tick(1'000);
    EXPECT_EQ(liar->hashAsks, liarAsks);
    EXPECT_GT(honest->hashAsks, 0);
    d->release();
}

// A poisoned set comes first, from a host that sends no bytes or the right
// bytes of part 1. It is a claim: the honest full source's right bytes are
// written and stay, the honest source is never dropped, and the file
// completes with the honest set proven.
TEST_F(DownloadCrumbSetsTest, AnUnprovenSetThrowsAwayNoRightBytesAndChargesNobody) {
    for (const bool poisonerSendsPart1 : {false, true}) {
        SCOPED_TRACE(poisonerSendsPart1 ? "the poisoner sends part 1 right" : "the poisoner sends nothing");
        Download* d = start();
        ASSERT_NE(d, nullptr);
        pool->doTask(1);
        PartialFile* partial = d->partialFile();
        StubSource* poisoner = addFullSource(*d, &pc, 0x0100000A, "poisoner");
        StubSource* honest = addFullSource(*d, &hc, 0x0200000A, "honest");
        offer(*d, pc, hashSet(good, badMeta));
        ASSERT_TRUE(partial->hashesKnown());
        if (poisonerSendsPart1) {
            send(*d, pc, data, kP, data.size());
            ASSERT_TRUE(waitFor([&] {
                d->tick(1);
                return partial->partVerified(1);
            }));
            EXPECT_TRUE(d->crumbSets().refused(std::vector<uint64_t>(badMeta.crumbHashes().begin(),
                                                                     badMeta.crumbHashes().end())))
                << "disagrees with part 1";
        }
        // Crumb 0 and 5 are those the set poisons.
        send(*d, hc, data, 0, 6 * kC);
        d->tick(1);
        EXPECT_EQ(partial->missingBytesInRange(0, 6 * kC), 0u) << "the right bytes stay";
        offer(*d, hc, hashSet(good, good));
        send(*d, hc, data, 6 * kC, poisonerSendsPart1 ? kP : data.size());
        complete(*d);
        EXPECT_TRUE(holds(*d, good, 5));
        EXPECT_NE(honest->code, 6u);
        EXPECT_NE(poisoner->code, 6u) << "its bytes were right; its set only disagreed";
        EXPECT_FALSE(d->mayAskHashSet(*poisoner));
        const std::string lines = ui.printed();
        EXPECT_EQ(lines.find("Dropped source"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Corruption"), std::string::npos) << lines;
        queue.runAll();
        EXPECT_TRUE(sameBytes(sandbox.incoming + "/set.bin", data));
        pool->removeAll();
        queue.runAll();
        ui.lines.clear();
    }
}

// Claims from several peers are judged together by the first part that
// verifies: the one that agrees is held, those that disagree are refused
// with nobody dropped. A claim whose crumbs all match a part that fails
// drops every peer that sent it, and no other.
TEST_F(DownloadCrumbSetsTest, EveryClaimIsJudgedByTheFirstPartThatVerifiesOrFails) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    // Three poisoners, each poisoning other crumbs of part 0; a colluder
    // sends the first one's set too.
    std::vector<FakeConnection> conns;
    conns.reserve(4);
    std::vector<StubSource*> poisoners;
    std::vector<std::vector<unsigned char>> poisonedBytes;
    for (uint32_t k = 0; k < 3; ++k) {
        auto bytes = data;
        for (uint64_t i = 0; i < bytes.size(); ++i)
            if ((i / kC) % 7 == k) bytes[i] = static_cast<unsigned char>(~bytes[i]);
        const uint32_t ip = 0x0A00000A + (k << 24);
        conns.emplace_back(UserMeta(ip, 4662));
        poisoners.push_back(addFullSource(*d, &conns.back(), ip, ("poisoner" + std::to_string(k)).c_str()));
        offer(*d, conns.back(), hashSet(good, makeMeta("set.bin", bytes)));
        poisonedBytes.push_back(std::move(bytes));
    }
    StubSource* colluder = addFullSource(*d, &cc, 0x0300000A, "colluder");
    offer(*d, cc, hashSet(good, makeMeta("set.bin", poisonedBytes[0])));
    StubSource* honest = addFullSource(*d, &hc, 0x0200000A, "honest");
    offer(*d, hc, hashSet(good, good));
    EXPECT_EQ(d->crumbSets().claimCount(), 4u) << "the same set twice is one claim";
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());

    // Poisoner 0's bytes fail part 0 with every crumb matching its set: it
    // and the colluder are dropped; the other claims stand.
    send(*d, conns[0], poisonedBytes[0], 0, kP);
    d->tick(1);
    std::string lines = ui.printed();
    EXPECT_NE(lines.find("set.bin: part 0 failed though its crumbs matched 1 crumb-hash sets offered"),
              std::string::npos)
        << lines;
    EXPECT_EQ(poisoners[0]->code, 6u);
    EXPECT_EQ(colluder->code, 6u);
    EXPECT_NE(poisoners[1]->code, 6u);
    EXPECT_NE(honest->code, 6u);
    EXPECT_EQ(d->crumbSets().claimCount(), 3u);

    // Part 1 verifies: the honest claim is held, the others refused at once.
    send(*d, hc, data, kP, data.size());
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return holds(*d, good, 5);
    }));
    lines = ui.printed();
    EXPECT_EQ(d->crumbSets().claimCount(), 0u);
    EXPECT_NE(poisoners[1]->code, 6u);
    EXPECT_NE(poisoners[2]->code, 6u);
    EXPECT_FALSE(d->mayAskHashSet(*poisoners[1]));
    EXPECT_FALSE(d->mayAskHashSet(*poisoners[2]));
    EXPECT_TRUE(d->mayAskHashSet(*honest));
    EXPECT_EQ(lines.find("Dropped source honest"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Dropped source poisoner1"), std::string::npos) << lines;
    // Part 1's crumbs 20 to 24 are 6, 0, 1, 2 and 3 by sevens: the sets of
    // poisoners 1 and 2 (poisoner 0's went) disagree with it.
    EXPECT_NE(lines.find("set.bin: 2 crumb-hash sets offered disagree with verified part 1; refused"),
              std::string::npos)
        << lines;
    // The held set helps from now on: the crumbs of a source that sent no
    // set verify at once as they match it, a poisoner's wrong crumb is not
    // verified, and is the one fetched again when its part fails.
    addFullSource(*d, &ic, 0x0400000A, "third");
    send(*d, conns[1], poisonedBytes[1], kC, 2 * kC);
    EXPECT_FALSE(partial->crumbVerified(1));
    send(*d, ic, data, 0, kP);
    EXPECT_TRUE(partial->crumbVerified(0));
    EXPECT_TRUE(dlkit::waitForMissing(*d, 0, kP, kC)) << partial->missingBytesInRange(0, kP);
    EXPECT_EQ(partial->missingBytesInRange(kC, 2 * kC), kC);
    send(*d, ic, data, kC, 2 * kC);
    EXPECT_TRUE(waitFor([&] {
        d->tick(1);
        return partial->partVerified(0);
    }));
    // Judged a few crumbs a tick: its block differs from the verified bytes.
    EXPECT_TRUE(waitFor([&] {
        d->tick(1);
        return poisoners[1]->code == 6u;
    })) << ui.printed();
    EXPECT_NE(honest->code, 6u);
    EXPECT_TRUE(holds(*d, good, 5));
}

// While no set is proven, every source connected is asked for its set
// once, the honest full source too, never twice on one connection.
TEST_F(DownloadCrumbSetsTest, EveryConnectedSourceIsAskedForItsSetOnceWhileNoneIsProven) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    StubSource* poisoner = addFullSource(*d, &pc, 0x0100000A, "poisoner");
    StubSource* honest = addFullSource(*d, &hc, 0x0200000A, "honest");
    StubSource* third = addFullSource(*d, &ic, 0x0400000A, "third");
    for (StubSource* s : {poisoner, honest, third}) s->answersHashAsk = true;
    offer(*d, pc, hashSet(good, badMeta));
    ASSERT_TRUE(d->partialFile()->hashesKnown());
    d->tick(1);
    EXPECT_EQ(honest->hashAsks, 1) << "asked at once";
    EXPECT_EQ(third->hashAsks, 1);
    for (int i = 0; i < 300; ++i) d->tick(1'000);
    EXPECT_LE(poisoner->hashAsks, 1);
    EXPECT_EQ(honest->hashAsks, 1) << "one request a connection";
    EXPECT_EQ(third->hashAsks, 1);
    // On its next connection it is asked again.
    FakeConnection again{UserMeta(0x0200000A, 4662)};
    honest->conn = &again;
    d->tick(1);
    EXPECT_EQ(honest->hashAsks, 2);
}

// A set a verified part agreed with survives a restart, with who sent it,
// and helps its part hash as before: another source's crumbs that match it
// verify at once, its sender's wait for their part, and when the part fails
// those go back with the crumb it disputed.
TEST_F(DownloadCrumbSetsTest, AnAgreedSetJudgesAfterARestart) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    addFullSource(*d, &hc, 0x0200000A, "honest");
    offer(*d, hc, hashSet(good, good));
    send(*d, hc, data, kP, data.size());
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return holds(*d, good, 5);
    }));
    d = restartWithOneDownload();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    EXPECT_TRUE(holds(*d, good, 5));
    addFullSource(*d, &hc, 0x0200000A, "honest");
    addFullSource(*d, &ic, 0x0400000A, "inverter");
    const auto inverted = dlkit::invertedCopy(data);
    send(*d, ic, inverted, kC, 2 * kC);
    EXPECT_FALSE(partial->crumbVerified(1)) << "failed against the agreed set";
    send(*d, hc, data, 3 * kC, 4 * kC);
    EXPECT_FALSE(partial->crumbVerified(3)) << "its sender's bytes, which the set vouches not for";
    send(*d, ic, data, 0, kC);
    EXPECT_TRUE(partial->crumbVerified(0)) << "another's bytes the set matches";
    send(*d, ic, data, 2 * kC, 3 * kC);
    send(*d, ic, data, 4 * kC, kP);
    EXPECT_TRUE(dlkit::waitForMissing(*d, 0, kP, 2 * kC))
        << "the part failed: the crumb the set disputed goes, and its sender's with it; "
        << partial->missingBytesInRange(0, kP);
    EXPECT_EQ(partial->missingBytesInRange(kC, 2 * kC), kC);
    EXPECT_EQ(partial->missingBytesInRange(3 * kC, 4 * kC), kC);
    d->release();
}

// Bytes that the set held does not match are kept for their part, unless
// every sender of them sent that set itself: those go at once, on their own
// senders' word, while another source's stay.
TEST_F(DownloadCrumbSetsTest, BytesTheirOwnSendersSetRefusesGoAtOnceOthersWaitForTheirPart) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    addFullSource(*d, &hc, 0x0200000A, "honest");
    addFullSource(*d, &ic, 0x0400000A, "inverter");
    offer(*d, hc, hashSet(good, good));
    send(*d, hc, data, kP, data.size());
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return holds(*d, good, 5);
    }));
    const auto inverted = dlkit::invertedCopy(data);
    send(*d, hc, inverted, kC, 2 * kC);
    EXPECT_EQ(partial->missingBytesInRange(kC, 2 * kC), kC) << "its own set refuses them";
    send(*d, ic, inverted, 3 * kC, 4 * kC);
    EXPECT_EQ(partial->missingBytesInRange(3 * kC, 4 * kC), 0u) << "another's set is no judge of them";
    EXPECT_FALSE(partial->crumbVerified(3));
}
