// Frame reassembly: arbitrary bytes reach a frame reader split into arbitrary
// pieces, with "would block" between pieces and a download budget that runs
// dry, exactly as a connection's read steps feed it. Every frame delivered
// must be whole: its stream holds the announced body, opcode first.
//
// Input: byte 0 = number k of piece sizes (0 to 15), bytes 1..k = piece sizes
// (0 means 1), byte k+1 = budget per step (0 = unlimited), the rest is the
// byte stream.
#include <cstddef>
#include <cstdint>

#include "FuzzByteSource.h"
#include "i4min/error/i4_error.h"
#include "net/ByteBudgets.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    TCPReadPacket packet(frame::kPeerProtocol);
    drainFrames(packet, input);
    return 0;
}
