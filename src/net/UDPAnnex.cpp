/*
 * Runs a UDP socket from the pool's steps: doTask receives a bounded batch of datagrams, then
 * sends at most one queued packet. Received and delivered datagrams share one buffer and meet in
 * handleDatagram, which filters them and lays the stream over exactly their bytes for the handler.
 * currentSender_ is set only around that call, so handlers and drop reports can name the peer
 * without owning the address.
 */
#include "net/UDPAnnex.h"

#include <cstring>
#include <memory>

#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "i4min/string/i4_str.h"
#include "net/ByteBudgets.h"
#include "net/IPv4.h"
#include "net/PersistedBlacklist.h"
#include "net/TheProtocol.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/UDPPacket.h"

namespace {
constexpr const char* kSource = "net/UDPAnnex";
}  // namespace

UDPAnnex::UDPAnnex(uint8_t protocolByte) : protocolByte_(protocolByte)
{
    auto* socket = new i4_tcpip_sock(I4_SOCK_DATAGRAM);
    if (socket->creationFailed()) {
        delete socket;
        I4_RAISE(kSource, "%s", "ERROR: UDPAnnex::UDPAnnex()");
    }
    openSocket(socket);
}

UDPAnnex::UDPAnnex(uint32_t port, int32_t waitMs, uint8_t protocolByte)
    : protocolByte_(protocolByte)
{
    if (!theProtocol) I4_RAISE(kSource, "%s", "couldn't create UDPAnnex: prot null");
    i4_socket* socket =
        theProtocol->listen(static_cast<uint16_t>(port), waitMs, I4_SOCK_DATAGRAM, nullptr);
    if (!socket) I4_RAISE(kSource, "%s", "couldn't create UDPAnnex");
    openSocket(socket);
}

void UDPAnnex::openSocket(i4_socket* socket)
{
    // Non-blocking, so that receiveLoop ends when the socket is empty instead of holding up the
    // pool.
    socket->setBlocking(false);
    setSocket(socket);
    buffer_ = new uint8_t[frame::kMaxDatagram]();
    stream_.setBuffer(buffer_, 0, 0);
}

UDPAnnex::~UDPAnnex()
{
    // Packets still queued are owned here and would leak if the list were merely cleared.
    std::lock_guard<i4_recursive_lock> hold(sendQueue_.getLock());
    LLIterator it(sendQueue_);
    while (auto* packet = static_cast<UDPPacket*>(it.next())) delete packet;
    sendQueue_.clear();
    // The stream lets go of the buffer before it is freed.
    stream_.setBuffer(nullptr, 0, 0);
    delete[] buffer_;
    delete sender_;
}

const char* UDPAnnex::describe(i4_str& scratch)
{
    scratch.sprintf("UDPAnnex (%.2f,%.2f)", averageReceivedRate(), averageSentRate());
    return scratch.c_str();
}

void UDPAnnex::foreignDatagram(int64_t) {}

void UDPAnnex::queuePacket(UDPPacket* packet)
{
    if (packet) sendQueue_.append(packet);
}

uint32_t UDPAnnex::localPort() const
{
    if (!socket_) return 0;
    // The address handed out by the socket is the caller's to free, hence the unique_ptr.
    std::unique_ptr<i4_address> local(socket_->localAddress());
    return local ? local->port() : 0;
}

uint32_t UDPAnnex::wantedEvents() const
{
    uint32_t events = I4_SOCK_READABLE | I4_SOCK_ERROR;
    if (sendQueue_.count() > 0) events |= I4_SOCK_WRITABLE;
    return events;
}

bool UDPAnnex::doTask()
{
    // Taken before receiving: an answer that a handler queues into an empty queue leaves in a
    // later pass, when wantedEvents asks for writable.
    bool waiting = sendQueue_.getAt(0) != nullptr;
    int events = readyEvents(waiting ? I4_SOCK_ALL : I4_SOCK_READABLE | I4_SOCK_ERROR);
    // An error event has already had the socket's error queue drained; the
    // annex goes on receiving and sending.
    bool work = false;
    try {
        if (events & I4_SOCK_READABLE) {
            receiveLoop();
            work = true;
        }
        if ((events & I4_SOCK_WRITABLE) && waiting) {
            sendOne();
            return true;
        }
    } catch (const i4_err&) {
    }
    return work;
}

void UDPAnnex::receiveLoop()
{
    // The budget is checked before a datagram is taken, not against its size: with 100 bytes left,
    // a datagram of 1,000 is still received whole and then charged.
    for (int received = 0; received < frame::kMaxDatagramsPerPass && downloadBudget > 0; received++) {
        // Frees an address left behind when the last loop ended on an empty read or an exception.
        delete sender_;
        sender_ = nullptr;
        int64_t size = socket_->recvFrom(buffer_, frame::kMaxDatagram, &sender_);
        if (size < 1) break;
        spendBudget(downloadBudget, size);
        addReceived(size);
        currentSender_ = sender_;
        handleDatagram(size);
        currentSender_ = nullptr;
        delete sender_;
        sender_ = nullptr;
    }
}

void UDPAnnex::deliver(const void* bytes, int64_t size, const i4_address* sender)
{
    if (!bytes || size < 1) return;
    // Cut before the copy, since buffer_ holds only kMaxDatagram bytes; a received datagram has
    // the same bound through recvFrom.
    if (size > frame::kMaxDatagram) size = frame::kMaxDatagram;
    std::memcpy(buffer_, bytes, static_cast<size_t>(size));
    currentSender_ = sender;
    handleDatagram(size);
    currentSender_ = nullptr;
}

void UDPAnnex::reportDrop(const char* reason) const
{
    if (!uiVerbose()) return;
    i4_str text;
    const uint32_t port = currentSender_ ? currentSender_->port() : 0;
    uiPrintVerbose("Dropped datagram from %s: %s\n",
                    ipPortToText(socketPeerAddress(currentSender_), port, text), reason);
}

void UDPAnnex::handleDatagram(int64_t size)
{
    if (size < frame::kMinDatagram) {
        reportDrop("too short to carry an opcode");
        return;
    }
    // Checked before the stream is set up, so no handler sees a byte from a blocked sender.
    if (!theBlacklist.isAllowed(currentSender_)) {
        reportDrop("sender is blocked");
        return;
    }

    // The stream ends with the datagram: a handler cannot read stale bytes.
    stream_.setBuffer(buffer_, size, 0);
    try {
        // A 10-byte datagram starting with the protocol byte gives dispatch a length of 9 with the
        // stream at 1; any other gives foreignDatagram 10 with the stream at 0.
        if (buffer_[0] == protocolByte_) {
            stream_.seek(1);
            dispatch(size - 1);
        } else {
            stream_.seek(0);
            foreignDatagram(size);
        }
    } catch (const i4_err&) {
        // A handler that ran past its datagram drops that datagram only.
        reportDrop("shorter than its message");
    }
    // Back to an empty stream, so a read outside a handler finds no datagram.
    stream_.setBuffer(buffer_, 0, 0);
}

bool UDPAnnex::sendOne()
{
    // The packet stays at the head while it is written; queuePacket only appends, so other threads
    // do not move it.
    auto* packet = static_cast<UDPPacket*>(sendQueue_.getAt(0));
    if (!packet) return false;
    bool sent = false;
    try {
        int64_t count = 0;
        if (packet->write(socket_, count) == kPacketComplete) {
            addSent(count);
            spendBudget(uploadBudget, count);
            sent = true;
        }
    } catch (const i4_err&) {
        uiPrintVerbose("UDPAnnex::writeToSocket i4_err\n");
    }
    // One attempt per packet: an incomplete or failed write also ends here, with onSent called and
    // the packet deleted. Only a complete write is counted and charged to the upload budget.
    sendQueue_.remove(packet);
    packet->onSent();
    delete packet;
    return sent;
}
