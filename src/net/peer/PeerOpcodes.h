#pragma once
// Opcodes of the peer protocol: the first body byte of every frame (see
// net/frame/FrameFormat.h) on a peer connection. This is the one table of them:
// the transfer, DHT and friend handlers register and write these names.
// Payloads (after the opcode) in brackets; integers little-endian, a hash
// or id is 16 raw bytes, a text is a u16 length and its bytes.

#include <cstdint>

namespace peer_op {

// The greeting and its answer, and the report of the peer's public address.
constexpr uint8_t hello = 0x01;
constexpr uint8_t helloAnswer = 0x4C;           // 'L'
constexpr uint8_t addressReport = 0x6B;         // 'k' [u32 the receiver's address]

// Transfers.
constexpr uint8_t clientOld = 0x05;             // the peer finds one side out of date
constexpr uint8_t fileData = 0x46;              // 'F' [hash, u32 start, u32 end, end - start bytes]
constexpr uint8_t requestParts = 0x47;          // 'G' [hash, 3 u32 starts, 3 u32 ends, ...]
constexpr uint8_t noSuchFile = 0x48;            // 'H' [hash]
constexpr uint8_t endOfDownload = 0x49;         // 'I' [hash]
constexpr uint8_t ownAddresses = 0x4D;          // 'M' [u32 address, u32 buddy address]
constexpr uint8_t setRequestFileId = 0x4F;      // 'O' [hash]
constexpr uint8_t fileStatus = 0x50;            // 'P' [hash, bit array]
constexpr uint8_t hashSetRequest = 0x51;        // 'Q' [hash]
constexpr uint8_t hashSetAnswer = 0x52;         // 'R' [hash, u16 n, n part hashes]
constexpr uint8_t startUploadRequest = 0x54;    // 'T' [hash]
constexpr uint8_t acceptUpload = 0x55;          // 'U'
constexpr uint8_t cancelTransfer = 0x56;        // 'V'
constexpr uint8_t outOfPartRequests = 0x57;     // 'W'
constexpr uint8_t requestFileName = 0x58;       // 'X' [hash]
constexpr uint8_t fileNameAnswer = 0x59;        // 'Y' [hash, text name]
constexpr uint8_t fileHashNotice = 0x5B;        // '[' [hash]
constexpr uint8_t queueRank = 0x5C;             // [u32 rank]
constexpr uint8_t sourceExtensionRequest = 0x65;  // 'e' [hash]
constexpr uint8_t sourceExtensionNotice = 0x66;   // 'f'
constexpr uint8_t sourceExtensionAnswer = 0x67;   // 'g' [hash]
constexpr uint8_t hashSetAnswerWithCrumbs = 0x68;   // 'h' [hash, hash set]
constexpr uint8_t hashSetRequestWithCrumbs = 0x69;  // 'i' [hash]
constexpr uint8_t crumbNotice = 0x6A;           // 'j' [hash, u32 index of a crumb the sender verified]
constexpr uint8_t pluginUploadNotice = 0x6C;    // 'l' [hash, text link]
constexpr uint8_t handlerTagRequest = 0x6D;     // 'm' [hash, u16 n, n texts]
constexpr uint8_t handlerTag = 0x6E;            // 'n' [hash, text name, text value]

// Friends: chat and shared-folder browsing.
constexpr uint8_t chatMessage = 0x4E;           // 'N' [text]
constexpr uint8_t chatRefused = 0x53;           // 'S'
constexpr uint8_t askSharedDirs = 0x5D;         // ']'
constexpr uint8_t askSharedFilesInDir = 0x5E;   // '^' [text directory]
constexpr uint8_t sharedDirList = 0x5F;         // '_' [u32 n, n texts]
constexpr uint8_t sharedFilesInDir = 0x60;      // [text directory, file list]
constexpr uint8_t sharedDenied = 0x61;          // 'a'

// DHT: the firewall test, addresses and call-backs through a buddy.
constexpr uint8_t askAddress = 0x62;            // 'b': asks for the sender's address as seen
constexpr uint8_t tellAddress = 0x63;           // 'c' [u32 address, u16 port]: the receiver's, as seen
constexpr uint8_t testedOpen = 0x64;            // 'd' [u32 address as seen]: the test connection came through
constexpr uint8_t askCallBack = 0x6F;           // 'o' [id, u32 address, u16 port, u8 version]: to a buddy
constexpr uint8_t callBack = 0x5A;              // 'Z' [u32 address, u16 port, optional u8 flag]: buddy to client
constexpr uint8_t callBackPassed = 0x70;        // 'p' [id, u32 client address, u16 port]: answer to 'o'
constexpr uint8_t noSuchClient = 0x71;          // 'q' [id]: answer to 'o'

}  // namespace peer_op

// A short name of an opcode for log lines ("requestParts"); "unknown" for
// opcodes the protocol does not define.
const char* peerOpcodeName(uint8_t opcode);
