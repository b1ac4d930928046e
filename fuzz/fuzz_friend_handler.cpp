// Feeds peer packets to the friend message handler from a friend's
// registered connection: a run of packets, each [opcode index][length u16]
// [payload]. The friend was asked for its directories and for "music" first,
// so answers are taken into its cache. Short payloads raise the stream's
// read error (caught here, as the connection's dispatch does); nothing else
// may go wrong, and the message pool stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "FakePeerConnection.h"
#include "friends/FriendConMessageHandler.h"
#include "friends/FriendList.h"
#include "friends/MessagePool.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "net/ConnectionService.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "transfer/TransferSettings.h"

namespace {

class PendingService : public ConnectionService {
public:
    TCPPacket* newPacket(uint32_t) override { return nullptr; }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    ConnectionInterface* newConnection(UserMeta*, int& status, bool, uint32_t) override
    {
        status = kConnectPending;
        return nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PendingService service;
    ConnectionService* previous = theConnectionService;
    theConnectionService = &service;
    UserMeta user(0x0100007F, 4662);
    Hash128 id;
    id[0] = 7;
    user.setUserId(id);
    peerfake::FakePeerConnection connection(user);
    service.addConnection(&connection);
    {
        FriendList friends;
        MessagePool pool(friends);
        FriendConMessageHandler handler(service, friends, pool);
        friends.add(user);
        friends.request(user, std::nullopt);
        friends.request(user, std::string("music"));
        theTransferSettings().pmAllow = size % 3;
        theTransferSettings().frAllow = 1;

        size_t at = 0;
        while (at + 3 <= size) {
            const uint8_t opcode = friend_wire::kOpcodes[data[at] % sizeof friend_wire::kOpcodes];
            size_t length = data[at + 1] | (size_t(data[at + 2]) << 8);
            at += 3;
            if (length > size - at) length = size - at;
            i4SelfCleaningRamFile stream(0, static_cast<int64_t>(length) + 16);
            if (length) stream.write(data + at, static_cast<int64_t>(length));
            stream.seek(0);
            at += length;
            try {
                handler.handleMessage(&connection.peer, opcode, &stream);
            } catch (const i4_err&) {
            }
        }
        if (pool.count() > MessagePool::kMaxRecords) std::abort();
        pool.clear();
    }
    if (connection.holds != 0) std::abort();
    service.removeConnection(&connection);
    theConnectionService = previous;
    theTransferSettings().pmAllow = 0;
    theTransferSettings().frAllow = 0;
    return 0;
}
