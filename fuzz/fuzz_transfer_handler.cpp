// Feeds peer packets to the transfer messages handler over a registered
// download: a 20,000,000-byte download through the download pool, in the
// downloading state, with a file source on the fuzzing peer's connection,
// and a share store holding one file. The input is a run of packets, each
// [opcode index][flags][length][payload]; flag bit 0 puts the download's
// hash in front of the payload, bit 1 the shared file's hash. Packets cut
// short raise the stream's read error (caught here, as the connection's
// dispatch does); nothing else may go wrong.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzConnection.h"
#include "../tests/transfer/OneFileStore.h"
#include "core/ids/Hash128.h"
#include "core/msg/MessageQ.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "net/ConnectionService.h"
#include "net/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/DLPool.h"
#include "transfer/Download.h"
#include "transfer/DownloadStates.h"
#include "transfer/FileSourceInterface.h"
#include "transfer/FinishPartialMQM.h"
#include "transfer/TransferConMessageHandler.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferSettings.h"

namespace {

constexpr uint64_t kSize = 20'000'000;

class QuietService : public ConnectionService {
public:
    TCPPacket* newPacket(uint32_t) override { return nullptr; }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    ConnectionInterface* newConnection(UserMeta*, int& status, bool, uint32_t) override {
        status = kConnectPending;
        return nullptr;
    }
};

Hash128 patterned(uint8_t seed) {
    Hash128 h;
    for (uint32_t i = 0; i < 16; ++i) h[i] = static_cast<unsigned char>(seed + 17 * i);
    return h;
}

struct World {
    World() {
        char base[] = "/tmp/fuzz-handler-XXXXXX";
        if (!mkdtemp(base)) std::abort();
        root = base;
        theTransferSettings().setTempDir((root + "/temp").c_str());
        theTransferSettings().setIncomingDir((root + "/incoming").c_str());
        theConnectionService = &service;
        theDLPool().setFreeSpaceProbe([](const char*) { return uint64_t(1) << 40; });
        store.file.setName("shared.bin");
        store.file.setSize(1000);
        store.file.setHash(patterned(3));
        store.file.setPath("/nowhere/shared.bin");
        gateway = new TransferGatewayImp(&store, nullptr, &service);

        FileMeta meta;
        meta.setName("wanted.bin");
        meta.setSize(static_cast<uint32_t>(kSize));
        meta.setHash(patterned(9));
        if (theDLPool().startDownload(&meta, (root + "/incoming").c_str(), nullptr) != DLPool::kStarted) std::abort();
        download = theDLPool().findDownload(meta.getHash());
        if (download == nullptr) std::abort();
        download->setState(std::make_unique<DLS_Downloading>(*download));

        UserMeta user(0x0100007F, 4711);
        user.setUserId(patterned(5));
        user.setName("fuzzer");
        user.setIntTag(UserMeta::kRevisionTag, 1);
        user.setTrailerFlag(1);
        connection = new FuzzConnection(user, 1.0);
        service.addConnection(connection);
        download->addSourceForUser(user, connection);
    }
    std::string root;
    QuietService service;
    OneFileStore store;
    TransferGatewayImp* gateway = nullptr;
    Download* download = nullptr;
    FuzzConnection* connection = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    const std::string downloadHash(reinterpret_cast<const char*>(world.download->fileHash().data()), 16);
    const std::string sharedHash(reinterpret_cast<const char*>(world.store.file.getHash().data()), 16);
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t opcode = TransferGatewayImp::kOpcodes[data[at] % 29];
        const uint8_t flags = data[at + 1];
        const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        std::string payload;
        if (flags & 1) payload += downloadHash;
        if (flags & 2) payload += sharedHash;
        payload.append(reinterpret_cast<const char*>(data + at + 3), length);
        at += 3 + length;

        i4SelfCleaningRamFile stream(0, static_cast<int64_t>(payload.size()) + 16);
        if (!payload.empty()) stream.write(payload.data(), static_cast<int64_t>(payload.size()));
        stream.seek(0);
        try {
            world.gateway->messageHandler().handleMessage(world.connection->getPeer(), opcode, &stream);
        } catch (const i4_err&) {
            // Cut short: the connection's dispatch would close it.
        }
        if (stream.tell() > stream.size()) std::abort();
    }
    // The download's sources never hold a range outside the file.
    Download::Guard guard(world.download->mutex());
    for (FileSourceInterface* source : world.download->sources()) {
        uint64_t starts[FileSourceInterface::kRequestSlots], ends[FileSourceInterface::kRequestSlots];
        source->getRequests(starts, ends);
        for (int k = 0; k < FileSourceInterface::kRequestSlots; ++k)
            if (ends[k] != 0 && (starts[k] >= ends[k] || ends[k] > kSize)) std::abort();
    }
    return 0;
}
