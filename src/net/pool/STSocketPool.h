#pragma once
// STSocketPool: the socket pool the client runs. On top of the base pass it
// sets the byte budgets from the own-user record's bandwidth limits (the
// limit times the milliseconds since the last busy pass; download bytes a
// pass left unspent are added, within one second of the limit), keeps the summed
// rates and byte totals of all connections (removed ones included), serves
// the connections in a rotating order, and every 4000 ms of busy time
// updates the record's peak upload and download rates.
//
// Time comes only from doTask's elapsedMs; the poll goes through pollSockets,
// so a test drives both.

#include <cstdint>

#include "net/pool/SocketPool.h"

class Connection;
class ConnectionOptions;

class STSocketPool : public SocketPool {
public:
    static constexpr int kPeakRing = 8;
    static constexpr int32_t kPeakIntervalMs = 4000;
    // Pending milliseconds that a budget is made of, at most.
    static constexpr int32_t kMaxPendingMs = 1000;

    // Rates and peaks of the given record (the process's by default; not
    // owned). Both peak rings start full of the record's peaks.
    explicit STSocketPool(ConnectionOptions* options = nullptr);
    ~STSocketPool() override;

    // One pass: poll; idle: tick every connection; busy: set the budgets,
    // run the peak timer, step every connection (runConnections). Then the
    // queues. A poll error prints "ERROR(%d) ..." and steps nothing; an
    // interrupted poll counts as an idle pass.
    bool doTask(int32_t elapsedMs) override;

    // Ticks and steps every connection in order, sums their rates and
    // totals, then moves the first connection to the end. True when a step
    // did work.
    virtual bool runConnections(int32_t elapsedMs);

    // The budget of a limit over pendingMs: 0x7FFFFFFF for no limit (0,
    // negative or not finite), else the integer part of limit x ms, within
    // 0..0x7FFFFFFF; ms count at most kMaxPendingMs.
    static int32_t budgetFor(double limit, int64_t pendingMs);

    // As of the last busy pass (bytes per millisecond; bytes).
    double sentRate() const { return sentRate_; }
    double receivedRate() const { return receivedRate_; }
    uint64_t totalSent() const { return totalSent_; }
    uint64_t totalReceived() const { return totalReceived_; }
    // Bytes of connections already removed.
    uint64_t removedSent() const { return removedSent_; }
    uint64_t removedReceived() const { return removedReceived_; }
    int32_t peakTimerMs() const { return peakTimer_; }

    // One peak update (download first, then upload); each only while its
    // current rate is not 0.
    void updatePeaks();

protected:
    void refillBudgets(int32_t pendingMs) override;
    void connectionLeaving(Connection* connection) override;
    // The number of ready sockets; negative on error (errno tells why).
    virtual int pollSockets();

private:
    // The sample for one ring and the new peak.
    static void updatePeak(double current, double& peak, double* ring, int& index);

    ConnectionOptions* options_;
    uint64_t removedSent_ = 0;
    uint64_t removedReceived_ = 0;
    double sentRate_ = 0.0;
    double receivedRate_ = 0.0;
    uint64_t totalSent_ = 0;
    uint64_t totalReceived_ = 0;
    int32_t peakTimer_ = 0;
    double upRing_[kPeakRing] = {};
    int upIndex_ = 0;
    double downRing_[kPeakRing] = {};
    int downIndex_ = 0;
    // Download budget the last busy pass left unspent (a connection stops
    // at a frame's end or when its socket has nothing more): the next pass
    // may still take it, so the limit's bytes go through.
    int64_t downloadLeft_ = 0;
    bool downloadLimited_ = false;
};
