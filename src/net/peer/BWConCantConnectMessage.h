#pragma once
#include "core/msg/MessageQ.h"
#include "net/peer/UserMeta.h"

// Posted by a connect thread when a connect failed; tells the service's
// listeners on the task thread.
class BWConCantConnectMessage : public MessageQMessage {
public:
    explicit BWConCantConnectMessage(const UserMeta& peer);
    void execute() override;
    UserMeta& peer() { return peer_; }

private:
    UserMeta peer_;
};
