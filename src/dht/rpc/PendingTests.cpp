/*
 * Admits firewall test requests and carries each test to its connect. admit() either lists a test
 * for the caller to connect at once, or lists it as verifying and sends a hello through the reply
 * server, which later calls onReply or onTimeout. These lead to verified(), which starts the
 * connect, or to drop(). take() hands a started test back by its TCP port. tests_ and recent_ are
 * appended to with the current time, so both stay oldest first, which expire() relies on.
 */
#include "dht/rpc/PendingTests.h"

#include <utility>

#include "dht/node/FlockClock.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/rpc/FlockServer.h"
#include "dht/routing/Node.h"
#include "i4min/string/i4_str.h"
#include "net/IPv4.h"
#include "net/UDPDynamicAnnex.h"

namespace {

// Addresses remembered for their gap at most (the oldest are forgotten).
constexpr size_t kMaxRemembered = 1024;

}  // namespace

PendingTests::PendingTests(FlockContext& context, std::function<void(const Test&)> connect)
    : context_(context), connect_(std::move(connect))
{
}

PendingTests::~PendingTests()
{
    // The reply server keeps a plain pointer to this listener, and its pending replies can outlive
    // this object.
    if (context_.replies != nullptr) context_.replies->cancelListener(this);
}

int64_t PendingTests::nowMs() const
{
    // Without a clock the time stands at 0, so no test or address ever grows old.
    return context_.clock ? context_.clock->nowMs() : 0;
}

PendingTests::Test* PendingTests::find(uint32_t ip)
{
    for (Test& test : tests_)
        if (test.ip == ip) return &test;
    return nullptr;
}

void PendingTests::expire()
{
    // Both lists are in time order, so each loop can stop at the first entry still young enough. A
    // test started at 1000 is removed from 61000 on.
    const int64_t now = nowMs();
    while (!tests_.empty() && now - tests_.front().startedMs >= kTestLifeMs) tests_.pop_front();
    while (!recent_.empty() && now - recent_.front().second >= kAddressGapMs) recent_.pop_front();
}

PendingTests::Admission PendingTests::admit(uint32_t ip, uint16_t udpPort, uint16_t tcpPort, bool& verifying)
{
    // Ended tests go first, or they would still take up places and block their address.
    expire();
    verifying = false;
    i4_str text;
    // Looked up before the limit on tests, so a repeated request is recognised even when the list
    // is full. It does not renew startedMs, so repeating cannot prolong a test.
    if (const Test* running = find(ip)) {
        if (running->udpPort == udpPort && running->tcpPort == tcpPort) return kRepeated;
        flockPrintVerbose(context_, "Firewall test for %s:%d ignored: one is under way\n", ipToText(ip, text),
                          int(udpPort));
        return kIgnored;
    }
    if (tests_.size() >= kMaxTests) {
        flockPrintVerbose(context_, "Firewall test for %s:%d ignored: %d under way\n", ipToText(ip, text),
                          int(udpPort), int(tests_.size()));
        return kIgnored;
    }
    AnswerBudget* budget = context_.server != nullptr ? &context_.server->budget() : nullptr;
    // True only when both the budget and the reply server exist; the uses of budget and
    // context_.replies below depend on that. The value has a meaning for the caller only together
    // with kTaken.
    verifying = budget != nullptr && !budget->isVerified(ip, udpPort) && context_.replies != nullptr;
    // An unverified sender may be forged: its address gets a hello at most
    // once a gap. A verified one has shown it is there and is tested when
    // it asks (one at a time).
    if (verifying) {
        for (const auto& [address, when] : recent_) {
            if (address != ip) continue;
            flockPrintVerbose(context_, "Firewall test for %s:%d ignored: tested lately\n", ipToText(ip, text),
                              int(udpPort));
            return kIgnored;
        }
    }
    // A hello to the sender, whose answer shows the request came from
    // there; it is paid like any answer to an unverified sender.
    uint8_t hello[1 + Node::kRecordSize];
    hello[0] = flock_op::kHello;
    FlockServer::ownNode(context_).toBytes(hello + 1);
    // Paid before anything is recorded, so a refusal leaves no test and no remembered address
    // behind. The added 1 is the protocol byte.
    if (verifying && !budget->allow(ip, udpPort, int64_t(sizeof hello) + 1)) return kIgnored;
    const int64_t now = nowMs();
    if (verifying) {
        if (recent_.size() >= kMaxRemembered) recent_.pop_front();
        recent_.emplace_back(ip, now);
    }
    // Listed before the hello goes out, so that its answer finds the test.
    tests_.push_back(Test{ip, udpPort, tcpPort, now, verifying});
    if (verifying)
        context_.replies->sendAndExpect(hello, sizeof hello, kVerifyTimeoutMs, Node(Hash128(), ip, udpPort, 0), this);
    return kTaken;
}

// A test still verifying is passed over because its connect has not been started, so no connect
// result can belong to it.
bool PendingTests::take(uint32_t ip, uint32_t tcpPort, Test& test)
{
    for (auto it = tests_.begin(); it != tests_.end(); ++it) {
        if (it->ip != ip || it->tcpPort != tcpPort || it->verifying) continue;
        test = *it;
        tests_.erase(it);
        return true;
    }
    return false;
}

void PendingTests::drop(uint32_t ip, uint32_t udpPort)
{
    for (auto it = tests_.begin(); it != tests_.end(); ++it) {
        if (it->ip != ip || it->udpPort != udpPort) continue;
        tests_.erase(it);
        return;
    }
}

void PendingTests::verified(uint32_t ip, uint32_t udpPort)
{
    for (Test& test : tests_) {
        if (test.ip != ip || test.udpPort != udpPort || !test.verifying) continue;
        // Cleared before connecting, so that take() can find the test from within connect_ and a
        // second answer does not connect again. The copy and the return keep the code off the list
        // once connect_ may have erased from it.
        test.verifying = false;
        const Test copy = test;
        if (connect_) connect_(copy);  // may drop the test
        return;
    }
}

int PendingTests::onReply(Node& node, UDPMessage& message)
{
    // Only the opcode is looked at, so the stream position is unchanged when the answer is left to
    // another listener.
    if (message.opcode != flock_op::kHelloAnswer) return kNotMine;
    verified(node.ip, node.port);
    return kDone;
}

int PendingTests::onTimeout(Node& node)
{
    // Another request of this node may have had the hello's answer.
    if (context_.server != nullptr && context_.server->budget().isVerified(node.ip, uint16_t(node.port))) {
        verified(node.ip, node.port);
        return 0;
    }
    // drop() removes a test in any state, so it is called only once a verifying one is found here;
    // a test already connecting is left alone. The loop has to end after the erase.
    for (const Test& test : tests_) {
        if (test.ip != node.ip || test.udpPort != node.port || !test.verifying) continue;
        i4_str text;
        flockPrintVerbose(context_, "Firewall test for %s:%d dropped: the hello went unanswered\n",
                          ipToText(node.ip, text), int(node.port));
        drop(node.ip, node.port);
        break;
    }
    return 0;
}
