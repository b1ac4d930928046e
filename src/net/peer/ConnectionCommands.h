#pragma once
// Console commands of the connection service: "port", "name", "vp", "mcon".
#include "core/app/ServantCommand.h"
#include "core/msg/MessageQ.h"

class Servant;

// "port [n]": shows the door port, or moves the door to port n.
class SetDoorPortSC : public ServantCommand {
public:
    explicit SetDoorPortSC(const char* help = "");
    void execute(UserCommand& command) override;
};

// "name text": sets the own user name and display name.
class SetNameSC : public ServantCommand {
public:
    explicit SetNameSC(const char* help = "");
    void execute(UserCommand& command) override;
};

// "vp": the connection count, then the pool's listing (master mode) or the
// registered peers.
class ViewPeersSC : public ServantCommand {
public:
    // servant: whose master mode selects the listing (may be null).
    explicit ViewPeersSC(const Servant* servant, const char* help = "");
    void execute(UserCommand& command) override;

private:
    const Servant* servant_;
};

// "mcon [n]": shows or sets the connection limit.
class SetMaxConnectionsSC : public ServantCommand {
public:
    explicit SetMaxConnectionsSC(const char* help = "");
    void execute(UserCommand& command) override;
};

// Moves the door from another thread.
class SetDoorPortMQM : public MessageQMessage {
public:
    explicit SetDoorPortMQM(int64_t port) : port_(port) {}
    void execute() override;

private:
    int64_t port_;
};
