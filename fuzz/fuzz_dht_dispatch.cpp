// The datagram dispatch of a live DHT node: one node of an in-memory network
// whose state (contacts, stored entries, pending replies, requesters, black
// list) carries over from input to input. Each input comes from a new source
// address, to which the node has just sent a hello, a search and a
// publication, so the reply handlers see answers that match. An input is a
// sequence of datagrams, each a u16 little-endian length and its bytes
// (protocol byte first, as received).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/records/Service.h"
#include "dht/requests/HelloRequester.h"
#include "dht/requests/PublishRequester.h"
#include "dht/requests/SearchRequester.h"
#include "dht/directory/ServiceSearch.h"
#include "dht/sim/SimulatedNetwork.h"
#include "i4min/net/i4_address.h"

namespace {

struct LiveNode {
    LiveNode() : node(network, clock, idFrom(0x80), 0x0100000B, 4000)
    {
        node.context.quiet = true;
        node.context.firewall = FirewallState::open;
        for (uint32_t i = 1; i <= 40; ++i) node.contacts.add(Node(idFrom(uint8_t(i * 6)), 0x0A000010 + (i << 24), 5000, 0));
        for (uint32_t i = 0; i < 30; ++i) {
            auto* entry = new Service();
            entry->serviceId = idFrom(uint8_t(i % 3));
            entry->descId = idFrom(uint8_t(100 + i));
            node.directory.add(entry, clock.epochSeconds());
        }
    }
    static Hash128 idFrom(uint8_t b)
    {
        Hash128 id;
        id[0] = b;
        id[15] = uint8_t(b * 7);
        return id;
    }

    SteppedFlockClock clock;
    MemoryNetwork network;
    SimNode node;
    uint32_t sources = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LiveNode* live = new LiveNode();
    SimNode& node = live->node;

    // A new source, which the node has asked something.
    ++live->sources;
    const uint32_t ip = 0x0000001E | ((live->sources & 0xFFFFFF) << 8);  // 30.x.y.z
    const Node source(LiveNode::idFrom(uint8_t(live->sources)), ip, 6000, 0);
    node.contacts.add(source);
    (new SearchRequester(node.context, source, ServiceSearch(LiveNode::idFrom(0)), nullptr))->start();
    auto* hello = new HelloRequester(node.context, 1);
    hello->start();
    hello->onDestination(source);
    Service published;
    published.serviceId = LiveNode::idFrom(1);
    published.descId = LiveNode::idFrom(2);
    auto* publish = new PublishRequester(node.context, published, nullptr, 1);
    publish->start();
    publish->onDestination(source);

    i4_tcpip_address sender(ip, 6000);
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t length = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
        pos += 2;
        if (length > size - pos) length = size - pos;
        node.dispatch.receiveDatagram(data + pos, int64_t(length), sender);
        pos += length;
    }
    // Time passes: answers go out, requests time out, requesters end.
    live->clock.advance(2000);
    node.tick(2000);
    live->network.pumpUntilQuiet(4);
    return 0;
}
