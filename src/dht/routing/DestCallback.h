#pragma once
// A listener of a lookup (Explorer): it names its target and how many nodes
// it still wants, and is handed the destinations, nearest first.
#include <cstdint>

class Hash128;
class Node;

class DestCallback {
public:
    virtual ~DestCallback() = default;
    virtual const Hash128& getTarget() const = 0;
    // How many more nodes should answer (maximum minus done).
    virtual int32_t nodesWanted() const = 0;
    // A node that answered the lookup and is among the nearest; the node
    // belongs to the explorer (copy what is kept).
    virtual void onDestination(const Node& node) = 0;
    // The explorer has no candidate left to ask or waiting for: nothing more
    // will be handed out unless a destination fails. Said after every step
    // that ends so (so possibly more than once).
    virtual void noMoreDestinations() {}
};
