/*
 * Carries datagrams between attached nodes without sockets. An Endpoint checks the size and calls
 * queue(), which puts the protocol byte in front and appends a copy to the one shared queue;
 * pump() takes them off in order and looks up the receiver by address. The lookup happens on
 * delivery, so a node detached or silenced after the send still misses the datagram.
 */
#include "dht/sim/MemoryNetwork.h"

#include "dht/node/FlockOpcodes.h"
#include "i4min/net/i4_address.h"
#include "net/frame/FrameFormat.h"

namespace {
// The largest datagram a node receives.
constexpr int64_t kMaxDatagram = 3072;
}  // namespace

// Refers back to the network that owns it, so it must not be used after detach.
class MemoryNetwork::Endpoint : public FlockEndpoint {
public:
    Endpoint(MemoryNetwork& network, uint32_t ip, uint16_t port) : network_(network), ip_(ip), port_(port) {}

    bool sendDatagram(uint32_t ip, uint16_t port, const void* body, int64_t length) override
    {
        // The protocol byte counts towards the limit: a body of 3071 bytes passes, one of 3072 is
        // refused. A refused datagram is not counted as sent.
        if (!body || length < 1 || length + 1 > kMaxDatagram) return false;
        network_.queue(ip_, port_, ip, port, body, length);
        return true;
    }

private:
    MemoryNetwork& network_;
    uint32_t ip_;
    uint16_t port_;
};

MemoryNetwork::MemoryNetwork() = default;
MemoryNetwork::~MemoryNetwork() = default;

FlockEndpoint* MemoryNetwork::attach(uint32_t ip, uint16_t port, FlockDatagramSink* sink)
{
    // Attaching an address again replaces its sink and destroys its former endpoint, but keeps its
    // silent setting.
    Station& station = stations_[keyOf(ip, port)];
    station.sink = sink;
    station.endpoint = std::make_unique<Endpoint>(*this, ip, port);
    return station.endpoint.get();
}

void MemoryNetwork::detach(uint32_t ip, uint16_t port)
{
    stations_.erase(keyOf(ip, port));
}

void MemoryNetwork::setSilent(uint32_t ip, uint16_t port, bool silent)
{
    auto it = stations_.find(keyOf(ip, port));
    if (it != stations_.end()) it->second.silent = silent;
}

void MemoryNetwork::queue(uint32_t fromIp, uint16_t fromPort, uint32_t toIp, uint16_t toPort, const void* body,
                          int64_t length)
{
    Datagram datagram{fromIp, fromPort, toIp, toPort, {}};
    datagram.bytes.resize(static_cast<size_t>(length) + 1);
    datagram.bytes[0] = frame::kPeerProtocol;
    const auto* bytes = static_cast<const uint8_t*>(body);
    for (int64_t i = 0; i < length; ++i) datagram.bytes[static_cast<size_t>(i) + 1] = bytes[i];
    ++sent_;
    // The first body byte is the opcode; sendDatagram has made sure there is one.
    ++byOpcode_[bytes[0]];
    queue_.push_back(std::move(datagram));
}

size_t MemoryNetwork::pump()
{
    size_t delivered = 0;
    // The count is fixed before the first delivery, so answers queued meanwhile stay for the next
    // pump: three requests that each cause an answer leave three queued.
    for (size_t n = queue_.size(); n > 0; --n) {
        Datagram datagram = std::move(queue_.front());
        queue_.pop_front();
        auto it = stations_.find(keyOf(datagram.toIp, datagram.toPort));
        if (it == stations_.end() || it->second.silent || !it->second.sink) {
            ++dropped_;
            continue;
        }
        const i4_tcpip_address sender(datagram.fromIp, datagram.fromPort);
        it->second.sink->receiveDatagram(datagram.bytes.data(), static_cast<int64_t>(datagram.bytes.size()), sender);
        ++delivered;
    }
    return delivered;
}

size_t MemoryNetwork::pumpUntilQuiet(size_t maxPumps)
{
    size_t passes = 0;
    // maxPumps ends an exchange that would keep itself going. A pass counts even if all its
    // datagrams were dropped.
    while (!queue_.empty() && passes < maxPumps) {
        pump();
        ++passes;
    }
    return passes;
}
