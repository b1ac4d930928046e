// The digests taken from written bytes: whatever order and size the writes
// come in, and whatever is written again, every digest handed out (kept, or
// resumed and finished from the file) is the MD4 of the bytes the file holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "transfer/partial/WriteDigests.h"

namespace {

// A file of two whole parts and a short third one, as bytes in memory with a
// record of which bytes were written.
class Model {
public:
    static constexpr uint64_t kSize = 2 * kPartSize + 3 * kCrumbSize + 1'000;

    Model() : bytes_(kSize, 0), written_(kSize, false) { digests.reset(kSize); }

    // Writes [start, end) with bytes drawn from seed, as a partial file
    // does: the bytes go to the file, then to the digests, one part at a
    // time.
    void write(uint64_t start, uint64_t end, uint32_t seed) {
        std::mt19937 gen(seed);
        for (uint64_t o = start; o < end; ++o) bytes_[o] = static_cast<unsigned char>(gen());
        for (uint64_t s = start; s < end;) {
            const uint64_t e = std::min(end, (s / kPartSize + 1) * kPartSize);
            std::fill(written_.begin() + static_cast<int64_t>(s), written_.begin() + static_cast<int64_t>(e), true);
            digests.wrote(bytes_.data() + s, s, e - s);
            s = e;
        }
    }

    Hash128 md4(uint64_t start, uint64_t end) const {
        Hash128 out;
        md4HashBuffer(out, bytes_.data() + start, end - start);
        return out;
    }
    bool whole(uint64_t start, uint64_t end) const {
        return std::all_of(written_.begin() + static_cast<int64_t>(start), written_.begin() + static_cast<int64_t>(end),
                           [](bool b) { return b; });
    }
    static uint64_t crumbEnd(uint32_t c) { return std::min(kSize, (uint64_t{c} + 1) * kCrumbSize); }
    static uint64_t partEnd(uint32_t p) { return std::min(kSize, (uint64_t{p} + 1) * kPartSize); }

    // Every digest the digests would hand out now matches the bytes; the
    // kept ones are taken. Answers how many digests came from the writes.
    int checkAll() {
        int fromWrites = 0;
        for (uint32_t c = 0; c < crumbCount(kSize); ++c) {
            fromWrites += check(
                "crumb", c, uint64_t{c} * kCrumbSize, crumbEnd(c),
                [&](MD4Context& r, uint64_t& from) { return digests.resumeCrumb(c, r, from); },
                [&](Hash128& out) { return digests.takeCrumb(c, out); });
        }
        for (uint32_t p = 0; p < partCount(kSize); ++p) {
            fromWrites += check(
                "part", p, uint64_t{p} * kPartSize, partEnd(p),
                [&](MD4Context& r, uint64_t& from) { return digests.resumePart(p, r, from); },
                [&](Hash128& out) { return digests.takePart(p, out); });
        }
        return fromWrites;
    }

    WriteDigests digests;

private:
    // One crumb's or part's digests: a resumed one finished from the bytes,
    // and a kept one taken. 1 when one was kept.
    template <typename Resume, typename Take>
    int check(const char* what, uint32_t index, uint64_t start, uint64_t end, Resume resume, Take take) {
        MD4Context running;
        uint64_t from = 0;
        if (resume(running, from)) {
            EXPECT_GT(from, start);
            EXPECT_LT(from, end);
            EXPECT_TRUE(whole(start, from)) << what << " " << index;
            md4Update(running, bytes_.data() + from, end - from);
            Hash128 finished;
            md4Final(running, finished);
            EXPECT_EQ(finished, md4(start, end)) << "resumed " << what << " " << index;
        }
        Hash128 kept;
        if (!take(kept)) return 0;
        EXPECT_TRUE(whole(start, end)) << what << " " << index;
        EXPECT_EQ(kept, md4(start, end)) << what << " " << index;
        return 1;
    }

    std::vector<unsigned char> bytes_;
    std::vector<bool> written_;
};

TEST(WriteDigests, InOrderWritesOfAnySizeGiveEveryDigestWithoutReading) {
    for (const uint64_t block : {uint64_t{1'000}, uint64_t{65'536}, kCrumbSize, uint64_t{3'000'001}}) {
        Model m;
        for (uint64_t o = 0; o < Model::kSize; o += block) m.write(o, std::min(Model::kSize, o + block), 7);
        EXPECT_EQ(m.checkAll(), static_cast<int>(crumbCount(Model::kSize) + partCount(Model::kSize))) << block;
        EXPECT_EQ(m.digests.streamCount(), 0u);
        EXPECT_EQ(m.digests.keptCount(), 0u);
    }
}

TEST(WriteDigests, OutOfOrderBytesFeedTheCrumbsTheyStartAndTheStreamsResume) {
    Model m;
    const uint64_t hole = kCrumbSize + 10'000;
    m.write(0, hole, 1);                       // the part's stream stops inside crumb 1
    m.write(hole + 5'000, kPartSize, 2);       // out of order: crumbs 2.. are fed from their starts
    m.write(hole, hole + 5'000, 3);            // the hole: the part's stream moves on only by it
    // Crumb 0 and crumbs 2.. were passed; crumb 1 and the part are finished
    // from the file.
    EXPECT_EQ(m.checkAll(), static_cast<int>(kCrumbsPerPart) - 1);
}

TEST(WriteDigests, CrumbsFilledInAnyOrderBySeveralSourcesNeedNoReading) {
    // Each source sends a crumb's bytes in order, in blocks; the crumbs of
    // the file come in a shuffled order, some of them interrupted by a hole
    // that is filled later.
    std::vector<uint32_t> order(crumbCount(Model::kSize));
    for (uint32_t c = 0; c < order.size(); ++c) order[c] = c;
    std::shuffle(order.begin(), order.end(), std::mt19937(9));
    Model m;
    const uint64_t block = 10'240;
    for (uint32_t c : order) {
        const uint64_t cs = uint64_t{c} * kCrumbSize, ce = Model::crumbEnd(c);
        for (uint64_t o = cs; o < ce; o += block) m.write(o, std::min(ce, o + block), c);
    }
    // Every crumb and the parts started at their first byte came whole.
    const int crumbs = static_cast<int>(crumbCount(Model::kSize));
    const int fromWrites = m.checkAll();
    EXPECT_GE(fromWrites, crumbs);
    EXPECT_EQ(m.digests.keptCount(), 0u);

    Model holes;
    const uint64_t cs = 3 * kCrumbSize;
    holes.write(cs, cs + 20'000, 1);
    holes.write(cs + 30'000, Model::crumbEnd(3), 2);  // past a hole: crumb 3 stops at 20,000
    holes.write(cs + 20'000, cs + 30'000, 3);         // the hole; the crumb is finished from the file
    EXPECT_EQ(holes.checkAll(), 0);
}

TEST(WriteDigests, BytesWrittenAgainNeverLeaveAStaleDigest) {
    struct Case {
        const char* what;
        bool forgetFirst;  // the partial file reopens the range before
        uint64_t start, end;
    };
    const Case cases[] = {
        {"crumb reopened and written anew", true, kCrumbSize, 2 * kCrumbSize},
        {"crumb written again unannounced", false, kCrumbSize, 2 * kCrumbSize},
        {"part start written again", false, 0, 1'000},
        {"range across a part boundary", true, kPartSize - 500, kPartSize + 500},
        {"last short crumb", false, Model::kSize - 700, Model::kSize},
    };
    for (const Case& c : cases) {
        Model m;
        // Everything written in order once, nothing taken yet.
        for (uint64_t o = 0; o < Model::kSize; o += 100'000) m.write(o, std::min(Model::kSize, o + 100'000), 11);
        if (c.forgetFirst) m.digests.forget(c.start, c.end);
        m.write(c.start, c.end, 12);
        m.checkAll();
        EXPECT_FALSE(testing::Test::HasFailure()) << c.what;
    }
}

TEST(WriteDigests, RandomWritesAndReopeningsMatchTheBytes) {
    std::mt19937_64 gen(5);
    for (int round = 0; round < 6; ++round) {
        Model m;
        for (int op = 0; op < 60; ++op) {
            const uint64_t start = gen() % Model::kSize;
            const uint64_t end = std::min(Model::kSize, start + 1 + gen() % (2 * kCrumbSize));
            switch (gen() % 4) {
                case 0: m.digests.forget(start, end); break;
                case 1: {
                    // Sequential run from a part start, as one source sends.
                    const uint64_t ps = (start / kPartSize) * kPartSize;
                    for (uint64_t o = ps; o < Model::partEnd(static_cast<uint32_t>(start / kPartSize)); o += 200'000)
                        m.write(o, std::min(Model::partEnd(static_cast<uint32_t>(start / kPartSize)), o + 200'000),
                                static_cast<uint32_t>(gen()));
                    break;
                }
                default: m.write(start, end, static_cast<uint32_t>(gen()));
            }
            if (op % 10 == 9) m.checkAll();
        }
        m.checkAll();
        ASSERT_FALSE(testing::Test::HasFailure()) << "round " << round;
    }
}

}  // namespace
