/*
 * Looks up the nodes nearest to a target by asking the nearest known ones, adding the nodes they
 * name and asking again. An Explorer starts from the routing table when its first listener joins;
 * after that each answer or timeout changes one candidate's state and calls step, which sends the
 * next questions and hands out destinations. ExplorerList shares one Explorer among all listeners
 * with the same target. Listeners may join or leave from inside a callback, so listener lists are
 * copied before calling out and an abandoned Explorer is kept until it is idle.
 */
#include "dht/routing/Explorer.h"

#include <algorithm>

#include "dht/routing/ContactList.h"
#include "dht/routing/DestCallback.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/rpc/FlockServer.h"
#include "dht/node/FlockUI.h"
#include "dht/routing/Node.h"
#include "dht/routing/NodeWithParents.h"
#include "i4min/file/i4_file.h"
#include "net/IPv4.h"
#include "net/UDPDynamicAnnex.h"

const char* NodeWithParents::stateName(int32_t state)
{
    switch (state) {
    case kWaiting: return "WAITING";
    case kGood: return "GOOD";
    case kDestination: return "DESTINATION";
    // Covers candidates not yet asked as well as failed ones.
    default: return "BAD";
    }
}

namespace {

// Counts the explorer's running operations for the whole scope.
class BusyScope {
public:
    // A count rather than a flag, because a listener's callback can enter the same explorer again.
    explicit BusyScope(int& busy) : busy_(busy) { ++busy_; }
    ~BusyScope() { --busy_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    int& busy_;
};

}  // namespace

Explorer::Explorer(FlockContext& context, const Hash128& target) : context_(context), target_(target)
{
    if (context_.ui) context_.ui->explorerCreated(target_);
}

Explorer::~Explorer()
{
    // Questions still open name this object as their listener, so they must be cancelled before it
    // goes.
    if (context_.replies) context_.replies->cancelListener(this);
    if (context_.ui) context_.ui->explorerDeleted(target_);
}

bool Explorer::hasListener(const DestCallback* listener) const
{
    return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void Explorer::addListener(DestCallback* listener)
{
    if (!listener || hasListener(listener)) return;
    BusyScope scope(busy_);
    listeners_.push_back(listener);
    const int32_t before = wanted_;
    // Only ever rises: when the listener that wanted the most leaves, the lookup keeps its size.
    wanted_ = std::max(wanted_, listener->nodesWanted());
    if (context_.ui) context_.ui->listenerAdded(target_);

    if (!candidates_.empty()) {
        // The destinations found so far, at once.
        for (size_t i = 0; i < candidates_.size() && hasListener(listener); ++i)
            if (candidates_[i]->state == NodeWithParents::kDestination) listener->onDestination(*candidates_[i]);
        // A listener that wants more than was looked for moves the lookup on;
        // one that joins a finished lookup hears so at once.
        if (wanted_ > before && hasListener(listener))
            step();
        else if (exhausted() && hasListener(listener))
            listener->noMoreDestinations();
        return;
    }
    if (!context_.contacts) return;
    std::vector<Node*> closest;
    // Contacts taken from the own table have no parent, since no other node named them.
    context_.contacts->findClosest(target_, std::max(wanted_, kMinStart), closest);
    for (Node* contact : closest) addCandidate(*contact, nullptr);
    // The table groups its results by bucket without ordering them across buckets, and step relies
    // on nearest first.
    sortCandidates();
    // With an empty table nothing is left to ask, so the listener hears noMoreDestinations at
    // once.
    step();
}

bool Explorer::removeListener(DestCallback* listener)
{
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end()) return false;
    listeners_.erase(it);
    if (context_.ui) context_.ui->listenerRemoved(target_);
    return true;
}

NodeWithParents* Explorer::findCandidate(const Hash128& id) const
{
    for (const auto& candidate : candidates_)
        if (candidate->id == id) return candidate.get();
    return nullptr;
}

void Explorer::addCandidate(const Node& node, const Node* parent)
{
    if (NodeWithParents* known = findCandidate(node.id)) {
        // The parents are the nodes that named this candidate and are told if it fails; each is
        // kept once so that it is told once. The known address and state stay as they are.
        if (parent && !known->parents.findById(parent->id)) known->parents.addCopy(parent, false);
        return;
    }
    if (context_.blackList && context_.blackList->findByAddress(node.ip, node.port)) return;
    auto candidate = std::make_unique<NodeWithParents>(node);
    if (parent) candidate->parents.addCopy(parent, false);
    if (context_.ui) context_.ui->candidateAdded(target_, *candidate);
    candidates_.push_back(std::move(candidate));
}

void Explorer::sortCandidates()
{
    // Only the owning pointers move, so references to candidates survive the sort. The trimming
    // below walks from the far end and skips candidates that were already asked, so the list can
    // stay above the cap when too few unasked ones remain.
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [this](const std::unique_ptr<NodeWithParents>& a, const std::unique_ptr<NodeWithParents>& b) {
                         return isNearer(target_, a->id, b->id);
                     });
    // A flood of named nodes is held to the cap: the farthest unasked go.
    for (size_t i = candidates_.size(); i > 0 && candidates_.size() > kMaxCandidates; --i)
        if (candidates_[i - 1]->state == NodeWithParents::kNew) candidates_.erase(candidates_.begin() + static_cast<long>(i - 1));
}

int32_t Explorer::waiting() const
{
    int32_t n = 0;
    for (const auto& candidate : candidates_)
        if (candidate->state == NodeWithParents::kWaiting) ++n;
    return n;
}

bool Explorer::exhausted() const
{
    // Also true for an empty list.
    for (const auto& candidate : candidates_)
        if (candidate->state == NodeWithParents::kNew || candidate->state == NodeWithParents::kWaiting) return false;
    return true;
}

void Explorer::step()
{
    // The walk goes from nearest to farthest. active counts the unanswered candidates passed so
    // far, found the destinations.
    int32_t active = 0;
    int32_t found = 0;
    // By index: a listener called from here may add listeners (never
    // candidates), and the list is never shortened during a step.
    for (size_t i = 0; i < candidates_.size(); ++i) {
        NodeWithParents& candidate = *candidates_[i];
        if (candidate.state == NodeWithParents::kWaiting) {
            if (++active >= kMaxActive) break;
        } else if (candidate.state == NodeWithParents::kNew) {
            askNode(candidate);
            if (++active >= kMaxActive) break;
        } else if (candidate.state == NodeWithParents::kDestination) {
            ++found;
        } else if (candidate.state == NodeWithParents::kGood) {
            // A node that answered becomes a destination only when no nearer one is still pending.
            // With good, waiting, good in that order, the first is handed out, while the third
            // stays good until the second answers or times out.
            if (active == 0) {
                ++found;
                makeDestination(candidate);
            }
        }
        // Enough near nodes are known, so farther candidates are left unasked.
        if (found >= wanted_) break;
    }
    // A lookup that stopped with enough destinations but still has unasked candidates is not
    // exhausted, so it stays silent.
    if (!exhausted()) return;
    // A listener may remove others while being told. hasListener compares pointers only, so one
    // that has left is never called.
    const std::vector<DestCallback*> listeners = listeners_;
    for (DestCallback* listener : listeners)
        if (hasListener(listener)) listener->noMoreDestinations();
}

void Explorer::askNode(NodeWithParents& candidate)
{
    candidate.state = NodeWithParents::kWaiting;
    if (context_.ui) context_.ui->candidateAsked(target_, candidate);
    uint8_t body[2 + Hash128::kSize];
    body[0] = flock_op::kFindNodes;
    body[1] = static_cast<uint8_t>(wanted_);
    for (size_t i = 0; i < Hash128::kSize; ++i) body[2 + i] = target_[i];
    if (context_.replies) context_.replies->sendAndExpect(body, sizeof body, kAskTimeoutMs, candidate, this);
}

void Explorer::makeDestination(NodeWithParents& candidate)
{
    // Set before anyone is told: a listener that joins during the callbacks gets this node from
    // addListener, and the copied list below keeps it from hearing twice.
    candidate.state = NodeWithParents::kDestination;
    if (context_.ui) context_.ui->candidateDestination(target_, candidate);
    // Over a copy: a listener may leave (or end) when handed a node.
    const Node destination = candidate;
    const std::vector<DestCallback*> listeners = listeners_;
    for (DestCallback* listener : listeners)
        if (hasListener(listener)) listener->onDestination(destination);
}

int Explorer::onReply(Node& node, UDPMessage& message)
{
    if (message.opcode != flock_op::kFoundNodes || !message.stream) return kNotMine;
    i4_file& stream = *message.stream;
    const int64_t start = stream.tell();
    const int64_t remaining = stream.size() - start;
    // The answer must hold at least the target and the one-byte count.
    if (remaining < static_cast<int64_t>(Hash128::kSize) + 1) return kNotMine;
    Hash128 target;
    stream.readAll(target.data(), Hash128::kSize);
    if (!(target == target_)) {
        // Rewound so that another listener can read the message from the same place.
        stream.seek(start);
        return kNotMine;
    }
    const uint32_t n = stream.read_8();
    // A count the datagram cannot hold: the whole answer is refused.
    if (remaining - static_cast<int64_t>(Hash128::kSize) - 1 < static_cast<int64_t>(n) * Node::kRecordSize) {
        stream.seek(start);
        return kNotMine;
    }
    BusyScope scope(busy_);
    if (context_.ui) context_.ui->answerReceived(target_, node.ip, static_cast<uint16_t>(node.port));
    for (uint32_t i = 0; i < n; ++i) {
        // Null means the record was refused; the rest of the answer is still read.
        std::unique_ptr<Node> named(FlockServer::acceptNode(context_, stream));
        if (named) addCandidate(*named, &node);
    }
    sortCandidates();
    if (NodeWithParents* answered = findCandidate(node.id)) {
        // Even a candidate given up after a timeout becomes good again if its answer arrives late.
        answered->state = NodeWithParents::kGood;
        if (context_.ui) context_.ui->candidateGood(target_, *answered);
    }
    // Runs last, because it needs the new candidates in order and the answering node no longer
    // waiting.
    step();
    return kDone;
}

int Explorer::onTimeout(Node& node)
{
    NodeWithParents* candidate = findCandidate(node.id);
    if (!candidate) return 0;
    BusyScope scope(busy_);
    reportFailure(*candidate);
    if (context_.ui) context_.ui->candidateFailed(target_, *candidate);
    // This may have been a destination already. Leaving that state lowers what step counts as
    // found, so step goes on to look for a replacement.
    candidate->state = NodeWithParents::kFailed;
    step();
    return 1;
}

void Explorer::reportFailure(const NodeWithParents& candidate)
{
    if (!context_.endpoint) return;
    uint8_t body[1 + Node::kRecordSize];
    body[0] = flock_op::kNodeFailed;
    candidate.toBytes(body + 1);
    // A candidate known only from the own table has no parents, so nothing is sent for it.
    for (const Node* parent : candidate.parents)
        context_.endpoint->sendDatagram(parent->ip, static_cast<uint16_t>(parent->port), body, sizeof body);
}

ExplorerList::ExplorerList(FlockContext& context) : context_(context) {}

ExplorerList::~ExplorerList() = default;

Explorer* ExplorerList::find(const Hash128& target) const
{
    // Retired explorers are not searched, so a new listener for their target starts a fresh
    // lookup.
    for (const auto& explorer : explorers_)
        if (explorer->target() == target) return explorer.get();
    return nullptr;
}

void ExplorerList::sweep()
{
    // Walks backwards so that erasing does not skip an entry. A busy explorer waits for a later
    // sweep.
    for (size_t i = retired_.size(); i > 0; --i)
        if (!retired_[i - 1]->busy()) retired_.erase(retired_.begin() + static_cast<long>(i - 1));
}

void ExplorerList::explore(DestCallback* listener)
{
    if (!listener) return;
    sweep();
    Explorer* explorer = find(listener->getTarget());
    if (!explorer) {
        explorers_.push_back(std::make_unique<Explorer>(context_, listener->getTarget()));
        explorer = explorers_.back().get();
    }
    // The listener may leave during this call and retire the explorer; its busy count keeps it
    // alive until addListener returns.
    explorer->addListener(listener);
}

void ExplorerList::leave(DestCallback* listener)
{
    for (size_t i = 0; i < explorers_.size(); ++i) {
        Explorer* explorer = explorers_[i].get();
        if (!explorer->removeListener(listener)) continue;
        if (!explorer->hasListeners()) {
            // Deleted once idle: it may be the one calling its listener now.
            retired_.push_back(std::move(explorers_[i]));
            explorers_.erase(explorers_.begin() + static_cast<long>(i));
        }
        break;
    }
    // Frees the explorer just retired if none of its operations is running.
    sweep();
}

void ExplorerList::onTimeout(const Node& node, DestCallback* listener)
{
    if (!listener) return;
    sweep();
    for (const auto& explorer : explorers_) {
        if (explorer->hasListener(listener)) {
            Node failed = node;
            // Listeners called from here may start or leave lookups and so change explorers_,
            // which is why the loop must end right after this call.
            explorer->onTimeout(failed);
            return;
        }
    }
}
