#pragma once
// PublishRequester: stores one entry at the nodes nearest its service id
// (opcode 19 with the entry; each answer 20 counts one node done). A
// publication that fewer than maximum - 1 nodes acknowledged is marked for
// republishing when it ends.

#include "core/records/Service.h"
#include "dht/requests/Requester.h"

class PublishCallback;

class PublishRequester : public Requester {
public:
    static constexpr int32_t kDefaultNodes = 4;

    // Copies the entry; the callback (may be null) must outlive the request.
    PublishRequester(FlockContext& context, const Service& entry, PublishCallback* callback,
                     int32_t maxNodes = kDefaultNodes);
    const char* name() const override { return "PublishRequester"; }

    const Service& entry() const { return entry_; }

protected:
    void send(const Node& node) override;
    int onMessage(Node& node, UDPMessage& message) override;
    void onFinish() override;

private:
    Service entry_;
    PublishCallback* callback_;
    uint32_t answers_ = 0;
};
