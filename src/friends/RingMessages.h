#pragma once
// Message ids of the ring protocol and their names for log lines.

#include <cstdint>

#include "core/msg/MessageQ.h"

class RingInterface;

namespace ring_msg {
constexpr uint32_t kGetMembers = 141;
constexpr uint32_t kGetMembersReturn = 142;
constexpr uint32_t kHardDisconnect = 143;
constexpr uint32_t kCredentials = 144;
constexpr uint32_t kCredentialsFail = 145;
constexpr uint32_t kImLeaving = 146;
constexpr uint32_t kAuthorizationData = 147;
constexpr uint32_t kSetDisplayName = 149;
constexpr uint32_t kDirectoryListingResponse = 150;
constexpr uint32_t kDirectoryListingRequest = 151;
constexpr uint32_t kGroupSearchRequest = 152;
constexpr uint32_t kChat = 153;
constexpr uint32_t kAuth = 154;
constexpr uint32_t kSrpGetCreds = 155;
constexpr uint32_t kForwardMessage = 156;
constexpr uint32_t kDropped = 157;
constexpr uint32_t kProtocolFail = 158;
constexpr uint32_t kChatGetGroup = 159;
constexpr uint32_t kChatGroupReturn = 160;
constexpr uint32_t kAddRelay = 161;
constexpr uint32_t kSeekAdmin = 163;
constexpr uint32_t kSeekAdminReply = 164;
}  // namespace ring_msg

// The message's name ("RING_GETMEMBERS_MSG", ...); "<Unknown message>" for
// any other id.
const char* ringMessageName(uint32_t id);

// Marks the ring's member at the index (flag 1) on the task thread; a member
// no longer there is left alone.
class KillRingMQM : public MessageQMessage {
public:
    KillRingMQM(RingInterface& ring, uint32_t index) : ring_(ring), index_(index) {}
    void execute() override;

private:
    RingInterface& ring_;
    uint32_t index_;
};
