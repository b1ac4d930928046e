#pragma once
// FlockReplyServer: matches the answers other nodes send to the requests of
// this node. Every request goes out through sendAndExpect, which keeps a
// pending reply (a copy of the node asked, its listener, a reply time-out and
// a life of 60 s) in creation order. An answer from the node's address goes
// to the listeners of its pending replies in order until one takes it. A
// listener not answered within its reply time-out is told once; a pending
// reply whose life ends unanswered counts a failure for its node.

#include <cstdint>
#include <list>

#include "dht/routing/Node.h"
#include "net/UDPDynamicAnnex.h"

struct FlockContext;
class FlockDatagramSink;
class ReplyListener;

class FlockReplyServer : public UDPMessageHandler {
public:
    static constexpr int32_t kLifeMs = 60000;
    // Reply time-outs of the requests.
    static constexpr int32_t kContactCheckTimeoutMs = 35000;
    static constexpr int32_t kHelloTimeoutMs = 15000;
    static constexpr int32_t kSearchTimeoutMs = 30000;
    static constexpr int32_t kPublishTimeoutMs = 30000;
    static constexpr int32_t kNodeSearchTimeoutMs = 10000;

    explicit FlockReplyServer(FlockContext& context);
    ~FlockReplyServer() override;
    FlockReplyServer(const FlockReplyServer&) = delete;
    FlockReplyServer& operator=(const FlockReplyServer&) = delete;

    // Installs the server for the reply opcodes 13, 15, 17, 18, 20, 25, 26
    // and 38.
    void registerHandlers(FlockDatagramSink& dispatch);

    // Keeps a pending reply for node (copied) and sends body (opcode first)
    // to it through the node's endpoint; with no endpoint nothing is sent
    // but the reply is still expected.
    void sendAndExpect(const void* body, int64_t length, int32_t replyTimeoutMs, const Node& node,
                       ReplyListener* listener);
    // Clears the listener from every pending reply; the entries stay until
    // their life ends.
    void cancelListener(ReplyListener* listener);

    // Time-outs and ends of life; elapsed in ms. Answers false.
    bool doTask(int32_t elapsedMs);

    void onMessage(UDPMessage& message) override;

    // Pending replies (ended ones not counted).
    size_t pending() const;
    // Entries held: the pending ones and the ended ones not yet dropped.
    size_t held() const { return pending_.size(); }

private:
    struct Pending {
        int64_t replyTimeoutMs;
        int64_t lifeMs;
        ReplyListener* listener;
        Node node;
        bool ended = false;
    };

    // Hands an answer from ip:port to the listeners of its pending replies;
    // true when any pending reply was for that address. A listener may
    // raise (a reply cut short); the walk is then over all the same.
    bool offer(UDPMessage& message, uint32_t ip, uint16_t port);
    // Counts elapsed ms off every entry: time-outs, ends of life.
    void age(int32_t elapsedMs);
    // Drops the ended entries once no walk is under way.
    void sweep();

    FlockContext& context_;
    std::list<Pending> pending_;
    int walking_ = 0;
};
