/*
 * Turns a controller's opcode into fixed text by a plain switch, with no state. The answer is a
 * string literal, so it is never null, stays valid for the whole run and must not be freed.
 */
#include "app/controller/ControllerProtocol.h"

namespace ctl_op {

const char* opcodeName(uint8_t opcode)
{
    switch (opcode) {
    case kLogin: return "login";
    case kQuit: return "quit";
    case kCommand: return "command";
    case kSearch: return "search";
    case kDownloadResult: return "download result";
    case kPause: return "pause";
    case kResume: return "resume";
    case kCancel: return "cancel";
    case kPriority: return "priority";
    case kGetSharedDirs: return "get shared directories";
    case kCount: return "count";
    case kSubscribeDownloads: return "subscribe downloads";
    case kUnsubscribeDownloads: return "unsubscribe downloads";
    case kSubscribeUploads: return "subscribe uploads";
    case kUnsubscribeUploads: return "unsubscribe uploads";
    case kGetSharedFiles: return "get shared files";
    case kGetStatus: return "get status";
    case kDownloadFile: return "download file";
    case kGetAvailability: return "get availability";
    case kGetDiskStatus: return "get disk status";
    case kSetFilePriority: return "set file priority";
    // The reserved range 203 to 206, the ignored 212 and 214 and the opcodes the client itself
    // sends also end here: 100 gives "login", 180 gives "unknown".
    default: return "unknown";
    }
}

}  // namespace ctl_op
