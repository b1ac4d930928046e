#pragma once
// An in-memory datagram layer: many DHT nodes of one process, each reached at
// its own IPv4 address and port, exchange datagrams through queues instead
// of sockets. A datagram sent is queued; pump() delivers what is queued (the
// answers it causes wait for the next pump), so one pump is one hop.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "dht/node/FlockEndpoint.h"

class MemoryNetwork {
public:
    MemoryNetwork();
    ~MemoryNetwork();
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    // The endpoint of a node at ip:port whose received datagrams go to sink
    // (owned by the network; valid until detach or the network's end).
    FlockEndpoint* attach(uint32_t ip, uint16_t port, FlockDatagramSink* sink);
    void detach(uint32_t ip, uint16_t port);
    // A silent node receives nothing (it is there, but never answers).
    void setSilent(uint32_t ip, uint16_t port, bool silent);

    // Delivers every datagram queued before the call; answers how many were
    // delivered (datagrams to unknown or silent addresses are dropped).
    size_t pump();
    // Pumps until nothing is queued or maxPumps passes ran; answers the
    // passes that delivered something.
    size_t pumpUntilQuiet(size_t maxPumps = 1000);
    size_t queued() const { return queue_.size(); }

    // Datagrams sent since construction, by opcode and in total.
    uint64_t sent() const { return sent_; }
    uint64_t sentWithOpcode(uint8_t opcode) const { return byOpcode_[opcode]; }
    uint64_t dropped() const { return dropped_; }

private:
    class Endpoint;
    struct Datagram {
        uint32_t fromIp;
        uint16_t fromPort;
        uint32_t toIp;
        uint16_t toPort;
        std::vector<uint8_t> bytes;  // protocol byte first
    };
    struct Station {
        FlockDatagramSink* sink = nullptr;
        std::unique_ptr<Endpoint> endpoint;
        bool silent = false;
    };
    static uint64_t keyOf(uint32_t ip, uint16_t port) { return (static_cast<uint64_t>(ip) << 16) | port; }

    void queue(uint32_t fromIp, uint16_t fromPort, uint32_t toIp, uint16_t toPort, const void* body, int64_t length);

    std::map<uint64_t, Station> stations_;
    std::deque<Datagram> queue_;
    uint64_t sent_ = 0;
    uint64_t dropped_ = 0;
    uint64_t byOpcode_[256] = {};
};
