#include "dht/routing/Node.h"

#include "i4min/file/i4_file.h"
#include "i4min/memory/i4_byte_order.h"
#include "net/IPv4.h"

void Node::fromNetwork(i4_file& stream)
{
    uint8_t record[kRecordSize];
    stream.readAll(record, kRecordSize);
    fromBytes(record);
}

bool Node::toNetwork(i4_file& stream) const
{
    uint8_t record[kRecordSize];
    toBytes(record);
    return stream.write(record, kRecordSize) == kRecordSize;
}

void Node::toBytes(uint8_t* out) const
{
    for (size_t i = 0; i < Hash128::kSize; ++i) out[i] = id[i];
    // The address value already holds the octets in dotted order, first
    // octet lowest: little-endian is the dotted order.
    i4_store_le32(out + 16, ip);
    out[20] = static_cast<uint8_t>(port);
    out[21] = static_cast<uint8_t>(port >> 8);
    out[22] = static_cast<uint8_t>(failures);
}

void Node::fromBytes(const uint8_t* in)
{
    for (size_t i = 0; i < Hash128::kSize; ++i) id[i] = in[i];
    ip = i4_load_le32(in + 16);
    port = static_cast<uint32_t>(in[20]) | static_cast<uint32_t>(in[21]) << 8;
    failures = in[22];
}

void Node::assign(const Node& other)
{
    id = other.id;
    ip = other.ip;
    port = other.port;
    failures = other.failures;
}

std::string Node::print() const
{
    return std::to_string(failures) + ") " + ipToString(ip) + ":" + std::to_string(port) + " (" +
           id.toHexString() + ")";
}

bool isNearer(const Hash128& target, const Hash128& a, const Hash128& b)
{
    for (size_t i = 0; i < Hash128::kSize; ++i) {
        // Unsigned byte distances: the first byte where they differ holds
        // the first differing bit, and the smaller one is nearer.
        const unsigned da = static_cast<unsigned>(a[i] ^ target[i]);
        const unsigned db = static_cast<unsigned>(b[i] ^ target[i]);
        if (da != db) return da < db;
    }
    return false;
}
