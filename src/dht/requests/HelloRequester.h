#pragma once
// HelloRequester: makes the own node known to the nodes nearest the own ID
// (opcode 12 with the own record; each answer 13 counts one node done).

#include "dht/requests/Requester.h"

class HelloRequester : public Requester {
public:
    HelloRequester(FlockContext& context, int32_t maxNodes);
    const char* name() const override { return "HelloRequester"; }

protected:
    void send(const Node& node) override;
    int onMessage(Node& node, UDPMessage& message) override;
};
