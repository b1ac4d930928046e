#pragma once
// A contact waiting for a check: the node's copy and a timer in ms.
#include "dht/routing/Node.h"

class ContactNode : public Node {
public:
    explicit ContactNode(const Node& node, int64_t timerMs = 0) : Node(node), timerMs(timerMs) {}
    int64_t timerMs;
};
