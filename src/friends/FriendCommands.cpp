/*
 * Implements the console commands that list, browse, add and remove friends. Browsing goes one
 * level deeper with each argument, from friend to directory to file, and stops at the first one
 * that is absent, asks for a refresh or is invalid; a valid file number starts a download. The
 * commands share one FriendList, and browsing keeps it locked while using pointers into it. Typed
 * numbers count from 1 and are lowered by one before a lookup, except in the remove command, which
 * passes its number on as typed.
 */
#include "friends/FriendCommands.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/app/UserCommand.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "friends/FriendCache.h"
#include "friends/FriendList.h"
#include "net/ConnectionService.h"
#include "net/IPv4.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/download/DLPool.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferSettings.h"

namespace {

const char* text(const char* key, const char* builtin) { return stringTable().lookupCStr(key, builtin); }

void resetPager()
{
    if (PageViewer* pager = PageViewer::current()) pager->reset();
}

// A 1-based number as typed; text that is not a number is 0.
int64_t numberOf(const char* arg)
{
    // Parsing stops at the first character that is not a digit, so "3x" gives 3 and "x" gives 0.
    // Callers refuse values below 1, which covers missing and non-numeric input alike.
    if (arg == nullptr) return 0;
    return std::strtoll(arg, nullptr, 10);
}

void printInvalid(const char* key, const char* builtin, const char* arg)
{
    uiPrintLine("%s %s", text(key, builtin), arg ? arg : "");
}

bool isRefresh(const char* arg) { return arg != nullptr && std::string(arg) == "r"; }

void listFriends(FriendList& friends)
{
    resetPager();
    // Works on a copy, so the loop needs no lock on the friend list while it asks for connections.
    // The printed numbers are positions in this copy and match the list only until it changes.
    const std::vector<UserMeta> users = friends.copyUsers();
    ConnectionService* service = theConnectionService;
    int number = 0;
    for (const UserMeta& user : users) {
        ++number;
        // Without a service or a connection there is no live peer, and the stored address and port
        // are shown instead of a display name.
        ConnectionInterface* connection = service ? service->findConnection(&user) : nullptr;
        UserMeta* peer = connection ? connection->getPeer() : nullptr;
        if (peer != nullptr) {
            const i4_str name = peer->getDisplayName();
            uiPrintLine("(%d)\t%s\t [%s]", number, name.c_str(), text("connected", "connected"));
        } else {
            uiPrintLine("(%d)\t%s\t%d\t [%s]", number, ipToString(user.address()).c_str(),
                        static_cast<int>(user.port()), text("disCon", "not connected"));
        }
    }
}

// Posts the download of the friend's file with the friend as its source.
void downloadFrom(const UserMeta& user, const FileMeta& file)
{
    // Without a gateway there is nowhere to post the download, and the command ends without a
    // message.
    TransferGateway* gateway = currentTransferGateway();
    if (gateway == nullptr) return;
    // Stays null when there is no store; the download is posted all the same.
    AccessInterface* group = nullptr;
    if (AccessGateway* store = AccessGateway::current()) group = store->findInterface(PartialFile::kDefaultGroup);
    const std::string incoming = theTransferSettings().incomingDir();
    // The download is posted before its source, because the source message names it only by the
    // file's hash.
    postTransferMessage(new DownloadMQM(gateway->downloads(), file, group, incoming.c_str()));
    i4_str locator;
    user.toLocator(locator);
    postTransferMessage(new AddSourceMQM(gateway->downloads(), file.getHash(), locator.c_str()));
}

}  // namespace

GetFriendSC::GetFriendSC(FriendList& friends, const char* help) : ServantCommand("gfr", help), friends_(friends) {}

void GetFriendSC::execute(UserCommand& command)
{
    const char* friendArg = command.nextArg();
    if (friendArg == nullptr || *friendArg == '\0') {
        listFriends(friends_);
        return;
    }
    // Held until the command ends, since entry, dir and file all point into the friend list. The
    // mutex is recursive, so calls made below may lock it again on this thread.
    std::lock_guard<std::recursive_mutex> hold(friends_.lock());
    const int64_t friendNumber = numberOf(friendArg);
    // The test for at least 1 comes before the cast, as a negative number would turn into a huge
    // index. Typing 3 selects index 2.
    FriendCache* entry =
        friendNumber >= 1 ? friends_.at(static_cast<size_t>(friendNumber - 1)) : nullptr;
    if (entry == nullptr) {
        printInvalid("invalidFriendIndex", "Attempting to view invalid friend index:", friendArg);
        return;
    }
    const size_t friendIndex = static_cast<size_t>(friendNumber - 1);
    const char* dirArg = command.nextArg();
    if (dirArg == nullptr || *dirArg == '\0') {
        resetPager();
        friends_.showDirs(friendIndex, false);
        return;
    }
    // Checked before the text is read as a number, since "r" would read as 0 and be reported as an
    // invalid directory.
    if (isRefresh(dirArg)) {
        friends_.showDirs(friendIndex, true);
        return;
    }
    const int64_t dirNumber = numberOf(dirArg);
    // Looks only at directories already cached, so a number is refused until the friend's list has
    // arrived.
    FriendCacheDir* dir = dirNumber >= 1 ? entry->dirAt(static_cast<size_t>(dirNumber - 1)) : nullptr;
    if (dir == nullptr) {
        printInvalid("invalidDirIndex", "Attempting to view invalid directory index:", dirArg);
        return;
    }
    const size_t dirIndex = static_cast<size_t>(dirNumber - 1);
    const char* fileArg = command.nextArg();
    if (fileArg == nullptr || *fileArg == '\0') {
        resetPager();
        friends_.showFiles(friendIndex, dirIndex, false);
        return;
    }
    // As with directories, "r" must be caught before the number is parsed.
    if (isRefresh(fileArg)) {
        friends_.showFiles(friendIndex, dirIndex, true);
        return;
    }
    const int64_t fileNumber = numberOf(fileArg);
    FileMeta* file = fileNumber >= 1 ? dir->files().at(fileNumber - 1) : nullptr;
    if (file == nullptr) {
        printInvalid("invalidDownloadFile", "Attempting to download invalid file:", fileArg);
        return;
    }
    // Both arguments are references into the cache, which the lock above keeps in place during the
    // call.
    downloadFrom(entry->user(), *file);
}

AddFriendPeerSC::AddFriendPeerSC(FriendList& friends, const char* help)
    : ServantCommand("afr", help), friends_(friends)
{
}

void AddFriendPeerSC::execute(UserCommand& command)
{
    int32_t number = 0;
    if (!command.nextInt(number)) {
        uiPrintLine("%s", text("invalidPeerIndex", "invalid peer index:"));
        return;
    }
    ConnectionService* service = theConnectionService;
    // A missing service or a number below 1 ends the command silently; only an argument that does
    // not read as a number gets the message above.
    if (service == nullptr || number < 1) return;
    // The number is a position in the current connection list, not in the friend list, so 1
    // selects element 0.
    auto* connection = static_cast<ConnectionInterface*>(service->connections().getAt(number - 1));
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    // An empty position or a connection without a peer adds nothing.
    if (peer == nullptr) return;
    friends_.add(*peer);
    uiPrintLine("%s", text("addedFriend", "added friend."));
}

AddFriendSC::AddFriendSC(FriendList& friends, const char* help) : ServantCommand("afri", help), friends_(friends) {}

void AddFriendSC::execute(UserCommand& command)
{
    const char* address = command.nextArg();
    int32_t port = 0;
    // A missing address and a missing or unreadable port share one message, and nothing is added.
    if (address == nullptr || *address == '\0' || !command.nextInt(port)) {
        uiPrintLine("%s", text("invalidPeerIndex", "invalid peer index:"));
        return;
    }
    UserMeta user(parseIp(address), static_cast<uint16_t>(port));
    friends_.add(user);
    uiPrintLine("%s", text("addedFriend", "added friend."));
}

RemoveFriendSC::RemoveFriendSC(FriendList& friends, const char* help)
    : ServantCommand("rfr", help), friends_(friends)
{
}

void RemoveFriendSC::execute(UserCommand& command)
{
    int32_t number = 0;
    if (!command.nextInt(number)) return;
    // Passed on as typed, without the step down to a 0-based index that the browsing command
    // makes.
    friends_.removeAt(number);
}
