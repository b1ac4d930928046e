/*
 * Builds a set of complete nodes that talk only through an in-memory network and share one clock
 * that moves when told to. Each SimNode wires its parts together through its context, registers
 * their handlers and then attaches to the network. SimulatedNetwork drives them in a fixed rhythm:
 * step the clock, tick the answering nodes, deliver datagrams. Call settle before lookup so the
 * nodes have met each other. The result of lookup can be held against nearestAnswering, which
 * finds its answer by scanning the nodes directly.
 */
#include "dht/sim/SimulatedNetwork.h"

#include <cstdlib>

#include "dht/routing/DestCallback.h"
#include "dht/requests/HelloRequester.h"
#include "dht/routing/Node.h"

namespace {

constexpr int32_t kPublicizeNodes = 20;

// Fills only the plain values; the pointers to the node's parts are set later, in the SimNode
// constructor's body.
FlockContext makeContext(FlockClock& clock, const Hash128& id, uint32_t ip, uint16_t port)
{
    FlockContext context;
    context.ownId = id;
    context.ownIp = ip;
    context.ownPort = port;
    context.clock = &clock;
    context.firewall = FirewallState::open;
    context.quiet = true;
    return context;
}

// A lookup's listener: wants one node and keeps the first destination.
class FirstDestination : public DestCallback {
public:
    explicit FirstDestination(const Hash128& target) : target_(target) {}
    const Hash128& getTarget() const override { return target_; }
    int32_t nodesWanted() const override { return 1; }
    void onDestination(const Node& node) override
    {
        // Later destinations are ignored, so nearest stays the ID of the first one.
        if (found) return;
        found = true;
        nearest = node.id;
    }
    void noMoreDestinations() override { exhausted = true; }

    bool found = false;
    bool exhausted = false;
    Hash128 nearest;

private:
    Hash128 target_;
};

}  // namespace

// The parts take the context by reference while its pointers to the other parts are still unset,
// since those are assigned only in the body below. A part's constructor must therefore not reach
// through the context for another part.
SimNode::SimNode(MemoryNetwork& network, FlockClock& clock, const Hash128& id, uint32_t ip, uint16_t port)
    : context(makeContext(clock, id, ip, port)),
      dispatch(context),
      contacts(context),
      replies(context),
      refresher(context),
      explorers(context),
      server(context),
      booter(context),
      requesters(context),
      network_(network)
{
    context.blackList = &blackList;
    context.dispatch = &dispatch;
    context.contacts = &contacts;
    context.replies = &replies;
    context.refresher = &refresher;
    context.explorers = &explorers;
    context.server = &server;
    context.booter = &booter;
    context.directory = &directory;
    context.requesters = &requesters;
    server.registerHandlers(dispatch);
    replies.registerHandlers(dispatch);
    booter.registerHandlers(dispatch);
    // Attached only after the handlers are registered, so the first datagram delivered finds the
    // dispatch ready.
    context.endpoint = network.attach(ip, port, &dispatch);
    // The callback captures this, so the node must keep its address; it cannot be copied, and
    // SimulatedNetwork holds it by unique_ptr.
    refresher.publicizeSelf = [this] { publicizeSelf(); };
}

SimNode::~SimNode()
{
    // The network was given a pointer to dispatch, so it has to let go before the members are
    // destroyed.
    network_.detach(context.ownIp, context.ownPort);
}

void SimNode::tick(int32_t elapsedMs)
{
    replies.doTask(elapsedMs);
    refresher.doTask(elapsedMs);
    booter.doTask(elapsedMs);
    requesters.doTask(elapsedMs);
}

void SimNode::publicizeSelf()
{
    (new HelloRequester(context, kPublicizeNodes))->start();
}

SimulatedNetwork::SimulatedNetwork(const Options& options)
{
    // Seeds std::rand, from which the choice of silent nodes below is drawn.
    std::srand(options.seed);
    nodes_.reserve(options.nodes);
    for (uint32_t i = 0; i < options.nodes; ++i) {
        Hash128 id;
        id.randomize();
        // 20.x.y.1 and up: routable, distinct.
        const uint32_t ip = 20u | ((i >> 16) & 0xFF) << 8 | ((i >> 8) & 0xFF) << 16 | ((i & 0xFF) + 1) << 24;
        // Ports run from 5000 to 5999 and repeat: nodes 3 and 1003 both get 5003 and are told
        // apart by their addresses.
        const auto port = static_cast<uint16_t>(5000 + (i % 1000));
        nodes_.push_back(std::make_unique<SimNode>(network_, clock_, id, ip, port));
    }
    silent_.assign(options.nodes, false);
    // The fraction is dropped: a share of 0.1 over 15 nodes gives 1.5 and marks 1.
    const auto silentCount = static_cast<uint32_t>(options.silentShare * options.nodes);
    for (uint32_t marked = 0; marked < silentCount && options.nodes > 1;) {
        // Picks from 1 to nodes - 1, so the entry node 0 stays answering. A node drawn twice is
        // skipped without counting.
        const uint32_t i = 1 + static_cast<uint32_t>(std::rand()) % (options.nodes - 1);
        if (silent_[i]) continue;
        silent_[i] = true;
        ++marked;
    }
}

SimulatedNetwork::~SimulatedNetwork()
{
    // Requesters and explorers go before the nodes they talk to.
    nodes_.clear();
}

void SimulatedNetwork::tickAll(int32_t elapsedMs)
{
    // Silent nodes are dead: they neither send nor answer.
    for (uint32_t i = 0; i < size(); ++i)
        if (!silent_[i]) nodes_[i]->tick(elapsedMs);
}

void SimulatedNetwork::advance(int64_t ms, int32_t stepMs)
{
    // Only whole steps are taken: 2500 ms in steps of 1000 moves the clock by 3000. The clock
    // moves before the ticks so that tasks see the new time, and what they send is delivered
    // before the next step.
    for (int64_t done = 0; done < ms; done += stepMs) {
        clock_.advance(stepMs);
        tickAll(stepMs);
        network_.pumpUntilQuiet();
    }
}

void SimulatedNetwork::settle()
{
    SimNode& entry = *nodes_[0];
    // Each node greets the entry node once it is there; silent ones greet
    // and then never answer again.
    for (uint32_t i = 1; i < size(); ++i) {
        nodes_[i]->booter.addBootNode(entry.context.ownIp, entry.context.ownPort);
        network_.pumpUntilQuiet();
        // Silenced only after its greeting was delivered, so other nodes may hold it as a contact
        // that later times out.
        if (silent_[i]) network_.setSilent(nodes_[i]->context.ownIp, nodes_[i]->context.ownPort, true);
    }
    advance(20000);
    // Two rounds of 130 seconds follow the first 20, so settling takes 280 simulated seconds.
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < size(); ++i)
            if (!silent_[i]) nodes_[i]->publicizeSelf();
        advance(130000);
    }
}

SimulatedNetwork::Lookup SimulatedNetwork::lookup(uint32_t from, const Hash128& target)
{
    Lookup result;
    SimNode& node = *nodes_[from];
    FirstDestination listener(target);
    const uint64_t sentBefore = network_.sent();
    node.explorers.explore(&listener);
    // Hop by hop; when the network is quiet and nothing came, time moves on
    // (the time-outs of silent nodes), for at most two minutes.
    for (int64_t waitedMs = 0; !listener.found && waitedMs <= 120000;) {
        // Delivering queued datagrams counts as a hop and costs no simulated time; the clock moves
        // only once the queue is empty.
        if (network_.queued() > 0) {
            network_.pump();
            ++result.hops;
            continue;
        }
        // Nothing more can come once the explorer has reported the end and waits for no reply, so
        // the remaining time is not spent.
        if (listener.exhausted && node.explorers.find(target) && node.explorers.find(target)->waiting() == 0) break;
        clock_.advance(1000);
        tickAll(1000);
        waitedMs += 1000;
    }
    // The listener lives on this stack frame and must be taken out before returning.
    node.explorers.leave(&listener);
    result.found = listener.found;
    result.nearest = listener.nearest;
    // A difference of the network's total, so traffic from other nodes' tasks during the lookup is
    // included.
    result.datagrams = network_.sent() - sentBefore;
    return result;
}

uint32_t SimulatedNetwork::nearestAnswering(const Hash128& target) const
{
    uint32_t best = 0;
    bool any = false;
    for (uint32_t i = 0; i < size(); ++i) {
        if (silent_[i]) continue;
        // The first answering node is taken without a comparison, as best does not name a
        // candidate before that.
        if (!any || isNearer(target, nodes_[i]->context.ownId, nodes_[best]->context.ownId)) best = i;
        any = true;
    }
    return best;
}
