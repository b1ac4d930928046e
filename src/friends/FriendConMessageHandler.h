#pragma once
// The peer-protocol handler of the friend opcodes: chat text and its
// refusal, and browsing a peer's shared directories and their files.
// Browse requests are answered under "frAllow", chat is taken under
// "pmAllow" (0 everybody, 1 nobody, 2 friends only). Received listings go to
// the friend list, received chat to the message pool.
//
// Payloads (after the opcode; little-endian; a string is u16 length and its
// bytes, of which at most kMaxText are kept):
//   'N' 0x4E chat text       string
//   'S' 0x53 chat refused    -
//   ']' 0x5D ask directories -
//   '^' 0x5E ask files       string directory
//   '_' 0x5F directory list  u32 count, count strings
//   0x60     file list       string directory, u32 count, FileMeta network forms
//   'a' 0x61 browse refused  -
// A payload that is short, or whose count cannot fit in the bytes present,
// raises i4_err: the connection fails its step and closes.
#include <cstdint>
#include <string>
#include <vector>

#include "net/ConnectionService.h"
#include "net/peer/PeerOpcodes.h"

class FileList;
class FriendList;
class MessagePool;
class i4_file;

namespace friend_wire {

// The opcodes handled (net/peer/PeerOpcodes.h), in registration order.
constexpr uint8_t kOpcodes[] = {peer_op::askSharedFilesInDir, peer_op::askSharedDirs, peer_op::sharedDenied,
                                peer_op::sharedFilesInDir,    peer_op::sharedDirList, peer_op::chatMessage,
                                peer_op::chatRefused};
constexpr int64_t kMaxText = 200;
// The smallest string on the wire: its length field.
constexpr int64_t kMinStringBytes = 2;

// The readers of the payloads above; each raises i4_err on a short or
// lying payload and allocates only for what the bytes present can hold.
std::string readText(i4_file* stream);
std::vector<std::string> readDirList(i4_file* stream);
// False when the file records do not read (files is then empty).
bool readFileList(i4_file* stream, std::string& directory, FileList& files);

}  // namespace friend_wire

class FriendConMessageHandler : public MessageHandler {
public:
    // Registers for the friend opcodes on the service.
    FriendConMessageHandler(ConnectionService& service, FriendList& friends, MessagePool& pool);
    // Unregisters where it still is the handler.
    ~FriendConMessageHandler() override;
    FriendConMessageHandler(const FriendConMessageHandler&) = delete;
    FriendConMessageHandler& operator=(const FriendConMessageHandler&) = delete;

    bool handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream) override;

private:
    bool mayBrowse(UserMeta* peer);

    ConnectionService& service_;
    FriendList& friends_;
    MessagePool& pool_;
};
