#pragma once
// The remote controller's settings: the admin door's port and the name and
// password a controller logs in with. Stored in "pref.xml" under
// "adminDoorPort", "adminName" and "adminPass"; read once at start, written
// with the other settings at shutdown. Commands may change them from the
// task thread or, on the command line, from the main thread.
#include <cstdint>
#include <mutex>
#include <string>

#include "i4min/string/i4_str.h"

class XMLNode;

class AdminOptions {
public:
    static constexpr const char* kDoorPortKey = "adminDoorPort";
    static constexpr const char* kNameKey = "adminName";
    static constexpr const char* kPassKey = "adminPass";
    static constexpr uint32_t kDefaultDoorPort = 4663;
    static constexpr uint32_t kLowestPort = 1;
    static constexpr uint32_t kHighestPort = 65535;

    AdminOptions() = default;
    AdminOptions(const AdminOptions&) = delete;
    AdminOptions& operator=(const AdminOptions&) = delete;

    // The port when it is a number from 1 to 65535 (else 4663), name and
    // password (empty when missing). Null is ignored.
    void load(const XMLNode* options);
    // Writes the three keys (null is ignored).
    void save(XMLNode* options) const;

    static bool isValidPort(int64_t port) { return port >= kLowestPort && port <= kHighestPort; }

    uint32_t doorPort() const;
    // False (nothing changes) outside 1..65535.
    bool setDoorPort(int64_t port);

    std::string name() const;
    i4_secureStr password() const;
    // Both set at once; empty texts mean no remote control.
    void setLogin(const char* name, const char* password);

private:
    mutable std::mutex lock_;
    uint32_t doorPort_ = kDefaultDoorPort;
    std::string name_;
    i4_secureStr password_;
};

// The process-wide admin settings.
AdminOptions& theAdminOptions();
