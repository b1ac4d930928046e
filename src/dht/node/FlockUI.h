#pragma once
// What the DHT tells its user interface. Every notification has an empty
// default, so a UI overrides only what it shows.
#include <cstdint>

class Hash128;
class Node;

class FlockUI {
public:
    virtual ~FlockUI() = default;

    // Booting.
    virtual void bootStarted() {}
    virtual void bootFinished(bool /*success*/) {}

    // Network size estimates (pushed by the contact refresher).
    virtual void estimates(uint32_t /*users*/, uint32_t /*files*/) {}

    // Lookups (the console shows none of them).
    virtual void explorerCreated(const Hash128& /*target*/) {}
    virtual void explorerDeleted(const Hash128& /*target*/) {}
    virtual void listenerAdded(const Hash128& /*target*/) {}
    virtual void listenerRemoved(const Hash128& /*target*/) {}
    virtual void candidateAdded(const Hash128& /*target*/, const Node& /*node*/) {}
    virtual void candidateAsked(const Hash128& /*target*/, const Node& /*node*/) {}
    virtual void candidateGood(const Hash128& /*target*/, const Node& /*node*/) {}
    virtual void candidateFailed(const Hash128& /*target*/, const Node& /*node*/) {}
    virtual void candidateDestination(const Hash128& /*target*/, const Node& /*node*/) {}
    virtual void answerReceived(const Hash128& /*target*/, uint32_t /*ip*/, uint16_t /*port*/) {}

    // A search without a result callback ended.
    virtual void searchFinished(const Hash128& /*target*/) {}

    // The firewall test's verdict: 0 open, 1 firewalled.
    virtual void firewallVerdict(uint32_t /*verdict*/) {}
};
