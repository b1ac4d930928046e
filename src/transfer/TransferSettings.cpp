/*
 * Reads the transfer options from an XML element, keeps them in memory and writes them back under
 * the same keys. Loading fills in defaults for missing values, creates the incoming and temporary
 * directories and passes a configured slot count to the host, if one is attached. The mutex covers
 * the two directory strings, which the setters replace and the getters copy; the plain number and
 * flag fields are accessed here without it.
 */
#include "transfer/TransferSettings.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "core/options/AppOptions.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "i4min/file/i4_path.h"

namespace {

constexpr uint64_t kBytesPerKiB = 1024;

// An unknown settings directory is the working directory, never the root.
std::string joinPath(const char* directory, const char* name) {
    std::string path(directory && *directory ? directory : ".");
    path += TransferSettings::kSeparator;
    path += name;
    return path;
}

// The child's text, or the settings directory joined with `name` when the
// child is absent or empty.
std::string directoryOrDefault(const XMLNode* options, const char* key, const char* settingsDir,
                               const char* name) {
    const char* value = options ? options->getChildValue(key) : nullptr;
    // A configured value is taken as it stands, not joined to settingsDir, so a relative path
    // stays relative to the working directory.
    if (value && *value) return value;
    return joinPath(settingsDir, name);
}

// False when there are no options. Callers that ignore the result preset their default and count
// on out staying untouched on failure.
bool readInt(const XMLNode* options, const char* key, int32_t& out) {
    return options && options->getChildInt(key, out);
}

// A decimal read as "%lld" reads it (blanks, sign, digits up to the first
// non-digit), clamped to the 64-bit range. False when there is no number.
bool readInt64(const XMLNode* options, const char* key, int64_t& out) {
    const char* text = options ? options->getChildValue(key) : nullptr;
    if (!text) return false;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    uint64_t magnitude = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        // Tests before multiplying, so the product cannot overflow. At 922337203685477580 a
        // further 7 gives exactly INT64_MAX, while an 8 clamps; once clamped, the value stays
        // there for all remaining digits.
        magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
    }
    // The magnitude is at most INT64_MAX, so the negation cannot overflow.
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

uint32_t readAllow(const XMLNode* options, const char* key) {
    int32_t value = 0;
    if (!readInt(options, key, value)) return TransferSettings::AllowEveryone;
    // A negative number wraps to a large one (-1 becomes 4294967295), so the single limit test
    // below rejects both ends.
    const auto asUnsigned = static_cast<uint32_t>(value);
    return asUnsigned < TransferSettings::kAllowLimit ? asUnsigned : TransferSettings::AllowEveryone;
}

void writeFlag(XMLNode* options, const char* key, bool on) { options->setChildInt(key, on ? 1 : 0); }

}  // namespace

// Null options give the defaults. The host must be attached beforehand, since the UPnP default and
// the slot count both involve it.
void TransferSettings::load(const XMLNode* options, const char* settingsDir) {
    if (!settingsDir) settingsDir = "";
    uploadQueuePath_ = joinPath(settingsDir, kUploadQueueName);
    {
        std::lock_guard<i4_recursive_lock> hold(mutex_);
        incoming_ = directoryOrDefault(options, kIncomingKey, settingsDir, kIncomingName);
        temp_ = directoryOrDefault(options, kTempKey, settingsDir, kTempName);
    }

    saveCor = 1;
    readInt(options, kSaveCorKey, saveCor);
    verifyCancel = 1;
    readInt(options, kVerifyCancelKey, verifyCancel);

    int32_t value = 0;
    if (readInt(options, kUpnpKey, value))
        upnpEnabled = value != 0;
    else
        upnpEnabled = host_ && host_->upnpAvailable();

    pmAllow = readAllow(options, kPmAllowKey);
    frAllow = readAllow(options, kFrAllowKey);

    maxSource = 0;
    readInt(options, kMaxSourceKey, maxSource);

    numSlots = 0;
    // The host hears of the slot count only when the key was read; the default 0 is not passed on.
    if (readInt(options, kNumSlotsKey, numSlots) && host_) host_->setNumSlots(numSlots);

    // A negative reserve would read as an enormous byte count and stop every
    // download for want of disk space: such a value keeps the default.
    int64_t kib = 0;
    // The upper bound, 18014398509481983 KiB, keeps the multiplication by 1024 within 64 bits. A
    // stored 2048 gives 2097152 bytes; a number clamped by readInt64 exceeds the bound and falls
    // back to the default.
    const bool usable = readInt64(options, kResHDKey, kib) && kib >= 0 &&
                        static_cast<uint64_t>(kib) <= UINT64_MAX / kBytesPerKiB;
    resHD = usable ? static_cast<uint64_t>(kib) * kBytesPerKiB : kDefaultResHD;

    {
        // Held while the directories are made, so no setter can replace the strings behind the
        // c_str pointers.
        std::lock_guard<i4_recursive_lock> hold(mutex_);
        i4_make_path(incoming_.c_str());
        i4_make_path(temp_.c_str());
    }

    // Without their keys, hordeEnabled and bufferFiles keep their present values, unlike the other
    // options.
    if (readInt(options, kHordeKey, value)) hordeEnabled = value != 0;
    // Clears what an earlier key left in value; otherwise a missing old-style key would take over
    // that setting.
    value = 0;
    readInt(options, kOldStylePartsKey, value);
    oldStyleParts = value != 0;
    if (readInt(options, kBufferFilesKey, value)) bufferFiles = value != 0;
}

void TransferSettings::load() {
    AppOptions* options = theAppOptions();
    load(options, options ? options->dataDirectory().c_str() : "");
}

void TransferSettings::save(XMLNode* options) {
    if (!options) return;
    {
        std::lock_guard<i4_recursive_lock> hold(mutex_);
        options->setChildValue(kIncomingKey, incoming_.c_str());
        options->setChildValue(kTempKey, temp_.c_str());
    }
    options->setChildInt(kSaveCorKey, saveCor);
    options->setChildInt(kVerifyCancelKey, verifyCancel);
    options->setChildInt(kPmAllowKey, static_cast<int32_t>(pmAllow));
    options->setChildInt(kFrAllowKey, static_cast<int32_t>(frAllow));
    options->setChildInt(kMaxSourceKey, maxSource);
    options->setChildInt(kNumSlotsKey, numSlots);
    // Drops the part below a whole KiB, so memory agrees with what a later load yields: 1500 bytes
    // become 1024, and anything under 1024 becomes 0.
    resHD = resHD / kBytesPerKiB * kBytesPerKiB;
    char kib[24];
    std::snprintf(kib, sizeof kib, "%" PRIu64, resHD / kBytesPerKiB);
    options->setChildValue(kResHDKey, kib);
    writeFlag(options, kHordeKey, hordeEnabled);
    writeFlag(options, kOldStylePartsKey, oldStyleParts);
    writeFlag(options, kBufferFilesKey, bufferFiles);
    writeFlag(options, kUpnpKey, upnpEnabled);
}

void TransferSettings::save() { save(theAppOptions()); }

// Passing the current path again still succeeds and shares it once more. The host is called with
// the lock held, so incomingDir on another thread waits until that call returns.
bool TransferSettings::setIncomingDir(const char* path) {
    if (!path || !*path) return false;
    std::lock_guard<i4_recursive_lock> hold(mutex_);
    incoming_ = path;
    i4_make_path(path);
    if (host_) host_->shareDirectory(path);
    return true;
}

// False means nothing changed: an empty path, the path already in use, or downloads still pending.
// The lock is released before the host and UI are called, then taken again for the change.
bool TransferSettings::setTempDir(const char* path) {
    if (!path || !*path) return false;
    {
        std::lock_guard<i4_recursive_lock> hold(mutex_);
        if (temp_ == path) return false;
    }
    if (host_ && host_->downloadCount() > 0) {
        if (AppUI* ui = theAppUI()) {
            const char* text = stringTable().getById(kTextPendingDownloads);
            ui->printLine("%s", text ? text : "Can't change temporary directory with pending downloads.");
        }
        return false;
    }
    std::lock_guard<i4_recursive_lock> hold(mutex_);
    temp_ = path;
    i4_make_path(path);
    return true;
}

// Returns a copy made under the lock, so the caller's string stays valid when a setter later
// replaces the member.
std::string TransferSettings::incomingDir() const {
    std::lock_guard<i4_recursive_lock> hold(mutex_);
    return incoming_;
}

std::string TransferSettings::tempDir() const {
    std::lock_guard<i4_recursive_lock> hold(mutex_);
    return temp_;
}

// Built on the first call and shared from then on; load has to be called separately to fill it
// from the options.
TransferSettings& theTransferSettings() {
    static TransferSettings settings;
    return settings;
}
