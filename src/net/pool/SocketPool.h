#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/lists/LL.h"
#include "core/task/TimeSliceTask.h"
#include "i4min/threads/i4_threads.h"

class Connection;
class MessageQ;
class i4_socket_set;

// Owns every Connection of the process and the one socket set their sockets
// wait in. A task of the task thread: each pass waits up to 100 ms for socket
// events (not at all while other work of the task thread is waiting, see
// setWorkWaiting), each connection watched for the events it wants now (see
// Connection::wantedEvents); after a wait in which a socket is ready it refills the
// byte budgets and steps every live connection (tick, then doTask), after an
// idle wait it only ticks their rate clocks. Then it applies its queues.
//
// Connections enter and leave only through the add and remove queues, which
// any thread may fill; the live list and the socket set belong to the task
// thread. Every time the pass needs comes from doTask's elapsedMs, so a test
// steps time by calling doTask itself.
class SocketPool : public TimeSliceTask {
public:
    static constexpr int32_t kWaitMs = 100;

    // Raises i4_err "SocketPool :prot null" without theProtocol.
    SocketPool();
    // Applies the queues, then detaches (deletes) every live connection.
    ~SocketPool() override;
    SocketPool(const SocketPool&) = delete;
    SocketPool& operator=(const SocketPool&) = delete;

    bool doTask(int32_t elapsedMs) override;
    // Attaches the queued additions, then detaches the queued removals.
    virtual void processPending();

    // Any thread; null is ignored, a connection already queued is not
    // queued twice.
    void addConnection(Connection* connection);
    void removeConnection(Connection* connection);

    // Ends a wait for socket events in progress, or else the next one, at
    // once; any thread. Adding or removing a connection does it.
    void wake();

    // One console line "(%d) %s" per live connection with its describe text.
    void dump();

    // Live connections plus queued additions.
    int32_t connectionCount() const { return count_; }
    uint32_t liveCount() const { return live_.count(); }
    bool isLive(Connection* connection) const { return live_.contains(connection); }
    i4_socket_set* socketSet() const { return set_; }
    // Milliseconds since the last pass in which a socket was ready.
    int32_t pendingMs() const { return pendingMs_; }

    // Tells whether other work of the task thread is waiting (the message
    // queue's due messages); while it answers true a pass only polls the
    // sockets instead of waiting for them. None by default.
    using WorkWaiting = std::function<bool()>;
    void setWorkWaiting(WorkWaiting waiting) { workWaiting_ = std::move(waiting); }
    // How long the next wait for socket events may last: kWaitMs, or 0
    // while other work is waiting.
    int32_t waitMs() const;

    // Serves the task thread beside its message queue, as the client's pool
    // does: while the queue holds due messages a pass only polls the sockets
    // (setWorkWaiting), and a post of a due message ends a wait in progress.
    // Null undoes it. The queue must outlive the pool or be undone first;
    // the destructor undoes it.
    void followQueue(MessageQ* queue);

protected:
    // Sets the byte budgets for a busy pass, given the milliseconds since the
    // previous busy pass. The base pool lifts both limits.
    virtual void refillBudgets(int32_t pendingMs);
    // Called for a live connection just before the remove queue detaches it.
    virtual void connectionLeaving(Connection* connection);

    // Waits on the socket set for at most waitMs(); the number of ready
    // sockets (negative on error).
    int waitForSockets();
    // clockTick and doTask of every live connection in order; true when a
    // doTask did work.
    bool stepConnections(int32_t elapsedMs);
    // clockTick of every live connection in order.
    void tickConnections(int32_t elapsedMs);

    LL live_;  // Connection*, owned
    int32_t pendingMs_ = 0;

private:
    void applyAdds();
    void applyRemoves();

    WorkWaiting workWaiting_;
    MessageQ* followed_ = nullptr;
    LL removeQueue_;
    LL addQueue_;
    i4_recursive_lock addLock_;
    i4_recursive_lock removeLock_;
    i4_socket_set* set_ = nullptr;
    std::atomic<int32_t> count_{0};
};
