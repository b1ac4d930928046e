/*
 * Matches incoming answers to the requests this node has sent, by the sender's address and port,
 * and lets the waiting listeners decide whether an answer is theirs. A request is held as a
 * pending entry with two countdowns: one until its listener is told of the timeout, one until the
 * contact itself is reported as failed. Listeners may send or cancel while the list is being
 * walked, so entries are first marked as ended, and sweep() removes them once no walk is running.
 */
#include "dht/rpc/FlockReplyServer.h"

#include <iterator>

#include "dht/rpc/AnswerBudget.h"
#include "dht/routing/ContactRefresher.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockServer.h"
#include "dht/rpc/ReplyListener.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "net/IPv4.h"

namespace {

// The opcode just brings a datagram here; which request it answers is settled in offer().
constexpr uint8_t kReplyOpcodes[] = {
    flock_op::kHelloAnswer,   flock_op::kFoundNodes,   flock_op::kSearchResult,    flock_op::kSearchEnd,
    flock_op::kPublishAnswer, flock_op::kCallRelayed,  flock_op::kCallNotRelayed, flock_op::kCallRelayedAddress,
};

// Counts one walk of the pending list for as long as it lasts, however it
// ends: a listener that raises (a reply cut short) must not leave the count
// up, or the ended entries would never be dropped again.
class WalkScope {
public:
    explicit WalkScope(int& walking) : walking_(walking) { ++walking_; }
    ~WalkScope() { --walking_; }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;

private:
    int& walking_;
};

}  // namespace

FlockReplyServer::FlockReplyServer(FlockContext& context) : context_(context) {}

FlockReplyServer::~FlockReplyServer() = default;

void FlockReplyServer::registerHandlers(FlockDatagramSink& dispatch)
{
    for (uint8_t opcode : kReplyOpcodes) dispatch.setHandler(opcode, this);
}

void FlockReplyServer::sendAndExpect(const void* body, int64_t length, int32_t replyTimeoutMs,
                                     const Node& node, ReplyListener* listener)
{
    // The entry goes in before the datagram leaves, because an in-memory network may deliver the
    // answer before sendDatagram() returns.
    pending_.push_back(Pending{replyTimeoutMs, kLifeMs, listener, node});
    if (context_.endpoint != nullptr)
        context_.endpoint->sendDatagram(node.ip, static_cast<uint16_t>(node.port), body, length);
}

void FlockReplyServer::cancelListener(ReplyListener* listener)
{
    // The entry stays without a listener, so a late answer still verifies the address and ends the
    // entry before it can report the contact as failed.
    for (Pending& entry : pending_)
        if (entry.listener == listener) entry.listener = nullptr;
}

size_t FlockReplyServer::pending() const
{
    size_t n = 0;
    for (const Pending& entry : pending_)
        if (!entry.ended) ++n;
    return n;
}

void FlockReplyServer::sweep()
{
    // A listener that sends can cause a nested onMessage() while the outer walk still holds an
    // entry; the outer call sweeps afterwards.
    if (walking_ > 0) return;
    pending_.remove_if([](const Pending& entry) { return entry.ended; });
}

void FlockReplyServer::onMessage(UDPMessage& message)
{
    const uint32_t ip = socketPeerAddress(message.sender);
    const uint16_t port = message.sender ? message.sender->port() : 0;
    const bool known = offer(message, ip, port);
    if (known && context_.server != nullptr) context_.server->budget().markVerified(ip, port);
    sweep();
}

bool FlockReplyServer::offer(UDPMessage& message, uint32_t ip, uint16_t port)
{
    const WalkScope walk(walking_);
    const int64_t start = message.stream->tell();
    bool known = false;
    // Entries appended while a listener runs are walked too; they cannot
    // match an answer that came before them, so that is harmless.
    for (Pending& entry : pending_) {
        if (entry.ended || !entry.node.hasAddress(ip, port)) continue;
        // The address alone is enough to count as known, even if no listener accepts the answer.
        known = true;
        if (entry.listener == nullptr) {
            entry.ended = true;
            continue;
        }
        // An earlier listener may have read part of the message, so the next one must start from
        // the same position.
        message.stream->seek(start);
        const int result = entry.listener->onReply(entry.node, message);
        if (result == ReplyListener::kDone) {
            entry.ended = true;
            break;
        }
        if (result == ReplyListener::kMore) {
            // The listener may have been cancelled meanwhile.
            entry.replyTimeoutMs = entry.listener ? entry.listener->getTimeout() : ReplyListener::kDefaultTimeoutMs;
            entry.lifeMs = kLifeMs;
            break;
        }
    }
    return known;
}

bool FlockReplyServer::doTask(int32_t elapsedMs)
{
    if (pending_.empty()) return false;
    age(elapsedMs);
    sweep();
    return false;
}

// Needs a non-empty list, which doTask() checks, since std::prev steps back from the end.
void FlockReplyServer::age(int32_t elapsedMs)
{
    const WalkScope walk(walking_);
    // Requests sent by the listeners told below start their time next pass.
    const auto last = std::prev(pending_.end());
    for (auto it = pending_.begin();; ++it) {
        Pending& entry = *it;
        const bool isLast = it == last;
        if (entry.ended) {
            if (isLast) break;
            continue;
        }
        entry.replyTimeoutMs -= elapsedMs;
        entry.lifeMs -= elapsedMs;
        // Strictly below zero: a timeout of 10000 ms less a pass of 10000 leaves 0, and the
        // listener is told in a later pass.
        if (entry.replyTimeoutMs < 0 && entry.listener != nullptr) {
            ReplyListener* listener = entry.listener;
            // Cleared before the call, so this entry does not touch the listener again, whatever
            // onTimeout() does with it.
            entry.listener = nullptr;
            listener->onTimeout(entry.node);
        }
        if (entry.lifeMs < 0) {
            entry.ended = true;
            if (context_.refresher != nullptr) context_.refresher->onContactFailed(entry.node);
        }
        if (isLast) break;
    }
}
