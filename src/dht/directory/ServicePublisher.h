#pragma once
// ServicePublisher: sends this node's own entries into the DHT, one a
// second, and sends each again when its republish interval has passed.
//
// An entry waits in the queue, is published (a PublishRequester starts and
// the entry moves to the published list, stamped with the time), and at a
// requeue scan (every 600 s) goes back to the queue once it is older than
// its interval. Publishing pauses while the firewall test is unclear.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/records/Service.h"
#include "core/task/TimeSliceTask.h"

struct FlockContext;
class PublishCallback;

// An own entry with how often to send it again and how to send it next.
class PublishService : public Service {
public:
    // interval = priority x 300 x 60 seconds, truncated; node count 4 for 0.
    PublishService(const Service& entry, double priority, PublishCallback* callback, int32_t nodeCount);

    uint32_t republishInterval = 0;  // seconds
    PublishCallback* callback = nullptr;  // given to the next request only
    int32_t nodeCount = 4;
};

class ServicePublisher : public TimeSliceTask {
public:
    static constexpr int32_t kPublishIntervalMs = 1000;
    static constexpr int32_t kRequeueIntervalMs = 600000;
    static constexpr int32_t kDefaultNodeCount = 4;

    explicit ServicePublisher(FlockContext& context);
    ~ServicePublisher() override;
    ServicePublisher(const ServicePublisher&) = delete;
    ServicePublisher& operator=(const ServicePublisher&) = delete;

    // Queues a copy, at the front when front is set.
    void add(const Service& entry, bool front, double priority, PublishCallback* callback, int32_t nodeCount);
    // Drops the published and the queued entry with the same two ids.
    void remove(const Service& entry);
    // Sets the "loc" tag of every queued entry that has one; published ones
    // that have one get it too and are queued again.
    void updateLocator(const char* text);
    // The published entry with the same two ids gets publish time 0, so the
    // next requeue scan queues it again.
    void markForRepublish(const Service& entry);

    bool doTask(int32_t elapsedMs) override;

    size_t queued() const { return queue_.size(); }
    size_t published() const { return published_.size(); }
    const PublishService* publishedAt(size_t i) const { return i < published_.size() ? published_[i].get() : nullptr; }

private:
    using Entries = std::vector<std::unique_ptr<PublishService>>;

    void publishNext();
    static Entries::iterator findSame(Entries& list, const Service& entry);

    FlockContext& context_;
    Entries published_;
    Entries queue_;
    int64_t publishTimerMs_ = 0;
    int64_t requeueTimerMs_ = 0;
};
