/*
 * Drives one framed TCP connection, from connecting through handToPool to its steps in the pool.
 * Other threads may queue packets; doTask writes them, reads frames and passes each complete one
 * to receiveMessage or, after the first, to processMessage. Queued bytes are kept in two accounts
 * that must match the queue: unsent_ shrinks with every write, while queuedHeld_ and the budget
 * draw keep a packet's full size until it goes. Closing ends in closeSelf, which empties the queue
 * and drops the frame being read.
 */
#include "net/frame/TCPConnection.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_socket.h"
#include "net/ConnectQueue.h"
#include "net/IPv4.h"
#include "net/TheProtocol.h"
#include "net/frame/FrameBudget.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/SendBudget.h"
#include "net/frame/TCPPacket.h"
#include "net/pool/DescriptorReserve.h"
#include "net/pool/SocketPool.h"

namespace {
constexpr const char* kSource = "net/TCPConnection";
}  // namespace

TCPConnection::TCPConnection(uint32_t ip, uint32_t port, uint8_t protocolByte)
    : readPacket_(new TCPReadPacket(protocolByte)), ip_(ip), port_(port),
      protocolByte_(protocolByte), frameBudget_(&FrameBudget::shared()), sendBudget_(&SendBudget::shared())
{
    // The address is also kept as text, which connectWith later resolves.
    ipToText(ip, hostText_);
}

TCPConnection::TCPConnection(i4_socket* socket, uint8_t protocolByte)
    : readPacket_(new TCPReadPacket(protocolByte)), protocolByte_(protocolByte), accepted_(true),
      frameBudget_(&FrameBudget::shared()), sendBudget_(&SendBudget::shared())
{
    setSocket(socket);
}

TCPConnection::~TCPConnection()
{
    // Packets still queued give back their send budget here, not only their memory.
    discardQueue();
    delete readPacket_;
}

bool TCPConnection::attach(SocketPool* pool)
{
    if (!Connection::attach(pool)) return false;
    // Before the hello, so the read packet has its budget, address and side before anything is
    // exchanged.
    drawOnFrameBudget();
    if (startHelloOnAttach_) startHello();
    return true;
}

uint32_t TCPConnection::peerIp() const
{
    uint32_t ip = ip_;
    // An accepted connection is built without an address and asks its socket instead.
    if (ip == 0 && socket_) {
        std::unique_ptr<i4_address> peer(socket_->peerAddress());
        ip = socketPeerAddress(peer.get());
    }
    return ip;
}

void TCPConnection::drawOnFrameBudget()
{
    readPacket_->drawOn(frameBudget_, peerIp(), accepted_);
}

const char* TCPConnection::describe(i4_str& scratch)
{
    scratch = "TCP";
    return scratch.c_str();
}

bool TCPConnection::processMessage(uint8_t opcode, i4_file*)
{
    uiPrintVerbose("Unknown msg from TCPConnection: %d\n", int(opcode));
    return true;
}

int TCPConnection::receiveMessage(uint8_t opcode, i4_file* stream)
{
    processMessage(opcode, stream);
    return kFirstAccepted;
}

void TCPConnection::startHello() {}

void TCPConnection::cantConnect() {}

const char* TCPConnection::hostText()
{
    return hostText_.c_str();
}

const char* TCPConnection::peerText(i4_str& text) const
{
    return ipToText(peerIp(), text);
}

const char* TCPConnection::peerLabel(i4_str& text) const
{
    uint32_t ip = ip_;
    uint32_t port = port_;
    if (socket_) {
        std::unique_ptr<i4_address> peer(socket_->peerAddress());
        if (peer) {
            ip = socketPeerAddress(peer.get());
            port = peer->port();
        }
    }
    return ipPortToText(ip, port, text);
}

void TCPConnection::reportRefusal(const char* reason) const
{
    if (!uiVerbose()) return;
    i4_str label;
    uiPrintVerbose("Closing connection to %s: %s\n", peerLabel(label), reason);
}

void TCPConnection::setReadPacket(TCPReadPacket* packet)
{
    // The present packet must not be passed through to the delete below, which would leave
    // readPacket_ dangling.
    if (!packet || packet == readPacket_) return;
    delete readPacket_;
    readPacket_ = packet;
    // Before attaching there is nothing to do, as attach ties the packet to the budget itself.
    if (isAttached()) drawOnFrameBudget();
}

// ------------------------------------------------------------------ sending

uint32_t TCPConnection::wantedEvents() const
{
    uint32_t events = I4_SOCK_ERROR;
    // A frame waiting for budget is not read, and its unread bytes would keep waking the wait.
    // clockTick retries it instead.
    if (!readPacket_->waitingForBudget()) events |= I4_SOCK_READABLE;
    // A requested close asks for writable too, so that the wait ends soon and doTask can carry it
    // out.
    if (closeRequested_ || sendQueue_.count() > 0) events |= I4_SOCK_WRITABLE;
    return events;
}

// Takes the packet over in every case: it is queued or deleted, so the caller must not touch it
// afterwards.
void TCPConnection::queuePacket(TCPPacket* packet)
{
    if (!packet) return;
    // Noted now, because a refused packet is already deleted when its size is reported.
    const int64_t size = packet->size();
    std::string refusal;
    {
        // Held over both accounts and the append, so that no packet is in the queue without being
        // counted.
        std::lock_guard<i4_recursive_lock> hold(sendQueue_.getLock());
        if (unsent_.fetch_add(size) + size > frame::kMaxUnsentBytes) {
            // A peer that does not read must not make us hold its data forever.
            unsent_ -= size;
            refusal = "more than " + std::to_string(frame::kMaxUnsentBytes) + " bytes unsent";
        } else if (refusal = holdQueued(size); !refusal.empty()) {
            unsent_ -= size;
        } else {
            sendQueue_.append(packet);
            return;
        }
    }
    delete packet;
    // One line a connection: it may still be given answers until it closes.
    if (!closeRequested_.exchange(true))
        reportRefusal(("packet of " + std::to_string(size) + " bytes: " + refusal).c_str());
}

// Called with the queue's lock held. Only the part beyond the free 512 KiB is drawn: with 400 KiB
// queued, a packet of 200 KiB makes the excess 88 KiB, and just what is not yet drawn of it is
// taken. A refusal changes neither figure.
std::string TCPConnection::holdQueued(int64_t size)
{
    const int64_t excess = std::max<int64_t>(0, queuedHeld_ + size - frame::kFreeQueuedBytes);
    if (excess > sendDrawn_) {
        // The address is fixed while anything is drawn, since the bytes must go back under the one
        // they were taken from, even if the socket can no longer name its peer.
        if (sendDrawn_ == 0) sendIp_ = peerIp();
        std::string refusal = sendBudget_->take(sendIp_, accepted_, excess - sendDrawn_);
        if (!refusal.empty()) return refusal;
        sendDrawn_ = excess;
    }
    queuedHeld_ += size;
    return {};
}

// Called with the queue's lock held. Gives back only what the remaining packets no longer need:
// dropping 200 KiB from 600 KiB queued returns the 88 KiB beyond the free amount.
void TCPConnection::releaseQueued(int64_t size)
{
    queuedHeld_ -= size;
    const int64_t excess = std::max<int64_t>(0, queuedHeld_ - frame::kFreeQueuedBytes);
    if (excess < sendDrawn_) {
        sendBudget_->give(sendIp_, accepted_, sendDrawn_ - excess);
        sendDrawn_ = excess;
    }
}

void TCPConnection::discardQueue()
{
    std::vector<TCPPacket*> queued;
    {
        std::lock_guard<i4_recursive_lock> hold(sendQueue_.getLock());
        while (auto* packet = static_cast<TCPPacket*>(sendQueue_.removeAt(0))) {
            // writeStep has already taken off what was sent: of a 1,000-byte packet with 300 bytes
            // gone, 700 remain to subtract here, while the budget side releases the full 1,000.
            unsent_ -= packet->size() - packet->bytesSent();
            releaseQueued(packet->size());
            queued.push_back(packet);
        }
    }
    // Out of the lock: a packet going may let go of what it kept, even this
    // connection.
    for (TCPPacket* packet : queued) delete packet;
}

void TCPConnection::closeWhenSent()
{
    // The marker goes to the back of the queue, so the packets before it are written first;
    // writeStep closes when it reaches it.
    queuePacket(new TCPPacket(1, 0, true));
}

void TCPConnection::closeSelf()
{
    queueRemoval();
    // Makes doTask, readStep and clockTick leave the connection alone until the pool has removed
    // it.
    closing_ = true;
    // Nothing more leaves; a connection still referenced after it is gone
    // must not keep what it could not send, nor the frame budget it drew.
    discardQueue();
    // The frame's stream is gone after this, so a step that closes returns without reading on.
    dropReadFrame();
}

void TCPConnection::dropReadFrame()
{
    readPacket_->reset();
}

void TCPConnection::dropPacket(TCPPacket* packet)
{
    std::lock_guard<i4_recursive_lock> hold(sendQueue_.getLock());
    sendQueue_.remove(packet);
    unsent_ -= packet->size() - packet->bytesSent();
    releaseQueued(packet->size());
    delete packet;
}

// True only when a whole packet has left, which tells doTask that trying the next one is
// worthwhile.
bool TCPConnection::writeStep()
{
    auto* packet = static_cast<TCPPacket*>(sendQueue_.getAt(0));
    if (!packet) return false;

    if (packet->isCloseMarker()) {
        // Removed before closing, since closeSelf deletes whatever is still queued.
        dropPacket(packet);
        closeSelf();
        return false;
    }

    int64_t moved = 0;
    int result = packet->write(socket_, moved);
    addSent(moved);
    // Before the result is looked at, so that dropPacket, which subtracts only the unsent rest,
    // does not count these bytes twice.
    unsent_ -= moved;
    switch (result) {
    case kPacketError:
        dropPacket(packet);
        closeSelf();
        return false;
    case kPacketComplete: {
        {
            std::lock_guard<i4_recursive_lock> hold(sendQueue_.getLock());
            sendQueue_.remove(packet);
            // unsent_ needs no change here, as the writes have already taken off every byte.
            releaseQueued(packet->size());
        }
        // Outside the lock, so that whatever onSent does cannot hold up threads that queue
        // packets.
        packet->onSent();
        delete packet;
        return true;
    }
    default:
        return false;
    }
}

// ------------------------------------------------------------------ reading

bool TCPConnection::readStep()
{
    // A handler may have closed the connection during the first of doTask's two steps and still
    // have accepted its frame.
    if (closing_) return false;
    // A stranger gets a small first frame; the protocol's own limit holds
    // once the first frame has been accepted.
    readPacket_->setBodyLimit(firstPacketDone_ ? frame::kMaxBodyLength : frame::kMaxFirstBodyLength);
    int64_t moved = 0;
    int result = readPacket_->read(socket_, moved);
    addReceived(moved);

    if (result == kPacketError) {
        // Reported before the reset, while the read packet still holds the frame that failed.
        if (!readPacket_->refusal().empty()) reportRefusal(readPacket_->refusal().c_str());
        readPacket_->reset();
        closeSelf();
        return false;
    }
    if (result == kPacketComplete) return deliverFrame();
    // An unfinished frame also counts as success, so doTask reads once more in the same pass.
    return true;
}

bool TCPConnection::deliverFrame()
{
    i4_file* stream = &readPacket_->stream();
    uint8_t opcode = stream->read_8();  // a body holds at least the opcode

    bool accepted;
    if (firstPacketDone_) {
        accepted = processMessage(opcode, stream);
    } else {
        firstPacketDone_ = true;
        int answer = receiveMessage(opcode, stream);
        if (answer == kFirstAccepted) firstPacketDone_ = true;
        accepted = answer != kFirstRefused;
    }

    // No reset is needed on this path, because closeSelf drops the frame.
    if (!accepted) {
        closeSelf();
        return false;
    }
    // Only now, since the handler reads straight from this packet's buffer. The packet then serves
    // the next frame.
    readPacket_->reset();
    return true;
}

// --------------------------------------------------------------------- step

void TCPConnection::clockTick(int32_t elapsedMs)
{
    ClockedConnection::clockTick(elapsedMs);
    // Every pass, before any step, also when no socket was ready: bytes
    // waited while the wait watched the socket for room, and it had none.
    socketFull_ = isAttached() && socket_ && (interest_ & I4_SOCK_WRITABLE) &&
                  !(readyEvents(I4_SOCK_WRITABLE) & I4_SOCK_WRITABLE) && sendQueue_.count() > 0;
    if (closing_ || !isAttached()) return;
    // Other connections may have given bytes back since the last pass, so the frame asks again
    // before its progress is judged.
    if (readPacket_->waitingForBudget()) readPacket_->retry();
    // True means the frame's time is up, with the reason in refusal.
    if (readPacket_->advance(elapsedMs)) {
        reportRefusal(readPacket_->refusal().c_str());
        closeSelf();
    }
}

bool TCPConnection::doTask()
{
    if (closing_) return false;
    // Set by queuePacket, perhaps on another thread, and carried out here so that closing happens
    // within the pool's own step.
    if (closeRequested_) {
        closeSelf();
        return false;
    }

    bool work = false;
    try {
        int events = readyEvents(I4_SOCK_ALL);
        if (events & I4_SOCK_ERROR) {
            closeSelf();
            return false;
        }
        if (events & I4_SOCK_READABLE) {
            // At most two reads a pass, and below two writes, so that one busy connection does not
            // hold up the others.
            if (readStep() && readStep()) work = true;
        }
        // A packet queued while the wait did not watch for writable (the
        // queue was empty then, e.g. an answer to what was just read) is
        // tried at once: a full socket takes nothing.
        const bool mayWrite = (events & I4_SOCK_WRITABLE) || !(interest_ & I4_SOCK_WRITABLE);
        // Looked at again because the reading above may have closed the connection.
        if (mayWrite && !closing_ && sendQueue_.count() > 0) {
            if (writeStep() && writeStep()) work = true;
        }
    } catch (const i4_err&) {
        i4_str text;
        uiPrintVerbose("Exception in TCPConnection::doTask %s\n", peerText(text));
        // Costs this connection only; the exception does not reach the pool.
        closeSelf();
        return false;
    }
    return work;
}

// ------------------------------------------------------------------ connect

void TCPConnection::handToPool(SocketPool* pool)
{
    // Connecting may wait on the socket, but the pool's steps must not.
    if (socket_) socket_->setBlocking(false);
    // Set before the pool gets the connection, because attach reads it.
    startHelloOnAttach_ = true;
    ConnectQueue* queue = connectQueue_;
    // Cleared before the queue is told, so the connection keeps no pointer to a queue it has left.
    connectQueue_ = nullptr;
    // Off the connect queue before the pool sees it: from the add on, the
    // task thread may delete the connection at any moment.
    if (queue) queue->connectDone(this);
    if (pool) pool->addConnection(this);
}

bool TCPConnection::connect(SocketPool* pool)
{
    return connectWith(pool, 0, 0);
}

bool TCPConnection::connectWith(SocketPool* pool, int32_t socketOption, uint16_t localPort)
{
    // A connection that already has its socket skips connecting and goes straight to the pool.
    if (socket_) {
        handToPool(pool);
        return true;
    }
    try {
        // Failures in this block are raised only to reach the one handler below, which calls
        // cantConnect and returns false.
        if (!theProtocol) I4_RAISE(kSource, "%s", "Protocol is NULL\n");
        std::unique_ptr<i4_address> address(theProtocol->resolve(hostText_.c_str()));
        if (!address) {
            i4_str text = i4_str("Address generated from name '") + hostText_ + "' was NULL\n";
            I4_RAISE(kSource, "%s", text.c_str());
        }
        address->setPort(static_cast<uint16_t>(port_));
        // The descriptors near the limit are kept for files.
        if (!descriptors::roomForConnections(1)) I4_RAISE(kSource, "%s", "No descriptor to spare\n");
        i4_socket* socket =
            theProtocol->connect(address.get(), I4_SOCK_STREAM, false, socketOption, localPort);
        address.reset();
        if (!socket) I4_RAISE(kSource, "%s", "Socket could not be connected\n");
        // Stored before the wait, so that a connection that fails there still has hold of its
        // socket.
        setSocket(socket);

        uint32_t events = socket->wait(I4_SOCK_WRITABLE | I4_SOCK_ERROR, kConnectWaitMs);
        // Writable must come alone: a timeout fails, and so does writable together with error, as
        // a failed connect can report both.
        if (events != I4_SOCK_WRITABLE) I4_RAISE(kSource, "%s", "BAD connection\n");
    } catch (const i4_err&) {
        cantConnect();
        return false;
    }
    // Nothing of the object may be used after this, as the pool may already have deleted it.
    handToPool(pool);
    return true;
}
