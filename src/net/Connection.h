#pragma once

#include <cstdint>

class i4_socket;
class i4_str;
class SocketPool;

// One network endpoint held by the socket pool: the peer door, a peer
// connection, the DHT's UDP port, the controller's door and connection.
//
// A connection is created by its owner, handed to the pool's add queue,
// attached in the pool's next pass, stepped in every pass, and destroyed
// only through detach() when the pool applies its remove queue. Nothing else
// deletes an attached connection. Connections are stepped only on the task
// thread.
class Connection {
public:
    Connection() = default;
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called by the pool in every pass, before doTask when a socket is ready
    // and alone when none is, with the milliseconds since the previous pass.
    virtual void clockTick(int32_t elapsedMs);
    // One step; true when it did work.
    virtual bool doTask() = 0;
    // Registers the socket in the pool's socket set for readable, writable
    // and error. Refused (false) without socket or pool, or when already
    // attached.
    virtual bool attach(SocketPool* pool);
    // Takes the socket out of the pool's set and deletes the connection.
    virtual void detach();
    // The events the pool's wait should watch for now (1 readable, 2
    // writable, 4 error). The default watches all three; a connection with
    // nothing to send leaves out writable, so that an idle socket does not
    // end the wait at once.
    virtual uint32_t wantedEvents() const;
    // Brings the socket's entry in the pool's set up to wantedEvents(); the
    // pool calls it on the task thread before each wait.
    void refreshInterest();
    // A short text for listings.
    virtual const char* describe(i4_str& scratch);

    i4_socket* socket() const { return socket_; }
    SocketPool* pool() const { return pool_; }
    bool isAttached() const { return !unattached_; }

    // Bytes moved since the last rate sample.
    uint32_t bytesSentSinceSample() const { return sentSinceSample_; }
    uint32_t bytesReceivedSinceSample() const { return receivedSinceSample_; }
    // Unmetered steps (the controller's connection) clear them.
    void clearSinceSample() { sentSinceSample_ = 0; receivedSinceSample_ = 0; }

protected:
    // Takes ownership of the socket (the old one, if any, is closed and
    // deleted).
    void setSocket(i4_socket* socket);
    // The ready events (1 readable, 2 writable, 4 error) of the socket in
    // the pool's last wait, masked; 0 without socket or pool.
    int readyEvents(int mask) const;
    // Queues this connection on its pool's remove queue.
    void queueRemoval();

    void addSent(int64_t n);
    void addReceived(int64_t n);

    bool unattached_ = true;
    uint32_t interest_ = 0;  // events registered in the pool's set
    SocketPool* pool_ = nullptr;
    i4_socket* socket_ = nullptr;
    uint32_t sentSinceSample_ = 0;
    uint32_t receivedSinceSample_ = 0;
};

// A connection that samples its rates once a second: when more than 1000 ms
// have accumulated, the bytes moved since the last sample divided by those
// milliseconds enter a ring of 8 samples per direction, and each average is
// the ring's sum times 0.125 (so the averages ramp up over the first eight
// samples).
class ClockedConnection : public Connection {
public:
    static constexpr int kRingSize = 8;
    static constexpr int32_t kSampleMs = 1000;

    void clockTick(int32_t elapsedMs) override;

    // Bytes per millisecond.
    double averageSentRate() const { return avgSent_; }
    double averageReceivedRate() const { return avgReceived_; }
    // Totals of every sample taken so far (bytes since the last sample are
    // not included yet).
    uint64_t totalSent() const { return totalSent_; }
    uint64_t totalReceived() const { return totalReceived_; }
    int32_t accumulatedMs() const { return accumulatedMs_; }

private:
    int32_t accumulatedMs_ = 0;
    double sentRing_[kRingSize] = {};
    double receivedRing_[kRingSize] = {};
    int ringIndex_ = 0;
    double avgSent_ = 0.0;
    double avgReceived_ = 0.0;
    uint64_t totalSent_ = 0;
    uint64_t totalReceived_ = 0;
};
