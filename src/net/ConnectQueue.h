#pragma once

#include <atomic>
#include <cstdint>

#include "core/lists/LL.h"
#include "core/task/Thread.h"
#include "i4min/threads/i4_threads.h"

class SocketPool;
class TCPConnection;

// Opens outgoing TCP connections by blocking connects on worker threads, one
// ConnectThread per connect, so the task thread never waits for a peer. A
// second connection to an address and port already waiting or connecting is
// refused; at most maxActive connects run at once (0: no limit) and the rest
// wait in arrival order. A connect that succeeds hands its connection to the
// pool; one that fails calls cantConnect() and deletes the connection.
class ConnectQueue {
public:
    // From this many waiting connections on, every queued one is reported.
    static constexpr uint32_t kBigWaitingList = 701;

    explicit ConnectQueue(SocketPool* pool);
    // Deletes the waiting connections and waits for every connect thread to
    // end (a connect takes at most 8000 ms after its name is resolved).
    ~ConnectQueue();
    ConnectQueue(const ConnectQueue&) = delete;
    ConnectQueue& operator=(const ConnectQueue&) = delete;

    // True when the connection was started or put in the waiting list (and
    // for null, which is ignored); false when refused as a duplicate, in
    // which case it is deleted unless it is the very object already queued.
    bool queueConnect(TCPConnection* connection);
    void setMaxActive(uint32_t limit);
    uint32_t maxActive() const;
    // Called by the connect thread when its connect has ended; starts the
    // oldest waiting connection when one was active. Harmless for a
    // connection the queue no longer holds.
    void connectDone(TCPConnection* connection);

    // Called by a connect thread as the last thing it does with the queue.
    void threadEnded();

    uint32_t waitingCount() const;
    uint32_t activeCount() const;
    SocketPool* pool() const { return pool_; }

private:
    bool holds(const LL& list, TCPConnection* connection, TCPConnection** found) const;
    void startConnect(TCPConnection* connection);

    mutable i4_recursive_lock lock_;
    LL waiting_;  // TCPConnection*, in arrival order
    LL active_;
    SocketPool* pool_;
    uint32_t limit_ = 0;
    std::atomic<int32_t> threads_{0};  // connect threads not yet ended
};

// Runs one blocking connect and ends; deletes itself when its thread ends.
class ConnectThread : public Thread {
public:
    ConnectThread(TCPConnection* connection, ConnectQueue* queue, SocketPool* pool);

    void run() override;
    void onStop() override;

private:
    TCPConnection* connection_;
    ConnectQueue* queue_;
    SocketPool* pool_;
};
