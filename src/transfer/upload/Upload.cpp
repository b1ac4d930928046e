/*
 * Sends the byte ranges a peer asked for as a chain of packets that keeps itself going: sendNext
 * cuts a block at the send position, makeBlock fills it from disk, queueBlock hands it to the
 * connection, and the packet's onSent calls sendNext again. Packets hold references on their
 * upload, so it can outlive the slot that ran it. Ql4zUpload keeps the ranges, the position and
 * the idle state under one recursive mutex; PartUpload changes where the bytes come from and when
 * sending may start. tick runs beside the chain: it measures the rate, sizes the next blocks and
 * ends an upload left idle too long.
 */
#include "transfer/upload/Upload.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"
#include "i4min/memory/i4_memory.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerOpcodes.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"

namespace {

void printLine(const char* format, const char* a = "", const char* b = "") {
    if (AppUI* ui = theAppUI()) ui->printLine(format, a, b);
}

// Buffers of part-data packets. Uploads send one block-sized packet after
// the other; their buffers are reused rather than allocated, cleared and
// returned to the system for every packet. Any thread.
class PacketBlocks {
public:
    static constexpr int64_t kBytes = Upload::kMaxBlock + Ql4zUpload::kDataHeader + frame::kHeaderSize;
    static constexpr size_t kKept = 8;

    // A block of capacity bytes for a frame of body bytes (not cleared).
    uint8_t* take(uint32_t body, int64_t& capacity) {
        // Only buffers of exactly kBytes are pooled. A smaller body is rounded up to that size, so
        // a 10240-byte block and a full 184320-byte one can reuse the same buffer; a larger body
        // gets its own size and is freed after use.
        capacity = std::max<int64_t>(kBytes, int64_t{body} + frame::kHeaderSize);
        if (capacity == kBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                uint8_t* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        // Reached with the mutex already released, so a slow allocation doesn't hold up other
        // threads.
        return static_cast<uint8_t*>(i4_realloc(nullptr, static_cast<size_t>(capacity)));
    }
    // The capacity must be the one take reported: it alone decides whether the block may be kept.
    // Once kKept blocks are waiting, further ones are freed.
    void give(uint8_t* block, int64_t capacity) {
        if (block == nullptr) return;
        if (capacity == kBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(block);
                return;
            }
        }
        i4_free(block);
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t*> free_;
};

// Never destroyed: packets may outlive every other static object.
PacketBlocks& packetBlocks() {
    static auto* blocks = new PacketBlocks;
    return *blocks;
}

// A part-data packet that keeps its upload: the bytes it writes count as
// sent, and once it has left the upload sends the next one.
class UploadPacket : public TCPPacket {
public:
    UploadPacket(uint32_t body, Ql4zUpload* upload, uint8_t* block, int64_t capacity)
        : TCPPacket(body, frame::kPeerProtocol, block, capacity), upload_(upload) {
        upload_->addRef();
    }
    static UploadPacket* make(uint32_t body, Ql4zUpload* upload) {
        int64_t capacity = 0;
        uint8_t* block = packetBlocks().take(body, capacity);
        return new UploadPacket(body, upload, block, capacity);
    }
    // Runs for sent and dropped packets alike. A packet that never reached onSent still has to
    // leave the in-flight count here, or the upload would wait for it forever.
    ~UploadPacket() override {
        // The buffer goes back for the next packet instead of being freed.
        const int64_t capacity = stream().capacity();
        uint8_t* block = data();
        // Detaches the block before the base destructor runs; the stream must not keep pointing at
        // memory that another packet may already have taken from the pool.
        stream().setBuffer(nullptr, 0, 0);
        packetBlocks().give(block, capacity);
        if (!sentDone_) upload_->packetDone();
        // Comes last because it may destroy the upload.
        upload_->release();
    }
    // Counts what this call moved rather than the packet's size, so a packet that leaves in
    // several pieces adds up correctly and a dropped one counts only the bytes that got out.
    int write(i4_file* socket, int64_t& count) override {
        const int64_t before = count;
        const int result = TCPPacket::write(socket, count);
        if (count > before) upload_->countSent(static_cast<uint64_t>(count - before));
        return result;
    }
    void onSent() override {
        // Set before packetDone so that the destructor doesn't take the same packet out of flight
        // twice. The count has to drop before sendNext puts the following packet in.
        sentDone_ = true;
        upload_->packetDone();
        upload_->sendNext();
    }

private:
    Ql4zUpload* upload_;
    bool sentDone_ = false;
};

}  // namespace

// --- Upload ------------------------------------------------------------------------------

Upload::Upload(const Hash128& hash, const std::string& name, uint64_t size, const UserMeta& peer, UploadOwner* owner)
    : hash_(hash),
      name_(name),
      size_(size),
      peer_(peer),
      owner_(owner),
      store_(owner ? owner->shareStore() : nullptr) {
    readPriority();
}

Upload::~Upload() {
    if (AppUI* ui = theAppUI()) ui->log("End Upload: %s", name_.c_str());
}

// Without a store or a shared record the priority is 0, which is the case for a file that is only
// being downloaded.
int32_t Upload::readPriority() {
    FileMeta* record = store_ ? store_->findSharedByHash(hash_) : nullptr;
    priority_ = record ? record->getTagInt("Priority") : 0;
    return priority_;
}

void Upload::getPartMap(std::vector<uint8_t>& out) { out.assign(partCount(size_), 1); }

// With priority 5 the rank is 5 up to and including kPartSize sent bytes and 4 afterwards; a
// priority of 30000 or more keeps its rank however much was sent.
int32_t Upload::getRank() const {
    if (sent_ <= kPartSize) return priority_;
    return priority_ < kRankLimit ? priority_ - 1 : priority_;
}

void Upload::setHeld(bool held) {
    if (held) {
        held_ = true;
        return;
    }
    if (!held_) return;
    // A release that comes before the data is readable is ignored, and the upload stays held until
    // setHeld(false) is called again.
    if (!isReady()) return;
    held_ = false;
    // The chain died out while held, since no packet was left to ask for the next. Two calls put
    // two packets back in flight; the second is skipped when the first failed and ended the
    // upload.
    if (sendNext()) sendNext();
}

void Upload::closeFile(bool close) {
    if (close) held_ = true;
}

void Upload::addRanges(const uint32_t*, const uint32_t*) {}

// Does nothing until more than kSampleMs have gathered, then updates the rate and the block size
// together.
void Upload::tick(int32_t elapsedMs) {
    timer_ += elapsedMs;
    if (timer_ <= kSampleMs) return;
    const double connection = connectionRate();
    if (connection < 0.0) {
        // Bytes per millisecond over the sample. The average always divides by three, so a new
        // upload ramps up: a first sample of 90 KB/s gives a rate of 30.
        samples_[sampleIndex_] = static_cast<double>(sent_ - sentAtSample_) / timer_;
        sampleIndex_ = (sampleIndex_ + 1) % 3;
        rate_ = (samples_[0] + samples_[1] + samples_[2]) / 3.0;
    } else {
        rate_ = connection;
    }
    timer_ = 0;
    sentAtSample_ = sent_;
    const double block = (rate_ / 10.0 + 1.0) * kStartBlock;
    // At 100 KB/s the block is 11 * 10240 = 112640 bytes; from 170 KB/s on it is 184320, the cap.
    // The comparison is made in double, so a huge rate is never converted to an integer.
    block_ = block >= kMaxBlock ? kMaxBlock : std::max<uint32_t>(kStartBlock, static_cast<uint32_t>(block));
}

void Upload::ended() {
    if (owner_ != nullptr) owner_->endUpload(this);
}

// --- Ql4zUpload ------------------------------------------------------------------------

Ql4zUpload::Ql4zUpload(const Hash128& hash, const std::string& name, uint64_t size, const UserMeta* peer,
                       i4_file* file, ConnectionInterface* connection, const uint32_t starts[3],
                       const uint32_t ends[3], UploadOwner* owner)
    : Upload(hash, name, size, peer ? *peer : (connection && connection->getPeer() ? *connection->getPeer() : UserMeta()),
             owner),
      file_(file), connection_(connection) {
    if (connection_ != nullptr) connection_->addRef();
    const i4_str peerName = peer_.getName();
    if (AppUI* ui = theAppUI()) ui->log("Start QL4ZUpload: %s %s", name_.c_str(), peerName.c_str());
    // Only records the ranges: a new upload isn't idle, so nothing is sent until someone calls
    // sendNext.
    addRanges(starts, ends);
}

Ql4zUpload::~Ql4zUpload() {
    const i4_str peerName = peer_.getName();
    if (AppUI* ui = theAppUI()) ui->log("End QL4ZUpload: %s %s", name_.c_str(), peerName.c_str());
    // Credits the file once, at the end of the upload. The store takes a signed 32-bit count, so a
    // larger total is clamped to INT32_MAX instead of wrapping negative.
    if (store_ != nullptr && sent_ > 0)
        store_->addSent(hash_, static_cast<int32_t>(std::min<uint64_t>(sent_, INT32_MAX)));
    delete file_;
    if (connection_ != nullptr) connection_->release();
}

void Ql4zUpload::closeFile(bool close) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (close) {
        held_ = true;
        delete file_;
        file_ = nullptr;
        return;
    }
    if (file_ == nullptr && !path_.empty()) file_ = i4_open(path_.c_str(), I4_READ);
    setHeld(false);
}

ConnectionInterface* Ql4zUpload::getConnection() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connection_;
}

// Drops the reference on the connection and marks the upload stopped. The next sendNext then fails
// and ends the upload, unless it is held or idle.
bool Ql4zUpload::stopIfConnection(ConnectionInterface* connection) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (connection == nullptr || connection != connection_) return false;
    stopped_ = true;
    connection_->release();
    connection_ = nullptr;
    return true;
}

// The negative value makes Upload::tick fall back on its own samples once the connection is gone.
double Ql4zUpload::connectionRate() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connection_ ? connection_->upRate() : -1.0;
}

void Ql4zUpload::addRanges(const uint32_t starts[3], const uint32_t ends[3]) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Ranges beyond 4 GiB can't exist: sizes served are below it.
    const auto limit = static_cast<uint32_t>(std::min<uint64_t>(size_, UINT32_MAX));
    std::vector<Range> kept;
    for (int i = 0; i < 3; ++i) {
        Range r{starts[i], std::min(ends[i], limit)};
        if (r.start >= r.end) continue;
        // Compares both ends exactly: after 0-184320 went out, a repeat of it is dropped, but
        // 0-200000 counts as a new range.
        if (r == done_[0] || r == done_[1] || r == done_[2]) continue;
        kept.push_back(r);
    }
    for (int i = 0; i < 3; ++i) ranges_[i] = i < static_cast<int>(kept.size()) ? kept[i] : Range{};
    // A position still inside the first range is kept, so a request that repeats the range being
    // sent doesn't restart it. With 30720 bytes of 0-184320 out, sending goes on at 30720.
    if (pos_ < ranges_[0].start || pos_ >= ranges_[0].end) pos_ = ranges_[0].start;
    // While packets are in flight their onSent picks up the new ranges; only an idle upload needs
    // a push.
    if (idle_ && ranges_[0].start < ranges_[0].end) {
        idle_ = false;
        idleMs_ = 0;
        pump();
    }
}

bool Ql4zUpload::positionInRanges() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::any_of(std::begin(ranges_), std::end(ranges_),
                       [this](const Range& r) { return r.start <= pos_ && pos_ < r.end; });
}

// The check for an unchanged count matters because sendNext also returns true when it merely went
// idle or held; without it the loop could not tell that from progress.
void Ql4zUpload::pump() {
    while (inFlight() < 2 && !idle_ && !held_ && !stopped_ && connection_ != nullptr) {
        const int before = inFlight();
        if (!sendNext() || inFlight() == before) break;
    }
}

// Sends at most one block. False means the upload can't go on and its owner has been told; held,
// idle and just run out of ranges all return true. The reference taken here keeps the object alive
// while ended() lets the slots drop theirs.
bool Ql4zUpload::sendNext() {
    addRef();
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    bool result = true;
    if (!held_ && !isReady()) held_ = true;
    if (held_ || idle_) {
        // Nothing to do.
    } else if (stopped_ || connection_ == nullptr) {
        result = false;
    } else if (pos_ >= ranges_[0].end) {
        // Every requested range is out: wait for the next request.
        idle_ = true;
        idleMs_ = 0;
    } else {
        // A range of 0-184320 at the starting block size takes 18 packets of 10240 bytes. A block
        // never crosses into the next range; the last one is simply shorter.
        const uint32_t length = std::min(ranges_[0].end - pos_, blockLimit());
        const uint32_t stop = pos_ + length;
        TCPPacket* packet = makeBlock(stop);
        if (packet == nullptr) {
            if (AppUI* ui = theAppUI()) ui->printLine("Problem Uploading (%d,%d)\n", pos_, stop);
            result = false;
        } else {
            // Position and ranges move on before the packet is queued, because makeBlock has
            // already read from the old position and a sendNext set off by queueing must start at
            // the new one. When the first range is finished the others move up, and an empty one
            // in front makes the next call go idle.
            pos_ = stop;
            if (pos_ >= ranges_[0].end) {
                done_[2] = done_[1];
                done_[1] = done_[0];
                done_[0] = ranges_[0];
                ranges_[0] = ranges_[1];
                ranges_[1] = ranges_[2];
                ranges_[2] = Range{};
                pos_ = ranges_[0].start;
            }
            queueBlock(packet);
        }
    }
    // The owner is called after this function gives up its lock.
    lock.unlock();
    if (!result) ended();
    release();
    return result;
}

TCPPacket* Ql4zUpload::makeBlock(uint32_t stop) {
    const uint32_t length = stop - pos_;
    auto* packet = UploadPacket::make(length + kDataHeader, this);
    // Counted before filling, so that deleting the packet on a failed read brings the count back
    // to where it was.
    ++inFlight_;
    i4_file& s = packet->stream();
    s.write_8(peer_op::fileData);
    s.write(hash_.data(), Hash128::kSize);
    s.write_32(pos_);
    s.write_32(stop);
    // The file bytes are read straight into the packet behind the 25 header bytes (1 + 16 + 4 +
    // 4), without a copy in between.
    uint8_t* at = packet->data() ? packet->data() + s.tell() : nullptr;
    if (at == nullptr || !fillBuffer(at, length)) {
        delete packet;  // its destructor takes it out of flight
        return nullptr;
    }
    return packet;
}

void Ql4zUpload::queueBlock(TCPPacket* packet) { connection_->send(packet, 0); }

void Ql4zUpload::tick(int32_t elapsedMs) {
    Upload::tick(elapsedMs);
    bool end = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The grace period starts only when the last packet has left; time spent draining the
        // connection isn't held against the peer.
        if (idle_ && inFlight() == 0) {
            idleMs_ += elapsedMs;
            end = idleMs_ > kIdleGraceMs;
        }
        // Stalled: packets wait, the socket is full, and not a byte left
        // since the last tick.
        const uint64_t sent = connection_ != nullptr ? connection_->bytesSent() : 0;
        // One byte sent on the connection since the last tick resets the stall time. The sum is
        // made in 64 bits and stops at kStallMs + 1, which is just enough for stalled() to be true
        // and can't overflow.
        if (inFlight() > 0 && !stopped_ && connection_ != nullptr && connection_->sendStalled() &&
            sent == connectionSent_)
            stalledMs_ = static_cast<int32_t>(std::min<int64_t>(int64_t{stalledMs_} + elapsedMs, kStallMs + 1));
        else
            stalledMs_ = 0;
        connectionSent_ = sent;
    }
    if (end) ended();
}

// All or nothing: the packet header already names the range, so a block with fewer bytes than
// promised must not go out.
bool Ql4zUpload::readFile(uint8_t* buffer, uint32_t length) {
    if (file_ == nullptr) {
        printLine("File NULL in QL4ZUpload::fillBuffer");
        return false;
    }
    if (buffer == nullptr) {
        printLine("Buf NULL in QL4ZUpload::fillBuffer");
        return false;
    }
    if (file_->seek(pos_) != pos_) {
        if (AppUI* ui = theAppUI()) ui->printLine("Exception %d + %d %s\n", pos_, length, name_.c_str());
        return false;
    }
    int64_t got = 0;
    // A read may return less than asked for; only zero or an error ends the loop early.
    while (got < length) {
        const int64_t n = file_->read(buffer + got, length - got);
        if (n <= 0) break;
        got += n;
    }
    if (got != length) {
        if (AppUI* ui = theAppUI())
            ui->printLine("Not all read: %d + (%d/%d) %s\n", pos_, static_cast<int>(got), length, name_.c_str());
        return false;
    }
    return true;
}

bool Ql4zUpload::fillBuffer(uint8_t* buffer, uint32_t length) { return readFile(buffer, length); }

// Closes the old file first and remembers the path, from which closeFile(false) can open it again.
bool Ql4zUpload::reopen(const std::string& path) {
    delete file_;
    path_ = path;
    file_ = path.empty() ? nullptr : i4_open(path.c_str(), I4_READ);
    return file_ != nullptr;
}

// --- PartUpload --------------------------------------------------------------------------

namespace {
const uint32_t kNoRanges[3] = {0, 0, 0};
}

// The base gets empty ranges and no file. The real ranges are added in the body, once the partial
// file is referenced and the held state is settled.
PartUpload::PartUpload(Download& download, const UserMeta* peer, ConnectionInterface* connection,
                       const uint32_t starts[3], const uint32_t ends[3], UploadOwner* owner)
    : Ql4zUpload(download.fileHash(), download.fileName(), download.fileSize(), peer, nullptr, connection, kNoRanges,
                 kNoRanges, owner),
      partial_(download.partialFile()) {
    if (partial_ != nullptr) partial_->addRef();
    if (partial_ == nullptr || partial_->state() == PartialFile::Reserved) held_ = true;
    addRanges(starts, ends);
}

PartUpload::~PartUpload() {
    if (partial_ != nullptr) partial_->release();
}

// sendNext asks this before each block and holds the upload when the answer is no, so a partial
// file that stops being readable pauses the upload instead of ending it.
bool PartUpload::isReady() {
    if (switched_) return true;
    if (partial_ == nullptr) return false;
    const uint32_t state = partial_->state();
    return state == PartialFile::Active || state == PartialFile::Completed;
}

// Until the switch there is no file of its own to close, as the partial file does the reading;
// holding is enough.
void PartUpload::closeFile(bool close) {
    if (switched_) {
        Ql4zUpload::closeFile(close);
        return;
    }
    if (close)
        held_ = true;
    else
        setHeld(false);
}

bool PartUpload::fillBuffer(uint8_t* buffer, uint32_t length) {
    if (switched_) return readFile(buffer, length);
    if (partial_ == nullptr) return false;
    // The end is computed in 64 bits, since a 32-bit sum could wrap near the top of the largest
    // files.
    switch (partial_->readForUpload(buffer, pos_, static_cast<uint64_t>(pos_) + length)) {
    case PartialFile::ReadOk:
        return true;
    case PartialFile::ReadCompleted: {
        // Read on from wherever the completion put the finished file.
        if (!reopen(partial_->completedPath())) {
            printLine("Part done but not found\n");
            return false;
        }
        // Set only after the finished file was opened. The block that met the completion is then
        // read from it at the same offset, so the peer notices no break.
        switched_ = true;
        return readFile(buffer, length);
    }
    case PartialFile::ReadCancelled:
        printLine("Part File error\n");
        return false;
    case PartialFile::ReadNothing:
        printLine("Part not there\n");
        return false;
    default:
        return false;
    }
}

void PartUpload::getPartMap(std::vector<uint8_t>& out) {
    // Without a partial file nothing can be read: no part is offered.
    if (partial_ == nullptr) {
        out.assign(partCount(fileSize()), 0);
        return;
    }
    partialPartMap(*partial_, switched_, out);
}

void partialPartMap(const PartialFile& partial, bool finished, std::vector<uint8_t>& out) {
    const uint64_t size = partial.size();
    out.assign(partCount(size), 0);
    for (uint64_t p = 0; p < out.size(); ++p) {
        const uint64_t start = p * kPartSize;
        // The last part is usually shorter; without the clip it would be checked for bytes beyond
        // the end of the file.
        const uint64_t end = std::min(start + kPartSize, size);
        out[p] = finished || partial.missingBytesInRange(start, end) == 0 ? 1 : 0;
    }
}
