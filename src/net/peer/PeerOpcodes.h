#pragma once
// Opcodes of the peer protocol: the first body byte of every frame (see
// net/FrameFormat.h) on a peer connection.

#include <cstdint>

namespace peer_op {

// The greeting and its answer, and the report of the peer's public address.
constexpr uint8_t hello = 0x01;
constexpr uint8_t helloAnswer = 0x4C;           // 'L'
constexpr uint8_t addressReport = 0x6B;         // 'k'

// Transfers.
constexpr uint8_t requestParts = 0x47;          // 'G'
constexpr uint8_t noSuchFile = 0x48;            // 'H'
constexpr uint8_t ownAddresses = 0x4D;          // 'M'
constexpr uint8_t setRequestFileId = 0x4F;      // 'O'
constexpr uint8_t fileStatus = 0x50;            // 'P'
constexpr uint8_t hashSetRequest = 0x51;        // 'Q'
constexpr uint8_t hashSetAnswer = 0x52;         // 'R'
constexpr uint8_t startUploadRequest = 0x54;    // 'T'
constexpr uint8_t acceptUpload = 0x55;          // 'U'
constexpr uint8_t cancelTransfer = 0x56;        // 'V'
constexpr uint8_t outOfPartRequests = 0x57;     // 'W'
constexpr uint8_t requestFileName = 0x58;       // 'X'
constexpr uint8_t fileHashNotice = 0x5B;        // '['
constexpr uint8_t queueRank = 0x5C;
constexpr uint8_t sourceExtensionRequest = 0x65;  // 'e'
constexpr uint8_t hashSetAnswerWithCrumbs = 0x68; // 'h'
constexpr uint8_t hashSetRequestWithCrumbs = 0x69;  // 'i'
constexpr uint8_t partRequestJ = 0x6A;          // 'j'
constexpr uint8_t pluginUploadNotice = 0x6C;    // 'l'
constexpr uint8_t handlerTagRequest = 0x6D;     // 'm'
constexpr uint8_t handlerTag = 0x6E;            // 'n'

// Friends: chat and shared-folder browsing.
constexpr uint8_t chatMessage = 0x4E;           // 'N'
constexpr uint8_t askSharedDirs = 0x5D;         // ']'
constexpr uint8_t askSharedFilesInDir = 0x5E;   // '^'
constexpr uint8_t sharedDirList = 0x5F;         // '_'
constexpr uint8_t sharedFilesInDir = 0x60;
constexpr uint8_t sharedDenied = 0x61;          // 'a'

// DHT: addresses, buddies and call-backs.
constexpr uint8_t flockConZ = 0x5A;             // 'Z'
constexpr uint8_t ping = 0x62;                  // 'b'
constexpr uint8_t callbackAddress = 0x63;       // 'c'
constexpr uint8_t buddyD = 0x64;                // 'd'
constexpr uint8_t flockConO = 0x6F;             // 'o'
constexpr uint8_t flockConP = 0x70;             // 'p'
constexpr uint8_t flockConQ = 0x71;             // 'q'

}  // namespace peer_op

// A short name of an opcode for log lines ("requestParts"); "unknown" for
// opcodes the protocol does not define.
const char* peerOpcodeName(uint8_t opcode);
