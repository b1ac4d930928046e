#pragma once
// TransferSettings: the transfer options of the process. One static object
// (theTransferSettings()), filled from the settings tree ("pref.xml") when
// the transfer side starts and written back whenever the settings are saved.
//
// Keys (children of the settings root, integers as decimal text):
//   "incoming", "temp"   directories; absent or empty: the settings
//                        directory joined with "incoming" / "temp"
//   "saveCor", "verifyCancel"  any integer, absent 1
//   "upnpEnabled"        non-zero = on; absent: the host's UPnP answer
//   "pmAllow", "frAllow" 0..2 taken as unsigned; anything else loads as 0
//   "maxSource"          any integer, absent 0
//   "numSlots"           any integer, absent 0; a present value is also
//                        handed to the upload pool
//   "resHD"              KiB kept free on disk; absent 100 MiB
//   "hordeEnabled", "bufferFiles"  non-zero = on; absent: unchanged
//   "oldStyleParts"      non-zero = on; absent 0
//
// The two directory strings are read and written under a recursive lock;
// copy them out with incomingDir()/tempDir(). The other fields are plain
// and are read without locking.
//
// What the settings need of the parts above them (upload pool, download
// pool, share store, UPnP gateway) comes through TransferSettingsHost; the
// transfer gateway installs one while it exists. Without a host nothing is
// shared, the upload pool is not told and no download counts as pending.

#include <cstdint>
#include <string>

#include "i4min/threads/i4_threads.h"

class XMLNode;

// The transfer side as the settings see it.
class TransferSettingsHost {
public:
    virtual ~TransferSettingsHost() = default;
    // The upload pool's slot count (0 = automatic).
    virtual void setNumSlots(int32_t count) = 0;
    // The number of downloads the download pool holds.
    virtual uint32_t downloadCount() = 0;
    // Shares the directory in the share group "*wendrel*", without its
    // subdirectories.
    virtual void shareDirectory(const char* path) = 0;
    // The UPnP gateway's availability; false when there is no gateway.
    virtual bool upnpAvailable() = 0;
};

class TransferSettings {
public:
    static constexpr const char* kIncomingKey = "incoming";
    static constexpr const char* kTempKey = "temp";
    static constexpr const char* kSaveCorKey = "saveCor";
    static constexpr const char* kVerifyCancelKey = "verifyCancel";
    static constexpr const char* kUpnpKey = "upnpEnabled";
    static constexpr const char* kPmAllowKey = "pmAllow";
    static constexpr const char* kFrAllowKey = "frAllow";
    static constexpr const char* kMaxSourceKey = "maxSource";
    static constexpr const char* kNumSlotsKey = "numSlots";
    static constexpr const char* kResHDKey = "resHD";
    static constexpr const char* kHordeKey = "hordeEnabled";
    static constexpr const char* kOldStylePartsKey = "oldStyleParts";
    static constexpr const char* kBufferFilesKey = "bufferFiles";

    static constexpr const char* kIncomingName = "incoming";
    static constexpr const char* kTempName = "temp";
    static constexpr const char* kUploadQueueName = "uploadq.dat";
    static constexpr char kSeparator = '/';
    static constexpr uint64_t kDefaultResHD = 104857600;  // 100 MiB
    static constexpr uint32_t kAllowLimit = 3;             // pmAllow/frAllow below this
    // Numbered text 29, printed when the temp directory cannot change.
    static constexpr int kTextPendingDownloads = 29;

    // Who may send private messages / view the own files.
    enum Allow : uint32_t { AllowEveryone = 0, AllowNobody = 1, AllowFriends = 2 };

    TransferSettings() = default;
    TransferSettings(const TransferSettings&) = delete;
    TransferSettings& operator=(const TransferSettings&) = delete;

    // Reads every key from the settings root (null reads as an empty root).
    // settingsDir is the settings directory (no trailing '/'). Creates the
    // incoming and the temp directory; a failure there is not reported.
    void load(const XMLNode* options, const char* settingsDir);
    // The same from the global settings object.
    void load();
    // Writes every key, creating the ones that are missing.
    void save(XMLNode* options);
    void save();

    // Stores the text, creates the directory and, with a host, shares it.
    // An empty path is refused (false): it would put finished files in the
    // file-system root.
    bool setIncomingDir(const char* path);
    // False without change for the current text, for an empty path, and
    // while downloads are pending (numbered text 29 is printed); otherwise
    // stores the text, creates the directory and answers true.
    bool setTempDir(const char* path);

    // Copies taken under the lock.
    std::string incomingDir() const;
    std::string tempDir() const;
    // The lock that guards the two directory strings, for callers that must
    // build several paths from one consistent reading.
    i4_recursive_lock& directoryLock() const { return mutex_; }

    const std::string& uploadQueuePath() const { return uploadQueuePath_; }

    // The host, or null. Install it before load and remove it before it
    // goes away.
    void setHost(TransferSettingsHost* host) { host_ = host; }
    TransferSettingsHost* host() const { return host_; }

    // Plain fields: read and changed directly by the parts that use them.
    bool oldStyleParts = false;
    bool upnpEnabled = false;
    uint32_t pmAllow = AllowEveryone;
    uint32_t frAllow = AllowEveryone;
    int32_t saveCor = 1;
    int32_t verifyCancel = 1;
    int32_t maxSource = 0;
    int32_t numSlots = 0;
    bool hordeEnabled = true;
    bool bufferFiles = false;
    uint64_t resHD = 0;

private:
    mutable i4_recursive_lock mutex_;
    std::string incoming_;
    std::string temp_;
    std::string uploadQueuePath_;
    TransferSettingsHost* host_ = nullptr;
};

// The process's transfer options.
TransferSettings& theTransferSettings();
