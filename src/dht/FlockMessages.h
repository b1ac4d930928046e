#pragma once
// The messages through which console commands reach the DHT on the task
// thread.
#include <cstdint>
#include <memory>
#include <string>

#include "core/msg/MessageQ.h"
#include "dht/directory/ServiceSearch.h"
#include "dht/routing/Node.h"

class ResultCallback;

// A keyword search; without a callback the results go to the newest
// PublishUI.
class FlockSearchMessage : public MessageQMessage {
public:
    FlockSearchMessage(std::unique_ptr<ServiceSearch> search, ResultCallback* callback);
    ~FlockSearchMessage() override;
    void execute() override;

private:
    std::unique_ptr<ServiceSearch> search_;
    ResultCallback* callback_;
};

// The search asked of one node for more results; without a callback the
// results go to the newest PublishUI.
class FlockMoreSearchMessage : public MessageQMessage {
public:
    FlockMoreSearchMessage(const Node& node, std::unique_ptr<ServiceSearch> search, ResultCallback* callback);
    ~FlockMoreSearchMessage() override;
    void execute() override;

private:
    Node node_;
    std::unique_ptr<ServiceSearch> search_;
    ResultCallback* callback_;
};

// The firewall test starts over (port mapping may be tried again).
class FlockRetestFWMessage : public MessageQMessage {
public:
    void execute() override;
};

// A boot node typed by the user.
class FlockBootstrapMessage : public MessageQMessage {
public:
    FlockBootstrapMessage(const char* ipText, uint16_t port) : ip_(ipText ? ipText : ""), port_(port) {}
    void execute() override;

private:
    std::string ip_;
    uint16_t port_;
};

// Booting starts over without the contact file.
class FlockReBootMessage : public MessageQMessage {
public:
    void execute() override;
};

// The port forwarding has ended: the firewall test starts over.
class UPnPDoneForwardingMQM : public MessageQMessage {
public:
    void execute() override;
};
