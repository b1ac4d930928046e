#pragma once

#include <cstdint>

#include "core/lists/LL.h"
#include "i4min/file/i4_ram_file.h"
#include "net/Connection.h"

class UDPPacket;
class i4_address;
class i4_file;

// A UDP socket in the pool. Each pass it receives datagrams while the
// download budget lasts, at most kMaxDatagramsPerPass of them (the rest wait
// for the next pass), and sends at most one queued UDPPacket.
//
// A received datagram (cut to 3072 bytes) of at least 2 bytes whose sender
// the blacklist allows is handed on through the receive stream, which spans
// exactly the datagram: to dispatch() after the protocol byte when it starts
// with it, else whole to foreignDatagram(). Shorter datagrams, those of
// listed senders and those a handler reads past the end of are dropped, each
// with one verbose line "Dropped datagram from ip:port: reason".
class UDPAnnex : public ClockedConnection {
public:
    // An unbound socket; raises i4_err "ERROR: UDPAnnex::UDPAnnex()" when it
    // cannot be made.
    explicit UDPAnnex(uint8_t protocolByte);
    // A socket bound to the port (0: the system chooses); raises i4_err
    // "couldn't create UDPAnnex: prot null" without theProtocol and
    // "couldn't create UDPAnnex" when the port cannot be had.
    UDPAnnex(uint32_t port, int32_t waitMs, uint8_t protocolByte);
    ~UDPAnnex() override;

    bool doTask() override;
    // Readable and error; writable too while a datagram waits to be sent.
    uint32_t wantedEvents() const override;
    // "UDPAnnex (%.2f,%.2f)": average received and sent rate.
    const char* describe(i4_str& scratch) override;

    // A datagram that starts with the protocol byte; length counts the
    // bytes after it, where the receive stream stands.
    virtual void dispatch(int64_t length) = 0;
    // A datagram that starts with any other byte; the stream stands at its
    // start and length is its full size. Ignored here.
    virtual void foreignDatagram(int64_t length);

    // Any thread; the annex owns the packet from then on.
    void queuePacket(UDPPacket* packet);
    uint32_t queuedPackets() const { return sendQueue_.count(); }

    // Handles one datagram as if it had just been received from sender (the
    // address stays the caller's): the step's own path after the receive
    // call, for tests and fuzzing.
    void deliver(const void* bytes, int64_t size, const i4_address* sender);

    uint8_t protocolByte() const { return protocolByte_; }
    // The port the socket is bound to; 0 when unbound.
    uint32_t localPort() const;

protected:
    // The datagram being handled; valid only during dispatch and
    // foreignDatagram.
    i4_file* receiveStream() { return &stream_; }
    const i4_address* sender() const { return currentSender_; }

private:
    void openSocket(i4_socket* socket);
    void receiveLoop();
    bool sendOne();
    void handleDatagram(int64_t size);
    // The verbose line for a dropped datagram of the current sender.
    void reportDrop(const char* reason) const;

    i4_address* sender_ = nullptr;  // owned, one per received datagram
    const i4_address* currentSender_ = nullptr;
    uint8_t* buffer_ = nullptr;     // kMaxDatagram bytes
    i4_ram_file_class stream_;
    LLsafe sendQueue_;               // UDPPacket*, owned
    uint8_t protocolByte_;
};
