// The bound on the sources a download keeps listed: with kMaxSources
// listed, a newcomer takes the place of a source dropped as bad first, then
// of one from an address proven bad, then from an address whose bytes
// failed (the one charged most first), then of the address with the most
// sources listed, the oldest first; never for a newcomer that ranks no
// better; and no source gives way before the newcomer is made.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "transfer/download/Download.h"

using namespace partialkit;
using dlkit::StubSource;

namespace {

constexpr uint32_t kBadSourceAddress = 0x0A000001;
constexpr uint32_t kProvenAddress = 0x0A000002;
constexpr uint32_t kChargedOnce = 0x0A000003;
constexpr uint32_t kChargedTwice = 0x0A000004;
constexpr uint32_t kCrowded = 0x0A000005;  // the address with the most sources
constexpr uint32_t kOthers = 0x0B000000;   // one source each above it

class DownloadSourceBoundTest : public DLPoolFixture {
protected:
    Download* d = nullptr;
    std::vector<std::unique_ptr<int>> gone_;
    std::vector<StubSource*> listed_;
    std::vector<std::string> names_;

    StubSource* list(uint32_t ip, uint16_t port, const std::string& name) {
        auto* s = new StubSource(UserMeta(ip, port), d->numCrumbs());
        s->name = name;
        gone_.push_back(std::make_unique<int>(0));
        s->destroyed = gone_.back().get();
        d->adoptSource(s);
        listed_.push_back(s);
        names_.push_back(name);
        return s;
    }
    bool isGone(size_t i) const { return *gone_[i] != 0; }
    // The names of the sources that left since the last call.
    std::set<std::string> left() {
        std::set<std::string> out;
        for (size_t i = 0; i < gone_.size(); ++i)
            if (isGone(i) && seen_.insert(i).second) out.insert(names_[i]);
        return out;
    }
    std::set<size_t> seen_;

    // Fills the list: one source dropped as bad, one of an address proven
    // bad, two of addresses whose bytes failed (one charged twice), three of
    // one crowded address, the rest one an address.
    void fill() {
        d = startOne(makeMeta("bound.bin", makeData(3 * kCrumbSize, 5)));
        list(kBadSourceAddress, 1, "bad")->code = 6;
        list(kProvenAddress, 1, "proven");
        list(kChargedOnce, 1, "charged once");
        list(kChargedTwice, 1, "charged twice");
        list(kCrowded, 1, "crowded 1");
        list(kCrowded, 2, "crowded 2");
        list(kCrowded, 3, "crowded 3");
        for (uint32_t i = 0; d->sourceCount() < Download::kMaxSources; ++i) list(kOthers + i, 1, "other");
        d->addresses().proven(kProvenAddress, 0);
        d->addresses().partsFailed({kChargedOnce, kChargedTwice});
        d->addresses().partsFailed({kChargedTwice});
        ASSERT_TRUE(left().empty());
    }
};

}  // namespace

TEST_F(DownloadSourceBoundTest, NewcomersTakeThePlacesOfTheWorstStandingFirstAndOfTheCrowdedAddressOldestFirst) {
    fill();
    uint32_t fresh = 0x0C000000;
    const std::vector<std::set<std::string>> order = {
        {"bad"}, {"proven"}, {"charged twice"}, {"charged once"}, {"crowded 1"}, {"crowded 2"},
    };
    for (const auto& expected : order) {
        list(fresh++, 1, "newcomer");
        EXPECT_EQ(left(), expected);
        EXPECT_EQ(d->sourceCount(), Download::kMaxSources);
    }
    // Every address now holds one source: a newcomer from one of them ranks
    // no better and is not listed; nor is one from a fresh address.
    list(kCrowded, 9, "crowded again");
    EXPECT_EQ(left(), std::set<std::string>{"crowded again"});
    list(fresh++, 1, "late");
    EXPECT_EQ(left(), std::set<std::string>{"late"});
}

TEST_F(DownloadSourceBoundTest, NoListedSourceGivesWayForALocatorThatMakesNoSource) {
    fill();
    // No protocol handler takes an http link here, nor a locator that names
    // no usable peer (address 0).
    EXPECT_FALSE(d->addSourceByLocator("http://127.0.0.1:1/bound.bin"));
    EXPECT_FALSE(d->addSourceByLocator("bcp://0.0.0.0:4662"));
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(d->sourceCount(), Download::kMaxSources);
    // A locator that makes one is listed in place of the bad source.
    EXPECT_TRUE(d->addSourceByLocator("bcp://12.0.0.1:4662"));
    EXPECT_EQ(left(), std::set<std::string>{"bad"});
}
