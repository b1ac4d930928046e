/*
 * Ties a socket's life to its connection and to its place in a pool's socket set: attach registers
 * it, refreshInterest updates the registered events, and detach takes it out before the object
 * deletes itself. The clocked subclass turns the byte counts gathered between ticks into smoothed
 * rates.
 */
#include "net/Connection.h"

#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "net/pool/SocketPool.h"

Connection::~Connection()
{
    if (socket_) {
        socket_->cancel();
        delete socket_;
        socket_ = nullptr;
    }
}

void Connection::clockTick(int32_t) {}

bool Connection::attach(SocketPool* pool)
{
    if (!socket_ || !unattached_ || !pool) return false;
    unattached_ = false;
    pool_ = pool;
    interest_ = wantedEvents();
    socket_->addToSet(pool->socketSet(), interest_);
    return true;
}

uint32_t Connection::wantedEvents() const
{
    return I4_SOCK_ALL;
}

void Connection::refreshInterest()
{
    if (!socket_ || !pool_ || unattached_) return;
    const uint32_t wanted = wantedEvents();
    // interest_ mirrors what was last registered, so an unchanged wish costs no call on the set.
    if (wanted == interest_) return;
    interest_ = wanted;
    socket_->addToSet(pool_->socketSet(), wanted);
}

// The object is gone when this returns, so the caller must not touch it again.
void Connection::detach()
{
    if (socket_ && pool_) socket_->removeFromSet(pool_->socketSet());
    delete this;
}

const char* Connection::describe(i4_str& scratch)
{
    scratch = "????";
    return scratch.c_str();
}

void Connection::setSocket(i4_socket* socket)
{
    // Setting the socket already held must not delete it.
    if (socket_ == socket) return;
    if (socket_) {
        if (pool_ && !unattached_) socket_->removeFromSet(pool_->socketSet());
        socket_->cancel();
        delete socket_;
    }
    socket_ = socket;
}

int Connection::readyEvents(int mask) const
{
    if (!socket_ || !pool_) return 0;
    return static_cast<int>(socket_->readyEvents(pool_->socketSet(), static_cast<uint32_t>(mask)));
}

void Connection::queueRemoval()
{
    if (pool_) pool_->removeConnection(this);
}

void Connection::addSent(int64_t n)
{
    if (n > 0) sentSinceSample_ += static_cast<uint32_t>(n);
}

void Connection::addReceived(int64_t n)
{
    if (n > 0) receivedSinceSample_ += static_cast<uint32_t>(n);
}

void ClockedConnection::clockTick(int32_t elapsedMs)
{
    accumulatedMs_ += elapsedMs;
    if (accumulatedMs_ <= kSampleMs) return;

    // Divides by the time that really passed, not by kSampleMs: 6000 bytes in 1200 ms give 5.0.
    sentRing_[ringIndex_] = double(sentSinceSample_) / accumulatedMs_;
    receivedRing_[ringIndex_] = double(receivedSinceSample_) / accumulatedMs_;
    ringIndex_ = (ringIndex_ + 1) % kRingSize;

    totalSent_ += sentSinceSample_;
    totalReceived_ += receivedSinceSample_;
    accumulatedMs_ = 0;
    sentSinceSample_ = 0;
    receivedSinceSample_ = 0;

    double sent = 0.0, received = 0.0;
    for (int i = 0; i < kRingSize; i++) {
        sent += sentRing_[i];
        received += receivedRing_[i];
    }
    // Slots not yet filled count as 0, so a first sample of 8.0 gives an average of 1.0.
    avgSent_ = sent * 0.125;
    avgReceived_ = received * 0.125;
}
