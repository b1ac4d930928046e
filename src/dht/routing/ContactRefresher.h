#pragma once
// The gate through which contacts enter and leave the routing table, and the
// task that keeps the node visible.
//
// Every contact learned from the network is offered through addContact;
// every unanswered request is charged through onContactFailed. A contact
// dropped at its fifth failure is re-checked (opcode 12) after
// failures² × 5 s, again with one more failure each time a check goes
// unanswered, and given up at 5. While under check it cannot be re-added by
// other nodes' answers. The task also pushes the network-size estimates at
// a slowly growing interval and publicizes the own node every 20 minutes.
#include <cstdint>
#include <functional>

#include "core/task/TimeSliceTask.h"
#include "dht/routing/NodeList.h"
#include "dht/rpc/ReplyListener.h"

class Hash128;
class Node;
class i4_file;
struct FlockContext;

class ContactRefresher : public TimeSliceTask, public ReplyListener {
public:
    static constexpr int64_t kFirstEstimateIntervalMs = 5000;
    static constexpr int64_t kEstimateIntervalStepMs = 6000;
    static constexpr int64_t kMaxEstimateIntervalMs = 360000;
    static constexpr int64_t kPublicizeIntervalMs = 1200000;
    static constexpr int64_t kFirstPublicizeTimerMs = 600000;
    static constexpr int64_t kCheckUnitMs = 5000;
    static constexpr int32_t kCheckTimeoutMs = 35000;

    explicit ContactRefresher(FlockContext& context);
    ~ContactRefresher() override;
    ContactRefresher(const ContactRefresher&) = delete;
    ContactRefresher& operator=(const ContactRefresher&) = delete;

    // Offers a contact to the routing table (ignored while its ID is under
    // check).
    void addContact(const Node& node);
    // A request to node went unanswered.
    void onContactFailed(const Node& node);

    bool doTask(int32_t elapsedMs) override;
    int onReply(Node& node, UDPMessage& message) override;
    int onTimeout(Node& node) override;

    bool isUnderCheck(const Hash128& id) const;
    // Nodes under check plus checks queued (the count the contact view shows).
    uint32_t nodeCount() const { return underCheck_.count() + queue_.count(); }
    uint32_t queuedChecks() const { return queue_.count(); }
    int64_t estimateIntervalMs() const { return estimateIntervalMs_; }

    // What the task triggers; the node's builder sets them (the facade:
    // estimates to the UI, a HelloRequester for the own ID over 20 nodes).
    std::function<void()> pushEstimates;
    std::function<void()> publicizeSelf;

private:
    void scheduleCheck(const Node& node);
    void sendCheck(const Node& node);

    FlockContext& context_;
    NodeList queue_;       // ContactNode
    NodeList underCheck_;  // ContactNode
    int64_t estimateTimerMs_ = 0;
    int64_t estimateIntervalMs_ = kFirstEstimateIntervalMs;
    int64_t publicizeTimerMs_ = kFirstPublicizeTimerMs;
};

// Reads one node record from stream. A node with UDP port 4672 or an IP the
// IP blacklist refuses is dropped (null); any other is offered to the
// node's ContactRefresher and returned (the caller owns it). Raises i4_err
// when the stream runs short.
Node* acceptNodeRecord(FlockContext& context, i4_file& stream);
