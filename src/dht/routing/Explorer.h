#pragma once
// The iterative lookup toward one 128-bit target.
//
// It starts from the closest known contacts, asks them for nodes nearer the
// target (opcode 14), folds the answers (opcode 15) into a candidate list
// sorted by distance, and hands the nearest nodes that answered to its
// listeners as destinations, strictly nearest first. At most three requests
// are outstanding at once. A candidate that fails is reported (opcode 33) to
// every node that named it.
//
// ExplorerList keeps one explorer per target, shared by every listener with
// that target; an explorer lives while it has listeners. Candidates are
// never removed, so a later listener receives the destinations already
// found.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids/Hash128.h"
#include "dht/rpc/ReplyListener.h"

class DestCallback;
class ExplorerList;
class Node;
class NodeWithParents;
struct FlockContext;

class Explorer : public ReplyListener {
public:
    // Requests outstanding at once.
    static constexpr int32_t kMaxActive = 3;
    // Contacts taken from the own table at the start, at least.
    static constexpr int32_t kMinStart = 10;
    static constexpr int32_t kAskTimeoutMs = 10000;
    // Candidates kept at most; beyond it the farthest unasked ones go.
    static constexpr uint32_t kMaxCandidates = 1000;

    Explorer(FlockContext& context, const Hash128& target);
    ~Explorer() override;
    Explorer(const Explorer&) = delete;
    Explorer& operator=(const Explorer&) = delete;

    const Hash128& target() const { return target_; }
    int32_t wanted() const { return wanted_; }

    void addListener(DestCallback* listener);
    // False when the listener was not one of this explorer's.
    bool removeListener(DestCallback* listener);
    bool hasListener(const DestCallback* listener) const;
    bool hasListeners() const { return !listeners_.empty(); }

    // A 15 for this target: its nodes become candidates, the answering node
    // GOOD. Other opcodes or targets: 0 with the stream restored.
    int onReply(Node& node, UDPMessage& message) override;
    // An unanswered 14, or a destination that did not answer a listener.
    int onTimeout(Node& node) override;

    // A candidate (a copy); parent (may be null) joins its parents.
    void addCandidate(const Node& node, const Node* parent);

    uint32_t candidateCount() const { return static_cast<uint32_t>(candidates_.size()); }
    const NodeWithParents& candidate(uint32_t i) const { return *candidates_[i]; }
    // How many candidates are asked and not yet resolved.
    int32_t waiting() const;
    // No candidate is left to ask or waiting for: nothing more will be
    // handed out unless a destination fails.
    bool exhausted() const;

    // Set while an operation of the explorer runs (ExplorerList deletes it
    // only when idle).
    bool busy() const { return busy_ > 0; }

private:
    void step();
    void askNode(NodeWithParents& candidate);
    void makeDestination(NodeWithParents& candidate);
    void reportFailure(const NodeWithParents& candidate);
    void sortCandidates();
    NodeWithParents* findCandidate(const Hash128& id) const;

    FlockContext& context_;
    Hash128 target_;
    int32_t wanted_ = 0;
    std::vector<std::unique_ptr<NodeWithParents>> candidates_;
    std::vector<DestCallback*> listeners_;
    int busy_ = 0;
};

class ExplorerList {
public:
    explicit ExplorerList(FlockContext& context);
    ~ExplorerList();
    ExplorerList(const ExplorerList&) = delete;
    ExplorerList& operator=(const ExplorerList&) = delete;

    // The explorer of the listener's target (made when there is none) gets
    // the listener.
    void explore(DestCallback* listener);
    // The listener leaves its explorer; an explorer left without listeners
    // is deleted (once none of its operations is running).
    void leave(DestCallback* listener);
    // A destination did not answer the listener.
    void onTimeout(const Node& node, DestCallback* listener);

    Explorer* find(const Hash128& target) const;
    size_t size() const { return explorers_.size(); }

private:
    void sweep();

    FlockContext& context_;
    std::vector<std::unique_ptr<Explorer>> explorers_;
    std::vector<std::unique_ptr<Explorer>> retired_;
};
