/*
 * Publishes own entries one at a time and repeats them when their interval has passed. An entry
 * waits in queue_, moves to published_ as its request starts, and returns to the queue when it is
 * too old, marked for republishing or carries a changed locator. Both timers run in doTask, and
 * entries are told apart by service id and description id together.
 */
#include "dht/directory/ServicePublisher.h"

#include <algorithm>

#include "core/records/MetaTag.h"
#include "dht/node/FlockContext.h"
#include "dht/requests/PublishRequester.h"

namespace {

constexpr const char* kLocatorTag = "loc";

}  // namespace

// The interval is in seconds: priority 0.2 gives 0.2 * 300 * 60 = 3600, one hour.
PublishService::PublishService(const Service& entry, double priority, PublishCallback* publishCallback,
                               int32_t count)
    : Service(entry),
      republishInterval(static_cast<uint32_t>(priority * 300 * 60)),
      callback(publishCallback),
      nodeCount(count != 0 ? count : ServicePublisher::kDefaultNodeCount)
{
}

ServicePublisher::ServicePublisher(FlockContext& context) : context_(context) {}

ServicePublisher::~ServicePublisher() = default;

ServicePublisher::Entries::iterator ServicePublisher::findSame(Entries& list, const Service& entry)
{
    return std::find_if(list.begin(), list.end(), [&](const std::unique_ptr<PublishService>& p) {
        return p->serviceId == entry.serviceId && p->descId == entry.descId;
    });
}

void ServicePublisher::add(const Service& entry, bool front, double priority, PublishCallback* callback,
                           int32_t nodeCount)
{
    auto copy = std::make_unique<PublishService>(entry, priority, callback, nodeCount);
    if (front) {
        queue_.insert(queue_.begin(), std::move(copy));
    } else {
        queue_.push_back(std::move(copy));
    }
}

void ServicePublisher::remove(const Service& entry)
{
    // An entry added again while already published is in both lists, so both are searched.
    auto published = findSame(published_, entry);
    if (published != published_.end()) published_.erase(published);
    auto queued = findSame(queue_, entry);
    if (queued != queue_.end()) queue_.erase(queued);
}

void ServicePublisher::updateLocator(const char* text)
{
    // Queued entries have yet to go out, so changing the text in place is enough.
    for (auto& entry : queue_)
        if (entry->findTag(kLocatorTag) != nullptr) entry->setOrAddTag(kLocatorTag, text, TAG_STRING);
    for (auto it = published_.begin(); it != published_.end();) {
        if ((*it)->findTag(kLocatorTag) == nullptr) {
            ++it;
            continue;
        }
        (*it)->setOrAddTag(kLocatorTag, text, TAG_STRING);
        // Moved rather than copied: if it stayed in published_, publishNext would only update it
        // there and send nothing.
        queue_.push_back(std::move(*it));
        it = published_.erase(it);
    }
}

void ServicePublisher::markForRepublish(const Service& entry)
{
    auto published = findSame(published_, entry);
    // Time 0 makes the age exceed the interval, so the next requeue pass picks the entry up.
    if (published != published_.end()) (*published)->publishTime = 0;
}

bool ServicePublisher::doTask(int32_t elapsedMs)
{
    // Nothing is sent while the firewall state is unclear, and the publish timer stands still;
    // requeuing goes on regardless.
    if (context_.firewall != FirewallState::unclear) {
        publishTimerMs_ += elapsedMs;
        if (publishTimerMs_ > kPublishIntervalMs) {
            publishTimerMs_ = 0;
            publishNext();
        }
    }
    requeueTimerMs_ += elapsedMs;
    if (requeueTimerMs_ > kRequeueIntervalMs) {
        requeueTimerMs_ = 0;
        const int64_t now = flockEpochSeconds(context_);
        for (auto it = published_.begin(); it != published_.end();) {
            if (now - (*it)->publishTime > int64_t((*it)->republishInterval)) {
                queue_.push_back(std::move(*it));
                it = published_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return false;
}

void ServicePublisher::publishNext()
{
    if (queue_.empty()) return;
    std::unique_ptr<PublishService> entry = std::move(queue_.front());
    queue_.erase(queue_.begin());

    auto same = findSame(published_, *entry);
    if (same != published_.end()) {
        // Already out: it takes the new tags and interval, keeps its time.
        const int64_t time = (*same)->publishTime;
        (*same)->copyFrom(entry.get());
        (*same)->publishTime = time;
        (*same)->republishInterval = entry->republishInterval;
        // No request goes out and the callback is not called; the new interval counts from the old
        // publish time.
        return;
    }
    PublishCallback* callback = entry->callback;
    // The callback serves the first publication only; when the entry is requeued later it goes out
    // without one.
    entry->callback = nullptr;
    entry->publishTime = flockEpochSeconds(context_);
    // The copy and the node count are taken before the move below leaves entry null.
    const Service copy(*entry);
    const int32_t nodes = entry->nodeCount;
    published_.push_back(std::move(entry));
    // The request may end at once (no contacts) and mark the entry for
    // republishing, so the entry is in the published list first.
    auto* request = new PublishRequester(context_, copy, callback, nodes);
    request->start();
}
