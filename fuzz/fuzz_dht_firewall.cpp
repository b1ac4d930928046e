// The datagrams of the firewall test (22, 23, 28, 29, 30 to the tested node,
// 27 to a tester) into a node whose test runs: three contacts are its
// testers, and each input is a sequence of datagrams (u8 sender index, u16
// little-endian length, the bytes, protocol byte first), the task stepped
// after each. The state carries over from input to input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records/Service.h"
#include "dht/reach/BuddyList.h"
#include "dht/routing/ContactList.h"
#include "dht/reach/FirewallTask.h"
#include "dht/node/FlockClock.h"
#include "dht/node/FlockContext.h"
#include "dht/rpc/FlockDispatch.h"
#include "dht/node/FlockEndpoint.h"
#include "i4min/net/i4_address.h"

namespace {

// Reports success for every datagram and drops it, so nothing leaves the process and callers that
// check the result carry on as if it was sent.
class NullEndpoint : public FlockEndpoint {
public:
    bool sendDatagram(uint32_t, uint16_t, const void*, int64_t) override { return true; }
};

// Answers the task's host calls with fixed values or does nothing; only setOwnAddress changes
// state, writing the address into the shared context.
class QuietHost : public FirewallHost {
public:
    explicit QuietHost(FlockContext& context) : context_(context) {}
    uint16_t doorPort() override { return 4711; }
    void setOwnAddress(uint32_t ip) override { context_.ownIp = ip; }
    void updateLocator() override {}
    std::string locator() override { return "bcp://x"; }
    void publish(const Service&, bool, double, PublishCallback*) override {}
    void unpublish(const Service&) override {}
    PublishCallback* sourceCallback() override { return nullptr; }
    void publicizeOwnNode() override {}
    ConnectionInterface* connectTo(UserMeta&, int& status) override
    {
        // Status and null pointer go together: the caller learns at once that no connection came
        // about, and gets nothing to own.
        status = kConnectRefused;
        return nullptr;
    }
    void setBuddyAddress(uint32_t, uint16_t) override {}
    void verdictReached(uint32_t) override {}

private:
    FlockContext& context_;
};

// Members are built in declaration order, so context must stay above the members that take a
// reference to it, and host above task.
struct TestedNode {
    TestedNode() : contacts(context), dispatch(context), host(context), task(context, host), buddies(context)
    {
        context.quiet = true;
        context.clock = &clock;
        context.endpoint = &endpoint;
        context.contacts = &contacts;
        context.dispatch = &dispatch;
        context.ownPort = 4000;
        task.registerHandlers(dispatch);
        buddies.registerHandlers(dispatch);
        for (uint32_t i = 0; i < 3; ++i) {
            Hash128 id;
            id[0] = uint8_t(0x10 * (i + 1));
            contacts.add(Node(id, ip(i), port(i), 0));
        }
    }
    // Used both for the stored contacts and for the senders below, so the two match; i = 2 gives
    // 0x0100021E.
    static uint32_t ip(uint32_t i) { return 0x0100001E + (i << 8); }  // 30.0.i.1
    static uint16_t port(uint32_t i) { return uint16_t(5000 + i); }

    SteppedFlockClock clock;
    NullEndpoint endpoint;
    FlockContext context;
    ContactList contacts;
    FlockDispatch dispatch;
    QuietHost host;
    FirewallTask task;
    BuddyList buddies;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TestedNode* node = new TestedNode();
    // A test still running from the previous input goes on; only a node in another state is
    // started again.
    if (node->task.state() != FirewallTask::kTesting) node->task.retest();
    node->task.doTask(1);
    size_t at = 0;
    while (at + 3 <= size) {
        // 0 to 2 pick a contact; 3 is a stranger whose address and port match none of them. A byte
        // of 7 gives 3.
        const uint32_t who = data[at] % 4;
        const size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        // at is at most size here, so the subtraction cannot wrap. A length past the end drops the
        // rest of the input, while a zero length still delivers an empty datagram.
        if (length > size - at) break;
        const i4_tcpip_address sender(who < 3 ? TestedNode::ip(who) : 0x0100002Au,
                                      who < 3 ? TestedNode::port(who) : 6000);
        node->dispatch.receiveDatagram(data + at, int64_t(length), sender);
        // Only the task is told of the 1000; the node's stepped clock is not advanced in this
        // loop.
        node->task.doTask(1000);
        at += length;
    }
    return 0;
}
