// Two DHT nodes on real UDP sockets on 127.0.0.1: one boots from the other
// and then finds it by a lookup.
#include <gtest/gtest.h>

#include "../net/NetTestKit.h"
#include "RoutingTestKit.h"
#include "dht/rpc/BlackUDPAnnex.h"
#include "dht/routing/DestCallback.h"

using namespace dhttest;
using namespace nettest;

namespace {

// Puts a routing node on a real UDP socket, so that boot and lookup travel over loopback. Both
// nodes give their annex to one shared pool, and pumpUntil() drives that pool until a condition
// holds. The lookup can start only after the boot, because it works from the contacts the boot has
// brought in.
struct SocketNode : RoutingNode {
    SocketNode(const Hash128& id, BudgetedPool& pool) : RoutingNode(id)
    {
        // Port 0 asks for any free port; the real one is read back through localPort() once the
        // pool has taken the annex in.
        annex = new BlackUDPAnnex(context, 0);
        pool.addConnection(annex);
        pool.processPending();
        context.endpoint = annex;
        context.ownIp = kLoopbackIp;
        context.ownPort = uint16_t(annex->localPort());
    }
    bool knows(const Hash128& other) const
    {
        std::vector<Node*> all;
        contacts->collectAll(all);
        for (Node* n : all)
            if (n->id == other) return true;
        return false;
    }
    BlackUDPAnnex* annex;  // the pool's
};

class FirstDestination : public DestCallback {
public:
    explicit FirstDestination(const Hash128& target) : target_(target) {}
    const Hash128& getTarget() const override { return target_; }
    int32_t nodesWanted() const override { return 1; }
    void onDestination(const Node& node) override { destinations.push_back(node); }
    std::vector<Node> destinations;

private:
    Hash128 target_;
};

}  // namespace

TEST(RoutingOverSockets, ANodeBootsFromAnotherAndFindsItByALookup)
{
    BudgetedPool pool;
    SocketNode entry(idOf(0x20, 1), pool);
    SocketNode joiner(idOf(0xA0, 2), pool);

    // Only the joiner gets a boot node, so the entry can learn of it from incoming traffic alone.
    joiner.booter.addBootNode(kLoopbackIp, entry.context.ownPort);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return entry.knows(joiner.context.ownId) && joiner.knows(entry.context.ownId); }));
    // The entry saw the joiner at its source address.
    std::vector<Node*> seen;
    entry.contacts->collectAll(seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->ip, kLoopbackIp);
    EXPECT_EQ(seen[0]->port, joiner.context.ownPort);
    EXPECT_EQ(joiner.booter.bootList().at(0)->failures, 0u);  // it answered

    // By XOR the target 0x21 is 0x01 away from the entry's 0x20 and 0x81 from the joiner's 0xA0.
    FirstDestination lookup(idOf(0x21));
    joiner.explorers.explore(&lookup);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return !lookup.destinations.empty(); }));
    EXPECT_EQ(lookup.destinations[0].id, entry.context.ownId);
    // lookup is destroyed before joiner, whose explorers were given its address, so it is taken
    // out first.
    joiner.explorers.leave(&lookup);
}
