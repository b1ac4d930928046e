#pragma once
// Download: one file being fetched. It owns the partial file, the crumb
// table (DLProgress), the list of sources, a speed meter, the completion
// thread and one state object (DownloadStates.h); every event is handed to
// the current state, which acts and may replace itself.
//
// Ql4zDownload (Ql4zDownload.h) is the download of the peer network; it
// fills the abstract operations.
//
// Every download is made for a host (DownloadHost.h, the pool), which it and
// its states and sources ask for the start gate, the turn and the clock.
//
// Reference counted: the pool holds one reference, DLPool::findDownload adds
// one that the finder releases, messages hold one each.
//
// Locking: one download mutex (recursive, so that a source or the crumb
// table may call back into its download). Every operation that touches the
// state or the sources takes it; getStatus only tries it. Sources and the
// crumb table are called with it held. The partial file's own mutex is
// always taken after it; what the partial file reports from another thread
// (the hasher, the completion thread) while it holds its own mutex is queued
// and applied under the download mutex by the next operation that takes it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/ids/Hash128.h"
#include "transfer/download/AddressLedger.h"
#include "transfer/download/CrumbHashSets.h"
#include "transfer/download/DLProgress.h"
#include "transfer/download/DownloadTrial.h"
#include "transfer/download/FailedCrumbs.h"
#include "transfer/download/GapCache.h"
#include "transfer/download/SourceBlame.h"
#include "transfer/partial/PartialFileOwner.h"

class AccessInterface;
class CompleteFileThread;
class ConnectionInterface;
class DownloadHost;
class DownloadState;
class FileMeta;
class FileSourceInterface;
class OtherFileSource;
class PartialFile;
class UserMeta;
class boolarray;
class i4_file;

// Status codes; each is also the number of its text in the string table.
enum DownloadStatus : int32_t {
    kDlQueued = 1,
    kDlLooking = 2,
    kDlDownloading = 3,
    kDlPaused = 4,
    kDlDiskFull = 5,
    kDlNoSources = 6,
    kDlDone = 7,
    kDlHashing = 8,
    kDlErrorLoading = 9,
    kDlCompleting = 10,
    kDlComplete = 11,
    kDlCorrupted = 12,
    kDlErrorHashing = 13,
    kDlTransferring = 14,
};

// Where a download's source search hands what it finds: the download that
// asked. Called on the task thread.
class FoundSourceSink {
public:
    virtual ~FoundSourceSink() = default;
    // A locator found for the file ("bcp://..." and the other texts
    // Download::addSourceByLocator takes).
    virtual void sourceFound(const char* locator) = 0;
};

// The DHT's source search of one download (made by DownloadSourcesFactory
// with the download as its sink). The download owns it; the search lets go
// of the sink when it is destroyed, so what a search still running finds
// after that goes nowhere. Without the DHT the default finds nothing.
class DownloadSources {
public:
    virtual ~DownloadSources() = default;
    virtual void addElapsed(int32_t) {}
    // Searches for more sources of the file (count: sources held now).
    virtual void tick(const FileMeta&, uint32_t) {}
    // The next tick searches.
    virtual void searchSoon() {}
};

// What a block of received data came to.
enum class DataVerdict {
    Written,   // accepted (possibly nothing new to write)
    Ignored,   // not for us now: dropped silently
    Refused,   // malformed (payload length): the connection is to be closed
};

class Download : public PartialFileOwner, public DLProgressOwner, public FoundSourceSink {
public:
    static constexpr uint64_t kMaxRequest = kPartSize;
    static constexpr int32_t kSpeedSlots = 6;
    static constexpr int32_t kSpeedSampleMs = 2000;
    static constexpr int32_t kShuffleAfterMs = 60'000;
    static constexpr int32_t kNewPriority = 1;
    static constexpr int32_t kHighestPriority = 3;
    // The most sources a download keeps listed (makeRoomForSource).
    static constexpr size_t kMaxSources = 200;

    explicit Download(DownloadHost& host);
    ~Download() override;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // The pool (or a test's host) the download was made for.
    DownloadHost& host() const { return host_; }

    // --- identity --------------------------------------------------------------
    const Hash128& fileHash() const { return hash_; }
    // The meta's name; "" without a partial file.
    std::string fileName() const;
    uint64_t fileSize() const;
    uint32_t numCrumbs() const;
    std::string tempDirectory() const;
    uint32_t partNumber() const;
    // Null until created or loaded. Stays valid while the download lives.
    PartialFile* partialFile() const { return partial_; }
    DLProgress& progress() { return progress_; }

    // --- sources ----------------------------------------------------------------
    // Most recently added first. Read and changed under the download mutex.
    const std::vector<FileSourceInterface*>& sources() const { return sources_; }
    size_t sourceCount() const;
    // Sources whose state is neither bad (6) nor gone (7).
    uint32_t activeSourceCount() const;
    FileSourceInterface* findSourceFor(const UserMeta* user) const;
    // Opcodes 0x4F, 0x5B, 0x65: a source for the peer (an existing one is
    // reset); null when refused.
    FileSourceInterface* addSourceForUser(const UserMeta& user, ConnectionInterface* connection);
    // "tag:locator" or a locator (peer locators, "bcp://...", or a link a
    // protocol handler takes); true when a source was added or reset.
    virtual bool addSourceByLocator(const char* text);
    // FoundSourceSink: a locator the download's own source search found.
    void sourceFound(const char* locator) override { addSourceByLocator(locator); }
    // Opcode 0x6C: the peer serves the file through a protocol handler at
    // text. The handler's source replaces the peer's source; true when a
    // handler took the text.
    bool addPluginSourceFromPeer(ConnectionInterface* connection, const char* text);
    // Adds a source made elsewhere (tests, plug-ins): to the head of the
    // list; the download owns it (and deletes it at once when no listed
    // source gives way for it, makeRoomForSource).
    void adoptSource(FileSourceInterface* source);

    // --- crumb table, for the sources ------------------------------------------
    void changeWeight(const boolarray* crumbs, int32_t delta);
    void changeCrumbs(const boolarray* oldCrumbs, const boolarray* newCrumbs, int32_t delta);
    void refreshCrumb(uint32_t crumb);
    bool getRandomPartRange(uint64_t& start, uint64_t& end);
    void reopenRange(uint64_t start, uint64_t end);
    // "Last Seen Complete" when every crumb is offered by some source.
    void updateCompleteSeen();
    double getAvailability() const;

    // --- gap cache, for viewers -----------------------------------------------------
    // Copies the partial file's gaps into the cache (none without a partial
    // file); a change is counted.
    void refreshGapCache();
    // The gaps as the last refresh found them.
    uint32_t gapCount() const;
    // Gap i of the cache; false (start and end untouched) for i out of range.
    bool gap(uint32_t i, uint64_t& start, uint64_t& end) const;

    // --- events from peers (the transfer peer messages) -------------------------
    // The data of an 'F' (read and checked by the transfer message handler):
    // bytes for [start, end) from connection. Taken only from the connection
    // of one of this download's sources, for a range it asked for.
    DataVerdict receiveBlock(const uint8_t* data, uint64_t start, uint64_t end, ConnectionInterface* connection);
    void peerPartMap(ConnectionInterface* connection, const boolarray& crumbMap);
    void peerCrumbNotice(ConnectionInterface* connection, uint32_t index);
    bool peerAnswer(ConnectionInterface* connection);
    void peerFileName(const char* name, ConnectionInterface* connection);
    bool askSourcesUntil(ConnectionInterface* connection);
    void tellSources(ConnectionInterface* connection, uint32_t rank);
    void onConnectionAdded(ConnectionInterface* connection);
    void onConnectionRemoved(ConnectionInterface* connection);
    void onConnectionEvent(UserMeta* peer);
    bool offerConnection(ConnectionInterface* connection);

    // --- the user and the pool ---------------------------------------------------
    virtual void tick(int32_t elapsedMs) = 0;
    void pause() override = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual void diskFull() = 0;
    virtual void diskOk() = 0;
    // After the hasher verified a restored partial file.
    virtual void hashDone(bool complete, bool hashedOk) = 0;
    virtual bool loadFromMeta(FileMeta& meta, uint32_t partNumber, const char* metPath) = 0;
    // Program end: sources let go, the partial file closes and saves.
    void shutdown();
    bool canBeHighest();
    bool isStopped() const override;
    bool isActive();
    // The state's status; 0 when the download mutex is busy.
    int32_t getStatus();
    uint32_t getRequestLimit();
    uint64_t getMaxRequest();
    // Per-download view: sources and their states, or the status line.
    void printDetails();

    int32_t getPriority() const { return priority_.load(); }
    void setPriority(int32_t priority);
    uint32_t priority() const override { return static_cast<uint32_t>(getPriority()); }
    double speed() const { return speed_.load(); }
    uint32_t changes() const { return changes_.load(); }
    int64_t transferred() const;

    // --- completion ---------------------------------------------------------------
    // No gap is left: sources abandoned, "Completing", the thread finishes
    // the file.
    virtual void startCompletion() = 0;
    // Runs on the completion thread.
    virtual void finishCompletion() = 0;
    // Waits for a running completion thread (tests and shutdown).
    void waitForCompletion();
    // No gap is left but the last completion failed without finding bad
    // data (the file could not be moved): tried again every minute.
    void retryCompletion(int32_t elapsedMs);
    static constexpr int64_t kCompletionRetryMs = 60'000;

    // --- PartialFileOwner / DLProgressOwner / HashedDownload -------------------------
    void countChange() override;
    void initProgress(PartialFile& file) override;
    void gotCrumb(uint32_t crumb) override;
    void resetCrumb(uint32_t crumb) override;
    void crumbRefused(uint32_t crumb) override;
    void partFailed(uint32_t part, bool unvouchedOnly) override;
    // Others when every byte of the crumb has a known writer and none of
    // them sent the set held; Unknown when some writer is not known (bytes
    // from before a restart or of a source gone, or the set's senders not
    // known).
    SetWord setWordOf(uint32_t crumb) const override;
    void partVerified(uint32_t part) override;
    void hashDone(uint8_t result) override;

    // --- for the states ------------------------------------------------------------
    using Mutex = std::recursive_mutex;
    using Guard = std::lock_guard<Mutex>;
    Mutex& mutex() const { return mutex_; }
    DownloadState* state() const { return state_.get(); }
    // Replaces the state (the old object is deleted after the new one is in).
    void setState(std::unique_ptr<DownloadState> next);
    void setSpeed(double speed) { speed_.store(speed); }
    void updateSpeed(int32_t elapsedMs);
    // The sources' ticks (every 600 ms of download time); removes the
    // sources that answer false.
    void tickSources(int32_t elapsedMs);
    // One source starts connecting, or the DHT is asked for more.
    void trySourceRequests();
    // No range is missing but the part hashes are, and no connected source
    // is left to ask for them: a source without a connection is to connect.
    bool wantsHashSource() const;
    DownloadSources* downloadSources() const { return downloadSources_.get(); }
    // Replaces the search (null: none); the old one is destroyed outside the
    // download mutex, which lets go of this download as its sink.
    void setDownloadSources(std::unique_ptr<DownloadSources> sources);
    CompleteFileThread* completeThread() const { return completeThread_.get(); }
    void setPartialFile(PartialFile* partial);

    // --- bad sources ----------------------------------------------------------------
    // Who wrote which bytes of the crumbs not yet verified, and the bytes
    // that failed, kept until proof.
    const SourceBlame& blame() const { return blame_; }
    SourceBlame& blame() { return blame_; }
    // from is about to write data for [start, end): the bytes still missing
    // are noted as its.
    void noteWriter(const FileSourceInterface* from, const uint8_t* data, uint64_t start, uint64_t end);
    // Compares suspect blocks with the bytes of parts that verified,
    // reading at most about budget bytes (kJudgeStepBytes a tick).
    void judgeSuspects(uint64_t budget);
    static constexpr uint64_t kJudgeStepBytes = 2u << 20;
    // The sources proven to have sent wrong bytes are dropped as bad
    // sources, with a console line each, and are not taken again. Called
    // where no source is inside a call (a tick, the end of a block).
    void dropBadSources();
    // source offers a crumb still missing and is neither gone, bad nor
    // dropped: it may still bring what the file lacks.
    bool mayBringMissing(const FileSourceInterface* source) const;
    // A peer once dropped as a bad source of this download.
    bool isDropped(const UserMeta& user) const;
    // A source of this download dropped as bad (a handler's source stays
    // listed but is given no range).
    bool isDroppedSource(const FileSourceInterface* source) const;
    // The next range for asker from the crumb table (its crumb map: map): a
    // crumb whose failed bytes asker sent goes first to a listed source that
    // did not send them and offers it; its writers get it back only after a
    // wait that grows with each failed round (FailedCrumbRule.h). A dropped
    // source gets none.
    bool nextRangeFor(const FileSourceInterface* asker, const boolarray* map, uint64_t& start, uint64_t& end,
                      uint64_t maxLength);
    // Some crumb map offers still has a range nobody asked for that asker
    // may take now (see nextRangeFor).
    bool hasRangeFor(const FileSourceInterface* asker, const boolarray* map);
    // asker could take a range in the crumbs of [start, end) that map
    // offers, were that range back in the crumb table (see nextRangeFor):
    // unlike hasRangeFor, the crumbs need no missing bytes nobody asked for
    // (another source may be asked for them now).
    bool mayTakeRangeWithin(const FileSourceInterface* asker, const boolarray* map, uint64_t start, uint64_t end);
    // The crumbs with failed bytes not verified yet, and the download time
    // their writers' waits count in.
    const FailedCrumbs& failedCrumbs() const { return failedCrumbs_; }

    // --- crumb-hash sets -------------------------------------------------------------
    // A hash set with crumb hashes ('h', the stream after the file hash)
    // from the peer on connection. Its part hashes are taken when they make
    // the file hash; its crumb hashes become a claim (judged by the next
    // verified part) only when none are held and it comes
    // from a source of this download in good standing (isCleanSource) that
    // sent no set shown wrong, from an address no source proven bad had,
    // and never a set shown wrong before: a peer that sends a poisoned one
    // is dropped as a bad source (CrumbHashSets).
    void hashSetReceived(ConnectionInterface* connection, i4_file* stream);
    // Whether source is in good standing: not a bad or dropped source, nor a
    // peer dropped as one.
    bool isCleanSource(const FileSourceInterface& source) const;
    // Whether source is asked for the hash set: in good standing, and, once
    // the part hashes are known, one whose crumb hashes would be taken.
    bool mayAskHashSet(const FileSourceInterface& source) const;
    // What the download holds against the addresses of its sources, and
    // the bound that follows (AddressLedger).
    const AddressLedger& addresses() const { return addresses_; }
    AddressLedger& addresses() { return addresses_; }
    // The IPv4 address of source, the one rule for its listing, its
    // address's bound and turns and the whole-file search: its connection's
    // while it has one; else, when listed, the one it last connected from;
    // else its peer record's (0: none, e.g. a handler's source or a user id
    // not yet connected). The download locked.
    uint32_t addressOf(const FileSourceInterface& source) const;
    // Its own bytes vouch for the source: it alone wrote a crumb that
    // verified (against its part hash, or against the crumb hashes held
    // when someone else sent them; SourceBlame::Rank::Vouched). No bound by
    // address reaches it.
    bool vouchedFor(const FileSourceInterface& source) const;
    // Nothing vouches for the source and its address's bound holds it: it
    // is asked for no range now.
    bool isAddressHeld(const FileSourceInterface* source) const;
    // Bytes [start, end) from source for a range another source took from
    // it (FileSourceInterface::askedOfPeer) may be written: source may be
    // given ranges there now.
    bool mayWriteGivenUp(const FileSourceInterface* source, uint64_t start, uint64_t end);
    // The crumb hashes held were shown wrong (the partial file dropped
    // them): the set is refused from now on, the refusals it caused are
    // taken back, and its senders are dropped by the next dropBadSources.
    void crumbHashesWrong(const std::vector<uint64_t>& wrongSet, bool poisoned) override;
    const CrumbHashSets& crumbSets() const { return crumbSets_; }

    // --- a whole file whose parts do not make its hash -----------------------------
    // Without part hashes a bad part cannot be told from a good one; the
    // full sources are tried in turn instead (DownloadTrial.h). One step of
    // that search; called by the downloading state's tick.
    void stepTrial(int32_t elapsedMs);
    const DownloadTrial& trial() const { return trial_; }
    DownloadTrial& trial() { return trial_; }
    // Whether the trial lets source be asked for a range or write bytes
    // now (during a round only its candidate may).
    bool trialAllows(const FileSourceInterface* source);

protected:
    // Records whether the current state is a stopped one, after every change
    // of state_: the partial file asks while it holds its own lock (saving
    // its state file), so the answer must not wait for the download mutex.
    void noteStopped();
    // Applies what the partial file reported from other threads.
    void drainCrumbNotices();
    bool holdsMutex() const;
    void shuffleIfDue();
    void putSourceFirst(FileSourceInterface* source);
    // With kMaxSources listed, one gives way for a new source from address:
    // a source dropped as bad, else one from an address proven bad, else one
    // from an address whose bytes failed in a part, not cleared since
    // (AddressLedger's standing; the address charged most first), else one
    // of the address with the most sources listed, the oldest first; and
    // only for a newcomer that ranks better (a new address before one with
    // more sources listed). False when none gives way: the new source is
    // not listed.
    bool makeRoomForSource(uint32_t address);
    // makeRoomForSource's choice, nothing deleted yet: false when the
    // newcomer is not to be listed; leaving is the source that gives way
    // for it (null: there is room).
    bool roomForSource(uint32_t address, FileSourceInterface*& leaving);
    // Lists a new source (null: nothing happens, nobody gives way), leaving
    // giving way for it first; answers whether it was listed.
    bool listNewSource(FileSourceInterface* source, FileSourceInterface* leaving);
    // How firmly a source keeps its place (0 gives way first), and a
    // newcomer from address.
    int keepRank(const FileSourceInterface& source, uint32_t address) const;
    int addressKeepRank(uint32_t address) const;
    // A protocol handler's source for a link that names no peer (its link
    // kept in the record); null when no handler takes it or it is there.
    FileSourceInterface* addHandlerSource(const char* link);
    // A handler's source for the link, paused or running as the download
    // is; null when no handler takes it or the download has it already.
    OtherFileSource* newHandlerSource(const char* link, std::string& sourceName);
    // A set a verified part agreed with is held first (holdAgreedCrumbSet).
    // The senders proven bad by a crumb-hash set shown wrong are dropped as
    // bad sources, with the line of dropBadSources, even the last one; the
    // refused sets go into the record. Called by dropBadSources.
    void dropWrongCrumbSetSenders();
    // Judges the crumb-hash claims by a part that verified or failed (on the
    // thread that checked it, under the partial file's lock).
    void judgeCrumbClaims(uint32_t part, bool verified);
    // The set a verified part agreed with goes to the partial file, and its
    // senders into the record.
    void holdAgreedCrumbSet();
    // The refused sets the record kept, and the set the partial file holds
    // with its senders, read once.
    void loadCrumbSetRecord();
    // Crumb hashes a new download was given with its file are held as a set
    // nobody sent (they vouch for every writer's bytes).
    void holdStartingCrumbSet();
    // The ledger's reader of the file's bytes as they stand.
    SourceBlame::DigestOf fileDigests() const;
    // Deletes every source.
    void clearSources();
    // The crumbs asker leaves to other sources for now: failed crumbs of
    // parts whose failed bytes it sent, by the rule of FailedCrumbRule.h.
    std::function<bool(uint32_t)> crumbsLeftBy(const FileSourceInterface* asker);
    // What asker leaves to others now: crumbsLeftBy (none while a candidate
    // is on trial), and in its turn the crumbs outside the part of the turn
    // (AddressLedger). Null: none.
    std::function<bool(uint32_t)> crumbsLeftFor(const FileSourceInterface* asker);
    // asker may be given a range in crumbs [first, last) that map offers:
    // the checks of nextRangeFor; with missingOnly, in a crumb whose
    // missing bytes nobody asked for yet.
    bool rangeChoiceAllows(const FileSourceInterface* asker, const boolarray* map, uint32_t first, uint32_t last,
                           bool missingOnly);
    // Crumbs that failed again: their sources that did not write them and
    // wait out a failed connection are asked to connect now.
    void askNonWriters();
    // source was proven bad, by failures failed checks: dropped with the
    // console line, a proof charged to its address (a handler's source: its
    // link is dropped instead), the failed rounds its bytes were in
    // explained; with itsBytes, what it wrote and nothing verified yet goes
    // too.
    void dropSource(FileSourceInterface& source, uint32_t failures, bool itsBytes);
    // The parts that verified since the last call clear the addresses of
    // their writers; the addresses whose bytes failed in the parts that
    // failed since are charged once (the parts count as one failure); when
    // every address of a failed part was proven bad, each is proven bad
    // again.
    void chargeAddressesOfParts();
    // Offers the turn to the sources listed (not bad, gone or paused) that
    // nothing vouches for, the newest listed first; first, each source's
    // listing follows its address (followAddresses).
    void offerAddressTurn();
    // Each listed source's address (addressOf) brought up to date: where it
    // connects from is remembered, and when its address changed, its
    // listing moves from the old address to the new in the ledger (so
    // sources listed by user id count at the address they connect from).
    void followAddresses();
    // The address of the listed source with this id (0: none listed).
    uint32_t listedAddressOf(SourceBlame::Key key) const;
    // The highest id of a listed source (0: none).
    uint64_t highestSourceId() const;
    // The source leaves the list: its address has one source listed less.
    void unlist(const FileSourceInterface& source);
    // Removes source from the list (when there) and deletes it.
    void deleteSource(FileSourceInterface* source);

    DownloadHost& host_;
    mutable Mutex mutex_;
    std::atomic<std::thread::id> mutexOwner_{};
    Hash128 hash_;
    PartialFile* partial_ = nullptr;  // one reference held
    DLProgress progress_;
    std::vector<FileSourceInterface*> sources_;  // owned
    SourceBlame blame_;
    FailedCrumbs failedCrumbs_;
    std::vector<UserMeta> dropped_;  // peers dropped as bad sources
    std::vector<const FileSourceInterface*> droppedSources_;  // listed, dropped as bad
    std::vector<std::string> droppedLinks_;  // handlers' links dropped as bad
    AddressLedger addresses_;
    DownloadTrial trial_{addresses_};
    CrumbHashSets crumbSets_;
    // Where each listed source (by id) is counted in the ledger, and the
    // address it last connected from (0: none yet).
    struct Listing {
        uint32_t counted = 0;
        uint32_t connectedFrom = 0;
    };
    std::unordered_map<uint64_t, Listing> listedAt_;
    GapCache gapCache_;
    bool crumbSetRecordLoaded_ = false;
    std::unique_ptr<DownloadState> state_;
    std::unique_ptr<DownloadSources> downloadSources_;
    std::unique_ptr<CompleteFileThread> completeThread_;
    std::atomic<int32_t> priority_{kNewPriority};
    std::atomic<bool> stopped_{false};
    std::atomic<double> speed_{0.0};
    std::atomic<uint32_t> changes_{0};

    // Speed meter (bytes per millisecond).
    int64_t speedElapsed_ = 0;
    double speedSlots_[kSpeedSlots] = {};
    int64_t lastTransferred_ = 0;
    int32_t speedIndex_ = 0;
    int64_t shuffleElapsed_ = 0;
    bool shuffleDue_ = false;
    bool completeSeen_ = false;
    int64_t completionRetryMs_ = 0;
    // The state file is to be written by the next tick, in the background
    // (PartialFile::saveSoon): a part verified since it was last written
    // (so that a crash loses at most the part in progress), a crumb-hash set
    // held, or sets refused.
    bool saveDue_ = false;

    // Crumb notices from other threads: +c verified, reset as ~c.
    std::mutex noticeMutex_;
    std::vector<int64_t> notices_;
    std::atomic<bool> noticesPending_{false};
};

// The locator of a peer ("bcp://ip:port", "bcp://<32 hex>",
// "bcp://<32 hex>:buddyIp:buddyPort[:port]") into user. False for another
// scheme and for a locator that names no usable peer: IP 0, port 0 or above
// 65535, or a user id that is not 32 hex digits.
bool parseLocator(const char* text, UserMeta& user);
