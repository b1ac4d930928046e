// WrittenRanges against a byte-by-byte model: whatever the writers and the
// order of their blocks, takes and puts, each byte's writer, each writer's
// count and the ranges not written by one are those of the model, and the
// record stays one run per place where writers alternate.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transfer/download/WrittenRanges.h"

namespace {

constexpr uint64_t kSize = 4'000;

std::vector<Gap> notWrittenByModel(const std::vector<uint64_t>& model, uint64_t writer) {
    std::vector<Gap> out;
    for (uint64_t i = 0; i < model.size(); ++i) {
        if (model[i] == writer && writer != WrittenRanges::kUnknown) continue;
        if (!out.empty() && out.back().end == i)
            ++out.back().end;
        else
            out.push_back({i, i + 1});
    }
    return out;
}

size_t runsOfModel(const std::vector<uint64_t>& model) {
    size_t runs = 0;
    for (uint64_t i = 0; i < model.size(); ++i)
        if (model[i] != WrittenRanges::kUnknown && (i == 0 || model[i - 1] != model[i])) ++runs;
    return runs;
}

}  // namespace

TEST(WrittenRanges, EveryByteBelongsToItsLastWriterWhateverTheOrderOfBlocksTakesAndPuts) {
    std::mt19937 rng(11);
    for (const uint64_t writers : {2u, 5u, 300u}) {
        SCOPED_TRACE(writers);
        WrittenRanges w;
        std::vector<uint64_t> model(kSize, WrittenRanges::kUnknown);
        for (int op = 0; op < 3'000; ++op) {
            const uint64_t start = rng() % kSize;
            const uint64_t end = std::min<uint64_t>(kSize, start + 1 + rng() % 300);
            const uint32_t kind = rng() % 10;
            if (kind == 0) {
                // Taken out and put back: nothing changes.
                const std::vector<Gap> ranges{{start, end}, {std::min(end + 50, kSize), std::min(end + 90, kSize)}};
                const auto pieces = w.take(ranges);
                EXPECT_TRUE(w.piecesIn(ranges).empty()) << "taken: no one's";
                for (const WrittenRanges::Piece& piece : pieces)
                    for (uint64_t i = piece.range.start; i < piece.range.end; ++i) ASSERT_EQ(model[i], piece.writer);
                w.put(pieces);
            } else {
                const uint64_t writer = kind == 1 ? WrittenRanges::kUnknown : 1 + rng() % writers;
                w.wrote(writer, start, end);
                for (uint64_t i = start; i < end; ++i) model[i] = writer;
            }
            if (op % 100 != 0) continue;
            ASSERT_EQ(w.rangeCount(), runsOfModel(model)) << "op " << op;
            for (uint64_t writer = 1; writer <= std::min<uint64_t>(writers, 6); ++writer) {
                uint64_t bytes = 0;
                for (const uint64_t owner : model) bytes += owner == writer;
                ASSERT_EQ(w.bytesOf(writer), bytes) << "writer " << writer << ", op " << op;
                ASSERT_EQ(w.notWrittenBy(writer, kSize), notWrittenByModel(model, writer)) << "op " << op;
            }
            // Whose each byte of a range is, in order.
            for (const WrittenRanges::Piece& piece : w.piecesIn({{start, end}}))
                for (uint64_t i = piece.range.start; i < piece.range.end; ++i) ASSERT_EQ(model[i], piece.writer);
        }
        w.clear();
        EXPECT_EQ(w.rangeCount(), 0u);
        EXPECT_TRUE(w.writers().empty());
    }
}
