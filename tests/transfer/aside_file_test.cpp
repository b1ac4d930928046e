// The trial's two records: who wrote which bytes (WrittenRanges, merged per
// writer, bytes handed over when another writes them), and the bytes kept
// aside (AsideFile), which appear whole or not at all and are refused when
// their header does not hold.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "PartialTestKit.h"
#include "i4min/file/i4_ram_file.h"
#include "transfer/download/WrittenRanges.h"
#include "transfer/partial/AsideFile.h"

using namespace partialkit;

TEST(WrittenRanges, BytesBelongToTheirLastWriterAndEachWritersRangesStayMerged) {
    WrittenRanges w;
    w.wrote(1, 0, 100);
    w.wrote(2, 100, 200);
    w.wrote(2, 50, 120);  // 2 takes [50, 100) from 1
    w.wrote(WrittenRanges::kUnknown, 180, 190);
    EXPECT_EQ(w.bytesOf(1), 50u);
    EXPECT_EQ(w.bytesOf(2), 140u);
    EXPECT_EQ(w.notWrittenBy(1, 250), (std::vector<Gap>{{50, 250}}));
    EXPECT_EQ(w.notWrittenBy(2, 250), (std::vector<Gap>{{0, 50}, {180, 190}, {200, 250}}));
    EXPECT_EQ(w.notWrittenBy(3, 250), (std::vector<Gap>{{0, 250}})) << "a writer of nothing";
    // Taken out and put back: the same owners.
    const auto pieces = w.take({{40, 60}, {150, 185}});
    EXPECT_EQ(pieces, (std::vector<WrittenRanges::Piece>{{1, {40, 50}}, {2, {50, 60}}, {2, {150, 180}}}));
    EXPECT_EQ(w.bytesOf(2), 100u);
    w.put(pieces);
    EXPECT_EQ(w.bytesOf(1), 50u);
    EXPECT_EQ(w.bytesOf(2), 140u);
    EXPECT_EQ(w.writers(), (std::vector<uint64_t>{1, 2}));
}

TEST(WrittenRanges, TheRecordGrowsWithAlternationsNotWithBlocks) {
    WrittenRanges w;
    // Ten thousand small blocks in order from one writer: one range.
    for (uint64_t i = 0; i < 10'000; ++i) w.wrote(1, i * 100, (i + 1) * 100);
    EXPECT_EQ(w.rangeCount(), 1u);
    // Two writers taking turns every block, then one writes it all again.
    for (uint64_t i = 0; i < 10'000; ++i) w.wrote(1 + i % 2, i * 100, (i + 1) * 100);
    EXPECT_EQ(w.rangeCount(), 10'000u);
    w.wrote(3, 0, 1'000'000);
    EXPECT_EQ(w.rangeCount(), 1u);
    EXPECT_TRUE(w.notWrittenBy(3, 1'000'000).empty());
}

TEST(AsideFile, WrittenInStepsItReadsBackWholeAndAHalfWrittenOneLeavesNothing) {
    Sandbox box;
    const std::string path = box.temp + "/3.part.aside";
    const auto bytes = makeData(3000, 1);
    {
        AsideFile out(path);
        ASSERT_TRUE(out.begin({{10, 1010}, {5000, 7000}}));
        for (size_t at = 0; at < bytes.size(); at += 700)
            ASSERT_TRUE(out.append(bytes.data() + at, std::min<size_t>(700, bytes.size() - at)));
        EXPECT_EQ(AsideFile(path).open(10'000), AsideFile::Found::None) << "not there before the commit";
        ASSERT_TRUE(out.commit());
    }
    AsideFile in(path);
    ASSERT_EQ(in.open(10'000), AsideFile::Found::Whole);
    EXPECT_EQ(in.ranges(), (std::vector<Gap>{{10, 1010}, {5000, 7000}}));
    std::vector<unsigned char> back(bytes.size());
    ASSERT_TRUE(in.read(back.data(), 1000));
    ASSERT_TRUE(in.read(back.data() + 1000, 2000));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(AsideFile(path).open(6000), AsideFile::Found::Damaged) << "a range past the file's end";
    // A run killed while writing the next copy: the old one stays whole.
    {
        AsideFile again(path);
        ASSERT_TRUE(again.begin({{0, 10}}));
        ASSERT_TRUE(again.append(bytes.data(), 5));
    }
    EXPECT_EQ(AsideFile(path).open(10'000), AsideFile::Found::Whole);
    in.remove();
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(AsideFile, AHeaderThatDoesNotHoldIsRefused) {
    const auto header = [](uint32_t count, std::vector<uint64_t> bounds, size_t dataBytes, const char* magic = "wasd",
                           uint8_t version = 1) {
        std::string out(magic, 4);
        out += static_cast<char>(version);
        for (int i = 0; i < 4; ++i) out += static_cast<char>(count >> (8 * i));
        for (uint64_t v : bounds)
            for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
        out += std::string(dataBytes, 'x');
        return out;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"two ranges and their bytes", header(2, {0, 10, 20, 25}, 15), true},
        {"a byte short", header(2, {0, 10, 20, 25}, 14), false},
        {"a byte too many", header(2, {0, 10, 20, 25}, 16), false},
        {"overlapping ranges", header(2, {0, 10, 5, 25}, 30), false},
        {"ranges out of order", header(2, {20, 25, 0, 10}, 15), false},
        {"an empty range", header(1, {7, 7}, 0), false},
        {"past the file's end", header(1, {90, 101}, 11), false},
        {"no range", header(0, {}, 0), false},
        {"a count the file cannot hold", header(0xFFFFFFFF, {0, 10}, 10), false},
        {"another magic", header(1, {0, 1}, 1, "wasx"), false},
        {"another version", header(1, {0, 1}, 1, "wasd", 2), false},
        {"cut in the header", header(1, {0, 1}, 0).substr(0, 12), false},
    };
    for (const Case& c : cases) {
        std::string copy = c.bytes;
        i4_ram_file_class stream(copy.data(), static_cast<int64_t>(copy.size()), 0);
        std::vector<Gap> ranges;
        EXPECT_EQ(AsideFile::readHeader(stream, copy.size(), 100, ranges), c.valid) << c.what;
    }
}
