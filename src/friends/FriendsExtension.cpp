/*
 * Plugs the friend list, the message pool and the friend message handler into the application's
 * hooks. The hooks pass around the two process-wide objects and own just the handler, which lives
 * from build to takeDown. installFriends has to run before the application calls the hooks.
 */
#include "friends/FriendsExtension.h"

#include <memory>

#include "app/AppExtension.h"
#include "core/lists/LL.h"
#include "core/strings/XMLStringTable.h"
#include "friends/FriendCommands.h"
#include "friends/FriendConMessageHandler.h"
#include "friends/FriendList.h"
#include "friends/MessagePool.h"
#include "net/peer/BWConnectionService.h"
#include "transfer/download/Ql4zLink.h"

namespace {

const char* help(const char* key, const char* builtin) { return stringTable().lookupCStr(key, builtin); }

class FriendsExtension : public AppExtension {
public:
    void build(BWConnectionService& service) override
    {
        handler_ = std::make_unique<FriendConMessageHandler>(service, theFriendList(), theMessagePool());
    }

    // The commands are allocated here and handed over to the general list; nothing in this class
    // keeps or deletes them. Each holds a reference to the one friend list.
    void registerCommands(LL& general, BWConnectionService&) override
    {
        FriendList& friends = theFriendList();
        general.append(new GetFriendSC(
            friends,
            help("helpGfr",
                 "gfr\n\tGet list of friends\ngfr #\n\tView/fetch directories of friend #\ngfr # #\n\tView/fetch "
                 "files in friend #, directory #\ngfr # # #\n\tDownload file, friend #, directory #, file #\n\tthe "
                 "'r' flag after a friend # or dir # ignores will\n\tignore the cache and re-request from the "
                 "friend.")));
        general.append(new AddFriendPeerSC(friends, help("helpAfr", "afr #\n\tAdd friend, # from connection list (vp)")));
        general.append(new AddFriendSC(friends, help("helpAfri", "afri #\n\tAdd friend, specify the ip and port")));
        general.append(new RemoveFriendSC(friends, help("helpRfr", "rfr #\n\tRemove friend, index #")));
    }

    void start() override { theFriendList().load(); }

    void listen(BWConnectionService& service) override
    {
        // The service gets the addresses of process-wide objects, so takeDown must remove the same
        // two again.
        service.addListener(&theFriendList());
        service.addListener(&theMessagePool());
    }

    void save() override { theFriendList().save(); }

    void takeDown(BWConnectionService& service) override
    {
        // Both listeners are removed before the pool is emptied, so no connection event can reach
        // it afterwards. Clearing the pool destroys its records, which release their connections
        // while the service passed in still exists.
        service.removeListener(&theFriendList());
        service.removeListener(&theMessagePool());
        theMessagePool().clear();
        handler_.reset();
    }

private:
    std::unique_ptr<FriendConMessageHandler> handler_;
};

}  // namespace

AppExtension& friendsExtension()
{
    static FriendsExtension instance;
    return instance;
}

void installFriends()
{
    setAppExtension(&friendsExtension());
    // The result of add is dropped, so a link to someone already on the list changes nothing.
    ql4z_link::setFriendAdder([](const UserMeta& user) { theFriendList().add(user); });
}
