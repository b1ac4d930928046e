#pragma once
// FlockServer: answers the requests other DHT nodes send to this node
// (opcodes 10, 12, 14, 16, 19, 31, 32, 33 and 34).
//
// Every handler reads through the stream bounded to its datagram, so a
// short datagram is dropped at the first read past its end. Answers to
// senders that have not proved their address (by answering a request of
// this node) are paid from an AnswerBudget; an answer it cannot pay is not
// sent.

#include <cstdint>

#include "dht/rpc/AnswerBudget.h"
#include "net/UDPDynamicAnnex.h"

struct FlockContext;
class FlockDatagramSink;
class Node;
class i4_file;

class FlockServer : public UDPMessageHandler {
public:
    explicit FlockServer(FlockContext& context);
    FlockServer(FlockContext& context, const AnswerBudget::Limits& limits);
    ~FlockServer() override;
    FlockServer(const FlockServer&) = delete;
    FlockServer& operator=(const FlockServer&) = delete;

    // Installs the server for 10, 12, 14, 16, 19, 31, 32, 33 and 34.
    void registerHandlers(FlockDatagramSink& dispatch);

    void onMessage(UDPMessage& message) override;

    // Reads one node record; a node on UDP port 4672 or with an address the
    // IP blacklist refuses is dropped (null), any other is offered to the
    // contact refresher and returned (the caller owns it). Raises i4_err
    // when the stream runs short.
    static Node* acceptNode(FlockContext& context, i4_file& stream);
    // The own node's record (failures 0).
    static Node ownNode(const FlockContext& context);

    AnswerBudget& budget() { return budget_; }

private:
    void onBootRequest(UDPMessage& message, uint32_t ip, uint16_t port);
    void onHello(UDPMessage& message, uint32_t ip, uint16_t port);
    void onFindNodes(UDPMessage& message, uint32_t ip, uint16_t port);
    void onSearch(UDPMessage& message, uint32_t ip, uint16_t port);
    void onPublish(UDPMessage& message, uint32_t ip, uint16_t port);
    void onNodeCheck(UDPMessage& message, uint32_t ip, uint16_t port);
    void onNodeCheckAnswer(UDPMessage& message, uint32_t ip, uint16_t port);
    void onNodeFailed(UDPMessage& message);
    void onBuddyCount(uint32_t ip, uint16_t port);

    // Sends one answer when the budget allows it.
    void answer(uint32_t ip, uint16_t port, const void* body, int64_t length);

    FlockContext& context_;
    AnswerBudget budget_;
};
