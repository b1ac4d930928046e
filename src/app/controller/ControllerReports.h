#pragma once
// The client's state as controller messages: each function gathers what one
// message reports from the running client and answers its body. They run on
// the task thread, where the lists they read change.
#include <string>
#include <vector>

class Download;
class UploadSlotInterface;

namespace ctl {

class HandleTable;

std::string statusBody();           // 199
std::string sharedDirsBody();       // 172
std::string sharedFilesBody();      // 173
std::string diskStatusBody();       // 175
std::string downloadBody(Download& download, HandleTable& ids);       // 188
std::string availabilityBody(Download& download, HandleTable& ids);   // 174
std::string downloadStatusBody(HandleTable& ids);                     // 197
std::string uploadStatusBody(HandleTable& ids);                       // 200
std::string uploadSlotBody(UploadSlotInterface& slot, HandleTable& ids);  // 201
// What a controller gets at its login: 199, one 188 per download, one 201
// per upload slot.
std::vector<std::string> initialStateBodies(HandleTable& downloads, HandleTable& slots);

}  // namespace ctl
