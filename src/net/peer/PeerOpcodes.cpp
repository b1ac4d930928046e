/*
 * Turns an opcode byte into fixed text for log lines through a single switch, with no table or
 * state behind it. The cases use the peer_op constants and each text repeats its constant's name,
 * so a name seen in a log can be searched for in the code. A new opcode needs a case here as well
 * as its constant, since nothing ties the two together.
 */
#include "net/peer/PeerOpcodes.h"

// The result points to a string literal, so it stays valid for the whole run and must not be freed
// or changed. For example, 0x47 gives "requestParts".
const char* peerOpcodeName(uint8_t opcode) {
    // Two listed constants with the same value would be duplicate case labels and stop the build,
    // so the switch also keeps these opcodes distinct.
    switch (opcode) {
    case peer_op::hello: return "hello";
    case peer_op::helloAnswer: return "helloAnswer";
    case peer_op::addressReport: return "addressReport";
    case peer_op::clientOld: return "clientOld";
    case peer_op::fileData: return "fileData";
    case peer_op::requestParts: return "requestParts";
    case peer_op::noSuchFile: return "noSuchFile";
    case peer_op::endOfDownload: return "endOfDownload";
    case peer_op::ownAddresses: return "ownAddresses";
    case peer_op::setRequestFileId: return "setRequestFileId";
    case peer_op::fileStatus: return "fileStatus";
    case peer_op::hashSetRequest: return "hashSetRequest";
    case peer_op::hashSetAnswer: return "hashSetAnswer";
    case peer_op::startUploadRequest: return "startUploadRequest";
    case peer_op::acceptUpload: return "acceptUpload";
    case peer_op::cancelTransfer: return "cancelTransfer";
    case peer_op::outOfPartRequests: return "outOfPartRequests";
    case peer_op::requestFileName: return "requestFileName";
    case peer_op::fileNameAnswer: return "fileNameAnswer";
    case peer_op::fileHashNotice: return "fileHashNotice";
    case peer_op::queueRank: return "queueRank";
    case peer_op::sourceExtensionRequest: return "sourceExtensionRequest";
    case peer_op::sourceExtensionNotice: return "sourceExtensionNotice";
    case peer_op::sourceExtensionAnswer: return "sourceExtensionAnswer";
    case peer_op::hashSetAnswerWithCrumbs: return "hashSetAnswerWithCrumbs";
    case peer_op::hashSetRequestWithCrumbs: return "hashSetRequestWithCrumbs";
    case peer_op::crumbNotice: return "crumbNotice";
    case peer_op::pluginUploadNotice: return "pluginUploadNotice";
    case peer_op::handlerTagRequest: return "handlerTagRequest";
    case peer_op::handlerTag: return "handlerTag";
    case peer_op::chatMessage: return "chatMessage";
    case peer_op::chatRefused: return "chatRefused";
    case peer_op::askSharedDirs: return "askSharedDirs";
    case peer_op::askSharedFilesInDir: return "askSharedFilesInDir";
    case peer_op::sharedDirList: return "sharedDirList";
    case peer_op::sharedFilesInDir: return "sharedFilesInDir";
    case peer_op::sharedDenied: return "sharedDenied";
    case peer_op::askAddress: return "askAddress";
    case peer_op::tellAddress: return "tellAddress";
    case peer_op::testedOpen: return "testedOpen";
    case peer_op::askCallBack: return "askCallBack";
    case peer_op::callBack: return "callBack";
    case peer_op::callBackPassed: return "callBackPassed";
    case peer_op::noSuchClient: return "noSuchClient";
    // A value without a case ends here, 0x02 for one. The caller gets a printable text and never
    // null.
    default: return "unknown";
    }
}
