// What a remote controller sends: the input is one frame body (opcode
// first). It is handed to a new connection as its first frame (the login)
// and to a logged-in controller as a request, as the TCP layer does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"
#include "core/msg/MessageQ.h"
#include "i4min/file/i4_ram_file.h"
#include "transfer/partial/FinishPartialMQM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // No console: what the controller prints goes nowhere.
    static TcpipUI* ui = new TcpipUI(nullptr);
    // Downloads the requests order are queued, never started (nothing is
    // written to disk); the queue goes unrun after each input.
    auto transfers = std::make_unique<MessageQ>();
    setTransferMessageQueue(transfers.get());

    std::vector<uint8_t> bytes(data, data + size);
    {
        i4_ram_file_class body(bytes.data(), static_cast<int64_t>(size), 0);
        const uint8_t opcode = body.read_8();
        FlockController stranger(nullptr, *ui);
        stranger.receiveMessage(opcode, &body);
    }
    {
        i4_ram_file_class body(bytes.data(), static_cast<int64_t>(size), 0);
        const uint8_t opcode = body.read_8();
        FlockController controller(nullptr, *ui);
        ui->attachController(&controller);
        controller.processMessage(opcode, &body);
    }
    setTransferMessageQueue(nullptr);
    return 0;
}
