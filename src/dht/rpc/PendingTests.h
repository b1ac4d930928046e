#pragma once
// PendingTests: the firewall tests this node runs for other nodes, and which
// requests it takes on at all. A test makes this node open a TCP connection
// to the address a datagram came from, on a port the datagram names; the
// source of a datagram can be forged, so tests are few and go only to
// senders that have shown they are at their address:
// - at most kMaxTests at once in total, and one at a time per IPv4 address
//   (any UDP port); a request beyond that is ignored;
// - a sender that has not answered a request of this node from its address
//   (AnswerBudget::isVerified) is sent a hello first, and its test starts
//   only when the hello is answered; unanswered within kVerifyTimeoutMs, the
//   test is dropped unsaid; such a hello goes to an address at most once
//   every kAddressGapMs.
// A test ends when its connect is made or fails, or after kTestLifeMs.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "dht/rpc/ReplyListener.h"

struct FlockContext;

class PendingTests : public ReplyListener {
public:
    static constexpr size_t kMaxTests = 4;
    static constexpr int64_t kTestLifeMs = 60000;
    static constexpr int64_t kAddressGapMs = 10000;
    static constexpr int32_t kVerifyTimeoutMs = 5000;

    struct Test {
        uint32_t ip;
        uint32_t udpPort;
        uint32_t tcpPort;
        int64_t startedMs;
        bool verifying;
    };

    enum Admission {
        kIgnored,   // too many tests, or this unverified address was sent a hello lately
        kRepeated,  // the same request again: its test goes on
        kTaken,     // a new test (see verifying)
    };

    // connect: starts the connect of a test whose sender is verified.
    PendingTests(FlockContext& context, std::function<void(const Test&)> connect);
    ~PendingTests() override;
    PendingTests(const PendingTests&) = delete;
    PendingTests& operator=(const PendingTests&) = delete;

    // A request from ip:udpPort to test its door tcpPort. When taken, the
    // test is listed, verifying when a hello went to the sender first;
    // otherwise the caller connects at once.
    Admission admit(uint32_t ip, uint16_t udpPort, uint16_t tcpPort, bool& verifying);
    // Removes the test of ip whose door is tcpPort (not one still
    // verifying); false when there is none.
    bool take(uint32_t ip, uint32_t tcpPort, Test& test);
    // Removes the test from ip:udpPort, whatever its state.
    void drop(uint32_t ip, uint32_t udpPort);
    // Ends the tests past their life; forgets addresses past their gap.
    void expire();

    size_t size() const { return tests_.size(); }

    // ReplyListener: the answer to the hello of a verification.
    int onReply(Node& node, UDPMessage& message) override;
    int onTimeout(Node& node) override;

private:
    int64_t nowMs() const;
    Test* find(uint32_t ip);
    void verified(uint32_t ip, uint32_t udpPort);

    FlockContext& context_;
    std::function<void(const Test&)> connect_;
    std::deque<Test> tests_;
    // Unverified addresses and when their last hello went, oldest first.
    std::deque<std::pair<uint32_t, int64_t>> recent_;
};
