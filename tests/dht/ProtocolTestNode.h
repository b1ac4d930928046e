#pragma once
// One DHT node for the protocol tests: its parts wired through a context, a
// stepped clock, and an endpoint that records what the node sends instead of
// sending it. Datagrams reach the node through deliver(), as its socket or
// an in-memory network would hand them over.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/records/Service.h"
#include "dht/routing/ContactList.h"
#include "dht/routing/ContactRefresher.h"
#include "dht/node/FlockClock.h"
#include "dht/node/FlockContext.h"
#include "dht/rpc/FlockDispatch.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/rpc/FlockServer.h"
#include "dht/routing/Node.h"
#include "dht/routing/NodeList.h"
#include "dht/requests/Requester.h"
#include "dht/directory/ServiceDirectory.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"

namespace dhttest {

// An address in the system's convention from its four octets.
constexpr uint32_t ipOf(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

inline Hash128 idOf(uint8_t first, uint8_t last = 0)
{
    Hash128 id;
    id[0] = first;
    id[15] = last;
    return id;
}

struct Sent {
    uint32_t ip;
    uint16_t port;
    std::string bytes;  // protocol byte first
    uint8_t opcode() const { return bytes.size() > 1 ? uint8_t(bytes[1]) : 0; }
};

class RecordingEndpoint : public FlockEndpoint {
public:
    bool sendDatagram(uint32_t ip, uint16_t port, const void* body, int64_t length) override
    {
        if (body == nullptr || length < 1) return false;
        std::string bytes(1, char(0xE3));
        bytes.append(static_cast<const char*>(body), static_cast<size_t>(length));
        sent.push_back({ip, port, bytes});
        return true;
    }
    std::vector<Sent> sent;
};

// Little-endian byte strings for expected datagrams.
inline std::string u8(uint32_t v) { return std::string(1, char(v & 0xFF)); }
inline std::string u16(uint32_t v) { return u8(v) + u8(v >> 8); }
inline std::string u32(uint32_t v) { return u16(v) + u16(v >> 16); }
inline std::string raw(const Hash128& id) { return std::string(reinterpret_cast<const char*>(id.data()), 16); }
inline std::string record(const Node& node)
{
    uint8_t out[Node::kRecordSize];
    node.toBytes(out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}
inline std::string wire(const Service& entry)
{
    i4SelfCleaningRamFile file(256, 256);
    const_cast<Service&>(entry).toWire(&file);
    return std::string(reinterpret_cast<const char*>(file.memoryAt(0)), size_t(file.size()));
}

struct ProtocolNode {
    explicit ProtocolNode(const Hash128& id = idOf(0x80), uint32_t ip = ipOf(11, 0, 0, 1), uint16_t port = 4000)
    {
        context.ownId = id;
        context.ownIp = ip;
        context.ownPort = port;
        context.firewall = FirewallState::open;
        context.quiet = true;
        context.clock = &clock;
        context.endpoint = &endpoint;
        context.blackList = &blackList;
        context.directory = &directory;
        contacts = std::make_unique<ContactList>(context);
        context.contacts = contacts.get();
        refresher = std::make_unique<ContactRefresher>(context);
        context.refresher = refresher.get();
        dispatch = std::make_unique<FlockDispatch>(context);
        context.dispatch = dispatch.get();
        server = std::make_unique<FlockServer>(context);
        context.server = server.get();
        replies = std::make_unique<FlockReplyServer>(context);
        context.replies = replies.get();
        requesters = std::make_unique<RequesterList>(context);
        context.requesters = requesters.get();
        server->registerHandlers(*dispatch);
        replies->registerHandlers(*dispatch);
    }
    // Parts go in the reverse order of their use of each other, each leaving
    // the context as it goes.
    ~ProtocolNode()
    {
        requesters.reset();
        context.requesters = nullptr;
        refresher.reset();
        context.refresher = nullptr;
        replies.reset();
        context.replies = nullptr;
        server.reset();
        context.server = nullptr;
        context.dispatch = nullptr;
        dispatch.reset();
        context.contacts = nullptr;
        contacts.reset();
    }

    // One datagram, whole (protocol byte first), from ip:port.
    void deliver(const std::string& bytes, uint32_t ip, uint16_t port)
    {
        i4_tcpip_address sender(ip, port);
        dispatch->receiveDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), sender);
    }
    void deliver(const std::string& bytes, const Node& from) { deliver(bytes, from.ip, uint16_t(from.port)); }

    // Steps the clock and the reply server and requester tasks.
    void step(int32_t ms)
    {
        clock.advance(ms);
        replies->doTask(ms);
        requesters->doTask(ms);
    }

    std::vector<Sent> take()
    {
        std::vector<Sent> out;
        out.swap(endpoint.sent);
        return out;
    }

    SteppedFlockClock clock;
    RecordingEndpoint endpoint;
    NodeList blackList;
    ServiceDirectory directory;
    FlockContext context;
    std::unique_ptr<ContactList> contacts;
    std::unique_ptr<ContactRefresher> refresher;
    std::unique_ptr<FlockDispatch> dispatch;
    std::unique_ptr<FlockServer> server;
    std::unique_ptr<FlockReplyServer> replies;
    std::unique_ptr<RequesterList> requesters;
};

}  // namespace dhttest
