#pragma once
// UploadPool: decides which peers receive data from us. It keeps the queue of
// waiting peers per file, the invitations sent to peers taken from it, the
// active upload slots with their uploads, and the slot manager. A task on
// the task thread and a listener of the connection service; the transfer
// peer messages reach it through the upload hooks.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "core/task/TimeSliceTask.h"
#include "net/ConnectionService.h"
#include "transfer/upload/Upload.h"
#include "transfer/upload/UploadHost.h"
#include "transfer/UploadHooks.h"
#include "transfer/upload/UploadQueue.h"
#include "transfer/upload/UploadSlot.h"

class IProtocolHandler;
class UploadPool;

// An invitation to a peer taken from the queue.
class WaitingUpload {
public:
    static constexpr int32_t kTimeoutMs = 90000;
    static constexpr int32_t kRetryAfterNoRoomMs = 30000;
    static constexpr int32_t kAfterConnectMs = 75000;

    WaitingUpload(UploadPool& pool, const UserMeta& user, const Hash128& hash, FileSourceInterface* horde);
    ~WaitingUpload();
    WaitingUpload(const WaitingUpload&) = delete;
    WaitingUpload& operator=(const WaitingUpload&) = delete;
    bool tick(int32_t elapsedMs);
    void connected(ConnectionInterface* connection);
    void invite();

    bool gone = false;
    bool retry = false;
    Hash128 hash;
    UserMeta user;
    int32_t timer = 0;
    FileSourceInterface* horde = nullptr;

private:
    UploadPool& pool_;
    // The connection the invitation went out on, held while it lasts.
    ConnectionInterface* held_ = nullptr;
};

class UploadPool : public TimeSliceTask,
                   public ConnectionEventHandler,
                   public UploadHooks,
                   public SlotManagerHost,
                   public UploadSlotHost,
                   public UploadOwner {
public:
    static constexpr int32_t kSaveEveryMs = 600000;
    static constexpr int kStartSlots = 2;
    static constexpr uint32_t kRankPacketOpcode = 0x5C;
    // Horde passes: one every kHordePassMs; the horde entry is looked for
    // from the pass after kHordeQuietPasses on.
    static constexpr int32_t kHordePassMs = 10000;
    static constexpr int32_t kHordeQuietPasses = 2;
    // Sources asked at most per look for a horde entry.
    static constexpr int kMaxHordeProbes = 1000;
    // A peer whose upload stalled is passed over by horde passes this long.
    static constexpr int32_t kStalledBenchMs = 60000;
    static constexpr size_t kMaxBenched = 64;

    UploadPool();
    ~UploadPool() override;

    // --- the task and connection events ---------------------------------------------
    bool doTask(int32_t elapsedMs) override;
    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

    // --- the peer messages ---------------------------------------------------------------
    void queueRequest(ConnectionInterface* connection, const Hash128& hash) override;
    void partRequest(i4_file* stream, ConnectionInterface* connection) override;
    void endRequest(ConnectionInterface* connection) override { onConnectionRemoved(connection); }
    void setFileUploadsPaused(const Hash128& hash, bool paused) override;
    bool isUploading(const FileSourceInterface& source) override;
    void forgetConnection(const FileSourceInterface& source) override;

    // --- uploads and slots ------------------------------------------------------------------
    // handler: named in the peer's request; it serves the upload when it
    // opens one (with argument), else the upload is an ordinary one.
    Upload* makeUpload(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
                       ConnectionInterface* connection, IProtocolHandler* handler = nullptr,
                       const char* argument = nullptr);
    void endUpload(Upload* upload) override;
    AccessGateway* shareStore() const override;
    void setNumSlots(int32_t n);
    int32_t slotTarget() const;
    UploadSlot* pickWorstSlot() override;
    UploadSlot* lowestSlot();
    void dump();
    // Turns horde mode on or off (the transfer setting the passes read). On,
    // the download side is asked to make sure of its highest download (a
    // posted message); off, no slot keeps a horde source or the horde mark.
    void setHorde(bool on);
    void shutdown(const char* queuePath);
    void loadQueue(const char* path);
    bool saveQueue(const char* path);

    // --- SlotManagerHost / UploadSlotHost ---------------------------------------------------
    std::vector<UploadSlot*>& activeSlots() override { return slots_; }
    double totalUploadRate() override { return totalRate_; }
    double measuredUploadRate() override;
    double peakUploadRate() override;
    double uploadLimit() override;
    UploadSlot* newSlot() override;
    void slotRemoved(UploadSlot* slot) override;
    void slotFilled() override { manager_.onSlotFilled(); }
    void slotEmptied() override { manager_.onSlotEmptied(); }
    void requeue(ConnectionInterface* connection, const Hash128& hash, bool front) override;

    // --- seams and views -----------------------------------------------------------------------
    // The share store, the downloads and the horde sources (the transfer
    // gateway's while it exists; null: none of them).
    void setHost(UploadHost* host) { host_ = host; }
    UploadHost* host() const { return host_; }
    // Where connections come from (null: the process's connection service).
    ConnectionService* connections = nullptr;
    // The sources horde passes choose from (null: the host's).
    HordeSources* hordeSources = nullptr;
    // The download side setHorde posts to (null: the host's).
    DownloadHost* downloadHost = nullptr;
    // Milliseconds since the application started (the queue file's limit).
    std::function<int64_t()> msSinceStart;
    // The configured slot count; 0 = automatic.
    int32_t numSlots() const { return numSlots_; }
    UploadQueue& queue() { return queue_; }
    UploadSlotManager& manager() { return manager_; }
    const std::list<std::unique_ptr<WaitingUpload>>& waiting() const { return waiting_; }
    bool servesOrInvites(const UserMeta& user);
    // Whether the peer's upload stalled lately (horde passes skip it).
    bool benched(const UserMeta& user) const;
    // Horde state: the invitation made for a peer we download from, the slot
    // serving such a peer (never given up as worst or lowest).
    const WaitingUpload* hordeEntry() const { return hordeEntry_; }
    const UploadSlot* hordeSlot() const { return hordeSlot_; }
    int32_t hordePasses() const { return hordePasses_; }
    void keepHordeEntry();
    void fillFreeSlots();
    void setTotalRateForTest(double rate) { totalRate_ = rate; }
    // Test seams for the slot manager's readings; negative: the real ones.
    double measuredRateOverride = -1.0;
    double peakRateOverride = -1.0;
    double limitOverride = -1.0;

private:
    friend class WaitingUpload;
    ConnectionService* service();
    // The host's download of the hash with a reference added, or null.
    Download* findDownload(const Hash128& hash) const;
    void sendPendingRanks();
    void dropRanks(ConnectionInterface* connection);
    HordeSources& sources();
    void hordePass(int32_t elapsedMs);
    // A slot or invitation already stands for the source or its peer.
    bool hordeKnows(const FileSourceInterface& source);
    UploadSlot* slotServing(const UserMeta& user);
    // The slot's upload stalled: it ends, its peer is told 'W' and is not
    // queued again.
    void dropStalled(UploadSlot* slot);
    void tickBench(int32_t elapsedMs);

    struct PendingRank {
        ConnectionInterface* connection;
        uint32_t rank;
    };
    UploadHost* host_ = nullptr;
    std::list<std::unique_ptr<WaitingUpload>> waiting_;
    std::vector<PendingRank> ranks_;
    struct Benched {
        UserMeta user;
        int32_t leftMs;
    };
    std::vector<Benched> benched_;
    UploadSlotManager manager_;
    std::vector<UploadSlot*> slots_;
    UploadQueue queue_;
    int32_t numSlots_ = 0;
    int32_t saveTimer_ = 0;
    double totalRate_ = 0.0;
    std::string queuePath_;
    WaitingUpload* hordeEntry_ = nullptr;
    UploadSlot* hordeSlot_ = nullptr;
    int32_t hordeTimer_ = 0;
    int32_t hordePasses_ = 0;
};

UploadPool& theUploadPool();
