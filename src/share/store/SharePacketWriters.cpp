/*
 * Answers peers' questions about shared files by looking them up in the current share store and
 * writing one packet per answer. Payloads are first built in memory, because a packet must be
 * asked for with its exact size. The hash-based writers look up a record, serialise part of it and
 * send it behind the file hash. The browsing writers build a whole body through BrowseAnswers,
 * keeping names or records in order and stopping before the frame limit. The functions return
 * false when they have nothing to send or could not send it.
 */
#include "share/store/SharePacketWriters.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/bits/boolarray.h"
#include "core/ids/Hash128.h"
#include "core/lists/LL.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/PeerOpcodes.h"
#include "net/peer/PeerPacketSink.h"
#include "net/peer/PeerPacketWriters.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "share/store/BCPAccessGateway.h"
#include "share/store/BrowseAnswers.h"
#include "share/store/ShareHooks.h"
#include "share/store/ShareList.h"

namespace {

// Null both without a store and for an unknown hash, so callers answer 'H' in either case. The
// record is the store's and must not be deleted or altered here.
FileMeta* sharedRecord(const Hash128& hash) {
    AccessGateway* store = AccessGateway::current();
    return store ? store->findSharedByHash(hash) : nullptr;
}

// The hash and a payload built beforehand in memory, so that the packet is
// asked for with its exact size.
bool sendHashAndPayload(PeerPacketSink* connection, uint8_t opcode, const Hash128& hash,
                        i4_ram_file_class& payload) {
    const int64_t n = payload.size();
    // The 17 bytes are the opcode and the 16-byte hash. The largest n let through is 4294967278,
    // which makes 4294967295 with them, the most a uint32_t holds; one more would wrap to a tiny
    // packet.
    if (n < 0 || n > 0xFFFFFFFFll - 17) return false;
    TCPPacket* packet = beginPeerPacket(connection, static_cast<uint32_t>(17 + n), opcode);
    if (!packet) return false;
    hash.write(&packet->stream());
    // An empty payload has no first byte to point to, so the write is skipped.
    if (n > 0) packet->stream().write(payload.memoryAt(0), n);
    return sendPeerPacket(connection, packet);
}

// The records of a directory as copies, for browsing.
void directoryFiles(AccessInterface* source, const char* name, OwnedFileList& out) {
    source->getFilesInDir(name, kShareListKind, out);
}

}  // namespace

bool sendFileStatus(PeerPacketSink* connection, const Hash128& fileHash) {
    if (!connection) return false;
    FileMeta* shared = sharedRecord(fileHash);
    if (!shared) return sendNoSuchFile(connection, fileHash);
    boolarray map;
    if (shared->getPath().isEmpty()) {  // not on disk yet: a download
        TransferHooks* hooks = transferHooks();
        const bool crumbs = connection->peerRevision() >= 1;
        // Without a map the answer must be 'H', not an empty bit array: an empty one tells the
        // peer that the file is complete.
        if (!hooks || !hooks->downloadMap(fileHash, crumbs, map)) return sendNoSuchFile(connection, fileHash);
    }
    i4SelfCleaningRamFile payload(64);
    map.write(&payload);
    return sendHashAndPayload(connection, peer_op::fileStatus, fileHash, payload);
}

bool sendHashSetAnswer(PeerPacketSink* connection, const Hash128& fileHash) {
    if (!connection) return false;
    FileMeta* shared = sharedRecord(fileHash);
    if (!shared) return sendNoSuchFile(connection, fileHash);
    // Room for 16 bytes per part hash and 2 more, so 50 for 3 parts. This is just the starting
    // size; the packet length comes from what was really written.
    i4SelfCleaningRamFile payload(2 + 16 * shared->numParts());
    if (!shared->writePartHashes(&payload)) return false;
    return sendHashAndPayload(connection, peer_op::hashSetAnswer, fileHash, payload);
}

bool sendHashSetAnswerWithCrumbs(PeerPacketSink* connection, const Hash128& fileHash) {
    if (!connection) return false;
    FileMeta* shared = sharedRecord(fileHash);
    if (!shared) return sendNoSuchFile(connection, fileHash);
    i4SelfCleaningRamFile payload(static_cast<int64_t>(shared->hashSetByteSize()) + 1);
    if (!shared->writeHashSet(&payload)) return false;
    return sendHashAndPayload(connection, peer_op::hashSetAnswerWithCrumbs, fileHash, payload);
}

namespace {

// The body of '_' after its opcode: the count and the names.
std::string buildSharedDirList(AccessInterface* source) {
    // The pseudo directory is first in line, so it gets its place before the real directories use
    // up the frame.
    std::vector<std::string> candidates{ShareList::kIncompleteName};
    LL folders;
    source->getSharedFolders(kShareListKind, folders);
    // The folder names were allocated for this list, so each is taken out, copied and deleted; the
    // loop ends when removeAt gives null.
    while (auto* folder = static_cast<i4_str*>(folders.removeAt(0))) {
        candidates.emplace_back(folder->c_str());
        delete folder;
    }

    // Names that would take the frame past what a receiver accepts are left
    // out.
    std::vector<std::string> kept;
    // Counts the frame, not the body: 1 byte for the opcode and 4 for the count. A total equal to
    // the limit leaves a body one byte shorter, which sendBuiltBody still accepts.
    uint64_t size = 5;
    for (const std::string& name : candidates) {
        OwnedFileList files;
        directoryFiles(source, name.c_str(), files);
        const bool hasFiles = files.count() > 0;
        const uint32_t field = peerTextFieldSize(name.c_str());
        if (!hasFiles || field == 0) continue;
        // Stops at the first name that does not fit, without trying later, shorter ones, so the
        // answer is a leading run of the usable names.
        if (size + field > frame::kMaxBodyLength) break;
        size += field;
        kept.push_back(name);
    }

    i4SelfCleaningRamFile body(static_cast<int64_t>(size), 4096);
    body.write_32(static_cast<uint32_t>(kept.size()));
    for (const std::string& name : kept) i4_str(name.c_str()).writeTo(&body);
    return std::string(reinterpret_cast<const char*>(body.memoryAt(0)), static_cast<size_t>(body.size()));
}

// The body of 0x60 after its opcode: the name, the count and the records;
// empty when the directory has no files.
std::string buildSharedFilesInDir(AccessInterface* source, const char* directoryName) {
    OwnedFileList files;
    directoryFiles(source, directoryName, files);
    if (files.count() == 0) return {};
    // The file list in network form (u32 count, the records), with as many
    // records, in order, as a frame a receiver accepts can hold.
    const uint64_t head = 1 + peerTextFieldSize(directoryName) + 4;
    i4SelfCleaningRamFile records(64 * 1024, 64 * 1024);
    uint32_t count = 0;
    bool written = true;
    LLIterator it(files.list());
    while (it.hasNext() && written) {
        auto* record = static_cast<FileMeta*>(it.next());
        // These are copies, so dropping the tags leaves the store's own records as they were.
        record->removeTransientTags();
        // Each record is serialised on its own first, so its size is known before it joins the
        // others and the answer cannot end in the middle of a record.
        i4SelfCleaningRamFile single(256);
        written = record->toNetwork(&single);
        if (!written) break;
        // Leaves written true, so the records gathered so far are still sent; a record that fails
        // to serialise gives up the whole answer instead.
        if (head + static_cast<uint64_t>(records.size() + single.size()) > frame::kMaxBodyLength) break;
        written = records.write(single.memoryAt(0), single.size()) == single.size();
        ++count;
    }
    // The count is 0 when even the first record is too long for a frame.
    if (!written || count == 0) return {};

    i4SelfCleaningRamFile body(static_cast<int64_t>(head) + records.size(), 4096);
    i4_str(directoryName).writeTo(&body);
    body.write_32(count);
    if (records.size() > 0) body.write(records.memoryAt(0), records.size());
    return std::string(reinterpret_cast<const char*>(body.memoryAt(0)), static_cast<size_t>(body.size()));
}

// A packet of the opcode and a body built beforehand.
bool sendBuiltBody(PeerPacketSink* connection, uint8_t opcode, const std::string& body) {
    // An empty body stands for "nothing to tell" and sends no packet. A folder list without names
    // is not empty: it still has its 4-byte count of 0 and is sent.
    if (body.empty() || body.size() >= frame::kMaxBodyLength) return false;
    TCPPacket* packet = beginPeerPacket(connection, static_cast<uint32_t>(1 + body.size()), opcode);
    if (!packet) return false;
    packet->stream().write(body.data(), static_cast<int64_t>(body.size()));
    return sendPeerPacket(connection, packet);
}

}  // namespace

bool sendSharedDirList(PeerPacketSink* connection) {
    if (!connection) return false;
    AccessGateway* store = AccessGateway::current();
    AccessInterface* source = store ? store->findInterface(BCPAccessGateway::kName) : nullptr;
    if (!source) return false;
    // Folder lists are kept under "d" and file lists under "f" plus the name, so a directory
    // called "d" has the key "fd" and cannot clash. The builder captures locals by reference and
    // is good for this call alone.
    const auto body = BrowseAnswers::shared().answer("d", [&] { return buildSharedDirList(source); });
    return sendBuiltBody(connection, peer_op::sharedDirList, *body);
}

bool sendSharedFilesInDir(PeerPacketSink* connection, const char* directoryName) {
    if (!connection || !directoryName || peerTextFieldSize(directoryName) == 0) return false;
    AccessGateway* store = AccessGateway::current();
    AccessInterface* source = store ? store->findInterface(directoryName) : nullptr;
    if (!source) return false;
    const auto body = BrowseAnswers::shared().answer(std::string("f") + directoryName,
                                                     [&] { return buildSharedFilesInDir(source, directoryName); });
    return sendBuiltBody(connection, peer_op::sharedFilesInDir, *body);
}
