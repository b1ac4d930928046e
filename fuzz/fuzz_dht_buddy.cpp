// The buddy side and the call asker under arbitrary input: each input is a
// sequence of records (u8 kind, u16 little-endian length, the bytes). Kind
// 0: a datagram to the buddy list (protocol byte first) from one of four
// senders; kind 1: a DHT TCP packet (opcode byte first) to the facade's
// handler; kind 2: a client connects (its ID the first 16 bytes) or, when
// connected, leaves; kind 3: a call-back asked for (ID, buddy address,
// ports) and answered 25/26 by datagram. Each input starts from a fresh
// node: its records run one after another on the same lists, and nothing
// carries over to the next input (a node kept from input to input left
// allocations behind on most runs, so libFuzzer ran each input twice and
// then LeakSanitizer over the whole heap, and the fuzzing slowed to a
// crawl; it also made a crash depend on the inputs before it). Only the
// facade that kind 1 goes to is made once: it is heavy to build, and those
// packets come without a connection. What they start in it still runs out
// before the next input: an "open" verdict after a retest makes the node
// known to its neighbours through a request, which the client's task
// thread ends after the request's life; nothing ticks this facade, so each
// input ends by stepping its requests past that life (left alone, one
// request and its explorer stayed per such input, and after some minutes
// libFuzzer found memory growing in global state and gave up leak checks).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FakePeerConnection.h"
#include "dht/FlockGateway.h"
#include "dht/node/FlockClock.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/reach/BuddyList.h"
#include "dht/reach/CallAsker.h"
#include "dht/reach/FlockConMessageHandler.h"
#include "dht/requests/Requester.h"
#include "dht/rpc/FlockDispatch.h"
#include "dht/rpc/FlockReplyServer.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

namespace {

class NullEndpoint : public FlockEndpoint {
public:
    bool sendDatagram(uint32_t, uint16_t, const void*, int64_t) override { return true; }
};

class PendingService : public ConnectionService {
public:
    TCPPacket* newPacket(uint32_t bodySize) override { return new TCPPacket(bodySize, 0xE3); }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    ConnectionInterface* newConnection(UserMeta*, int& status, bool, uint32_t) override
    {
        status = kConnectPending;
        return nullptr;
    }
    uint32_t doorPort() override { return 4662; }
};

struct BuddyNode {
    BuddyNode()
        : dispatch(context), replies(context), buddies(context, &service),
          asker(context, &service, nullptr)
    {
        context.quiet = true;
        context.clock = &clock;
        context.endpoint = &endpoint;
        context.dispatch = &dispatch;
        context.replies = &replies;
        context.firewall = FirewallState::open;
        buddies.registerHandlers(dispatch);
        replies.registerHandlers(dispatch);
    }
    ~BuddyNode()
    {
        for (auto& connection : clients) {
            buddies.onConnectionRemoved(connection.get());
            asker.onConnectionRemoved(connection.get());
        }
    }
    static FlockGateway& gateway()
    {
        static NullEndpoint endpoint;
        static FlockGateway* gateway = [] {
            auto* made = new FlockGateway(nullptr, nullptr);
            made->context().endpoint = &endpoint;
            made->context().quiet = true;
            return made;
        }();
        return *gateway;
    }
    // Steps the facade's requests as the task thread would once their life
    // is over: the first pass ends them, the second deletes them.
    static void settleGateway()
    {
        RequesterList* requesters = gateway().context().requesters;
        if (!requesters) return;
        requesters->doTask(int32_t(Requester::kMaxLifeMs));
        requesters->doTask(0);
    }
    static uint32_t ip(uint32_t i) { return 0x0100001E + (i << 8); }  // 30.0.i.1

    // First, so that the lists (which may still hold them) go before them.
    std::vector<std::unique_ptr<peerfake::FakePeerConnection>> clients;
    SteppedFlockClock clock;
    NullEndpoint endpoint;
    FlockContext context;
    PendingService service;
    FlockDispatch dispatch;
    FlockReplyServer replies;
    BuddyList buddies;
    CallAsker asker;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto node = std::make_unique<BuddyNode>();
    size_t at = 0;
    while (at + 3 <= size) {
        const uint32_t kind = data[at] % 4;
        const uint32_t who = (data[at] >> 2) % 4;
        const size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        if (length > size - at) break;
        const uint8_t* bytes = data + at;
        at += length;
        if (kind == 0) {
            const i4_tcpip_address sender(BuddyNode::ip(who), uint16_t(5000 + who));
            node->dispatch.receiveDatagram(bytes, int64_t(length), sender);
        } else if (kind == 1 && length >= 1) {
            FlockConMessageHandler handler(BuddyNode::gateway());
            std::vector<uint8_t> payload(bytes + 1, bytes + length);
            i4_ram_file_class stream(payload.data(), int64_t(payload.size()), 0);
            try {
                handler.handleMessage(nullptr, bytes[0], &stream);
            } catch (const i4_err&) {
                // A packet cut short: the connection's dispatch drops it.
            }
        } else if (kind == 2 && length >= 16) {
            UserMeta user;
            Hash128 id;
            std::memcpy(id.data(), bytes, 16);
            user.setUserId(id);
            user.setAddress(BuddyNode::ip(who));
            user.setPort(uint16_t(7000 + who));
            bool left = false;
            for (size_t i = 0; i < node->clients.size(); ++i) {
                if (!(node->clients[i]->peer.userId() == id)) continue;
                node->buddies.onConnectionRemoved(node->clients[i].get());
                node->asker.onConnectionRemoved(node->clients[i].get());
                node->clients.erase(node->clients.begin() + std::ptrdiff_t(i));
                left = true;
                break;
            }
            if (!left && node->clients.size() < 64) {
                node->clients.push_back(std::make_unique<peerfake::FakePeerConnection>(user));
                node->clients.back()->keepsFrames = false;
                node->buddies.onConnectionAdded(node->clients.back().get());
                node->asker.onConnectionAdded(node->clients.back().get());
            }
        } else if (kind == 3 && length >= 20) {
            UserMeta peer;
            Hash128 id;
            std::memcpy(id.data(), bytes, 16);
            peer.setUserId(id);
            peer.setAddress(bytes[16] % 4);
            peer.setPort(uint16_t(bytes[17] | bytes[18] << 8));
            peer.setBuddy(BuddyNode::ip(who), uint16_t(5000 + who));
            node->asker.askFor(&peer);
            uint8_t answer[2 + 16] = {0xE3, uint8_t(bytes[19] & 1 ? 25 : 26)};
            std::memcpy(answer + 2, id.data(), 16);
            const i4_tcpip_address sender(BuddyNode::ip(who), uint16_t(5000 + who));
            node->dispatch.receiveDatagram(answer, sizeof answer, sender);
        }
        node->clock.advance(1000);
        node->replies.doTask(1000);
        node->asker.doTask(1000);
    }
    BuddyNode::settleGateway();
    return 0;
}
