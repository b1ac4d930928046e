// The packed-frame reader: plain and zlib-packed frames (packed marker 0xD4)
// in arbitrary pieces, as in the frame-reassembly target. A packed body must
// unpack within its limit or be refused; nothing else may happen.
//
// Input layout as in fuzz_frame_reassembly.cpp.
#include <cstddef>
#include <cstdint>

#include "FuzzByteSource.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/ZlibTCPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    ZlibTCPReadPacket packet(frame::kPeerProtocol, 0xD4);
    drainFrames(packet, input);
    return 0;
}
