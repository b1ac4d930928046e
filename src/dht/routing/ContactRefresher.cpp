/*
 * Decides when contacts return to the routing table after failing, and runs the node's periodic
 * duties. A contact that the table drops gets two copies: one in underCheck_ that stays until the
 * matter is settled, and one in queue_ that lives only until its check is sent. doTask counts the
 * queue down and sends what is due; onReply and onTimeout then close the check or queue the next
 * one.
 */
#include "dht/routing/ContactRefresher.h"

#include "dht/routing/ContactList.h"
#include "dht/routing/ContactNode.h"
#include "dht/routing/NodeList.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/rpc/FlockServer.h"
#include "dht/routing/Node.h"
#include "net/PersistedBlacklist.h"

ContactRefresher::ContactRefresher(FlockContext& context) : context_(context) {}

ContactRefresher::~ContactRefresher()
{
    // Checks sent earlier still name this object as their listener, so it must be withdrawn before
    // it is gone.
    if (context_.replies) context_.replies->cancelListener(this);
}

bool ContactRefresher::isUnderCheck(const Hash128& id) const
{
    return underCheck_.findById(id) != nullptr;
}

void ContactRefresher::addContact(const Node& node)
{
    if (isUnderCheck(node.id) || !context_.contacts) return;
    context_.contacts->add(node);
}

void ContactRefresher::onContactFailed(const Node& node)
{
    if (isUnderCheck(node.id) || !context_.contacts) return;
    if (!context_.contacts->noteFailure(node)) return;
    // This entry blocks addContact for the ID and carries the failure count from check to check.
    underCheck_.append(new ContactNode(node));
    scheduleCheck(node);
}

void ContactRefresher::scheduleCheck(const Node& node)
{
    const int64_t failures = node.failures;
    // 3 failures wait 9 × 5 s = 45 s, 4 wait 80 s.
    queue_.append(new ContactNode(node, failures * failures * kCheckUnitMs));
}

void ContactRefresher::sendCheck(const Node& node)
{
    if (!context_.replies) return;
    uint8_t body[1 + Node::kRecordSize];
    body[0] = flock_op::kHello;
    FlockServer::ownNode(context_).toBytes(body + 1);
    context_.replies->sendAndExpect(body, sizeof body, kCheckTimeoutMs, node, this);
}

bool ContactRefresher::doTask(int32_t elapsedMs)
{
    estimateTimerMs_ += elapsedMs;
    if (estimateTimerMs_ > estimateIntervalMs_) {
        // The pushes come after 5 s, then 11 s, 17 s and so on, until the interval stays at 360 s.
        estimateIntervalMs_ += kEstimateIntervalStepMs;
        if (estimateIntervalMs_ > kMaxEstimateIntervalMs) estimateIntervalMs_ = kMaxEstimateIntervalMs;
        estimateTimerMs_ = 0;
        if (pushEstimates) pushEstimates();
    }
    publicizeTimerMs_ += elapsedMs;
    // The timer starts at 10 minutes, so the first round comes after 10 more and later ones after
    // 20.
    if (publicizeTimerMs_ > kPublicizeIntervalMs) {
        publicizeTimerMs_ = 0;
        if (publicizeSelf) publicizeSelf();
    }
    // Checks whose timer ran out go out now; sending may queue nothing
    // back here, so the walk is over a snapshot.
    std::vector<Node*> due;
    for (Node* node : queue_) {
        auto* waiting = static_cast<ContactNode*>(node);
        waiting->timerMs -= elapsedMs;
        if (waiting->timerMs < 0) due.push_back(waiting);
    }
    for (Node* node : due) {
        // Once released, the node belongs to this loop, which deletes it after the check has used
        // it.
        queue_.release(node);
        sendCheck(*node);
        delete node;
    }
    return false;
}

int ContactRefresher::onReply(Node& node, UDPMessage& /*message*/)
{
    if (!underCheck_.removeById(node.id)) return kNotMine;
    // Any answer from the checked address brings the contact back.
    node.failures = 0;
    if (context_.contacts) context_.contacts->add(node);
    return kDone;
}

int ContactRefresher::onTimeout(Node& node)
{
    Node* entry = underCheck_.findById(node.id);
    if (!entry) return 0;
    entry->failures += 1;
    // An entry going from 2 to 3 failures is checked again after 45 s; one reaching 5 is
    // forgotten, and its ID may be offered anew.
    if (entry->failures < ContactList::kMaxFailures) {
        scheduleCheck(*entry);
    } else {
        if (context_.contacts) context_.contacts->remove(node.id);
        underCheck_.removeById(node.id);
    }
    return 1;
}

Node* acceptNodeRecord(FlockContext& context, i4_file& stream)
{
    Node* node = readAllowedNode(stream);
    if (node == nullptr) return nullptr;
    if (context.refresher) context.refresher->addContact(*node);
    return node;
}
