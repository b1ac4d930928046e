#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/lists/LL.h"
#include "i4min/string/i4_str.h"
#include "net/Connection.h"

class ConnectQueue;
class FrameBudget;
class SendBudget;
class TCPPacket;
class TCPReadPacket;
class i4_file;

// One TCP socket carrying frames (see net/frame/FrameFormat.h). Incoming frames are
// read into one reused TCPReadPacket and handed over by opcode: the first one
// to receiveMessage, later ones to processMessage. Outgoing TCPPackets wait
// in a locked send queue that any thread may append to.
//
// A connection closes itself only through the pool's remove queue: on the
// close-requested flag, a socket error event, a read or write error (peer
// closed included), a bad frame, a refused frame, a close marker at the head
// of the send queue, more than 64 MiB unsent, or an i4_err in its step.
// Until its first frame has been accepted, a frame may carry at most
// frame::kMaxFirstBodyLength bytes; after it, frame::kMaxBodyLength. From
// its attach on, the read packet draws on the frame budget (FrameBudget::
// shared() unless set) for the peer's address, at a door when the connection
// was accepted. While its frame waits for budget the connection is not read;
// the connection's clock ticks judge the frame's progress (see
// TCPReadPacket::advance), and a closing connection gives its budget back at
// once. A bad frame, also one past its address's share of the frame budget
// or one stalled, is reported in one verbose line "Closing connection to
// ip:port: reason". Queued packets past frame::kFreeQueuedBytes draw on the
// send budget (SendBudget::shared() unless set) for the peer's address, at a
// door when accepted: a packet it cannot hold is dropped and the connection
// closed, with the same verbose line. A closing connection drops its queue at
// once.
class TCPConnection : public ClockedConnection {
public:
    // receiveMessage results.
    static constexpr int kFirstAccepted = 1;
    static constexpr int kFirstRefused = 2;
    // How long an outgoing connect may take.
    static constexpr int32_t kConnectWaitMs = 8000;

    // Outgoing: no socket yet; the host text is the dotted ip.
    TCPConnection(uint32_t ip, uint32_t port, uint8_t protocolByte);
    // Accepted: takes ownership of the socket; ip and port 0.
    TCPConnection(i4_socket* socket, uint8_t protocolByte);
    ~TCPConnection() override;

    bool doTask() override;
    // The rate sample, whether the socket is full (socketFull), and the
    // frame being read: a waiting one asks for budget again, one that
    // stalled closes the connection.
    void clockTick(int32_t elapsedMs) override;
    // Readable (unless the frame waits for budget) and error; writable too
    // while a packet waits to be sent or a close was requested (the step
    // that closes runs at once).
    uint32_t wantedEvents() const override;
    // Connection::attach, then startHello() when a connect asked for it.
    bool attach(SocketPool* pool) override;
    const char* describe(i4_str& scratch) override;

    // A frame after the first; false closes the connection. The default
    // reports the opcode as unknown (verbose) and keeps the connection.
    virtual bool processMessage(uint8_t opcode, i4_file* stream);
    // The first frame: kFirstAccepted, kFirstRefused (close), or another
    // value (go on with the first-frame flag as the handler left it). The
    // default passes the frame to processMessage and accepts.
    virtual int receiveMessage(uint8_t opcode, i4_file* stream);
    // Called when the connection is attached after a successful connect.
    virtual void startHello();
    // Called on the connect thread when an outgoing connect fails.
    virtual void cantConnect();
    // The blocking connect, run on a ConnectThread; true on success, when
    // the connection has been handed to the pool (see handToPool).
    virtual bool connect(SocketPool* pool);
    virtual const char* hostText();
    // Appends a packet to the send queue (any thread); the connection owns
    // it from then on. A packet that would take the unsent bytes above
    // 64 MiB, or that the send budget cannot hold, is dropped and the
    // connection closed.
    virtual void queuePacket(TCPPacket* packet);

    // Queues a close marker: everything queued before it is sent, then the
    // connection is removed; the marker itself never reaches the wire.
    void closeWhenSent();
    // Sets the close-requested flag (any thread); the next step removes the
    // connection.
    void requestClose() { closeRequested_ = true; }
    bool closeRequested() const { return closeRequested_; }

    // Replaces the read packet (the old one is deleted); the new one draws
    // on the frame budget as the old one did.
    void setReadPacket(TCPReadPacket* packet);
    // The frame budget the read packet draws on from the attach on.
    void setFrameBudget(FrameBudget* budget) { frameBudget_ = budget; }
    // The send budget queued packets draw on; set before anything is queued.
    void setSendBudget(SendBudget* budget) { sendBudget_ = budget; }
    TCPReadPacket* readPacket() const { return readPacket_; }
    // The peer's address as dotted text.
    const char* peerText(i4_str& text) const;
    // The peer's address and port, "a.b.c.d:port" (the socket's peer when
    // connected).
    const char* peerLabel(i4_str& text) const;

    uint32_t ip() const { return ip_; }
    uint32_t port() const { return port_; }
    uint8_t protocolByte() const { return protocolByte_; }
    // Made from a socket accepted at a door.
    bool accepted() const { return accepted_; }
    bool firstPacketDone() const { return firstPacketDone_; }
    // Frame bytes queued and not yet sent.
    int64_t unsentBytes() const { return unsent_; }
    uint32_t queuedPackets() const { return sendQueue_.count(); }
    // At the last pass bytes waited to be sent and the socket had no room
    // for them (the peer reads nothing of what it was sent).
    bool socketFull() const { return socketFull_; }

protected:
    // The last step of a successful connect, for every connect override: the
    // socket goes non-blocking, the hello is armed for the attach, the
    // connection leaves its connect queue's list, and only then is it added
    // to the pool (which may delete it at once).
    void handToPool(SocketPool* pool);
    // The blocking connect to the host text and port, the socket made with
    // the socket option (0: none) and bound to the local port (0: any);
    // handed to the pool on success, cantConnect() on failure.
    bool connectWith(SocketPool* pool, int32_t socketOption, uint16_t localPort);
    void setFirstPacketDone(bool done) { firstPacketDone_ = done; }
    void setStartHelloOnAttach(bool on) { startHelloOnAttach_ = on; }
    // One read step: false after an error (the connection is then queued for
    // removal), true otherwise.
    bool readStep();
    // One write step: true when a packet completed.
    bool writeStep();
    // Deletes every queued packet unsent and gives its bytes back (for a
    // connection that will send nothing more).
    void discardQueue();
    // The verbose line for input that closes the connection: "Closing
    // connection to ip:port: reason".
    void reportRefusal(const char* reason) const;
    // Frees the frame being read and gives its budget back (a connection
    // that is gone but still referenced).
    void dropReadFrame();

private:
    friend class ConnectQueue;

    // Lets the read packet draw on the frame budget for the peer's address.
    void drawOnFrameBudget();
    // Delivers the complete frame in the read packet; false when refused.
    bool deliverFrame();
    void dropPacket(TCPPacket* packet);
    // Counts a packet about to be queued against the send budget; the
    // refusal text when it cannot hold it (empty when held). Under the
    // queue's lock.
    std::string holdQueued(int64_t size);
    // The bytes of a packet leaving the queue; under the queue's lock.
    void releaseQueued(int64_t size);
    uint32_t peerIp() const;
    // Queues the connection for removal; its steps do nothing from then on.
    void closeSelf();

    bool firstPacketDone_ = false;
    bool closing_ = false;  // queued for removal by its own step
    std::atomic<bool> closeRequested_{false};
    bool startHelloOnAttach_ = false;
    bool socketFull_ = false;
    TCPReadPacket* readPacket_ = nullptr;
    LLsafe sendQueue_;  // TCPPacket*, owned
    std::atomic<int64_t> unsent_{0};
    uint32_t ip_ = 0;
    uint32_t port_ = 0;
    i4_str hostText_;
    uint8_t protocolByte_;
    bool accepted_ = false;  // made from an accepted socket
    FrameBudget* frameBudget_;
    SendBudget* sendBudget_;
    int64_t queuedHeld_ = 0;  // bytes of the packets in the send queue
    int64_t sendDrawn_ = 0;   // of those, drawn on the send budget
    uint32_t sendIp_ = 0;     // the address drawn for
    ConnectQueue* connectQueue_ = nullptr;  // set while a connect runs
};
