// Feeds peer packets to the transfer messages handler over a registered
// download: a 20,000,000-byte download through the download pool, in the
// downloading state, with a file source on the fuzzing peer's connection,
// and a share store holding one 1000-byte file. The input is a run of
// records. A packet is [opcode index][flags][length u16][payload]; flag bit
// 0 puts the download's hash in front of the payload, bit 1 the shared
// file's hash, bit 2 after those the download's true part hashes (in the
// form of a hash-set answer for opcode 'h', of a part-hash list for any
// other). A record [0xFF][n] lets n hundredths of a second pass, [0xFE][n]
// n times ten seconds: the clocks move on by that much and the download and
// upload pools run their task once with it. Long waits have a lead byte of
// their own, so that they stay rare: the clocks go on from input to input,
// and every five minutes of them the download pool saves its state files,
// which syncs them. Once the corpus is rich in waits that is most inputs, so
// the files belong in memory: they live in the target's scratch directory
// under TMPDIR, which the fuzz scripts put in /dev/shm (on a disk, the syncs
// slow a long run from about 300 inputs a second to about 30). Packets cut
// short raise the stream's read error (caught here, as the connection's
// dispatch does); nothing else may go wrong.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/transfer/OneFileStore.h"
#include "FakePeerConnection.h"
#include "FuzzScratch.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "core/msg/MessageQ.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "net/ConnectionService.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerOpcodes.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/TransferSettings.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/DownloadStates.h"
#include "transfer/gateway/TransferConMessageHandler.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/sources/SourceList.h"
#include "transfer/upload/UploadPool.h"

namespace {

constexpr uint64_t kSize = 20'000'000;
constexpr uint32_t kParts = 3;
constexpr uint8_t kTick = 0xFF;  // [kTick][hundredths of a second]
constexpr uint8_t kWait = 0xFE;  // [kWait][tens of seconds]
constexpr int64_t kEpochSeconds = 1'800'000'000;

// Milliseconds of fuzzing time; only the time records move it.
int64_t clockMs = 0;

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
        root = fuzzScratchDir("transfer-handler");
        theTransferSettings().setTempDir((root + "/temp").c_str());
        theTransferSettings().setIncomingDir((root + "/incoming").c_str());
        theConnectionService = &service;
        gateway = new TransferGatewayImp(&store, &service);
        DLPool& pool = gateway->downloads();
        pool.setFreeSpaceProbe([](const char*) { return uint64_t(1) << 40; });
        pool.setWallClock([] { return kEpochSeconds + clockMs / 1000; });
        theSourceList().setClock([] { return clockMs; });
        theUploadPool().msSinceStart = [] { return clockMs; };
        theUploadPool().queue().now = [] { return kEpochSeconds + clockMs / 1000; };
        const std::string sharedPath = root + "/shared.bin";
        FILE* shared = std::fopen(sharedPath.c_str(), "wb");
        if (shared == nullptr) std::abort();
        for (int i = 0; i < 1000; ++i) std::fputc(i * 7, shared);
        std::fclose(shared);
        store.file.setName("shared.bin");
        store.file.setSize(1000);
        store.file.setHash(patterned(3));
        store.file.setPath(sharedPath.c_str());

        // The download's hash is the one its part hashes give, so that a
        // peer sending them is believed.
        for (uint32_t i = 0; i < kParts; ++i) {
            const Hash128 part = patterned(uint8_t(20 + i));
            partHashes.append(reinterpret_cast<const char*>(part.data()), 16);
        }
        Hash128 fileHash;
        md4HashBuffer(fileHash, partHashes.data(), partHashes.size());
        FileMeta meta;
        meta.setName("wanted.bin");
        meta.setSize(static_cast<uint32_t>(kSize));
        meta.setHash(fileHash);
        if (pool.startDownload(&meta, (root + "/incoming").c_str(), nullptr) != DLPool::kStarted) std::abort();
        download = pool.findDownload(meta.getHash());
        if (download == nullptr) std::abort();
        download->setState(std::make_unique<DLS_Downloading>(*download));

        UserMeta user(0x0100007F, 4711);
        user.setUserId(patterned(5));
        user.setName("fuzzer");
        user.setIntTag(UserMeta::kRevisionTag, 1);
        user.setTrailerFlag(1);
        connection = new peerfake::FakePeerConnection(user);
        connection->rate = 1.0;
        connection->keepsFrames = false;
        service.addConnection(connection);
        download->addSourceForUser(user, connection);
    }
    std::string root;
    std::string partHashes;  // kParts hashes, 16 bytes each
    QuietService service;
    OneFileStore store;
    TransferGatewayImp* gateway = nullptr;
    Download* download = nullptr;
    peerfake::FakePeerConnection* connection = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    const std::string downloadHash(reinterpret_cast<const char*>(world.download->fileHash().data()), 16);
    const std::string sharedHash(reinterpret_cast<const char*>(world.store.file.getHash().data()), 16);
    size_t at = 0;
    while (at < size) {
        if (data[at] == kTick || data[at] == kWait) {
            if (at + 2 > size) break;
            const int32_t elapsedMs = (data[at] == kTick ? 10 : 10'000) * data[at + 1];
            at += 2;
            clockMs += elapsedMs;
            world.gateway->downloads().doTask(elapsedMs);
            theUploadPool().doTask(elapsedMs);
            continue;
        }
        if (at + 4 > size) break;
        const uint8_t opcode = TransferGatewayImp::kOpcodes[data[at] % 29];
        const uint8_t flags = data[at + 1];
        const size_t length = std::min<size_t>(data[at + 2] | data[at + 3] << 8, size - at - 4);
        std::string payload;
        if (flags & 1) payload += downloadHash;
        if (flags & 2) payload += sharedHash;
        if (flags & 4) {
            if (opcode == peer_op::hashSetAnswerWithCrumbs) payload += '\x01';
            else payload += std::string{char(kParts), '\0'};
            payload += world.partHashes;
        }
        payload.append(reinterpret_cast<const char*>(data + at + 4), length);
        at += 4 + length;

        i4SelfCleaningRamFile stream(0, static_cast<int64_t>(payload.size()) + 16);
        if (!payload.empty()) stream.write(payload.data(), static_cast<int64_t>(payload.size()));
        stream.seek(0);
        try {
            world.gateway->messageHandler().handleMessage(world.connection->getPeer(), opcode, &stream);
        } catch (const i4_err&) {
            // Cut short: the connection's dispatch would close it.
        }
        if (stream.tell() > stream.size()) std::abort();
        // A part-hash list from a truthful peer is believed.
        if (opcode == peer_op::hashSetAnswer && (flags & 7) == 5) {
            PartialFile* partial = world.download->partialFile();
            if (partial != nullptr && !partial->meta().holdsPartHashes()) std::abort();
        }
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
