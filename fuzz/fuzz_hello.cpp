// The first packet of a peer connection: the input is a frame body (opcode
// first) handed to a connection as its first packet, as the TCP layer does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "net/peer/BWConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class body(bytes.data(), static_cast<int64_t>(size), 0);
    const uint8_t opcode = body.read_8();

    auto* connection = new BWConnection(0x0100007F, 4662, 0xE3, true);
    connection->receiveMessage(opcode, &body);
    delete connection;
    return 0;
}
