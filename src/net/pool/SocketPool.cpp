/*
 * Drives the connections from the task thread. A pass waits on the socket set, steps or merely
 * ticks the live list, then applies the queues. addConnection and removeConnection only fill those
 * queues under their locks and wake the wait, so other threads need not touch live_. count_ rises
 * when an addition is queued and falls when a connection leaves live_ or proves to be live
 * already.
 */
#include "net/pool/SocketPool.h"

#include <mutex>

#include "core/msg/MessageQ.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "net/ByteBudgets.h"
#include "net/Connection.h"
#include "net/TheProtocol.h"

SocketPool::SocketPool()
{
    if (!theProtocol) I4_RAISE("net/SocketPool", "SocketPool :prot null");
    set_ = theProtocol->newSocketSet();
}

SocketPool::~SocketPool()
{
    // Undone first, so the queue no longer holds a callback into a pool that is going away.
    followQueue(nullptr);
    SocketPool::processPending();
    while (auto* connection = static_cast<Connection*>(live_.removeAt(0))) {
        count_--;
        connection->detach();
    }
    delete set_;
}

bool SocketPool::doTask(int32_t elapsedMs)
{
    bool more = false;
    pendingMs_ += elapsedMs;
    try {
        // A negative result, a failed wait, is treated like an idle pass here.
        if (waitForSockets() > 0) {
            refillBudgets(pendingMs_);
            pendingMs_ = 0;
            more = stepConnections(elapsedMs);
        } else {
            tickConnections(elapsedMs);
        }
    } catch (const i4_err&) {
        // The pass ends here; the queues are applied by a later pass.
        return false;
    }
    processPending();
    return more;
}

void SocketPool::refillBudgets(int32_t)
{
    downloadBudget = kUnlimitedBudget;
    uploadBudget = kUnlimitedBudget;
}

void SocketPool::connectionLeaving(Connection*) {}

int32_t SocketPool::waitMs() const
{
    // The function is tested before the call because calling an empty std::function throws.
    return workWaiting_ && workWaiting_() ? 0 : kWaitMs;
}

void SocketPool::followQueue(MessageQ* queue)
{
    // The queue followed before loses its callback, so one queue at a time wakes this pool.
    if (followed_) followed_->setWakeUp(nullptr);
    followed_ = queue;
    if (!queue) {
        workWaiting_ = nullptr;
        return;
    }
    workWaiting_ = [queue] { return queue->hasDueMessages(); };
    queue->setWakeUp([this] { wake(); });
}

int SocketPool::waitForSockets()
{
    // Refreshed before each wait, since the last step may have changed which events a connection
    // wants.
    LLIterator it(live_);
    while (auto* connection = static_cast<Connection*>(it.next())) connection->refreshInterest();
    return set_->wait(waitMs());
}

bool SocketPool::stepConnections(int32_t elapsedMs)
{
    bool more = false;
    LLIterator it(live_);
    while (auto* connection = static_cast<Connection*>(it.next())) {
        connection->clockTick(elapsedMs);
        if (connection->doTask()) more = true;
    }
    return more;
}

void SocketPool::tickConnections(int32_t elapsedMs)
{
    LLIterator it(live_);
    while (auto* connection = static_cast<Connection*>(it.next())) connection->clockTick(elapsedMs);
}

void SocketPool::processPending()
{
    // Additions go first: a connection added and removed between two passes is attached and then
    // detached. The other way round it would stay live after its removal.
    applyAdds();
    applyRemoves();
}

void SocketPool::applyAdds()
{
    std::lock_guard<i4_recursive_lock> hold(addLock_);
    LLIterator it(addQueue_);
    while (auto* connection = static_cast<Connection*>(it.next())) {
        if (live_.contains(connection)) {
            // Takes back the increment made at queueing: with 5 live, queueing one of them again
            // gave 6, and this restores 5.
            count_--;
            continue;
        }
        live_.append(connection);
        connection->attach(this);
    }
    addQueue_.clear();
}

void SocketPool::applyRemoves()
{
    std::lock_guard<i4_recursive_lock> hold(removeLock_);
    LLIterator it(removeQueue_);
    while (auto* connection = static_cast<Connection*>(it.next())) {
        // Only a connection found in live_ is counted out and reported as leaving; detach follows
        // in either case.
        if (live_.remove(connection)) {
            count_--;
            connectionLeaving(connection);
        }
        connection->detach();
    }
    removeQueue_.clear();
}

void SocketPool::addConnection(Connection* connection)
{
    if (!connection) return;
    {
        std::lock_guard<i4_recursive_lock> hold(addLock_);
        // Counted only when newly queued, so a repeated call before the next pass does not raise
        // count_ twice.
        if (addQueue_.addUnique(connection)) count_++;
    }
    wake();
}

void SocketPool::removeConnection(Connection* connection)
{
    if (!connection) return;
    {
        std::lock_guard<i4_recursive_lock> hold(removeLock_);
        // count_ stays as it is until applyRemoves finds the connection live.
        removeQueue_.addUnique(connection);
    }
    // Called after the lock is released, so the woken task thread does not have to wait for it.
    wake();
}

void SocketPool::wake()
{
    set_->wake();
}

void SocketPool::dump()
{
    i4_str scratch;
    int number = 0;
    LLIterator it(live_);
    while (auto* connection = static_cast<Connection*>(it.next()))
        uiPrintLine("(%d) %s", ++number, connection->describe(scratch));
}
