/*
 * Answers and takes in the friend messages of the peer protocol. The constructor registers the
 * handler for its opcodes, after which handleMessage receives each payload as a stream. Requests
 * to browse are answered on the same connection with a listing or a refusal, while received
 * listings go to the friend list and chat to the message pool. The readers check counts against
 * the bytes present before they allocate.
 */
#include "friends/FriendConMessageHandler.h"

#include "core/records/RecordIO.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "friends/FriendList.h"
#include "friends/MessagePool.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileList.h"
#include "share/store/SharePacketWriters.h"
#include "transfer/TransferSettings.h"
#include "transfer/TransferUI.h"

namespace {

constexpr const char* kSource = "FriendConMessageHandler.cpp";
constexpr int64_t kCountBytes = 4;

}  // namespace

namespace friend_wire {

std::string readText(i4_file* stream)
{
    i4_str text;
    text.readFrom(stream, kMaxText);
    // Built with the explicit length, so a zero byte inside the text does not cut it short.
    return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

std::vector<std::string> readDirList(i4_file* stream)
{
    recordio::require(stream, kCountBytes);
    // Read as signed, so a count of 2^31 or more turns negative and gives an empty list like zero
    // does.
    const int32_t count = static_cast<int32_t>(stream->read_32());
    std::vector<std::string> names;
    if (count <= 0) return names;
    // Each string takes at least its 2 length bytes, so a count of 1000 needs 2000 bytes, and with
    // 500 left it raises. This has to precede the reserve, whose size the sender chooses.
    if (static_cast<int64_t>(count) * kMinStringBytes > recordio::remaining(stream))
        I4_RAISE(kSource, "directory count beyond the payload");
    names.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) names.push_back(readText(stream));
    return names;
}

bool readFileList(i4_file* stream, std::string& directory, FileList& files)
{
    directory = readText(stream);
    // Only makes sure that the count is there; fromNetwork reads it.
    recordio::require(stream, kCountBytes);
    if (files.fromNetwork(stream)) return true;
    // Deletes records that were read before the failure, so the caller has nothing to free.
    files.deleteAll();
    return false;
}

}  // namespace friend_wire

FriendConMessageHandler::FriendConMessageHandler(ConnectionService& service, FriendList& friends, MessagePool& pool)
    : service_(service), friends_(friends), pool_(pool)
{
    for (uint8_t opcode : friend_wire::kOpcodes) service_.setHandler(opcode, this);
}

FriendConMessageHandler::~FriendConMessageHandler()
{
    // An opcode that another handler has since taken over is left alone.
    for (uint8_t opcode : friend_wire::kOpcodes)
        if (service_.handler(opcode) == this) service_.setHandler(opcode, nullptr);
}

bool FriendConMessageHandler::mayBrowse(UserMeta* peer)
{
    // The setting is read at every request, so a change applies to the next one. A value other
    // than the two named here refuses.
    switch (theTransferSettings().frAllow) {
    case TransferSettings::AllowEveryone:
        return true;
    case TransferSettings::AllowFriends:
        return friends_.isFriend(peer);
    default:
        return false;
    }
}

bool FriendConMessageHandler::handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream)
{
    if (peer == nullptr || stream == nullptr) return false;
    // Replies need the connection, so a message from a peer that no longer has one is reported as
    // unhandled.
    ConnectionInterface* connection = service_.findConnection(peer);
    if (connection == nullptr) return false;
    using namespace friend_wire;
    switch (opcode) {
    case peer_op::chatMessage: {
        const std::string text = readText(stream);
        // When the pool does not take the text, the sender gets a refusal made of the opcode
        // alone. If no packet can be had, the refusal is dropped and the message still counts as
        // handled.
        if (pool_.receive(*peer, text.c_str())) return true;
        if (TCPPacket* packet = connection->newPacket(1)) {
            packet->stream().write_8(peer_op::chatRefused);
            connection->send(packet, 0);
        }
        return true;
    }
    case peer_op::chatRefused:
        pool_.onRefused(*peer);
        return true;
    case peer_op::askSharedDirs:
        if (mayBrowse(peer))
            sendSharedDirList(connection);
        else
            sendSharedDenied(connection);
        return true;
    case peer_op::askSharedFilesInDir: {
        // The name is read before the permission is checked, so a short payload raises whether or
        // not the peer may browse.
        const std::string name = readText(stream);
        if (mayBrowse(peer))
            sendSharedFilesInDir(connection, name.c_str());
        else
            sendSharedDenied(connection);
        return true;
    }
    case peer_op::sharedDirList:
        friends_.gotDirList(*peer, readDirList(stream));
        return true;
    case peer_op::sharedFilesInDir: {
        std::string directory;
        FileList files;
        if (readFileList(stream, directory, files)) {
            // The records still belong to the local list and are deleted right after this call, so
            // the friend list must keep copies, as FriendCacheDir::setFiles makes.
            friends_.gotFileList(*peer, directory, files);
            files.deleteAll();
        }
        return true;
    }
    case peer_op::sharedDenied:
        uiPrintLine("%s", stringTable().lookupCStr("clientDoesntGiveOutFiles", "Client does not give out files"));
        if (TransferUI* ui = currentTransferUI()) ui->friendGivesNoFiles(peer);
        return true;
    default:
        uiPrintLine("Whats FriendConMessageHandler doing here? %d", static_cast<int>(opcode));
        return false;
    }
}
