#pragma once
// ConnectionOptions: the own-user record, one per process. The UserMeta the
// hello sends, with the connection limit, the bandwidth limits, the line
// capacity and the current and peak total rates. Limits and rates are in
// bytes per millisecond; a limit of 0 means no limit.
//
// Stored in the settings under "ConSvcOpt_You" (the record's network form as
// hex text), "maxCon", "maxDown", "maxUp" and "lineDown". Loaded on the main
// thread before the task thread starts; afterwards read and written on the
// task thread only, so it has no lock.

#include <cstdint>

#include "net/peer/UserMeta.h"

class XMLNode;

// Told of the own IPv4 address whenever it is set (0 when a stored record is
// loaded). The DHT installs one; without it the address is only stored.
class OwnAddressListener {
public:
    virtual ~OwnAddressListener() = default;
    virtual void setOwnIp(uint32_t ip) = 0;
};

class ConnectionOptions {
public:
    static constexpr const char* kYouKey = "ConSvcOpt_You";
    static constexpr const char* kMaxConKey = "maxCon";
    static constexpr const char* kMaxDownKey = "maxDown";
    static constexpr const char* kMaxUpKey = "maxUp";
    static constexpr const char* kLineDownKey = "lineDown";
    static constexpr int32_t kDefaultMaxCon = 45;
    // An upload limit above this counts as no limit.
    static constexpr double kLargestLimit = 999999.0;
    // Below this upload limit the download limit is capped to a multiple of
    // it (3 below 5, 4 below 10, 5 below 20).
    static constexpr double kUncappedUpload = 20.0;

    ConnectionOptions();
    ConnectionOptions(const ConnectionOptions&) = delete;
    ConnectionOptions& operator=(const ConnectionOptions&) = delete;

    // Reads the record and the limits from the settings element (null is
    // ignored). A stored record with name and user id comes back with
    // address 0 (the listener is told 0) and without a "Port" tag; any
    // other gets a new id and, without a name, a random 5-letter one. "pr"
    // is set to 1. "maxCon" replaces the current value only when >= 0;
    // "maxDown", "maxUp" and "lineDown" default to 0.
    void load(const XMLNode* options);
    // Writes the record (without its "pr" tag) and the limits.
    void save(XMLNode* options);
    // Whether the last load made a new identity (no usable record was
    // stored): until the record is written, a restart makes yet another.
    bool identityIsNew() const { return identityIsNew_; }
    // Writes the record alone (as save does).
    void saveRecord(XMLNode* options);

    // A new random user id; when the name is empty, 5 random letters a..y.
    void ensureName();
    // Nothing when ip is 0 and an address is known; else tells the listener
    // and stores ip as the own address.
    void setOwnIp(uint32_t ip);

    // Non-finite and negative limits count as 0. An upload limit above
    // 999999 is 0. An upload limit u below 20 caps the download limit d to
    // m x u (m = 3, 4 or 5 by u below 5, 10, 20), also when d is 0.
    void setMaxUp(double up);
    // With an upload limit u below 20 (not 0), a d of 0 or above m x u is
    // stored as m x u.
    void setMaxDown(double down);
    double getMaxUp() const { return maxUp_; }
    double getMaxDown() const { return maxDown_; }

    UserMeta& you() { return you_; }
    const UserMeta& you() const { return you_; }

    int32_t maxCon() const { return maxCon_; }
    void setMaxCon(int32_t n) { maxCon_ = n; }
    double lineDown() const { return lineDown_; }
    void setLineDown(double rate) { lineDown_ = rate; }

    double currentUpRate() const { return currentUp_; }
    void setCurrentUpRate(double rate) { currentUp_ = rate; }
    double currentDownRate() const { return currentDown_; }
    void setCurrentDownRate(double rate) { currentDown_ = rate; }
    double peakUpRate() const { return peakUp_; }
    void setPeakUpRate(double rate) { peakUp_ = rate; }
    double peakDownRate() const { return peakDown_; }
    void setPeakDownRate(double rate) { peakDown_ = rate; }

    // The own buddy's address and port, sent by a firewalled client.
    void setBuddy(uint32_t ip, uint16_t port) { you_.setBuddy(ip, port); }

    // Not owned; null for none.
    void setAddressListener(OwnAddressListener* listener) { listener_ = listener; }
    OwnAddressListener* addressListener() const { return listener_; }

    // The download-limit multiple for an upload limit (0 when uncapped).
    static double downloadMultiple(double up);

private:
    void tellListener(uint32_t ip);

    UserMeta you_;
    double maxDown_ = 0.0;
    double maxUp_ = 0.0;
    double currentUp_ = 0.0;
    double currentDown_ = 0.0;
    double peakUp_ = 0.0;
    double peakDown_ = 0.0;
    double lineDown_ = 0.0;
    int32_t maxCon_ = kDefaultMaxCon;
    OwnAddressListener* listener_ = nullptr;
    bool identityIsNew_ = false;
};

// The process's own-user record, built before main and destroyed at exit.
ConnectionOptions& theConnectionOptions();
