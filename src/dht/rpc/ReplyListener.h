#pragma once
// The party waiting for the answers to a request sent through the reply
// server.

#include <cstdint>

class Node;
struct UDPMessage;

class ReplyListener {
public:
    // What onReply answers.
    enum : int {
        kNotMine = 0,  // not an answer to this request (stream position restored)
        kDone = 1,     // the request is answered
        kMore = 2,     // more answers will follow
    };
    static constexpr int32_t kDefaultTimeoutMs = 20000;

    virtual ~ReplyListener() = default;
    // An answer from the node asked (the reply server's copy).
    virtual int onReply(Node& node, UDPMessage& message) = 0;
    // The node did not answer within the reply time-out; told once.
    virtual int onTimeout(Node& node) = 0;
    // How long to wait for the next answer after kMore.
    virtual int32_t getTimeout() const { return kDefaultTimeoutMs; }
};
