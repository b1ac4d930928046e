// A whole file without part hashes whose parts do not make its file hash:
// the full sources are tried one at a time as the candidate, each byte
// another wrote is fetched again from it alone, and the file completes as
// soon as an honest full source is the candidate, whatever the others do
// (two poisoners with the same or different wrong bytes, a poisoner that
// joins during a round, a partial source, a candidate that leaves, a
// restart in the middle of a round). The bytes kept aside are copied out
// and back in bounded steps, and survive the restart. No candidate holds
// the search (stepped clock): every second of a round is charged to its
// address, so one that trickles, falls silent, goes away, keeps the client
// queued, reconnects slowly or shows new identities has its share and no
// more; a slow honest source keeps what it fetched from round to round
// and completes within about twice its own time beside one such address.
// A copy that cannot be written pauses the search without marking anyone,
// and a download released while its copy is committed does not wait; loaded
// again meanwhile, it waits for the old copy, which never appears, nor does
// a copy dropped for part hashes that came during its commit.
// Once the part hashes come, the record of who wrote which bytes is let go.
// A sender whose bytes are judged only by the completion thread is still
// dropped (its source stays listed while the file completes).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/bits/boolarray.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/DownloadTrial.h"
#include "transfer/partial/AsideFile.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/SourceStateCodes.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;

namespace {

constexpr uint64_t kC = 486'400;
// Three parts: two whole and a short one.
constexpr uint64_t kSize = 2 * 9'728'000 + 1'000'000;

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// data with the bytes of the given crumbs inverted.
std::vector<unsigned char> poisoned(const std::vector<unsigned char>& data, std::initializer_list<uint32_t> crumbs) {
    auto out = data;
    for (const uint32_t c : crumbs)
        for (uint64_t i = c * kC; i < std::min<uint64_t>((c + 1) * kC, out.size()); ++i)
            out[i] = static_cast<unsigned char>(~out[i]);
    return out;
}

// data with every byte inverted.
std::vector<unsigned char> inverted(const std::vector<unsigned char>& data) {
    auto out = data;
    for (unsigned char& b : out) b = static_cast<unsigned char>(~b);
    return out;
}

// A download's copy held at the start of its commit, on the commit's own
// thread, until the test opens the gate (or 30 s pass). Any other thread
// can be held at it too (hold).
class CommitGate {
public:
    static std::shared_ptr<CommitGate> on(Download& d) {
        auto gate = std::make_shared<CommitGate>();
        d.trial().setCommitGate([gate] { gate->hold(); });
        return gate;
    }
    // Waits here until the gate opens.
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        timedOut_ = !opened_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    bool entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // Lets the commit go on; false when it had stopped waiting before.
    bool open() {
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held = !timedOut_;
            open_ = true;
        }
        opened_.notify_all();
        return held;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool entered_ = false;
    bool open_ = false;
    bool timedOut_ = false;
};

// A source of the test, the bytes it sends, and how many of them were
// taken.
struct Sender {
    std::unique_ptr<FakeConnection> connection;
    StubSource* source = nullptr;
    const std::vector<unsigned char>* bytes = nullptr;
    uint64_t taken = 0;
    uint64_t id() const { return source->id(); }
};

class DownloadTrialTest : public DLPoolFixture {
protected:
    void SetUp() override {
        DLPoolFixture::SetUp();
        data = makeData(kSize, 42);
        meta = makeMetaFromHashes("trial.bin", kSize, {}, {});
        meta.setHash(makeMeta("trial.bin", data).getHash());
    }

    Download* start() { return startOne(meta); }

    // A source at 10.0.0.n offering the whole file (or the crumbs of
    // [0, holds)), sending bytes.
    Sender& add(Download& d, uint32_t n, const std::vector<unsigned char>& bytes, uint64_t holds = kSize) {
        return addAt(d, n, 4662, bytes, holds);
    }

    // The same, one identity (port) of the host at 10.0.0.n.
    Sender& addAt(Download& d, uint32_t n, uint16_t port, const std::vector<unsigned char>& bytes,
                  uint64_t holds = kSize) {
        auto& sender = senders.emplace_back(std::make_unique<Sender>());
        const uint32_t ip = n << 24 | 0x0A;
        sender->connection = std::make_unique<FakeConnection>(UserMeta(ip, port));
        sender->source = new StubSource(UserMeta(ip, port), d.numCrumbs(), sender->connection.get());
        sender->source->name = "s" + std::to_string(n) + ":" + std::to_string(port);
        sender->source->code = 5;  // transferring
        for (uint32_t c = 0; c < d.numCrumbs(); ++c) sender->source->map.set(c, c * kC < holds);
        sender->bytes = &bytes;
        d.adoptSource(sender->source);
        return *sender;
    }

    DataVerdict send(Download& d, Sender& s, uint64_t from, uint64_t to) {
        const DataVerdict verdict = d.receiveBlock(s.bytes->data() + from, from, to, s.connection.get());
        if (verdict == DataVerdict::Written) s.taken += to - from;
        return verdict;
    }

    // The first fill: the file cut into random blocks, each from one of
    // the senders in turn (so their bytes alternate many times).
    void fill(Download& d, const std::vector<Sender*>& from) {
        std::mt19937 rng(7);
        size_t i = 0;
        for (const Block& b : randomBlocks(kSize, rng)) send(d, *from[i++ % from.size()], b.start, b.end);
    }

    // first wrote the first ten crumbs, second the rest; ticks until a
    // round begins (the file does not make its hash).
    void writeAndAwaitRound(Download& d, Sender& first, Sender& second) {
        send(d, first, 0, 10 * kC);
        send(d, second, 10 * kC, kSize);
        ASSERT_TRUE(run(d, {}, [&] { return d.trial().inRound(); }));
    }

    // Bytes sent without being asked (send) leave the crumb table believing
    // them missing: it is told what the file holds, so that paced senders
    // are asked only for what is missing.
    static void settle(Download& d) { d.progress().refreshCrumbRange(0, kSize); }

    // The program stops and starts again: the download is loaded back
    // and looks for sources (the caller releases it); null when it is not.
    Download* restarted() {
        pool->removeAll();
        queue.runAll();
        restartPool();
        senders.clear();
        pool->loadTemps(sandbox.temp.c_str());
        if (pool->downloadCount() != 1u) return nullptr;
        Download* d = pool->downloadAt(0);
        bool looking = waitFor([] { return HashThread::instance().idle(); });
        queue.runAll();
        looking = looking && waitFor([&] {
            pool->doTask(1);
            queue.runAll();
            return d->getStatus() == kDlLooking;
        });
        if (looking) return d;
        d->release();
        return nullptr;
    }

    // Ticks, and lets every sender fetch the ranges it is given, until
    // done() or the bound.
    template <class Done>
    bool run(Download& d, const std::vector<Sender*>& from, Done done) {
        return waitFor([&] {
            for (int r = 0; r < 50; ++r) {
                d.tick(1);
                if (done()) return true;
                for (Sender* s : from) {
                    uint64_t start = 0, end = 0;
                    for (int k = 0; k < 64 && d.nextRangeFor(s->source, &s->source->map, start, end, 0); ++k)
                        send(d, *s, start, end);
                }
                if (done()) return true;
            }
            return false;
        }, std::chrono::seconds(90));
    }

    // Runs the download to its end: complete, the file as it should be,
    // and nothing left aside. The download is gone afterwards.
    bool completes(Download& d, const std::vector<Sender*>& from) {
        const bool done = run(d, from, [&] { return d.getStatus() != kDlLooking; });
        d.waitForCompletion();
        d.tick(1);
        const bool complete = d.getStatus() == kDlComplete;
        if (!complete)
            ADD_FAILURE() << "status " << d.getStatus() << ", trial phase " << static_cast<int>(d.trial().phase())
                          << ", candidate " << d.trial().candidate() << ", missing "
                          << d.partialFile()->missingBytesInRange(0, kSize) << "\n" << joined(ui.lines);
        const std::string aside = d.partialFile()->asidePath();
        queue.runAll();
        EXPECT_FALSE(exists(aside));
        return done && complete && sameBytes(sandbox.incoming + "/trial.bin", data);
    }

    // A poisoner sending bad writes the first ten crumbs, an honest source
    // the rest; ticks until done() (a round's copy is made).
    template <class Done>
    bool copyBeside(Download& d, const std::vector<unsigned char>& bad, Done done) {
        Sender& honest = add(d, 1, data);
        Sender& poisoner = add(d, 2, bad);
        send(d, poisoner, 0, 10 * kC);
        send(d, honest, 10 * kC, kSize);
        return run(d, {}, done);
    }

    // s sends the file's part hashes (no crumb hashes).
    void sendPartHashes(Download& d, Sender& s) {
        const FileMeta whole = makeMeta("trial.bin", data);
        i4SelfCleaningRamFile set(0, 4096);
        set.write_8(1);
        for (const Hash128& h : whole.partHashes()) set.write(h.data(), Hash128::kSize);
        set.write_8(0);
        set.seek(0);
        d.hashSetReceived(s.connection.get(), &set);
    }

    uint64_t takenByAll() const {
        uint64_t n = 0;
        for (const auto& s : senders) n += s->taken;
        return n;
    }

    std::vector<unsigned char> data;
    FileMeta meta;
    std::vector<std::unique_ptr<Sender>> senders;
};

}  // namespace

TEST_F(DownloadTrialTest, TwoPoisonersBesideOneHonestSourceNeverStopTheFile) {
    // Both poisoners send the same wrong bytes, or each its own; each
    // writes a third of the file at first, in blocks alternating with the
    // others'.
    struct Case {
        const char* name;
        bool sameWrongBytes;
        int honestAt;  // its place among the three
    };
    for (const Case& c : {Case{"same wrong bytes, honest last", true, 2}, Case{"different wrong bytes", false, 0},
                          Case{"different wrong bytes, honest between", false, 1}}) {
        SCOPED_TRACE(c.name);
        senders.clear();
        ui.lines.clear();
        const auto bad1 = poisoned(data, {3, 30});
        const auto bad2 = c.sameWrongBytes ? bad1 : poisoned(data, {12, 41});
        Download* d = start();
        std::vector<Sender*> all;
        const std::vector<unsigned char>* kinds[3] = {&bad1, &bad2, &bad1};
        kinds[c.honestAt] = &data;
        for (uint32_t n = 0; n < 3; ++n) all.push_back(&add(*d, n + 1, *kinds[n]));
        fill(*d, all);
        const uint64_t first = takenByAll();
        EXPECT_TRUE(completes(*d, all)) << joined(ui.lines);
        // Each candidate fetches at most what it did not write: at most the
        // file again per sender.
        EXPECT_LE(takenByAll() - first, 3 * kSize);
        const std::string lines = joined(ui.lines);
        EXPECT_EQ(occurrences(lines, "trial.bin: its parts do not make its file hash"), 1u) << lines;
        EXPECT_EQ(lines.find("every full source was tried"), std::string::npos) << lines;
        pool->removeAll();
        queue.runAll();
        restartPool();
        std::filesystem::remove(sandbox.incoming + "/trial.bin");
    }
}

TEST_F(DownloadTrialTest, OnlyTheCandidateIsAskedOrWrittenDuringItsRoundAndALaterPoisonerIsTriedInTurn) {
    const auto bad = poisoned(data, {5});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& poisoner = add(*d, 2, bad);
    // The honest source wrote most: it is the first candidate.
    writeAndAwaitRound(*d, poisoner, honest);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d->trial().candidate(), honest.id());
    PartialFile* partial = d->partialFile();
    EXPECT_EQ(partial->missingBytesInRange(0, kSize), 10 * kC) << "the poisoner's bytes are aside";
    EXPECT_TRUE(exists(partial->asidePath()));
    // A poisoner that joins now (full, transferring) gets no range and its
    // bytes are not taken; neither are the old poisoner's.
    Sender& late = add(*d, 3, bad);
    uint64_t s = 0, e = 0;
    EXPECT_FALSE(d->nextRangeFor(late.source, &late.source->map, s, e, 0));
    EXPECT_FALSE(d->nextRangeFor(poisoner.source, &poisoner.source->map, s, e, 0));
    // Bytes of ranges they asked for before the round are not written, but
    // their sources hear of them (else a source answering what it was asked
    // would count as one that sends nothing, and wait ten minutes as gone).
    const int lateCalls = late.source->dataCalls;
    const int poisonerCalls = poisoner.source->dataCalls;
    EXPECT_EQ(send(*d, late, 0, kC), DataVerdict::Ignored);
    EXPECT_EQ(send(*d, poisoner, 0, kC), DataVerdict::Ignored);
    EXPECT_EQ(partial->missingBytesInRange(0, kSize), 10 * kC);
    EXPECT_EQ(late.source->dataCalls, lateCalls + 1);
    EXPECT_EQ(poisoner.source->dataCalls, poisonerCalls + 1);
    poisoner.source->askedAll = false;
    EXPECT_EQ(send(*d, poisoner, kC, 2 * kC), DataVerdict::Ignored);
    EXPECT_EQ(poisoner.source->dataCalls, poisonerCalls + 1) << "bytes it did not ask for tell it nothing";
    poisoner.source->askedAll = true;
    ASSERT_TRUE(d->nextRangeFor(honest.source, &honest.source->map, s, e, 0));
    EXPECT_LT(s, 10 * kC);
    EXPECT_TRUE(completes(*d, {&honest, &poisoner, &late}));
}

TEST_F(DownloadTrialTest, EveryFullSourceTriedSaysSoOnceAndAnHonestSourceThatComesLaterCompletesTheFile) {
    // Two poisoners, one of which claims the whole file and the other part
    // of it; no honest source at first.
    const auto bad1 = poisoned(data, {2});
    const auto bad2 = poisoned(data, {25});
    Download* d = start();
    Sender& full = add(*d, 1, bad1);
    Sender& partialSource = add(*d, 2, bad2, 30 * kC);
    send(*d, full, 0, 20 * kC);
    send(*d, partialSource, 20 * kC, 30 * kC);
    send(*d, full, 30 * kC, kSize);
    ASSERT_TRUE(run(*d, {&full, &partialSource}, [&] { return d->trial().exhausted(); }));
    for (int i = 0; i < 50; ++i) d->tick(1);
    PartialFile* partial = d->partialFile();
    EXPECT_TRUE(partial->isComplete()) << "every byte kept";
    const std::string lines = joined(ui.lines);
    EXPECT_EQ(occurrences(lines, "trial.bin: every full source was tried and none made its file hash"), 1u) << lines;
    // The bytes the partial source wrote are fetched from the honest
    // source when it is the candidate.
    Sender& honest = add(*d, 3, data);
    EXPECT_TRUE(completes(*d, {&full, &partialSource, &honest}));
    EXPECT_EQ(occurrences(joined(ui.lines), "every full source was tried"), 1u);
}

TEST_F(DownloadTrialTest, ACandidateThatLeavesMidRoundGivesTheBytesBackAndTheNextIsTried) {
    const auto bad = poisoned(data, {17});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& poisoner = add(*d, 2, bad);
    writeAndAwaitRound(*d, honest, poisoner);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), poisoner.id());
    // It fetches a little of the honest bytes, then leaves.
    send(*d, poisoner, 0, kC);
    poisoner.source->keepOnTick = false;
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().candidate() == honest.id(); }));
    EXPECT_EQ(d->sourceCount(), 1u);
    EXPECT_TRUE(completes(*d, {&honest}));
}

TEST_F(DownloadTrialTest, ARestartMidRoundPutsTheBytesKeptAsideBackAndTheFileStillCompletes) {
    const auto bad = poisoned(data, {4, 33});
    {
        Download* d = start();
        Sender& honest = add(*d, 1, data);
        Sender& poisoner = add(*d, 2, bad);
        fill(*d, {&honest, &poisoner});
        ASSERT_TRUE(run(*d, {}, [&] { return d->trial().inRound(); }));
        const uint64_t candidate = d->trial().candidate();
        Sender& on = candidate == honest.id() ? honest : poisoner;
        // Half of what it is to fetch comes, then the program stops.
        const uint64_t missing = d->partialFile()->missingBytesInRange(0, kSize);
        ASSERT_GT(missing, 0u);
        for (const Gap& g : d->partialFile()->gaps()) {
            if (d->partialFile()->missingBytesInRange(0, kSize) <= missing / 2) break;
            send(*d, on, g.start, g.end);
        }
        EXPECT_TRUE(exists(d->partialFile()->asidePath()));
    }
    Download* d = restarted();
    ASSERT_NE(d, nullptr);
    PartialFile* partial = d->partialFile();
    // Before anything is asked, the bytes kept aside go back: the file is
    // whole again, and nobody is asked for a range meanwhile.
    Sender& poisoner = add(*d, 2, bad);
    uint64_t s = 0, e = 0;
    ASSERT_TRUE(run(*d, {&poisoner}, [&] { return d->trial().phase() == DownloadTrial::Phase::Idle; }));
    EXPECT_EQ(poisoner.taken, 0u) << "nothing asked while the bytes went back";
    EXPECT_TRUE(partial->isComplete()) << "no byte lost";
    EXPECT_FALSE(d->nextRangeFor(poisoner.source, &poisoner.source->map, s, e, 0));
    Sender& honest = add(*d, 1, data);
    EXPECT_TRUE(completes(*d, {&poisoner, &honest}));
    d->release();  // downloadAt's reference
}

TEST_F(DownloadTrialTest, BytesGoAsideAndBackInStepsNoTickMovingMoreThanItsStep) {
    const auto bad = poisoned(data, {30});
    Download* d = start();
    DownloadTrial& trial = d->trial();
    constexpr uint64_t kStep = 1 << 20;
    trial.setStepBytes(kStep);
    Sender& honest = add(*d, 1, data);
    Sender& poisoner = add(*d, 2, bad);
    // The poisoner wrote most: it is tried first, with 8 MB of the honest
    // source's bytes aside.
    send(*d, honest, 0, 8'000'000);
    send(*d, poisoner, 8'000'000, kSize);
    int copying = 0, restoring = 0;
    uint64_t most = 0;
    bool askedWhileMoving = false;
    ASSERT_TRUE(run(*d, {&poisoner, &honest}, [&] {
        most = std::max(most, trial.lastTickBytes());
        const DownloadTrial::Phase phase = trial.phase();
        copying += phase == DownloadTrial::Phase::Copying;
        restoring += phase == DownloadTrial::Phase::Restoring;
        if (phase == DownloadTrial::Phase::Copying || phase == DownloadTrial::Phase::Restoring) {
            uint64_t s = 0, e = 0;
            askedWhileMoving |= d->nextRangeFor(honest.source, &honest.source->map, s, e, 0) ||
                                d->nextRangeFor(poisoner.source, &poisoner.source->map, s, e, 0);
        }
        return d->getStatus() != kDlLooking;
    }));
    EXPECT_LE(most, kStep);
    EXPECT_GE(copying, 7) << "8 MB in steps of 1 MiB";
    EXPECT_GE(restoring, 7);
    EXPECT_FALSE(askedWhileMoving);
    EXPECT_TRUE(completes(*d, {}));
}

TEST_F(DownloadTrialTest, ACandidateThatSendsNothingGivesItsRoundUpToTheNext) {
    const auto bad = poisoned(data, {17});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& silent = add(*d, 2, bad);
    writeAndAwaitRound(*d, honest, silent);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), silent.id());
    // Asked, it never sends: its round ends, a minute of ticks at a time,
    // and the honest source has the next one (not the silent one again).
    int silentRounds = 1;
    bool between = false;
    ASSERT_TRUE(waitFor(
        [&] {
            d->tick(60'000);
            const uint64_t candidate = d->trial().candidate();
            if (candidate == silent.id() && between) ++silentRounds;
            between = candidate == 0;
            return candidate == honest.id();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(silentRounds, 1);
    EXPECT_EQ(d->trial().roundsOf(silent.id()), 1);
    EXPECT_TRUE(completes(*d, {&honest, &silent}));
}

TEST_F(DownloadTrialTest, AHashSetMidRoundAndCompletionBeforeTheNextTickLeaveNoBytesAside) {
    const auto bad = poisoned(data, {6});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& poisoner = add(*d, 2, bad);
    writeAndAwaitRound(*d, poisoner, honest);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), honest.id());
    PartialFile* partial = d->partialFile();
    const std::string aside = partial->asidePath();
    ASSERT_TRUE(exists(aside));
    // The candidate's part hashes come, then the bytes that were aside, and
    // the file completes with no tick of the trial in between.
    sendPartHashes(*d, honest);
    ASSERT_TRUE(partial->hashesKnown());
    for (const Gap& g : partial->gaps()) send(*d, honest, g.start, g.end);
    ASSERT_TRUE(partial->isComplete());
    partial->finishBackgroundHashing();
    d->startCompletion();
    d->waitForCompletion();
    EXPECT_EQ(partial->state(), PartialFile::Completed);
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/trial.bin", data));
    EXPECT_FALSE(exists(aside)) << "bytes aside outlived their download";
}

TEST_F(DownloadTrialTest, ACancelWhileBytesGoAsideLeavesNothingBehind) {
    // Cancelled at each tick of the copy, the last ones while its commit is
    // being flushed on a thread of its own.
    const auto bad = poisoned(data, {8});
    for (int ticks = 0; ticks < 7; ++ticks) {
        SCOPED_TRACE("cancelled after " + std::to_string(ticks) + " ticks");
        Download* d = start();
        d->trial().setStepBytes(2 * kC);
        Sender& honest = add(*d, 1, data);
        Sender& poisoner = add(*d, 2, bad);
        send(*d, poisoner, 0, 10 * kC);
        send(*d, honest, 10 * kC, kSize);
        ASSERT_TRUE(run(*d, {}, [&] { return d->trial().phase() == DownloadTrial::Phase::Copying; }));
        for (int i = 0; i < ticks; ++i) d->tick(1);
        const std::string aside = d->partialFile()->asidePath();
        d->cancel();
        ASSERT_TRUE(waitFor([&] {
            pool->doTask(1);
            queue.runAll();
            return pool->downloadCount() == 0;
        }));
        senders.clear();
        EXPECT_FALSE(exists(aside));
        EXPECT_FALSE(exists(aside + ".tmp"));
    }
}

TEST_F(DownloadTrialTest, BytesAsideThatAreNotThisFilesAreNeverPutIntoIt) {
    // What a download finds at its path: bytes kept aside for another file
    // of the same size, or in the first form, which named no file.
    const auto other = poisoned(data, {0, 1});
    for (const bool firstForm : {false, true}) {
        SCOPED_TRACE(firstForm ? "first form" : "another file's");
        ui.lines.clear();
        Download* d = start();
        PartialFile* partial = d->partialFile();
        const std::string path = partial->asidePath();
        AsideFile::Owner foreign{Hash128(), kSize};
        foreign.fileHash[0] = 1;
        {
            AsideFile left(path, foreign);
            ASSERT_TRUE(left.begin({{0, 2 * kC}}));
            ASSERT_TRUE(left.append(other.data(), 2 * kC));
            ASSERT_TRUE(left.commit());
        }
        if (firstForm) {
            // The same file without the owner's hash and size, version 1.
            std::string bytes = readWhole(path);
            bytes = bytes.substr(0, 4) + '\x01' + bytes.substr(5 + Hash128::kSize + 8);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        }
        for (int i = 0; i < 3; ++i) d->tick(1);
        EXPECT_EQ(partial->missingBytesInRange(0, kSize), kSize) << "nothing put back";
        EXPECT_FALSE(exists(path));
        EXPECT_NE(joined(ui.lines).find("are not this file's and were removed unread"), std::string::npos)
            << joined(ui.lines);
        if (firstForm) {
            // The download goes on as usual.
            Sender& honest = add(*d, 1, data);
            EXPECT_TRUE(completes(*d, {&honest}));
        }
        pool->removeAll();
        queue.runAll();
        restartPool();
        senders.clear();
        std::filesystem::remove(sandbox.incoming + "/trial.bin");
    }
}

namespace {

// A sender that fetches at most `bytes` of the ranges it is given every
// `steps` steps of the clock, while it is transferring.
struct Pace {
    Sender* sender;
    uint64_t bytes;
    int64_t steps = 1;
};

// Steps the download's clock by stepMs until done() or maxMs of download
// time, the senders fetching at their pace. The work done in the
// background takes the time it takes: while bytes are copied out or put
// back, or a file hash is being checked, the clock moves a millisecond a
// tick. onStep(at) runs after each step. The download time used, or -1
// past the bound.
template <class Done>
int64_t stepped(Download& d, int64_t stepMs, int64_t maxMs, Done done, const std::vector<Pace>& from = {},
                const std::function<void(int64_t)>& onStep = {}) {
    int64_t step = 0;
    for (int64_t at = 0; at <= maxMs; at += stepMs) {
        if (done()) return at;
        const auto moving = [&] {
            const DownloadTrial::Phase phase = d.trial().phase();
            const PartialFile* partial = d.partialFile();
            const bool checking = partial->isComplete() && !partial->hashesKnown() && !partial->ownHashesRefused();
            return phase == DownloadTrial::Phase::Copying || phase == DownloadTrial::Phase::Restoring || checking ||
                   !HashThread::instance().idle();
        };
        if (!waitFor([&] {
                if (!moving()) return true;
                d.tick(1);
                return false;
            }, std::chrono::seconds(60), std::chrono::milliseconds(1)))
            return -1;
        if (done()) return at;
        d.tick(static_cast<int32_t>(stepMs));
        ++step;
        if (onStep) onStep(at);
        for (const Pace& pace : from) {
            Sender* s = pace.sender;
            // Only a source that is being sent to sends.
            if (step % pace.steps != 0 || s->source->code != fss::kTransferring) continue;
            uint64_t left = pace.bytes, start = 0, end = 0;
            while (left > 0 && d.nextRangeFor(s->source, &s->source->map, start, end, left)) {
                end = std::min(end, start + left);
                if (d.receiveBlock(s->bytes->data() + start, start, end, s->connection.get()) == DataVerdict::Written)
                    s->taken += end - start;
                left -= end - start;
            }
        }
    }
    return done() ? maxMs : -1;
}

}  // namespace

TEST_F(DownloadTrialTest, ACandidateThatSendsTenKilobytesEveryFourMinutesEndsItsRoundWithinMinutes) {
    // It wrote most, so it is first; it is never silent for five minutes.
    const auto bad = poisoned(data, {17});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& attacker = add(*d, 2, bad);
    writeAndAwaitRound(*d, honest, attacker);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), attacker.id());
    const uint64_t aside = d->partialFile()->missingBytesInRange(0, kSize);
    // 10 KB every 4 minutes (24 ticks of 10 s).
    const int64_t took = stepped(
        *d, 10'000, 12 * 3'600'000, [&] { return d->trial().candidate() != attacker.id(); }, {{&attacker, 10'240, 24}});
    ASSERT_GE(took, 0) << "still its round after 12 hours";
    std::printf("[ the 10 KB / 4 min candidate held its round %.1f min of download time; %llu bytes were kept "
                "aside for it, it sent %llu ]\n",
                static_cast<double>(took) / 60'000.0, static_cast<unsigned long long>(aside),
                static_cast<unsigned long long>(attacker.taken));
    EXPECT_LE(took, 5 * 60'000) << "a round is bounded by its time, not by silence";
    EXPECT_EQ(d->trial().roundsOf(attacker.id()), 1);
    EXPECT_TRUE(completes(*d, {&honest, &attacker}));
    EXPECT_EQ(joined(ui.lines).find("every full source was tried"), std::string::npos);
}

TEST_F(DownloadTrialTest, AnHonestCandidateThatKeepsTheClientQueuedElevenMinutesThenServesCompletesTheFile) {
    const auto bad = poisoned(data, {8});
    Download* d = start();
    Sender& poisoner = add(*d, 1, bad);
    Sender& honest = add(*d, 2, data);
    writeAndAwaitRound(*d, poisoner, honest);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), honest.id());
    // Queued by its peer for eleven minutes, then connected to again. Its
    // rounds end meanwhile (every second queued is charged), the silent
    // poisoner's too, but it is never given up.
    honest.source->code = 3;
    EXPECT_EQ(stepped(*d, 10'000, 11 * 60'000, [] { return false; }), -1);
    honest.source->code = 1;
    EXPECT_EQ(stepped(*d, 10'000, 10'000, [] { return false; }), -1);
    EXPECT_GE(d->trial().roundMsOf(honest.id()) + d->trial().roundMsOf(poisoner.id()), 11 * 60'000)
        << "every second of a round is charged to an address";
    EXPECT_GE(d->trial().roundsOf(honest.id()), 2);
    EXPECT_FALSE(d->trial().exhausted());
    honest.source->code = 5;
    EXPECT_TRUE(completes(*d, {&honest, &poisoner}));
}

TEST_F(DownloadTrialTest, AStalledCandidateIsTriedAgainWithAGrowingWaitAndNeverGivenUp) {
    // The only full source: silent for its first three rounds, then it
    // serves. A partial poisoner wrote the rest.
    const auto bad = poisoned(data, {3});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& partialSource = add(*d, 2, bad, 20 * kC);
    send(*d, partialSource, 0, 20 * kC);
    send(*d, honest, 20 * kC, kSize);
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().inRound(); }));
    ASSERT_EQ(d->trial().candidate(), honest.id());
    std::vector<int64_t> startsMs;
    int64_t clock = 0;
    bool inRound = true;
    stepped(*d, 10'000, 3 * 3'600'000, [&] {
        const bool now = d->trial().candidate() == honest.id() && d->trial().inRound();
        if (now && !inRound) startsMs.push_back(clock);
        inRound = now;
        clock += 5'000;  // called twice a step
        return startsMs.size() >= 3;
    });
    ASSERT_EQ(startsMs.size(), 3u) << "tried again after each round";
    EXPECT_EQ(d->trial().roundsOf(honest.id()), 3);
    EXPECT_GT(startsMs[2] - startsMs[1], startsMs[1] - startsMs[0]) << "the rounds grow";
    EXPECT_TRUE(completes(*d, {&honest}));
    EXPECT_EQ(joined(ui.lines).find("every full source was tried"), std::string::npos) << joined(ui.lines);
}

TEST_F(DownloadTrialTest, ACandidateThatGoesAwayEndsItsRoundAtOnceIsChargedItsLengthAndIsTriedAgainWhenBack) {
    const auto bad = poisoned(data, {6});
    Download* d = start();
    Sender& poisoner = add(*d, 1, bad);
    Sender& honest = add(*d, 2, data);
    writeAndAwaitRound(*d, poisoner, honest);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), honest.id());
    // Its connection is gone and it cannot be reached: the round ends on
    // the next tick, not after minutes, charged its whole length, and it is
    // not marked.
    honest.source->code = 7;
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().phase() != DownloadTrial::Phase::Round; }));
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().phase() == DownloadTrial::Phase::Idle; }));
    EXPECT_EQ(d->trial().roundsOf(honest.id()), 1);
    EXPECT_EQ(d->trial().roundMsOf(honest.id()), DownloadTrial::kFirstRoundMs);
    // The poisoner has its round meanwhile and fails; the honest source,
    // back, has its turn again.
    ASSERT_TRUE(run(*d, {&poisoner}, [&] { return d->trial().candidate() == poisoner.id(); }));
    honest.source->code = 5;
    ASSERT_TRUE(run(*d, {&poisoner}, [&] { return d->trial().candidate() == honest.id() && d->trial().inRound(); }));
    // Going away a second time ends a second, longer round.
    honest.source->code = 7;
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().phase() == DownloadTrial::Phase::Idle; }));
    EXPECT_EQ(d->trial().roundsOf(honest.id()), 2);
    EXPECT_EQ(d->trial().roundMsOf(honest.id()), 3 * DownloadTrial::kFirstRoundMs);
    honest.source->code = 5;
    EXPECT_GE(stepped(*d, 10'000, 5 * 60'000, [&] { return d->trial().candidate() == honest.id(); }), 0);
    EXPECT_TRUE(completes(*d, {&honest, &poisoner}));
    EXPECT_EQ(joined(ui.lines).find("every full source was tried"), std::string::npos) << joined(ui.lines);
}

TEST_F(DownloadTrialTest, ACopyThatCannotBeWrittenPausesTheSearchMarksNoSourceAndItGoesOnOnceItCan) {
    const auto bad = poisoned(data, {9});
    Download* d = start();
    Sender& poisoner = add(*d, 1, bad);
    Sender& honest = add(*d, 2, data);
    // Nothing can be written where the copy goes.
    const std::string aside = d->partialFile()->asidePath();
    std::filesystem::create_directories(aside + "/blocked");
    send(*d, poisoner, 0, 10 * kC);
    send(*d, honest, 10 * kC, kSize);
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().pausedForDisk(); }));
    // Minutes pass: no round, no source marked, the line said once.
    EXPECT_EQ(stepped(*d, 10'000, 5 * 60'000, [&] { return d->trial().inRound(); }), -1);
    const std::string lines = joined(ui.lines);
    EXPECT_EQ(occurrences(lines, "bytes could not be kept aside"), 1u) << lines;
    EXPECT_EQ(lines.find("every full source was tried"), std::string::npos) << lines;
    EXPECT_EQ(d->trial().roundsOf(honest.id()), 0);
    EXPECT_TRUE(d->partialFile()->isComplete()) << "no byte went missing";
    // It can write again: the honest source's round completes the file.
    std::filesystem::remove_all(aside);
    ASSERT_GE(stepped(*d, 10'000, 5 * 60'000, [&] { return d->trial().inRound(); }), 0);
    EXPECT_FALSE(d->trial().pausedForDisk());
    EXPECT_TRUE(completes(*d, {&honest, &poisoner}));
}

TEST_F(DownloadTrialTest, TheTriedAllLineComesOnlyOnceTheLastFullSourcesRoundFailed) {
    // The whole file came from a source that offers part of it only: no
    // full source is listed yet, and no line comes.
    const auto bad1 = poisoned(data, {2});
    const auto bad2 = poisoned(data, {30});
    Download* d = start();
    Sender& partialSource = add(*d, 1, bad1, 20 * kC);
    send(*d, partialSource, 0, kSize);
    for (int i = 0; i < 200; ++i) d->tick(1'000);
    EXPECT_EQ(joined(ui.lines).find("every full source was tried"), std::string::npos) << joined(ui.lines);
    EXPECT_FALSE(d->trial().exhausted());
    // A full poisoner comes: its round fails, and it was the last.
    Sender& full = add(*d, 2, bad2);
    ASSERT_TRUE(run(*d, {&full}, [&] { return d->trial().exhausted(); }));
    EXPECT_EQ(occurrences(joined(ui.lines), "every full source was tried"), 1u);
    // The honest source that comes later matches: no second line.
    Sender& honest = add(*d, 3, data);
    EXPECT_TRUE(completes(*d, {&partialSource, &full, &honest}));
    EXPECT_EQ(occurrences(joined(ui.lines), "every full source was tried"), 1u);
}

TEST_F(DownloadTrialTest, OnceThePartHashesComeWhoWroteWhichBytesIsNoLongerKept) {
    // Three senders write half of the file in blocks that alternate many
    // times: the search's record of who wrote which bytes grows with every
    // change of writer. Once the part hashes come it has no use left, and
    // none of it is kept for the rest of the download.
    Download* d = start();
    std::vector<Sender*> all;
    for (uint32_t n = 1; n <= 3; ++n) all.push_back(&add(*d, n, data));
    std::mt19937 rng(9);
    std::vector<Block> later;
    size_t turn = 0;
    for (const Block& b : randomBlocks(kSize, rng)) {
        if (b.start < kSize / 2)
            send(*d, *all[turn++ % all.size()], b.start, b.end);
        else
            later.push_back(b);
    }
    d->tick(1);
    const DownloadTrial& trial = d->trial();
    ASSERT_GT(trial.written().rangeCount(), 30u);
    sendPartHashes(*d, *all[0]);
    ASSERT_TRUE(d->partialFile()->hashesKnown());
    d->tick(1);
    EXPECT_TRUE(trial.written().empty()) << trial.written().rangeCount() << " runs kept";
    for (const Block& b : later) send(*d, *all[turn++ % all.size()], b.start, b.end);
    EXPECT_TRUE(trial.written().empty()) << trial.written().rangeCount() << " runs noted";
    EXPECT_TRUE(completes(*d, all));
}

// Every second of a round is charged to its candidate's address, whatever
// the candidate does with it; the next round goes to the address charged
// least, and a candidate keeps what it fetched. The honest source's own
// time is the bytes it has to fetch at its own rate.

TEST_F(DownloadTrialTest, IdentitiesOfOneHostShareOneAccountAndTheHonestSourceStalledOnceCompletesWithinTwiceItsTime) {
    // A host at one address shows a new identity whenever the last one has
    // its round, each keeping the client queued; every byte it sends is
    // wrong. The honest source (10 KB/s) wrote most and is tried first, but
    // lets its first round pass.
    const auto bad = inverted(data);
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    std::vector<Sender*> identities{&addAt(*d, 9, 5000, bad)};
    identities.back()->source->code = 3;
    writeAndAwaitRound(*d, *identities.back(), honest);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), honest.id());
    settle(*d);
    const uint64_t own = d->partialFile()->missingBytesInRange(0, kSize);
    const uint64_t before = honest.taken;
    constexpr uint64_t kRate = 10'000;  // bytes a second
    const int64_t ownMs = static_cast<int64_t>(own * 1000 / kRate);
    honest.source->code = 3;
    bool stalled = false;
    uint64_t last = honest.id();
    const int64_t took = stepped(
        *d, 10'000, 20 * ownMs, [&] { return d->getStatus() != kDlLooking; }, {{&honest, kRate * 10}},
        [&](int64_t) {
            const uint64_t candidate = d->trial().candidate();
            if (!stalled && candidate != honest.id()) {
                stalled = true;
                honest.source->code = 5;
            }
            if (candidate != 0 && candidate != last && candidate != honest.id()) {
                // One of its identities has a round: another comes.
                identities.push_back(&addAt(*d, 9, static_cast<uint16_t>(5000 + identities.size()), bad));
                identities.back()->source->code = 3;
            }
            if (candidate != 0) last = candidate;
        });
    std::printf("[ queued identities: the file took %.1f min of download time, the honest source's own time "
                "%.1f min (ratio %.2f); %zu identities came, the host was charged %.1f min ]\n",
                static_cast<double>(took) / 60'000.0, static_cast<double>(ownMs) / 60'000.0,
                static_cast<double>(took) / static_cast<double>(ownMs), identities.size(),
                static_cast<double>(d->trial().roundMsOf(identities[0]->id())) / 60'000.0);
    ASSERT_GE(took, 0) << "no file in 20 times the honest source's own time";
    EXPECT_TRUE(stalled);
    EXPECT_GE(identities.size(), 4u);
    // One other address (k = 1): neither address is charged more than the
    // honest source's own time and the round it let pass.
    EXPECT_LE(took, 2 * (ownMs + DownloadTrial::kFirstRoundMs));
    EXPECT_LE(honest.taken - before, own + 2 * kC) << "what it fetched was kept";
    std::vector<Sender*> all{&honest};
    all.insert(all.end(), identities.begin(), identities.end());
    EXPECT_TRUE(completes(*d, all));
}

TEST_F(DownloadTrialTest, AFastPoisonerBesideASlowHonestSourceHoldsItNoLongerThanTwiceItsOwnTime) {
    // The poisoner wrote 19 MB in 10 s and is tried first; the honest
    // source sends 10 KB/s and has those 19 MB to fetch, in rounds that
    // keep what it fetched. Every byte the poisoner sends is wrong.
    const auto bad = inverted(data);
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& poisoner = add(*d, 2, bad);
    constexpr uint64_t kWrote = 19'000'000;
    constexpr uint64_t kRate = 10'000;  // the honest source's, bytes a second
    send(*d, poisoner, 0, kWrote);
    send(*d, honest, kWrote, kSize);
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().inRound(); }));
    ASSERT_EQ(d->trial().candidate(), poisoner.id());
    settle(*d);
    const int64_t ownMs = static_cast<int64_t>(kWrote * 1000 / kRate);
    const uint64_t first = takenByAll();
    const int64_t took = stepped(*d, 10'000, 20 * ownMs, [&] { return d->getStatus() != kDlLooking; },
                                 {{&poisoner, kWrote}, {&honest, kRate * 10}});
    std::printf("[ a fast poisoner beside a 10 KB/s honest source: %.1f min of download time, the honest "
                "source's own time %.1f min (ratio %.2f); %llu bytes sent for %llu (the poisoner %llu), %d rounds of "
                "the honest source ]\n",
                static_cast<double>(took) / 60'000.0, static_cast<double>(ownMs) / 60'000.0,
                static_cast<double>(took) / static_cast<double>(ownMs),
                static_cast<unsigned long long>(takenByAll() - first), static_cast<unsigned long long>(kWrote),
                static_cast<unsigned long long>(poisoner.taken - kWrote), d->trial().roundsOf(honest.id()));
    ASSERT_GE(took, 0) << "no file in 20 times the honest source's own time";
    EXPECT_LE(took, 2 * ownMs);
    EXPECT_LE(honest.taken - (kSize - kWrote), kWrote + 2 * kC) << "nothing it fetched was thrown away";
    EXPECT_TRUE(completes(*d, {&honest, &poisoner}));
}

TEST_F(DownloadTrialTest, ATricklerTriedFirstAfterARestartHoldsTheSearchOneRoundAtMost) {
    // After a restart no writer and no rate is known. The trickler is
    // listed first and has the first round; the honest source (200 KB/s)
    // comes during it.
    const auto bad = poisoned(data, {4, 33});
    {
        Download* d = start();
        Sender& honest = add(*d, 1, data);
        Sender& trickler = add(*d, 2, bad);
        send(*d, honest, 0, 10 * kC);
        send(*d, trickler, 10 * kC, kSize);
        ASSERT_TRUE(run(*d, {}, [&] { return d->trial().inRound(); }));
    }
    Download* d = restarted();
    ASSERT_NE(d, nullptr);
    Sender& trickler = add(*d, 2, bad);
    ASSERT_TRUE(run(*d, {}, [&] { return d->trial().candidate() == trickler.id() && d->trial().inRound(); }));
    Sender& honest = add(*d, 1, data);
    const uint64_t own = d->partialFile()->missingBytesInRange(0, kSize);
    constexpr uint64_t kRate = 200'000;
    const int64_t ownMs = static_cast<int64_t>(own * 1000 / kRate);
    const int64_t took = stepped(*d, 10'000, 3'600'000, [&] { return d->getStatus() != kDlLooking; },
                                 {{&trickler, 2'000}, {&honest, kRate * 10}});
    std::printf("[ a trickler first after a restart: %.1f min of download time, the honest source's own time "
                "%.1f min ]\n",
                static_cast<double>(took) / 60'000.0, static_cast<double>(ownMs) / 60'000.0);
    ASSERT_GE(took, 0) << "no file within an hour";
    EXPECT_LE(took, 2 * (ownMs + DownloadTrial::kFirstRoundMs));
    EXPECT_TRUE(completes(*d, {&trickler, &honest}));
    d->release();  // downloadAt's reference
}

TEST_F(DownloadTrialTest, ACandidateThatClosesAfterEachRequestAndAnswersItsHelloLateHoldsTheSearchOneRound) {
    // Tried first, it stays connected 0.2 s after each request, sending a
    // little, then is connected to again for 22 s: never gone, never silent
    // for long while connected.
    const auto bad = poisoned(data, {17});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& closer = add(*d, 2, bad);
    writeAndAwaitRound(*d, honest, closer);
    if (HasFatalFailure()) return;
    ASSERT_EQ(d->trial().candidate(), closer.id());
    settle(*d);
    const uint64_t own = d->partialFile()->missingBytesInRange(0, kSize);
    constexpr uint64_t kRate = 1'000'000;
    const int64_t ownMs = static_cast<int64_t>(own * 1000 / kRate);
    int64_t steps = 0;
    const int64_t took = stepped(
        *d, 200, 30 * 60'000, [&] { return d->getStatus() != kDlLooking; },
        {{&closer, 1'000, 111}, {&honest, kRate / 5}}, [&](int64_t) {
            ++steps;
            closer.source->code = steps % 111 == 0 ? fss::kTransferring : fss::kWaitForConnection;
        });
    std::printf("[ a candidate closing after each request, its hello answered 22 s late: %.1f s of download "
                "time, the honest source's own time %.1f s ]\n",
                static_cast<double>(took) / 1'000.0, static_cast<double>(ownMs) / 1'000.0);
    ASSERT_GE(took, 0) << "no file within 30 minutes";
    EXPECT_LE(took, 2 * (ownMs + DownloadTrial::kFirstRoundMs));
    closer.source->code = fss::kTransferring;
    EXPECT_TRUE(completes(*d, {&honest, &closer}));
}

TEST_F(DownloadTrialTest, ADownloadReleasedWhileItsCopyIsCommittedDoesNotWaitForTheCommit) {
    const auto bad = poisoned(data, {8});
    Download* d = start();
    const auto gate = CommitGate::on(*d);
    ASSERT_TRUE(copyBeside(*d, bad, [&] { return gate->entered(); }));
    const std::string aside = d->partialFile()->asidePath();
    // Cancelled and released by the pool while the commit is held.
    d->cancel();
    ASSERT_TRUE(waitFor([&] {
        pool->doTask(1);
        queue.runAll();
        return pool->downloadCount() == 0;
    }));
    senders.clear();
    EXPECT_TRUE(gate->open()) << "releasing the download waited for its copy's commit";
    // The commit ends on its own thread and leaves nothing behind.
    EXPECT_TRUE(waitFor([&] { return gate.use_count() == 1; }));
    EXPECT_FALSE(exists(aside));
    EXPECT_FALSE(exists(aside + ".tmp"));
}

TEST_F(DownloadTrialTest, TheSearchRemembersNoMoreSourcesThanAreListedHoweverManyCameAndWent) {
    // Hosts on fresh addresses come one after the other, each keeping the
    // client queued through its round and leaving when the next comes.
    const auto bad = inverted(data);
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender* host = &addAt(*d, 9, 5000, bad);
    host->source->code = 3;
    writeAndAwaitRound(*d, *host, honest);
    if (HasFatalFailure()) return;
    honest.source->code = 3;
    uint32_t came = 1;
    uint64_t last = d->trial().candidate();
    size_t most = 0;
    stepped(*d, 10'000, 700'000, [] { return false; }, {}, [&](int64_t) {
        const uint64_t candidate = d->trial().candidate();
        if (candidate != 0 && candidate != last && candidate != honest.id()) {
            host->source->keepOnTick = false;
            host = &addAt(*d, 10 + came++, 5000, bad);
            host->source->code = 3;
        }
        if (candidate != 0) last = candidate;
        most = std::max(most, d->trial().remembered());
        EXPECT_LE(d->trial().remembered(), d->sourceCount() + 1);
    });
    std::printf("[ %u hosts came; the search remembered %zu sources at most ]\n", came, most);
    EXPECT_GE(came, 20u);
}

TEST_F(DownloadTrialTest, ADownloadLoadedAgainWhileItsOldCopyIsCommittedWaitsForItAndKeepsItsOwnCopy) {
    // The old copy's commit is held at a gate while the program's pool is
    // closed (the download let go, its claim on the copy not ended) and the
    // download is loaded again in the same process.
    const auto bad = poisoned(data, {8});
    Download* d = start();
    const auto gate = CommitGate::on(*d);
    ASSERT_TRUE(copyBeside(*d, bad, [&] { return gate->entered(); }));
    Download* again = restarted();
    ASSERT_NE(again, nullptr);
    const std::string aside = again->partialFile()->asidePath();
    // Only a poisoner is listed: its round copies the honest bytes aside,
    // and they are needed back once the file hash fails.
    Sender& poisoner2 = add(*again, 2, bad);
    // Its own check of the file hash fails again, and the search would
    // begin a round.
    ASSERT_TRUE(waitFor([&] {
        again->tick(1);
        return again->partialFile()->ownHashesRefused();
    }));
    for (int i = 0; i < 200; ++i) again->tick(1);
    EXPECT_EQ(again->trial().phase(), DownloadTrial::Phase::Idle)
        << "a copy began while the old one was still being committed there";
    EXPECT_TRUE(gate->open());
    ASSERT_TRUE(waitFor([&] { return gate.use_count() == 1; }));
    EXPECT_FALSE(exists(aside)) << "the old copy, dropped while it was committed, appeared";
    Sender& honest2 = add(*again, 1, data);
    EXPECT_TRUE(completes(*again, {&poisoner2, &honest2}));
    const std::string lines = joined(ui.lines);
    EXPECT_EQ(lines.find("could not be kept aside"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("could not be read back"), std::string::npos) << lines;
    again->release();  // downloadAt's reference
}

TEST_F(DownloadTrialTest, PartHashesThatComeWhileTheCopyIsCommittedLeaveNoCopyBehindWhileTheFileGoesOn) {
    // The part hashes come while the copy's commit is held; the poisoned
    // part fails against them and is fetched again, so the download goes on
    // without the copy, which must not appear once its commit ends.
    const auto bad = poisoned(data, {8});
    Download* d = start();
    const auto gate = CommitGate::on(*d);
    ASSERT_TRUE(copyBeside(*d, bad, [&] { return gate->entered(); }));
    PartialFile* partial = d->partialFile();
    const std::string aside = partial->asidePath();
    sendPartHashes(*d, *senders[0]);
    ASSERT_TRUE(partial->hashesKnown());
    for (int i = 0; i < 10; ++i) d->tick(1);
    EXPECT_TRUE(gate->open());
    ASSERT_TRUE(waitFor([&] { return !AsideFile::beingWritten(aside); }));
    d->tick(1);
    ASSERT_FALSE(partial->isComplete()) << "the poisoned part was not fetched again";
    EXPECT_FALSE(exists(aside)) << "the copy no longer wanted appeared";
    EXPECT_FALSE(exists(aside + ".tmp"));
    Sender& honest = *senders[0];
    EXPECT_TRUE(completes(*d, {&honest}));
}

namespace {

// The gate the completion thread is held at, just before it judges the
// suspects of the parts that verified.
std::shared_ptr<CommitGate> judgingGate;

void holdBeforeJudging(const char* step) {
    if (std::string(step) == "complete.judging" && judgingGate) judgingGate->hold();
}

}  // namespace

TEST_F(DownloadTrialTest, ASenderProvenBadOnlyAsTheFileCompletesIsStillDroppedAndTheHonestOneNever) {
    // The poisoner wrote most: its round fails first, then the honest
    // source's round makes the file hash, and the poisoner's bytes are
    // judged by the completion thread. Meanwhile the abandoned sources end
    // their ticks (as real ones do once their connections go).
    const auto bad = poisoned(data, {0, 20, 40});
    Download* d = start();
    Sender& honest = add(*d, 1, data);
    Sender& poisoner = add(*d, 2, bad);
    writeAndAwaitRound(*d, honest, poisoner);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d->trial().candidate(), poisoner.id());
    judgingGate = std::make_shared<CommitGate>();
    PartialFile::setStepHook(&holdBeforeJudging);
    const bool entered = run(*d, {&honest, &poisoner}, [] { return judgingGate->entered(); });
    honest.source->keepOnTick = false;
    poisoner.source->keepOnTick = false;
    for (int i = 0; i < 5; ++i) d->tick(700);
    EXPECT_TRUE(judgingGate->open() || !entered) << "the completion stopped waiting";
    PartialFile::setStepHook(nullptr);
    ASSERT_TRUE(entered) << joined(ui.lines);
    d->waitForCompletion();
    d->tick(1);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    const std::string lines = joined(ui.lines);
    EXPECT_EQ(occurrences(lines, "Dropped source s2:4662 of trial.bin: its data failed verification"), 1u) << lines;
    EXPECT_EQ(lines.find("Dropped source s1:"), std::string::npos) << lines;
}
