#pragma once
// Requester: carries one request (publicize the own node, search, publish
// an entry) to the nodes nearest a target. It asks the explorer of its
// target for destinations, sends each its datagram through the reply server
// and ends when enough nodes have answered (done reaches the maximum), when
// the explorer has nothing more to offer and nothing is in flight, or at the
// latest kMaxLifeMs after it started.
//
// A requester is created with new, started once and ends itself (finish):
// it leaves its explorer, detaches from the reply server, runs its end step
// and is deleted, at once or (when it belongs to a RequesterList) at that
// list's next pass.

#include <cstdint>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/task/TimeSliceTask.h"
#include "dht/routing/DestCallback.h"
#include "dht/routing/Node.h"
#include "dht/rpc/ReplyListener.h"

struct FlockContext;
class RequesterList;

class Requester : public DestCallback, public ReplyListener {
public:
    static constexpr int64_t kMaxLifeMs = 120000;

    Requester(FlockContext& context, const Hash128& target, int32_t maxNodes);
    ~Requester() override;
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    // DestCallback.
    const Hash128& getTarget() const override { return target_; }
    int32_t nodesWanted() const override { return maxNodes_ - done_; }
    // Ignored once in flight + done reach the maximum; else the node is
    // asked (a copy joins the asked list).
    void onDestination(const Node& node) override;
    void noMoreDestinations() override;

    // ReplyListener: answers go to onMessage.
    int onReply(Node& node, UDPMessage& message) override { return onMessage(node, message); }
    // For an asked node: it leaves the list and the explorer is told (it
    // marks the node failed and offers the next). Answers 0.
    int onTimeout(Node& node) override;

    virtual const char* name() const = 0;
    // Hands the requester to the explorer list.
    virtual void start();
    // Ends the requester (see above); safe to call once only.
    void finish();
    bool finished() const { return finished_; }

    // Age in ms; ends the requester past kMaxLifeMs.
    void age(int32_t elapsedMs);

    int32_t maxNodes() const { return maxNodes_; }
    int32_t inFlight() const { return inFlight_; }
    int32_t done() const { return done_; }
    const std::vector<Node>& asked() const { return asked_; }

protected:
    virtual void send(const Node& node) = 0;
    virtual int onMessage(Node& node, UDPMessage& message) = 0;
    // The end step of a kind, run once by finish.
    virtual void onFinish() {}

    // For an asked node: in flight - 1, it leaves the list, done + 1; the
    // requester finishes when done reaches the maximum.
    void onNodeDone(const Node& node);
    bool isAsked(const Node& node) const;
    // Whether the answer holds at least `bytes` more from its stream's
    // position; when it does not, a verbose line names the short answer,
    // which the caller refuses.
    bool holds(const Node& node, const UDPMessage& message, int64_t bytes) const;
    // Marks the requester started (joining the requester list) without an
    // explorer: for a request to a node given in advance.
    void startAlone();
    // Finishes when the explorer is exhausted and nothing is in flight.
    void checkIdle();

    FlockContext& context_;

private:
    bool removeAsked(const Node& node);

    Hash128 target_;
    int32_t maxNodes_;
    int32_t inFlight_ = 0;
    int32_t done_ = 0;
    std::vector<Node> asked_;
    int64_t ageMs_ = 0;
    bool started_ = false;
    bool exploring_ = false;
    bool exhausted_ = false;
    bool finished_ = false;
    bool detached_ = false;
};

// The live requesters of a node. A requester started while the list exists
// joins it; the list's task ends requesters past their life and deletes the
// finished ones. Deleting the list deletes every requester it holds without
// their end steps.
class RequesterList : public TimeSliceTask {
public:
    explicit RequesterList(FlockContext& context);
    ~RequesterList() override;
    RequesterList(const RequesterList&) = delete;
    RequesterList& operator=(const RequesterList&) = delete;

    bool doTask(int32_t elapsedMs) override;

    void add(Requester* requester);
    // Live (not finished) requesters.
    size_t live() const;
    size_t size() const { return requesters_.size(); }

private:
    FlockContext& context_;
    std::vector<Requester*> requesters_;
    bool ticking_ = false;
};
