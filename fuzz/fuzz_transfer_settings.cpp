// Loads the transfer options from settings values as "pref.xml" gives them:
// the input, split at newlines, fills the numeric keys in turn. The
// directories stay at their defaults inside the target's scratch directory
// under TMPDIR.
// Every loaded value must lie in its range, and what is saved must load
// into the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "core/xml/XMLNode.h"
#include "transfer/TransferSettings.h"

namespace {

const char* const kKeys[] = {
    TransferSettings::kSaveCorKey,   TransferSettings::kVerifyCancelKey, TransferSettings::kUpnpKey,
    TransferSettings::kPmAllowKey,   TransferSettings::kFrAllowKey,      TransferSettings::kMaxSourceKey,
    TransferSettings::kNumSlotsKey,  TransferSettings::kResHDKey,        TransferSettings::kHordeKey,
    TransferSettings::kOldStylePartsKey, TransferSettings::kBufferFilesKey,
};

const char* settingsDirectory() {
    return fuzzScratchDir("transfer-settings").c_str();
}

bool sameFields(const TransferSettings& a, const TransferSettings& b) {
    return a.incomingDir() == b.incomingDir() && a.tempDir() == b.tempDir() && a.saveCor == b.saveCor &&
           a.verifyCancel == b.verifyCancel && a.upnpEnabled == b.upnpEnabled && a.pmAllow == b.pmAllow &&
           a.frAllow == b.frAllow && a.maxSource == b.maxSource && a.numSlots == b.numSlots &&
           a.resHD == b.resHD && a.hordeEnabled == b.hordeEnabled && a.oldStyleParts == b.oldStyleParts &&
           a.bufferFiles == b.bufferFiles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    XMLNode options("AppOptions");
    size_t from = 0;
    for (const char* key : kKeys) {
        if (from > input.size()) break;
        size_t to = input.find('\n', from);
        if (to == std::string::npos) to = input.size();
        options.setChildValue(key, input.substr(from, to - from).c_str());
        from = to + 1;
    }
    TransferSettings loaded;
    loaded.load(&options, settingsDirectory());
    if (loaded.pmAllow >= TransferSettings::kAllowLimit || loaded.frAllow >= TransferSettings::kAllowLimit)
        std::abort();
    if (loaded.resHD % 1024 != 0) std::abort();

    XMLNode saved("AppOptions");
    loaded.save(&saved);
    TransferSettings again;
    again.load(&saved, settingsDirectory());
    if (!sameFields(loaded, again)) std::abort();
    return 0;
}
