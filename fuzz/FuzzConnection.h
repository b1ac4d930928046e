/*
 * Stands in for a live link without opening a socket. Code under test gets a packet from
 * newPacket, fills its stream and passes it to send, which takes ownership. Address and port come
 * from the stored peer, which getPeer exposes for changes; the other queries give fixed answers,
 * except the download rate set at construction.
 */
#pragma once
// A peer connection for the fuzz targets: packets sent are checked to be
// written whole and dropped; references are counted and may never go below
// zero.
#include <cstdint>
#include <cstdlib>

#include "net/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

class FuzzConnection : public ConnectionInterface {
public:
    explicit FuzzConnection(const UserMeta& user, double downRate = 0.0) : peer(user), down(downRate) {}
    TCPPacket* newPacket(uint32_t bodySize) override { return new TCPPacket(bodySize, 0xE3); }
    // The stream position must equal size() on arrival, so a body left short aborts. The caller
    // must not touch the packet afterwards.
    void send(TCPPacket* packet, int) override {
        if (packet->stream().tell() != packet->size()) std::abort();
        delete packet;
    }
    int32_t peerRevision() override { return 1; }
    uint32_t remoteIp() override { return peer.address(); }
    uint16_t remotePort() override { return peer.port(); }
    void beginUse() override {}
    void endUse() override {}
    void close() override {}
    void addRef() override { ++holds; }
    // Reaching zero deletes nothing; from the initial 0, a release without an addRef gives -1 and
    // aborts.
    void release() override {
        if (--holds < 0) std::abort();
    }
    UserMeta* getPeer() override { return &peer; }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    uint64_t bytesSent() override { return 0; }
    uint64_t bytesReceived() override { return 0; }
    double downRate() override { return down; }
    double upRate() override { return 0; }
    void setRelayed(bool) override {}
    bool isDirect() override { return true; }
    bool isIdleDroppable() override { return false; }
    bool isQZPConnection() override { return false; }

    UserMeta peer;
    double down;
    int holds = 0;
};
