#pragma once
// SearchRequester: asks the nodes nearest a search's target for the entries
// they hold under it (opcode 16). Each answer 17 is one entry for the
// callback; an answer 18 (next, total) ends that node. A node that claims
// more entries than it sent none of is black-listed. No node gets more
// entries taken than the search asked for (count, at most 100).

#include <cstdint>
#include <utility>
#include <vector>

#include "dht/requests/Requester.h"
#include "dht/directory/ServiceSearch.h"

class ResultCallback;

class SearchRequester : public Requester {
public:
    static constexpr int32_t kKeywordNodes = 2;
    // Nodes kept on the black list at most (every datagram is checked
    // against it).
    static constexpr uint32_t kMaxBlackListed = 4096;

    // The callback (may be null) must outlive the search.
    SearchRequester(FlockContext& context, const ServiceSearch& search, ResultCallback* callback,
                    int32_t maxNodes);
    // Only the given node is asked (node count 1).
    SearchRequester(FlockContext& context, const Node& fixed, const ServiceSearch& search,
                    ResultCallback* callback);
    // On an id: no expression, start 0, count 100.
    SearchRequester(FlockContext& context, const Hash128& id, ResultCallback* callback, int32_t maxNodes);
    ~SearchRequester() override;

    const char* name() const override { return "SearchRequester"; }
    void start() override;
    int onTimeout(Node& node) override;

    const ServiceSearch& search() const { return *search_; }

protected:
    void send(const Node& node) override;
    int onMessage(Node& node, UDPMessage& message) override;
    void onFinish() override;

private:
    void onEnd(Node& node, uint32_t next, uint32_t total);
    bool hasAnswered(const Node& node) const;
    // Entries taken from the node so far.
    uint32_t& resultsFrom(const Node& node);

    ServiceSearch* search_;
    ResultCallback* callback_;
    Node* fixed_ = nullptr;
    // Nodes that sent at least one entry, with how many.
    std::vector<std::pair<Hash128, uint32_t>> answered_;
};
