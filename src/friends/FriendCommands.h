#pragma once
// The friend console commands: "gfr" (list friends, browse a friend's
// directories and files, download one of its files), "afr" (a friend from
// the connection list), "afri" (a friend by address and port) and "rfr"
// (remove a friend by number).
#include "core/app/ServantCommand.h"

class FriendList;

class GetFriendSC : public ServantCommand {
public:
    GetFriendSC(FriendList& friends, const char* help);
    void execute(UserCommand& command) override;

private:
    FriendList& friends_;
};

class AddFriendPeerSC : public ServantCommand {
public:
    AddFriendPeerSC(FriendList& friends, const char* help);
    void execute(UserCommand& command) override;

private:
    FriendList& friends_;
};

class AddFriendSC : public ServantCommand {
public:
    AddFriendSC(FriendList& friends, const char* help);
    void execute(UserCommand& command) override;

private:
    FriendList& friends_;
};

class RemoveFriendSC : public ServantCommand {
public:
    RemoveFriendSC(FriendList& friends, const char* help);
    void execute(UserCommand& command) override;

private:
    FriendList& friends_;
};
