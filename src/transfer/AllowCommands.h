#pragma once
// "pral" and "fral": who may send private messages and who may view the own
// files (0 everybody, 1 nobody, 2 friends only).
#include "core/app/ServantCommand.h"

class SetPriMsgAllowSC : public ServantCommand {
public:
    explicit SetPriMsgAllowSC(const char* help);
    void execute(UserCommand& command) override;
};

class SetFriendAllowSC : public ServantCommand {
public:
    explicit SetFriendAllowSC(const char* help);
    void execute(UserCommand& command) override;
};
