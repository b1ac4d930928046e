/*
 * Maps ring message ids to printable names and carries out the queued request that flags one
 * member of a ring. The two parts share no state.
 */
#include "friends/RingMessages.h"

#include "friends/RingInterface.h"
#include "friends/RingMember.h"

const char* ringMessageName(uint32_t id)
{
    using namespace ring_msg;
    // The ids have gaps: 148 and 162 match no case, so they get the same fallback text as an id
    // outside 141 to 164.
    switch (id) {
    case kGetMembers: return "RING_GETMEMBERS_MSG";
    case kGetMembersReturn: return "RING_GETMEMBERS_RET_MSG";
    case kHardDisconnect: return "RING_HARD_DISCONNECT";
    case kCredentials: return "RING_CREDENTIALS_MSG";
    case kCredentialsFail: return "RING_CREDENTIALS_FAIL_MSG";
    case kImLeaving: return "RING_IM_LEAVING";
    case kAuthorizationData: return "RING_AUTHORIZATION_DATA";
    case kSetDisplayName: return "RING_SETDISPLAYNAME_MSG";
    case kDirectoryListingResponse: return "GROUP_DIRECTORY_LISTING_RESPONSE";
    case kDirectoryListingRequest: return "GROUP_DIRECTORY_LISTING_REQUEST";
    case kGroupSearchRequest: return "GROUP_SEARCH_REQUEST";
    case kChat: return "CHAT_MSG";
    case kAuth: return "RING_AUTH_MSG";
    case kSrpGetCreds: return "SRP_GETCREDS_MSG";
    case kForwardMessage: return "RING_FORWARD_MESSAGE_MSG";
    case kDropped: return "RING_DROPPED_MSG";
    case kProtocolFail: return "RING_PROTOCOL_FAIL_MSG";
    case kChatGetGroup: return "CHAT_GET_GROUP_MSG";
    case kChatGroupReturn: return "CHAT_GROUP_RET_MSG";
    case kAddRelay: return "RING_ADD_RELAY_MSG";
    case kSeekAdmin: return "RING_SEEK_ADMIN";
    case kSeekAdminReply: return "RING_SEEK_ADMIN_REPLY";
    default: return "<Unknown message>";
    }
}

void KillRingMQM::execute()
{
    // The index is resolved when the message runs, not when it is built, so it means whichever
    // member holds that position by then. The ring is held by reference and must still exist at
    // that moment.
    if (RingMember* member = ring_.memberAt(index_)) member->setFlag(1);
}
