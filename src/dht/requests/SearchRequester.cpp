/*
 * Sends a search to the nodes the base class supplies, or to one fixed node, and passes the
 * entries that come back to the callback. A node may send several entries; it stays in flight
 * until its end message or a timeout. The per-node tally in answered_ limits what is taken, and
 * also decides whether an end message is believed and whether a timeout counts as an answer. When
 * the request finishes, the callback or else the UI is told.
 */
#include "dht/requests/SearchRequester.h"

#include <algorithm>

#include "core/records/Service.h"
#include "dht/routing/ContactList.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/node/FlockUI.h"
#include "dht/routing/NodeList.h"
#include "dht/requests/SearchCallbacks.h"
#include "dht/directory/ServiceDirectory.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"
#include "net/IPv4.h"
#include "net/UDPDynamicAnnex.h"

SearchRequester::SearchRequester(FlockContext& context, const ServiceSearch& search, ResultCallback* callback,
                                 int32_t maxNodes)
    : Requester(context, search.target, maxNodes), search_(new ServiceSearch(search)), callback_(callback)
{
    // Pairs with the release in the destructor. The search is an own copy, so the caller's may go
    // after construction.
    search_->addRef();
}

SearchRequester::SearchRequester(FlockContext& context, const Node& fixed, const ServiceSearch& search,
                                 ResultCallback* callback)
    : SearchRequester(context, search, callback, 1)
{
    fixed_ = new Node(fixed);
}

SearchRequester::SearchRequester(FlockContext& context, const Hash128& id, ResultCallback* callback,
                                 int32_t maxNodes)
    : SearchRequester(context, ServiceSearch(id), callback, maxNodes)
{
}

SearchRequester::~SearchRequester()
{
    delete fixed_;
    search_->release();
}

void SearchRequester::start()
{
    if (fixed_ == nullptr) {
        Requester::start();
        return;
    }
    // No explorer: the one node is asked.
    startAlone();
    // A local copy, because fixed_ is freed with this requester and the reference must hold
    // through the whole call.
    const Node fixed = *fixed_;
    onDestination(fixed);
}

void SearchRequester::send(const Node& node)
{
    i4SelfCleaningRamFile body(static_cast<int64_t>(search_->networkSize()) + 1, 1024);
    body.write_8(flock_op::kSearch);
    if (!search_->toNetwork(&body)) return;
    if (context_.replies != nullptr)
        context_.replies->sendAndExpect(body.memoryAt(0), body.size(), FlockReplyServer::kSearchTimeoutMs, node,
                                        this);
}

bool SearchRequester::hasAnswered(const Node& node) const
{
    // A node is found here from its first matching entry on, because resultsFrom creates its
    // record.
    return std::any_of(answered_.begin(), answered_.end(), [&](const auto& a) { return a.first == node.id; });
}

uint32_t& SearchRequester::resultsFrom(const Node& node)
{
    for (auto& a : answered_)
        if (a.first == node.id) return a.second;
    // The returned reference points into the vector, so it holds only until the next node is
    // added.
    answered_.emplace_back(node.id, 0);
    return answered_.back().second;
}

namespace {

// An answer 18: target, u16 next, u16 total.
constexpr int64_t kSearchEndBytes = Hash128::kSize + 2 + 2;

}  // namespace

int SearchRequester::onMessage(Node& node, UDPMessage& message)
{
    // Remembered so that a refused message can be rewound and left unread.
    const int64_t start = message.stream->tell();
    if (message.opcode == flock_op::kSearchEnd) {
        if (!holds(node, message, kSearchEndBytes)) return kNotMine;
        Hash128 target;
        if (target.read(message.stream) != int64_t(Hash128::kSize) || !(target == getTarget())) {
            message.stream->seek(start);
            return kNotMine;
        }
        const uint32_t next = message.stream->read_16();
        const uint32_t total = message.stream->read_16();
        onEnd(node, next, total);  // may end and delete this requester
        return kDone;
    }
    if (message.opcode == flock_op::kSearchResult) {
        Service entry;
        // An entry under another service id is refused before resultsFrom, so it does not make the
        // node count as having answered.
        if (!entry.fromWire(message.stream) || !(entry.serviceId == getTarget())) {
            message.stream->seek(start);
            return kNotMine;
        }
        // A node that sends more than was asked for is not heard further.
        uint32_t& taken = resultsFrom(node);
        // The smaller of the two limits applies: a search for 30 takes 30 entries from a node and
        // refuses the 31st, while one for 250 stops at 100.
        const uint32_t wanted = search_->count < ServiceDirectory::kMaxSearchResults ? search_->count
                                                                                      : ServiceDirectory::kMaxSearchResults;
        if (taken >= wanted) {
            message.stream->seek(start);
            return kNotMine;
        }
        ++taken;
        if (callback_ != nullptr) callback_->onResult(entry);
        // The node is not counted as done here, since more entries or its end message may follow.
        return kMore;
    }
    return kNotMine;
}

void SearchRequester::onEnd(Node& node, uint32_t next, uint32_t total)
{
    // An end of 0 of 7 without an entry taken is a false claim. An end of 0 of 0 is an honest
    // empty answer, and 100 of 250 after entries is a partial one; both go on below.
    if (next != total && !hasAnswered(node)) {
        // It claimed entries it did not send.
        i4_str text;
        flockPrintLine(context_, "Black Listing: (%s:%d)\n", ipToText(node.ip, text), int(node.port));
        if (context_.blackList != nullptr) {
            // Bounded: the oldest entry makes room.
            NodeList& list = *context_.blackList;
            // A node already on the list needs no room, so nothing is removed for it.
            if (list.count() >= kMaxBlackListed && list.findById(node.id) == nullptr) list.removeById(list.at(0)->id);
            list.addOrUpdate(node);
        }
        if (context_.contacts != nullptr) context_.contacts->remove(node.id);
        // Treated as a failure and not as done, so its place is free for another node from the
        // explorer.
        Requester::onTimeout(node);  // may end and delete this requester
        return;
    }
    // Reported before the node is counted, because onNodeDone may finish the search, and
    // searchDone must come after the last gotResults.
    if (callback_ != nullptr) callback_->gotResults(*search_, node, next, total);
    onNodeDone(node);
}

int SearchRequester::onTimeout(Node& node)
{
    // A node that sent entries but no end has answered all the same.
    if (hasAnswered(node) && isAsked(node)) {
        // Counted as done, so the explorer is not told of a failure by a node that did deliver
        // entries.
        onNodeDone(node);
        return 0;
    }
    return Requester::onTimeout(node);
}

void SearchRequester::onFinish()
{
    if (callback_ != nullptr) {
        callback_->searchDone(getTarget());
    } else if (context_.ui != nullptr) {
        // The UI hears of the end only when the search has no callback.
        context_.ui->searchFinished(getTarget());
    }
}
