#pragma once
// The remote controller's protocol on the admin port. Frames are those of the
// peer protocol (protocol byte 0xE3, u32 little-endian body length, body =
// opcode + payload); every integer is little-endian, f32 is an IEEE single,
// a string is a u16 byte count and the bytes, a hash is 16 raw bytes and an
// id is a u32 handle that names a download or an upload slot while it lives.
#include <cstdint>

namespace ctl_op {

// Controller to client.
constexpr uint8_t kLogin = 100;                 // string name, string password; first frame only
constexpr uint8_t kQuit = 101;                  // none
constexpr uint8_t kCommand = 102;               // string command line
constexpr uint8_t kSearch = 202;                // a search expression
constexpr uint8_t kReservedFirst = 203;         // 203..206: "Not implemented."
constexpr uint8_t kReservedLast = 206;
constexpr uint8_t kDownloadResult = 207;        // hash
constexpr uint8_t kPause = 208;                 // hash
constexpr uint8_t kResume = 209;                // hash
constexpr uint8_t kCancel = 210;                // hash
constexpr uint8_t kPriority = 211;              // hash, u8 priority
constexpr uint8_t kIgnored212 = 212;            // ignored
constexpr uint8_t kIgnored214 = 214;            // ignored
constexpr uint8_t kGetSharedDirs = 215;         // none -> 172
constexpr uint8_t kCount = 216;                 // u16, read and ignored
constexpr uint8_t kSubscribeDownloads = 217;    // none -> 197, then periodically
constexpr uint8_t kUnsubscribeDownloads = 218;  // none
constexpr uint8_t kSubscribeUploads = 219;      // none -> 200, then periodically
constexpr uint8_t kUnsubscribeUploads = 220;    // none
constexpr uint8_t kGetSharedFiles = 224;        // none -> 173
constexpr uint8_t kGetStatus = 225;             // none -> 199
constexpr uint8_t kDownloadFile = 226;          // a file record (network form)
constexpr uint8_t kGetAvailability = 227;       // hash -> 174
constexpr uint8_t kGetDiskStatus = 228;         // none -> 175
constexpr uint8_t kSetFilePriority = 229;       // hash, u8 value

// Client to controller.
constexpr uint8_t kFriendsChanged = 171;   // none
constexpr uint8_t kSharedDirs = 172;       // u16 n, n strings
constexpr uint8_t kSharedFiles = 173;      // u32 n, n file records
constexpr uint8_t kAvailability = 174;     // id, u16 runs, {u32 start, u32 end, u16 weight}
constexpr uint8_t kDiskStatus = 175;       // f32, f32, u32 0, u32 ip, u16, u16
constexpr uint8_t kLine = 180;             // string
constexpr uint8_t kLoggedLine = 181;       // string
constexpr uint8_t kDhtResult = 186;        // a DHT entry (wire form)
constexpr uint8_t kDownload = 188;         // file record, u8 priority, string path, id
constexpr uint8_t kDownloadGone = 189;     // hash
constexpr uint8_t kSlotCount = 193;        // u32
constexpr uint8_t kHashing = 195;          // string
constexpr uint8_t kDownloadStatus = 197;   // u16 n, n entries of 15 bytes
constexpr uint8_t kStatus = 199;           // the status block
constexpr uint8_t kUploadStatus = 200;     // u16 n, n entries of 8 bytes
constexpr uint8_t kUploadSlot = 201;       // id, string name, user record, hash

// A name for log lines ("login", "command", ...); "unknown" for others.
const char* opcodeName(uint8_t opcode);

}  // namespace ctl_op

namespace ctl {

// Longest text sent in 180 and 181; longer text is cut.
constexpr int64_t kMaxLineLength = 2047;
// Longest string the stored form can carry.
constexpr int64_t kMaxString = 65534;
// The status push period while subscribed.
constexpr int32_t kStatusPeriodMs = 3000;
// 211 changes the priority only below this value.
constexpr uint8_t kPriorityLimit = 4;
// 229 sets a file's upload priority only up to this value.
constexpr uint8_t kMaxFilePriority = 2;
// The login name of a local controller that read the cookie file.
constexpr const char* kCookieLoginName = "local_cookie";
// A cookie shorter than this is never accepted.
constexpr int64_t kMinCookieLength = 32;
// Entry sizes of 197 and 200.
constexpr int64_t kDownloadEntrySize = 15;
constexpr int64_t kUploadEntrySize = 8;
// The client version the status block reports and the build date it
// encodes.
constexpr uint16_t kClientVersion = 10300;
constexpr const char* kBuildDate = "Jun 27 2005";

}  // namespace ctl
