#pragma once
// Upload: the byte ranges one peer asked for from one file, sent as part-data
// packets ('F') on that peer's connection while the upload sits in a slot.
//
// Ql4zUpload reads a complete shared file; PartUpload reads the partial file
// of one of our downloads and, once the download has completed, the file that
// the completion produced. Two packets stay in flight: each packet that
// leaves asks for the next one. The block size follows the measured rate
// (10240 bytes plus 1024 per KB/s) and never exceeds one ordinary request.
//
// When the requested ranges are all sent the upload waits idle in its slot
// for the peer's next range request (kIdleGraceMs); only then is it ended.
// An upload whose packets wait on a connection that takes nothing (the
// socket stays full and not a byte leaves) for kStallMs has stalled.
// Rates are in KB/s (bytes per millisecond) throughout.
//
// Everything runs on the task thread; the mutex guards the connection
// pointer, which a connection-removed event clears.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/ids/Hash128.h"
#include "core/ids/RefCounter.h"
#include "net/peer/UserMeta.h"

class AccessGateway;
class ConnectionInterface;
class Download;
class PartialFile;
class FileMeta;
class TCPPacket;
class i4_file;

class Upload;

// What an upload needs of the pool that runs it.
class UploadOwner {
public:
    virtual ~UploadOwner() = default;
    // The upload can't go on: every slot that holds it ends it.
    virtual void endUpload(Upload* upload) = 0;
    // Where the upload reads its file's priority and counts what it sent
    // (null: nowhere).
    virtual AccessGateway* shareStore() const { return nullptr; }
};

class Upload : public RefCounter {
public:
    static constexpr uint32_t kStartBlock = 10240;
    // One ordinary request: the largest part-data payload we send.
    static constexpr uint32_t kMaxBlock = 184320;
    static constexpr int32_t kSampleMs = 2000;
    static constexpr int32_t kRankLimit = 30000;
    // An upload whose ranges are all sent waits this long for more.
    static constexpr int32_t kIdleGraceMs = 10000;
    // An upload whose peer takes no byte for longer than this (its socket
    // full, nothing sent) has stalled: it gives up its slot.
    static constexpr int32_t kStallMs = 15000;

    Upload(const Hash128& hash, const std::string& name, uint64_t size, const UserMeta& peer, UploadOwner* owner);
    ~Upload() override;

    // The shared file's "Priority" tag (0 when absent) into the priority.
    virtual int32_t readPriority();
    // The priority; one less (below 30000) once more than a part was sent.
    virtual int32_t getRank() const;
    virtual void setHeld(bool held);
    virtual void closeFile(bool close);
    virtual ConnectionInterface* getConnection() { return nullptr; }
    virtual void tick(int32_t elapsedMs);
    virtual bool stopIfConnection(ConnectionInterface*) { return false; }
    // Three ranges, end exclusive; see Ql4zUpload.
    virtual void addRanges(const uint32_t starts[3], const uint32_t ends[3]);
    virtual bool sendNext() { return false; }
    virtual bool isReady() { return true; }
    // One byte per part of the file into out: 1 for every part of a complete
    // file.
    virtual void getPartMap(std::vector<uint8_t>& out);
    // priority += n; the new priority.
    virtual int32_t addPriority(int32_t n) { return priority_ += n; }

    const Hash128& fileHash() const { return hash_; }
    const std::string& fileName() const { return name_; }
    uint64_t fileSize() const { return size_; }
    const UserMeta& peer() const { return peer_; }
    uint64_t bytesSent() const { return sent_; }
    double rate() const { return rate_; }
    uint32_t blockSize() const { return block_; }
    bool held() const { return held_; }
    // How long the peer has taken nothing of what waits for it.
    int32_t stalledMs() const { return stalledMs_; }
    bool stalled() const { return stalledMs_ > kStallMs; }
    // A part-data packet of n bytes left.
    void countSent(uint64_t n) { sent_ += n; }
    // Connection rate (KB/s) for the sample; negative without one.
    virtual double connectionRate() { return -1.0; }

protected:
    void ended();

    Hash128 hash_;
    std::string name_;
    uint64_t size_;
    UserMeta peer_;
    UploadOwner* owner_;
    // The owner's share store, taken when the upload is made: an upload
    // may outlive its owner (a packet in flight holds it).
    AccessGateway* store_;
    int32_t priority_ = 0;
    bool held_ = false;
    int32_t timer_ = 0;
    double samples_[3] = {0, 0, 0};
    int sampleIndex_ = 0;
    uint64_t sentAtSample_ = 0;
    uint32_t block_ = kStartBlock;
    uint64_t sent_ = 0;
    double rate_ = 0.0;
    int32_t stalledMs_ = 0;
};

class Ql4zUpload : public Upload {
public:
    struct Range {
        uint32_t start = 0;
        uint32_t end = 0;
        bool operator==(const Range& o) const { return start == o.start && end == o.end; }
    };
    static constexpr uint32_t kDataHeader = 25;   // opcode, hash, start, end

    // file: opened for reading (owned), may be null for a partial upload.
    // connection: a reference is taken. peer: null takes the connection's.
    Ql4zUpload(const Hash128& hash, const std::string& name, uint64_t size, const UserMeta* peer, i4_file* file,
               ConnectionInterface* connection, const uint32_t starts[3], const uint32_t ends[3], UploadOwner* owner);
    ~Ql4zUpload() override;

    void closeFile(bool close) override;
    ConnectionInterface* getConnection() override;
    bool stopIfConnection(ConnectionInterface* connection) override;
    // Ranges are clipped to the file; empty or reversed ones are dropped; a
    // range equal to one of the last three completed is not sent again. An idle
    // upload starts sending again.
    void addRanges(const uint32_t starts[3], const uint32_t ends[3]) override;
    bool sendNext() override;
    void tick(int32_t elapsedMs) override;
    double connectionRate() override;

    // A packet handed to the connection left it (or was dropped).
    void packetDone() { if (inFlight_ > 0) --inFlight_; }
    const Range& range(int i) const { return ranges_[i]; }
    // Whether the send position lies inside one of the requested ranges.
    bool positionInRanges();
    uint32_t position() const { return pos_; }
    bool idle() const { return idle_; }
    // Packets handed to the connection that have not left yet.
    virtual int inFlight() const { return inFlight_; }

protected:
    // Reads length bytes at the send position.
    virtual bool fillBuffer(uint8_t* buffer, uint32_t length);
    // The largest block this kind sends.
    virtual uint32_t blockLimit() const { return block_; }
    // The packet of the bytes from the send position up to stop, filled and
    // counted in flight; null (nothing counted) when the bytes can't be read.
    virtual TCPPacket* makeBlock(uint32_t stop);
    // Hands a packet from makeBlock to the connection.
    virtual void queueBlock(TCPPacket* packet);
    bool readFile(uint8_t* buffer, uint32_t length);
    bool reopen(const std::string& path);
    // Keeps two packets in flight.
    void pump();

    std::recursive_mutex mutex_;
    i4_file* file_ = nullptr;
    std::string path_;
    ConnectionInterface* connection_ = nullptr;
    Range ranges_[3];
    // The ranges completed last, newest first: requests repeat ranges still
    // open on their side, and each range goes out once.
    Range done_[3];
    uint32_t pos_ = 0;
    bool stopped_ = false;
    bool idle_ = false;
    int32_t idleMs_ = 0;
    int inFlight_ = 0;
    // The connection's bytes sent at the last tick.
    uint64_t connectionSent_ = 0;
};

// The part map of a download's partial file: one byte per part, 1 where no
// byte of the part is missing, or for every part when finished.
void partialPartMap(const PartialFile& partial, bool finished, std::vector<uint8_t>& out);

class PartUpload : public Ql4zUpload {
public:
    // download: a reference is taken; its partial file is read.
    PartUpload(Download& download, const UserMeta* peer, ConnectionInterface* connection, const uint32_t starts[3],
               const uint32_t ends[3], UploadOwner* owner);
    ~PartUpload() override;
    bool isReady() override;
    bool switched() const { return switched_; }
    void closeFile(bool close) override;
    // 1 only for the parts the partial file has whole (every part once it
    // reads the finished file); without a partial file, 0 for every part.
    void getPartMap(std::vector<uint8_t>& out) override;

protected:
    bool fillBuffer(uint8_t* buffer, uint32_t length) override;

private:
    PartialFile* partial_;
    bool switched_ = false;
};
