/*
 * Keeps the books of a request while an explorer supplies nodes and a subclass sends and reads the
 * datagrams. A node enters the asked list in onDestination and leaves it once, through onNodeDone
 * or onTimeout, which keeps the in-flight and done counts right. Enough done nodes, an exhausted
 * explorer with nothing in flight, or old age lead to finish. The list at the end ages the started
 * requesters and frees the finished ones.
 */
#include "dht/requests/Requester.h"

#include <algorithm>

#include "dht/routing/Explorer.h"
#include "dht/node/FlockContext.h"
#include "dht/rpc/FlockReplyServer.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "net/IPv4.h"
#include "net/UDPDynamicAnnex.h"

Requester::Requester(FlockContext& context, const Hash128& target, int32_t maxNodes)
    : context_(context), target_(target), maxNodes_(maxNodes)
{
}

Requester::~Requester()
{
    // After finish both detachments are already made. This covers a requester deleted without it,
    // as the list's destructor does.
    if (!detached_) {
        if (exploring_ && context_.explorers != nullptr) context_.explorers->leave(this);
        if (context_.replies != nullptr) context_.replies->cancelListener(this);
    }
}

void Requester::startAlone()
{
    if (started_) return;
    started_ = true;
    if (context_.requesters != nullptr) context_.requesters->add(this);
}

void Requester::start()
{
    if (started_) return;
    startAlone();
    if (context_.explorers == nullptr) return;
    // Set before explore, so that an end reached inside that call still leaves the explorer.
    exploring_ = true;
    context_.explorers->explore(this);
}

void Requester::onDestination(const Node& node)
{
    // With a maximum of 4, one done and three in flight leave no room for another node. A timeout
    // frees a place, an answer does not.
    if (finished_ || inFlight_ + done_ >= maxNodes_) return;
    ++inFlight_;
    // Listed before send, since answers and timeouts count only for a listed node.
    asked_.push_back(node);
    send(node);
}

void Requester::noMoreDestinations()
{
    exhausted_ = true;
    checkIdle();
}

void Requester::checkIdle()
{
    if (!finished_ && exhausted_ && inFlight_ <= 0) finish();
}

bool Requester::isAsked(const Node& node) const
{
    return std::any_of(asked_.begin(), asked_.end(), [&](const Node& n) { return n.id == node.id; });
}

bool Requester::holds(const Node& node, const UDPMessage& message, int64_t bytes) const
{
    if (message.stream != nullptr && message.stream->size() - message.stream->tell() >= bytes) return true;
    i4_str text;
    flockPrintVerbose(context_, "%s: short answer %d from %s:%d refused\n", name(), int(message.opcode),
                      ipToText(node.ip, text), int(node.port));
    return false;
}

bool Requester::removeAsked(const Node& node)
{
    auto found = std::find_if(asked_.begin(), asked_.end(), [&](const Node& n) { return n.id == node.id; });
    if (found == asked_.end()) return false;
    asked_.erase(found);
    return true;
}

void Requester::onNodeDone(const Node& node)
{
    // Leaving the list guards the counters: a second answer from the same node finds nothing to
    // remove and changes nothing.
    if (finished_ || !removeAsked(node)) return;
    --inFlight_;
    ++done_;
    if (done_ >= maxNodes_) {
        finish();
        return;
    }
    checkIdle();
}

int Requester::onTimeout(Node& node)
{
    if (finished_ || !removeAsked(node)) return 0;
    --inFlight_;
    // The copy: the explorer's step may hand out the next destination and
    // the reply server's entry outlives this call anyway.
    const Node failed = node;
    if (exploring_ && context_.explorers != nullptr) context_.explorers->onTimeout(failed, this);
    checkIdle();
    return 0;
}

void Requester::age(int32_t elapsedMs)
{
    if (finished_) return;
    ageMs_ += elapsedMs;
    if (ageMs_ >= kMaxLifeMs) finish();
}

void Requester::finish()
{
    if (finished_) return;
    // Set before the steps below, so that a call coming back here from one of them returns at
    // once.
    finished_ = true;
    // Detach first: the end step may start other requests.
    if (exploring_ && context_.explorers != nullptr) context_.explorers->leave(this);
    if (context_.replies != nullptr) context_.replies->cancelListener(this);
    detached_ = true;
    onFinish();
    // A list member is deleted at the list's next pass.
    if (!started_ || context_.requesters == nullptr) delete this;
}

RequesterList::RequesterList(FlockContext& context) : context_(context) {}

RequesterList::~RequesterList()
{
    std::vector<Requester*> all;
    all.swap(requesters_);
    for (Requester* requester : all) delete requester;
}

void RequesterList::add(Requester* requester)
{
    if (requester != nullptr) requesters_.push_back(requester);
}

size_t RequesterList::live() const
{
    return static_cast<size_t>(
        std::count_if(requesters_.begin(), requesters_.end(), [](Requester* r) { return !r->finished(); }));
}

bool RequesterList::doTask(int32_t elapsedMs)
{
    if (ticking_) return false;
    ticking_ = true;
    // Requesters started while this pass runs join the end of the list and
    // are aged from the next pass on.
    const size_t n = requesters_.size();
    // Goes by index because a requester added during the pass may make the vector reallocate.
    for (size_t i = 0; i < n && i < requesters_.size(); ++i) requesters_[i]->age(elapsedMs);
    std::vector<Requester*> keep;
    std::vector<Requester*> gone;
    for (Requester* requester : requesters_) (requester->finished() ? gone : keep).push_back(requester);
    requesters_.swap(keep);
    ticking_ = false;
    // Deleted last, when the list holds only the kept requesters. One that passed its life in the
    // loop above is freed in this same pass.
    for (Requester* requester : gone) delete requester;
    (void)context_;
    return false;
}
