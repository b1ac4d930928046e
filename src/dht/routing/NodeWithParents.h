#pragma once
// A lookup candidate: the node's copy, its state in the lookup, and copies
// of the nodes that named it (none for contacts from the own table).
#include <cstdint>

#include "dht/routing/Node.h"
#include "dht/routing/NodeList.h"

class NodeWithParents : public Node {
public:
    enum State : int32_t {
        kNew = -1,          // not asked yet
        kWaiting = 0,       // asked with 14, answer outstanding
        kGood = -2,         // answered with 15
        kDestination = -3,  // handed to the listeners
        kFailed = -4,       // no answer in time, or failed as a destination
    };

    explicit NodeWithParents(const Node& node) : Node(node) {}

    // "WAITING", "GOOD", "DESTINATION" or "BAD".
    static const char* stateName(int32_t state);

    int32_t state = kNew;
    NodeList parents;
};
