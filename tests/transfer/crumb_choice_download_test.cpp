// Crumb choice driving a partial file as a download does: ranges are asked
// for in the table's order, written, verified; a crumb that fails
// verification comes back whole and is fetched again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PartialTestKit.h"
#include "ProgressOwner.h"
#include "core/bits/boolarray.h"
#include "transfer/download/DLProgress.h"

using namespace partialkit;

namespace {

constexpr uint64_t kRequestLength = 184'320;

TEST(CrumbChoiceDownload, RangesInPreferenceOrderCompleteTheFileAndABadCrumbIsFetchedAgain) {
    const uint64_t sizes[] = {1, 486'401, 9'728'001};
    for (Kind kind : {Kind::Plain, Kind::Split}) {
        for (uint64_t size : sizes) {
            SCOPED_TRACE(std::string(kindName(kind)) + " " + std::to_string(size));
            Sandbox box;
            ProgressOwner owner;
            const auto data = makeData(size, static_cast<uint32_t>(size) + 3);
            const FileMeta meta = makeMeta("clip.avi", data);
            std::unique_ptr<PartialFile> file(makePartial(kind, &owner));
            ASSERT_TRUE(file->create(meta, nullptr, nullptr));
            DLProgress& progress = owner.progress;
            ASSERT_EQ(progress.numCrumbs(), crumbCount(size));

            // One source offering everything.
            boolarray offered(progress.numCrumbs());
            offered.fill(true);
            progress.changeWeight(&offered, 1);

            // The first range of the crumb after the first one arrives
            // damaged (the only one for a one-crumb file). Its crumb hash
            // disputes it, and it is fetched again once its part failed
            // (judged on the hasher's thread when the part filled out of
            // order).
            const uint32_t damagedCrumb = progress.numCrumbs() > 1 ? 1 : 0;
            bool damaged = false;
            uint64_t start = 0, end = 0;
            int requests = 0;
            for (int round = 0; round < 3 && (round == 0 || progress.hasMissing()); ++round) {
                while (progress.getNextRange(&offered, start, end, kRequestLength)) {
                    ASSERT_LT(++requests, 1000);
                    ASSERT_LE(end - start, kRequestLength);
                    ASSERT_LE(end, size);
                    std::vector<unsigned char> bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                                                     data.begin() + static_cast<std::ptrdiff_t>(end));
                    if (!damaged && start / kCrumbSize == damagedCrumb) {
                        damaged = true;
                        for (auto& b : bytes) b = static_cast<unsigned char>(b ^ 0x5A);
                    }
                    file->write(bytes.data(), start, end);
                }
                file->finishBackgroundHashing();
            }
            EXPECT_TRUE(damaged);
            EXPECT_EQ(owner.pauses, 0);
            ASSERT_TRUE(file->isComplete());
            EXPECT_FALSE(progress.hasMissing());
            if (progress.numCrumbs() > 1) {
                EXPECT_EQ(owner.resets, std::set<uint32_t>{damagedCrumb});
                for (uint32_t c = 0; c < progress.numCrumbs(); ++c) EXPECT_EQ(progress.getWeight(c), -1) << c;
            }
            ASSERT_TRUE(file->complete());
            EXPECT_TRUE(sameBytes(box.incoming + "/clip.avi", data));
        }
    }
}

}  // namespace
