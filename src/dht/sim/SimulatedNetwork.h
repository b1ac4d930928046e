#pragma once
// Many complete DHT nodes in one process over a MemoryNetwork, driven by one
// stepped clock: the routing, the request and reply servers, the requesters
// and the directory of each node, as the client assembles them. Used by the
// network tests and the lookup benchmark.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids/Hash128.h"
#include "dht/routing/Booter.h"
#include "dht/routing/ContactList.h"
#include "dht/routing/ContactRefresher.h"
#include "dht/routing/Explorer.h"
#include "dht/node/FlockClock.h"
#include "dht/node/FlockContext.h"
#include "dht/rpc/FlockDispatch.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/rpc/FlockServer.h"
#include "dht/routing/NodeList.h"
#include "dht/requests/Requester.h"
#include "dht/directory/ServiceDirectory.h"
#include "dht/sim/MemoryNetwork.h"

class SimNode {
public:
    SimNode(MemoryNetwork& network, FlockClock& clock, const Hash128& id, uint32_t ip, uint16_t port);
    ~SimNode();
    SimNode(const SimNode&) = delete;
    SimNode& operator=(const SimNode&) = delete;

    // One task cycle of the node's tasks.
    void tick(int32_t elapsedMs);
    // Starts a hello requester for the own ID over 20 nodes.
    void publicizeSelf();

    FlockContext context;
    NodeList blackList;
    FlockDispatch dispatch;
    ContactList contacts;
    FlockReplyServer replies;
    ContactRefresher refresher;
    ExplorerList explorers;
    FlockServer server;
    Booter booter;
    ServiceDirectory directory;
    RequesterList requesters;

private:
    MemoryNetwork& network_;
};

class SimulatedNetwork {
public:
    struct Options {
        uint32_t nodes = 500;
        uint32_t seed = 1;
        // Share of the nodes (never node 0) that never answer anything.
        double silentShare = 0.0;
    };

    // What one lookup did.
    struct Lookup {
        bool found = false;   // a destination was handed out
        Hash128 nearest;      // the first destination's ID
        uint32_t hops = 0;    // pumps of the network until it came
        uint64_t datagrams = 0;
    };

    explicit SimulatedNetwork(const Options& options);
    ~SimulatedNetwork();

    // Every node boots from node 0, then every answering node publicizes
    // itself twice; time runs until the network is quiet.
    void settle();
    // Steps the clock by ms in steps of stepMs, ticking every node and
    // pumping the network until quiet after each step.
    void advance(int64_t ms, int32_t stepMs = 1000);

    // A lookup of target from node `from` for the nearest node.
    Lookup lookup(uint32_t from, const Hash128& target);
    // The answering node nearest target, by brute force over all nodes.
    uint32_t nearestAnswering(const Hash128& target) const;

    uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
    SimNode& node(uint32_t i) { return *nodes_[i]; }
    bool isSilent(uint32_t i) const { return silent_[i]; }
    MemoryNetwork& network() { return network_; }
    SteppedFlockClock& clock() { return clock_; }

private:
    void tickAll(int32_t elapsedMs);

    SteppedFlockClock clock_;
    MemoryNetwork network_;
    std::vector<std::unique_ptr<SimNode>> nodes_;
    std::vector<bool> silent_;
};
