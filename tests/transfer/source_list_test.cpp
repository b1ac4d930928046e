#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "net/peer/UserMeta.h"
#include "transfer/sources/SourceList.h"

namespace {

// A file source that records the packets it was made to send.
class FakeSource : public QueuedSource {
public:
    FakeSource(const UserMeta& peer, std::vector<std::string>& sent) : user(peer), sent_(sent) {}
    const UserMeta* queueUser() const override { return &user; }
    bool hasConnection() const override { return connected; }
    bool peerIsExtended() const override { return extended; }
    void sendStartUploadRequest() override { sent_.push_back("T"); }
    void sendSourceExtensionRequest() override { sent_.push_back("e"); }

    UserMeta user;
    bool connected = true;
    bool extended = false;

private:
    std::vector<std::string>& sent_;
};

class SourceListTest : public ::testing::Test {
protected:
    SourceListTest() : alice(0x0A000001, 4662), bob(0x0A000002, 4662) {
        list.setClock([this] { return nowMs; });
    }

    int64_t nowMs = 5'000'000;
    std::vector<std::string> sent;
    UserMeta alice;
    UserMeta bob;
    SourceList list;
};

TEST_F(SourceListTest, TwoDownloadsOfOneUserSendOneQueueRequest) {
    FakeSource first(alice, sent);
    FakeSource second(alice, sent);
    list.askSource(first);
    nowMs += 1000;
    list.askSource(second);
    EXPECT_EQ(sent, std::vector<std::string>{"T"});
    ASSERT_EQ(list.size(), 1u);
    SourceList::Entry* entry = list.findByUser(&alice);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->count, 2u);
    EXPECT_EQ(entry->rank, 0u);

    // The entry goes only when both sources have left the queue.
    EXPECT_EQ(list.remove(&alice), 1);
    EXPECT_NE(list.findByUser(&alice), nullptr);
    EXPECT_EQ(list.remove(&alice), 0);
    EXPECT_EQ(list.findByUser(&alice), nullptr);
    EXPECT_EQ(list.remove(&alice), -1);
    EXPECT_EQ(list.remove(&bob), -1);
}

TEST_F(SourceListTest, EntriesExpireAfterTwentyMinutes) {
    struct Case {
        int64_t age;
        bool listed;
    };
    const Case cases[] = {{0, true}, {1'199'999, true}, {1'200'000, false}, {1'200'001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        list.clear();
        sent.clear();
        FakeSource source(alice, sent);
        list.askSource(source);
        nowMs += c.age;
        EXPECT_EQ(list.findByUser(&alice) != nullptr, c.listed);
        // An expired entry is gone after the lookup, whatever its count, and
        // the next source asks again.
        EXPECT_EQ(list.size(), c.listed ? 1u : 0u);
        list.askSource(source);
        EXPECT_EQ(sent.size(), c.listed ? 1u : 2u);
    }
}

TEST_F(SourceListTest, ExtendedPeersAlsoGetTheSourceExtensionRequest) {
    FakeSource source(bob, sent);
    source.extended = true;
    list.askSource(source);
    EXPECT_EQ(sent, (std::vector<std::string>{"T", "e"}));

    // A source without a connection sends nothing and adds nothing.
    FakeSource offline(alice, sent);
    offline.connected = false;
    list.askSource(offline);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(list.findByUser(&alice), nullptr);
}

TEST_F(SourceListTest, QueueRankAndLookupByUserId) {
    Hash128 id;
    id.setBit(3, true);
    UserMeta low(0x00000123, 4662);  // a low ID: found by its user ID only
    low.setUserId(id);
    FakeSource source(low, sent);
    list.askSource(source);

    UserMeta same;
    same.setUserId(id);
    list.setQueueRank(&same, 17);
    ASSERT_NE(list.findByHash(id), nullptr);
    EXPECT_EQ(list.findByHash(id)->rank, 17u);
    Hash128 other;
    other.setBit(4, true);
    EXPECT_EQ(list.findByHash(other), nullptr);

    // Setting the rank of an unknown or expired user changes nothing.
    list.setQueueRank(&bob, 3);
    nowMs += SourceList::kLifetimeMs;
    list.setQueueRank(&same, 9);
    EXPECT_EQ(list.size(), 0u);
}

}  // namespace
