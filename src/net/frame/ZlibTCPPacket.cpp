/*
 * Packs an outgoing payload after the plain frame has been built, and unpacks an incoming one
 * before the base class finishes its body. In both directions the opcode stays outside the zlib
 * data but is counted by the length field. The marker of a received frame decides whether it takes
 * the unpacking path or goes straight to the base class.
 */
#include "net/frame/ZlibTCPPacket.h"

#include <zlib.h>

#include <vector>

#include "core/ui/AppUI.h"
#include "i4min/memory/i4_memory.h"
#include "net/frame/FrameFormat.h"

namespace {
// Header and opcode of a frame.
constexpr int64_t kPayloadOffset = frame::kHeaderSize + 1;
}  // namespace

// ------------------------------------------------------------ ZlibTCPPacket

ZlibTCPPacket::ZlibTCPPacket(uint32_t bodyLength, uint8_t protocolByte, uint8_t packedMarker)
    : TCPPacket(bodyLength, protocolByte), packedMarker_(packedMarker)
{
}

void ZlibTCPPacket::finalize()
{
    TCPPacket::finalize();  // a plain frame of what was written
    if (size_ < kPayloadOffset) return;

    int64_t payload = size_ - kPayloadOffset;
    // Leaves room for data that grows when packed: a size_ of 1000 gives 1016. compress() replaces
    // packedLength with the bytes it wrote, or fails if they do not fit.
    uLongf packedLength = static_cast<uLongf>(double(size_) * 1.01 + 6);
    std::vector<Bytef> packed(packedLength);
    int rc = compress(packed.data(), &packedLength, data() + kPayloadOffset,
                      static_cast<uLong>(payload));
    if (rc != Z_OK) {
        uiPrintVerbose("Problem zipping publish\n");
        return;
    }

    // The plain frame is untouched up to here, which is why the returns above can leave it as it
    // is. The seek past the opcode keeps that byte in place.
    stream_.seek(0);
    stream_.write_8(packedMarker_);
    stream_.write_32(static_cast<uint32_t>(packedLength + 1));
    stream_.seek(kPayloadOffset);
    stream_.write(packed.data(), static_cast<int64_t>(packedLength));
    size_ = kPayloadOffset + static_cast<int64_t>(packedLength);
}

// -------------------------------------------------------- ZlibTCPReadPacket

ZlibTCPReadPacket::ZlibTCPReadPacket(uint8_t protocolByte, uint8_t packedMarker)
    : TCPReadPacket(protocolByte), packedMarker_(packedMarker)
{
}

bool ZlibTCPReadPacket::acceptsMarker(uint8_t marker) const
{
    return TCPReadPacket::acceptsMarker(marker) || marker == packedMarker_;
}

int ZlibTCPReadPacket::bodyComplete()
{
    // A marker that the base class accepts is read as plain, even if it equals packedMarker_.
    if (marker() != packedMarker_ || TCPReadPacket::acceptsMarker(marker()))
        return TCPReadPacket::bodyComplete();

    const int64_t packedLength = int64_t(bodyLength()) - 1;  // L >= 1 by the header check
    // Bounds the memory a small packed body can claim: 100 packed bytes may unpack to at most
    // 2024.
    int64_t limit = 10 * packedLength + 1024;
    if (limit > frame::kMaxUnpackedBody) limit = frame::kMaxUnpackedBody;

    auto* unpacked = static_cast<uint8_t*>(i4_realloc(nullptr, static_cast<size_t>(limit + 1)));
    unpacked[0] = bodyBytes()[0];  // the opcode travels unpacked
    uLongf unpackedLength = static_cast<uLongf>(limit);
    int rc = uncompress(unpacked + 1, &unpackedLength, bodyBytes() + 1,
                        static_cast<uLong>(packedLength));
    if (rc != Z_OK) {
        i4_free(unpacked);
        return refuse("packed body does not unpack");
    }
    replaceBody(unpacked, 1 + static_cast<int64_t>(unpackedLength));
    return TCPReadPacket::bodyComplete();
}
