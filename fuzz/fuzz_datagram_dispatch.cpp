// Datagram dispatch: a sequence of datagrams (each u16 little-endian length,
// then its bytes) handed to a UDP endpoint the way its receive loop does.
// The handlers read typed fields until they run out; no read may ever see a
// byte beyond its own datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/string/i4_str.h"
#include "net/UDPDynamicAnnex.h"
#include "net/frame/FrameFormat.h"

namespace {

class GreedyHandler : public UDPMessageHandler {
public:
    void onMessage(UDPMessage& m) override
    {
        i4_file* s = m.stream;
        if (m.length != uint32_t(s->size() - s->tell())) abort();
        const uint32_t kind = m.opcode % 4;
        if (kind == 0) {
            for (;;) s->read_8();  // each loop ends in i4_err at the end of the datagram
        } else if (kind == 1) {
            for (;;) s->read_32();
        } else if (kind == 2) {
            for (;;) i4_str text(s);
        } else {
            char buffer[4096];
            if (s->read(buffer, sizeof buffer) != int64_t(m.length)) abort();
            s->read_8();
        }
    }
};

UDPDynamicAnnex* makeAnnex()
{
    static GreedyHandler handler;
    auto* annex = new UDPDynamicAnnex(frame::kPeerProtocol);
    for (int op = 0; op < UDPDynamicAnnex::kHandlers; op += 3)
        annex->setHandler(static_cast<uint8_t>(op), &handler);
    return annex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static UDPDynamicAnnex* annex = makeAnnex();
    static i4_tcpip_address sender(127, 0, 0, 1, 4672);
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t length = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
        pos += 2;
        if (length > size - pos) length = size - pos;
        annex->deliver(data + pos, static_cast<int64_t>(length), &sender);
        pos += length;
    }
    return 0;
}
