#include "net/ConnectQueue.h"

#include <mutex>

#include "core/ui/AppUI.h"
#include "i4min/time/i4_time.h"
#include "net/frame/TCPConnection.h"

namespace {
constexpr int64_t kDrainPollMs = 10;
}  // namespace

// ------------------------------------------------------------- ConnectQueue

ConnectQueue::ConnectQueue(SocketPool* pool) : pool_(pool) {}

ConnectQueue::~ConnectQueue()
{
    {
        std::lock_guard<i4_recursive_lock> hold(lock_);
        LLIterator it(waiting_);
        while (auto* connection = static_cast<TCPConnection*>(it.next())) delete connection;
        waiting_.clear();
    }
    // A running connect still reports to this queue, and hands its
    // connection to the pool, before its thread ends.
    while (threads_.load() > 0) i4_sleep_ms(kDrainPollMs);
    std::lock_guard<i4_recursive_lock> hold(lock_);
}

bool ConnectQueue::holds(const LL& list, TCPConnection* connection, TCPConnection** found) const
{
    LLIterator it(const_cast<LL*>(&list));
    while (auto* queued = static_cast<TCPConnection*>(it.next())) {
        if (queued == connection ||
            (queued->ip() == connection->ip() && queued->port() == connection->port())) {
            *found = queued;
            return true;
        }
    }
    return false;
}

bool ConnectQueue::queueConnect(TCPConnection* connection)
{
    if (!connection) return true;
    std::lock_guard<i4_recursive_lock> hold(lock_);

    TCPConnection* found = nullptr;
    if (holds(waiting_, connection, &found) || holds(active_, connection, &found)) {
        if (found != connection) delete connection;
        return false;
    }

    if (limit_ != 0 && active_.count() >= limit_) {
        waiting_.append(connection);
        if (waiting_.count() >= kBigWaitingList)
            uiPrintLine("Really big Connecting list: %d", int(waiting_.count()));
        return true;
    }
    startConnect(connection);
    return true;
}

void ConnectQueue::startConnect(TCPConnection* connection)
{
    // Called with the lock held. A connect thread reports back through
    // connectDone, which waits for this lock, so the thread cannot have
    // ended (and deleted itself) before its start has been checked here.
    active_.append(connection);
    connection->connectQueue_ = this;
    auto* thread = new ConnectThread(connection, this, pool_);
    threads_++;
    thread->start();
    if (thread->state() == Thread::Stopped) {
        // No thread could be made: the connect fails at once.
        threads_--;
        delete thread;
        active_.remove(connection);
        connection->connectQueue_ = nullptr;
        connection->cantConnect();
        delete connection;
    }
}

void ConnectQueue::setMaxActive(uint32_t limit)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    limit_ = limit;
}

uint32_t ConnectQueue::maxActive() const
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return limit_;
}

void ConnectQueue::connectDone(TCPConnection* connection)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    waiting_.remove(connection);
    if (!active_.remove(connection)) return;
    if (auto* next = static_cast<TCPConnection*>(waiting_.removeAt(0))) startConnect(next);
}

void ConnectQueue::threadEnded()
{
    threads_--;
}

uint32_t ConnectQueue::waitingCount() const
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return waiting_.count();
}

uint32_t ConnectQueue::activeCount() const
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return active_.count();
}

// ------------------------------------------------------------ ConnectThread

ConnectThread::ConnectThread(TCPConnection* connection, ConnectQueue* queue, SocketPool* pool)
    : connection_(connection), queue_(queue), pool_(pool)
{
}

void ConnectThread::run()
{
    // A successful connect has already left the queue and reached the pool
    // (TCPConnection::handToPool); the connection is not ours to touch now.
    bool connected = connection_->connect(pool_);
    requestStop();
    if (!connected) {
        queue_->connectDone(connection_);
        delete connection_;
    }
    connection_ = nullptr;
    queue_->threadEnded();
}

void ConnectThread::onStop()
{
    delete this;
}
