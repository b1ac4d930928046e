#pragma once
// PartialFile: the disk side of one download. The data file N.part in the
// temp directory receives the bytes at their final offsets; its gap list
// records what is still missing; every crumb (486,400 bytes) and part
// (9,728,000 bytes) is verified against the file's hashes as it fills; the
// state file N.part.met lets the download survive a restart; completion
// verifies the whole file and moves it into the incoming directory.
//
// A part's digest is taken while its bytes are written in order; a part that
// filled out of order is verified from a digest made on a PartHasher's thread
// (the writes go on meanwhile). Completion reads every part back, on several
// threads, before the file hash is checked.
//
// CompPartialFile (the default kind) keeps each part in a file of its own;
// OtherPartialFile (a protocol handler's download) verifies nothing.
// PartialFileLoader reads a state file and builds the kind it names.
//
// State file (written through i4_safe_file: ".tmp", then ".bak", then
// rename): u8 version (0xE0; 0xE1 part-split), then the FileMeta's disk form
// whose tags carry besides the file's own: 0x08 transferred (u32), 0x12
// tempFileName, 0x18 priority, "ain" the share group, "dd" the sub-directory,
// 0x14 stopped (u32 0/1), "%dmod" part-file times (part-split only), and per
// gap i the tags 0x09 i (start) and 0x0A i (end).
//
// Sizes of 4 GiB and more are refused; everything in memory is 64-bit and the
// 32-bit disk fields are read zero-extended.
//
// Locks: the file mutex (recursive) guards writes, upload reads and state
// changes; the gap list has its own. The file mutex is always taken first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bits/boolarray.h"
#include "share/hash/HashThread.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/CrumbStandings.h"
#include "transfer/partial/GapList.h"
#include "transfer/partial/SaveWorker.h"
#include "transfer/partial/WriteDigests.h"

class AccessInterface;
class AsideClaim;
class AsideFile;
class FilePart;
class PartHasher;
struct PartHashJob;
class PartialFileOwner;
class i4_file;

class PartialFile : public HashablePartialFile {
public:
    static constexpr uint8_t kVersion = 0xE0;
    // The largest size a partial file accepts (the size fields are 32-bit).
    static constexpr uint64_t kMaxSize = 0xFFFFFFFFull;
    static constexpr const char* kDefaultGroup = "*wendrel*";
    static constexpr const char* kPartSuffix = ".part";
    static constexpr const char* kMetSuffix = ".met";
    static constexpr const char* kBakSuffix = ".bak";
    // Tag names of the state file besides the special ids.
    static constexpr const char* kAccessTag = "ain";
    static constexpr const char* kSubDirTag = "dd";
    // Where each crumb stands (CrumbStandings): a blob of the MD4 of the
    // crumb-hash set held (16 zero bytes: none), then one byte per crumb.
    // At load only the crumbs whose bytes are as they were saved take their
    // standing back, and only the set-given ones of the set still held.
    static constexpr const char* kStandingTag = "\xFE" "Crumb Standing";
    // What earlier versions wrote instead (a digest and the numbers of some
    // crumbs that did not match it): read as nothing known, and removed.
    static constexpr const char* kOldCheckTag = "\xFE" "Matched Crumbs";
    // The digest (32 hex digits) of the crumb-hash set held, noted when it
    // agreed with a verified part. A set the state file holds without it
    // (or with another digest) judges nothing: it is dropped at load.
    static constexpr const char* kAgreedTag = "\xFE" "Proven Crumb Hashes";

    enum State : uint32_t { Active = 0, Reserved = 1, Completed = 2, Cancelled = 3 };
    // readForUpload's answers.
    enum ReadResult : int { ReadOk = 0, ReadReserved = 1, ReadCompleted = 2, ReadCancelled = 3, ReadNothing = 4 };
    // What the last complete() came to.
    // HashesMissing: a file of several parts without its part hashes is not
    // finished (nothing could tell a bad part from a good one).
    enum class Finish { None, Moved, Corrupt, PartsReopened, MoveFailed, Failed, HashesMissing };

    // The owner may be null (nothing is told).
    explicit PartialFile(PartialFileOwner* owner);
    ~PartialFile() override;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // --- creating, loading, ending ----------------------------------------
    // A new download of meta into targetPath (the incoming directory or a
    // directory of its own), shared through access (may be null). False,
    // with a message, for a size of 0 or of 4 GiB and more, or when the data
    // file cannot be made.
    bool create(const FileMeta& meta, const char* targetPath, AccessInterface* access);
    // Takes over a state file's record (its transfer tags are consumed); n is
    // the number from the state file's name.
    bool loadFromMeta(FileMeta& meta, uint32_t n, const char* metPath);
    // loadFromMeta for a record read from the state file's ".bak" (fromBackup)
    // or from the state file itself.
    bool loadState(FileMeta& meta, uint32_t n, const char* metPath, bool fromBackup);
    // The load of the state file at metPath failed after its record read:
    // the file keeps the record and refuses everything but cancel.
    void keepFailedLoad(const char* metPath, const FileMeta& record);
    // Deletes the data, the state files and the share entry; state 3.
    void cancel();
    // Verifies the whole file (a kind that checks hashes) and moves it into
    // the incoming directory. Runs on the download's completion thread.
    // True when the file was moved; see lastFinish() for the other outcomes.
    bool complete();
    void close();
    // Writes the state file (data synced first). False when it could not be
    // written; the previous state file stays.
    bool save();
    // save() without waiting for the disk: the record as it stands now is
    // written from the file's own thread (SaveWorker) once the bytes it
    // lists are synced, unless a later save was written first or the file
    // finished meanwhile.
    void saveSoon();
    // Returns once no such save runs or waits.
    void waitForSaves();

    // --- data ---------------------------------------------------------------
    // Received bytes for [start, end): data must hold end - start bytes.
    // Only the pieces of the range that are still gaps are written. Answers
    // false when the file is now complete.
    bool write(const void* data, uint64_t start, uint64_t end);
    // An upload's read of [start, end): ReadOk, or why not.
    int readForUpload(void* buffer, uint64_t start, uint64_t end);

    // --- verification ---------------------------------------------------------
    uint8_t checkAllParts() override;
    // Whether crumb hashes just read may be taken (the sender is one whose
    // sets may be, and the set is none shown wrong before).
    using CrumbSetCheck = std::function<bool(const std::vector<uint64_t>& crumbHashes)>;
    // A hash set: its part hashes are taken when they make the file hash;
    // its crumb hashes only when none are held, the part hashes were right
    // and accept (when given) agrees. tookCrumbs (when given) tells whether
    // they were taken.
    bool setCrumbHashes(i4_file* stream, const CrumbSetCheck& accept = {}, bool* tookCrumbs = nullptr);
    // Crumb hashes that agree with every part verified: held (with the part
    // hashes held) and the whole crumbs of unverified parts checked with
    // them. False when a set is held already, the part hashes are not known
    // or the count is not the file's.
    bool holdAgreedCrumbHashes(const std::vector<uint64_t>& crumbHashes);
    bool setPartHashes(i4_file* stream);
    // Checks a whole crumb not checked yet against the crumb hash held
    // (CrumbStandings): bytes that match verify (true) when none of their
    // writers sent the set; when one did, they wait for their part like
    // bytes with no set (a set vouches for no byte of its own senders).
    // Bytes that do not match are not thrown away on a peer's word: they
    // stay, disputed, for their part hash to judge; only bytes every writer
    // of which sent the set are refused at once, on their own word.
    bool validateCrumb(uint32_t part, uint32_t crumb);
    // Verifies a whole part against its part hash; the part hashes are the
    // judges, the crumb hashes only help them:
    //   - verified with crumbs the set disputed: the set is wrong (it
    //     disagrees with right bytes) and is dropped at once;
    //   - failed while every crumb matched the set: it vouches for wrong
    //     bytes (poisoned) and is dropped at once;
    //   - failed otherwise: the part hash says only that something in it is
    //     wrong, so its writers are suspects alike, whatever the set said
    //     of their crumbs (nobody is charged on the set's word). When the
    //     set disputed some crumbs, those and the crumbs only their own
    //     senders' set matched go back first, once; the next failure on the
    //     same set, and any other, sends the whole part back.
    bool verifyPart(uint32_t part);
    // Takes the digests of parts hashed in the background since the last
    // call: each part with a part hash is verified with its digest.
    void takeHashedParts();
    // Waits for the parts being hashed in the background and takes their
    // digests (verifying them); completion's first step.
    void finishBackgroundHashing();
    // A file of several parts whose part hashes have not come, once no gap
    // is left, checks itself: its parts are hashed in the background (calls
    // until then answer false) and, when the MD4 of their digests is the
    // file hash, the digests become its part hashes and every part counts
    // as verified (true). When they do not make the file hash, a line says
    // so (once) and the file waits, its bytes kept, for a hash set or for
    // the download to replace some of them (setAside); it checks itself
    // again only after some of them changed. Cheap to call on every
    // tick: nothing is read on the calling thread.
    bool checkPartsAgainstFileHash();
    // The parts' own digests were found not to make the file hash (and no
    // byte changed since).
    bool ownHashesRefused() const;
    // Bytes kept aside while others are fetched in their place (the
    // download's trial, DownloadTrial.h; the copy is an AsideFile at
    // asidePath(), "N.part.aside" beside the state file, made for this file
    // by makeAsideFile). It is removed on every way the download ends (the
    // file finished or found corrupt, a finished state dropped, a cancel),
    // and a copy still being committed then never appears. readPresent
    // copies [start, end), which must be present, into out; false when it
    // cannot be read. setAside makes the ranges missing again (their bytes
    // were kept); putBack writes kept bytes over [start, end) in place of
    // what came since. Neither prints a corruption line: nothing was proven
    // bad.
    std::string asidePath() const;
    std::unique_ptr<AsideFile> makeAsideFile() const;
    static constexpr const char* kAsideSuffix = ".aside";
    bool readPresent(uint64_t start, uint64_t end, unsigned char* out);
    void setAside(const std::vector<Gap>& ranges);
    bool putBack(const unsigned char* data, uint64_t start, uint64_t end);
    // The MD4 of the bytes [start, end) (inside one part) as the file holds
    // them, read from the disk; false when they cannot be read.
    bool hashRange(uint64_t start, uint64_t end, Hash128& out);
    // A count that changes whenever bytes of part p go back to missing: bytes
    // read while it stays the same are the ones it was taken with.
    uint64_t partEpoch(uint32_t part) const;
    // The file hash of a file with these part hashes (one part: its hash).
    static Hash128 fileHashOf(const std::vector<Hash128>& partHashes);
    // Bad data: [start, end) becomes missing again.
    void reopenRange(uint64_t start, uint64_t end);
    // Bytes of a sender proven bad: what of [start, end) lies in crumbs not
    // verified becomes missing again (no corruption line: nothing was
    // found wrong in them).
    void dropUnverified(uint64_t start, uint64_t end);
    // Adds the file to its share group as a partial file (once).
    void registerShared();
    void reregisterShared();
    // No gap is left and the file may be finished: a file of several parts
    // only once every part has verified against its part hash.
    bool readyToComplete() const;
    // Peer maps of Nc crumb bits.
    bool peerHasNeededPart(const boolarray& map) const;
    bool weHavePartPeerLacks(const boolarray& map) const;

    // --- places ---------------------------------------------------------------
    virtual std::string tempDirectory() const;
    std::string incomingDirectory() const;
    std::string subDirectory() const;
    std::string metPath() const;
    const std::string& dataPath() const { return dataPath_; }
    // Where completion moved the finished file; empty before.
    std::string completedPath() const;
    const std::string& tempFileName() const { return tempFileName_; }
    uint32_t number() const { return n_; }

    // Moves source into directory under fileName's last component (through
    // the name sanitiser), or "k_name" for k = 2..99 when taken; never
    // replaces a file. The new path, or "" when it could not be moved (the
    // "could not be moved to" line is printed).
    static std::string makeUniqueTargetPath(const char* source, const char* fileName, const char* directory);
    // A fresh "N.part" name in tempDir: neither it nor its ".met" nor its
    // ".aside" exists.
    static std::string makeUniquePartName(const std::string& tempDir);

    // --- the record -------------------------------------------------------------
    // Sets (or adds) a tag of the record under the file mutex, as
    // Meta::setOrAddTag does: the completion thread may be reading the
    // record meanwhile. Every tag set on a live download's record goes
    // through here.
    bool setRecordTag(const char* name, const void* value, uint32_t type);
    // A copy of the record, taken under the file mutex.
    FileMeta recordCopy() const;

    // The MD4 of the crumb-hash set meta holds (false: none held), and as
    // 32 hex digits (empty: none held).
    static bool crumbSetHash(const FileMeta& meta, Hash128& out);
    static std::string crumbSetDigest(const FileMeta& meta);

    // --- reading the state ------------------------------------------------------
    // What is still missing; the gap list has its own lock.
    const GapList& gapList() const { return gaps_; }
    bool isComplete() const { return gaps_.isComplete(); }
    std::vector<Gap> gaps() const { return gaps_.gaps(); }
    bool overlaps(uint64_t start, uint64_t end) const { return gaps_.overlaps(start, end); }
    uint64_t missingBytesInRange(uint64_t start, uint64_t end) const { return gaps_.missingBytesInRange(start, end); }
    HashedDownload* download() override;
    PartialFileOwner* owner() const { return owner_; }
    const FileMeta& meta() const { return meta_; }
    uint64_t size() const { return size_; }
    uint32_t partCount() const { return parts_; }
    uint32_t crumbCount() const { return crumbs_; }
    uint32_t state() const { return state_; }
    uint8_t version() const { return version_; }
    int64_t transferred() const { return transferred_; }
    bool crumbVerified(uint32_t crumb) const;
    bool partVerified(uint32_t part) const;
    CrumbStanding crumbStanding(uint32_t crumb) const;
    bool hashesKnown() const { return hashesKnown_; }
    bool corruptionSeen() const { return corruptionSeen_; }
    bool isShared() const { return shared_; }
    // The state file read but its download could not be restored.
    bool loadFailed() const { return loadFailed_; }
    virtual int assemblyProgress() const { return 0; }
    Finish lastFinish() const { return lastFinish_; }
    AccessInterface* accessInterface() const { return access_; }
    // Part p's byte range.
    uint64_t partStart(uint32_t part) const;
    uint64_t partEnd(uint32_t part) const;

    // Fault-injection seam for crash tests: called with a step name at every
    // step of saving, completion and assembly. Null (the default) does
    // nothing.
    using StepHook = void (*)(const char* step);
    static void setStepHook(StepHook hook);
    static void step(const char* name);

protected:
    // A kind with a version byte of its own.
    PartialFile(PartialFileOwner* owner, uint8_t version);

    // --- what a kind changes --------------------------------------------------
    // Whether the kind checks crumbs and parts against hashes (the handler
    // kind has none): without, nothing is verified as it comes, nor at
    // completion.
    virtual bool checksHashes() const { return true; }
    // create: picks the new download's number (setNumber) and makes its
    // place; false when that fails. After the parts are made: opens the
    // data; false when it cannot.
    virtual bool placeNewDownload(const FileMeta& meta);
    virtual bool openNewDownload();
    // loadFromMeta: the place of the state file's download, before its
    // record is read. After the parts are made: opens the data (false, with
    // a message, when it is gone), and transferred follows the gaps.
    virtual void placeLoadedDownload(uint32_t, const char*) {}
    virtual bool openLoadedDownload();
    // The part p of a download being set up; tags of the record that belong
    // to the part are taken off it.
    virtual std::unique_ptr<FilePart> makePart(uint32_t part, FileMeta& record);
    // Hands what was written to the system: the paths of the open data
    // files, to be synced (with the file lock or without it).
    virtual std::vector<std::string> flushData();
    // Syncs every open data file; false when one fails.
    bool syncData();
    // Opens the data file again after close (the part-split kind opens its
    // part files when used).
    virtual bool reopenData();
    // cancel: deletes the data and the state files.
    virtual void deleteFiles();
    // A state file of a download with no gap whose data is gone is removed.
    virtual void dropFinishedState();

    // Completion, in order: under the file mutex, the data is made ready to
    // be read whole (the name of the step reached is returned); the digest
    // of every part and the file hash (false: the download goes on); the
    // verified data joined into one file, whose path is returned ("" when
    // that failed; the data is split again by splitAgain); on a wrong file
    // hash, the bad parts go back as gaps or the file is thrown away (false
    // either way); once the finished file is in place, the share store hears
    // of it.
    virtual const char* stopForCompletion();
    virtual bool completionDigests(std::vector<Hash128>& partHashes, Hash128& fileHash);
    virtual std::string joinForCompletion() { return dataPath_; }
    virtual void splitAgain() {}
    virtual bool failVerification(const std::vector<Hash128>& partHashes);
    virtual void announceFinished(const std::string& finishedPath);

    // --- for the kinds ----------------------------------------------------------
    std::recursive_mutex& fileMutex() const { return fileMutex_; }
    FilePart& filePart(uint32_t part) const { return *partObjects_[part]; }
    bool hasParts() const { return !partObjects_.empty(); }
    // The download's number N and its data file name "N.part".
    void setNumber(uint32_t n);
    void tellChange();
    // transferred becomes what the gap list says is present.
    void countPresentBytes();
    // Deletes the state file and its ".bak", and the bytes kept aside (the
    // download ends: see asidePath).
    void removeStateFiles();
    // The whole-file check at completion: marks the parts whose computed
    // hash differs from the meta's and reopens them. True when some part
    // was reopened.
    bool reopenBadParts(const std::vector<Hash128>& partHashes);
    // After a completion that did not finish: the download goes on with
    // the parts that reopened (saved).
    bool goOnWithReopenedParts();
    // Completion's check: the digest of every part, read back from the disk,
    // and the file hash they give. False when a part cannot be read. Called
    // without the file mutex held.
    bool fileDigests(std::vector<Hash128>& partHashes, Hash128& fileHash);

private:
    // Back to state 0 with the data open, after a completion that did not
    // finish.
    void resumeAfterCompletion();
    // initFromMeta: the meta is taken, parts made, the crumb table built.
    void initFromMeta(const FileMeta& meta);
    void trustUnchangedParts();
    // The 16 bytes of the MD4 of the set meta holds, zeros when none.
    static std::vector<uint8_t> heldSetBytes(const FileMeta& meta);
    // A state file's crumb hashes without kAgreedTag naming them are dropped
    // (the tag is removed either way).
    static void dropUnagreedCrumbHashes(FileMeta& meta, const char* metPath);
    // The kStandingTag blob for the crumbs as they stand.
    std::vector<uint8_t> standingRecord() const;
    // The standings the state file kept (standingAtLoad_), set-given ones
    // made Unchecked unless that set is the one held; empty when it kept
    // none (or not for this file).
    std::vector<CrumbStanding> recordedStandings() const;
    // A part whose bytes are as the state file saw them takes back the
    // standings of its whole crumbs (a Matched crumb is verified again);
    // with trustWhole, a gap-free part recorded verified is verified.
    bool takeRecordedStandings(uint32_t part, const std::vector<CrumbStanding>& recorded, bool trustWhole);
    void afterWrite(uint32_t part, uint64_t start, uint64_t end);
    // Reads the gap tags off the record into the gap list.
    void takeGapTags(FileMeta& meta);
    // Reads the gap tags, tempFileName, "ain" and "dd" off the record.
    bool takeTransferTags(FileMeta& meta, const char* metPath);
    void setOwnIncoming(const char* targetPath);
    void setState(uint32_t state);
    // The digest of crumb [start, end) (of a part): taken while the bytes
    // were written, finished from the disk, or read from the disk whole.
    bool crumbDigest(uint32_t crumb, uint64_t start, uint64_t end, Hash128& out);
    bool partDigest(uint32_t part, Hash128& out);
    // The digest of the part's bytes is at hand without reading them: kept
    // from an earlier hash or taken while they were written.
    bool partDigestAtHand(uint32_t part);
    // A background job hashes the whole part for its verification (hash),
    // and starts the write-back of its bytes; once per content of the part.
    void hashPartLater(uint32_t part, bool hash);
    // The job that hashes the whole part from its file.
    void makeHashJob(uint32_t part, PartHashJob& job);
    void markPartVerified(uint32_t part);
    void clearPartVerification(uint32_t part);
    // The per-crumb results of checking against the crumb hashes held are
    // forgotten (another set is held, or none).
    void forgetCrumbChecks();
    // A part failed where the set held disputed crumbs: its Disputed and
    // OwnSet crumbs go back to missing (the part's corruption line once).
    void refetchUnvouched(uint32_t part);
    // The crumb hashes held are wrong: poisoned (they passed bytes of a part
    // that failed) or disagreeing (a part verified with bytes they
    // disputed). They are dropped with what they vouched for: what they
    // passed in unverified parts is unverified again, and fetched again
    // where only their own senders' word was with it (OwnSet); the rest
    // waits for its part hash. The owner is told.
    void dropWrongCrumbHashes(bool poisoned);
    // Completion's last steps: the verified file at path moves into the
    // incoming directory; a corrupt one is kept (saveCor) or deleted.
    bool finishVerified(const std::string& path);
    void finishCorrupt(const char* path);
    // Writes the state file at path with version byte.
    bool writeStateFile();
    // The state file's record as the download stands (the lock held), and
    // its writing to path.
    FileMeta stateRecord();
    bool writeRecord(const std::string& path, FileMeta& record);
    // At load: the parts whose files were written after the state file at
    // metPath (every part with bytes, when the ".bak" was loaded) may hold
    // bytes the gap list does not know of.
    void noteUnsavedParts(const char* metPath);
    // Checks those parts' bytes on disk against the hashes (once they are
    // known): each part or crumb that matches is filled and verified. True
    // when something was.
    bool recheckUnsavedParts();
    // At load, the plain kind's parts not written since the state file take
    // back their crumbs' standings (the part-split kind's unchanged part
    // files took theirs in trustUnchangedParts).
    void takeStandingsOfSavedParts();

    mutable std::recursive_mutex fileMutex_;
    std::shared_ptr<AsideClaim> asideClaim_;
    PartialFileOwner* owner_;
    GapList gaps_;
    FileMeta meta_;
    std::string tempFileName_;
    uint32_t n_ = 0;
    std::string ownIncoming_;
    std::string subDir_;
    AccessInterface* access_ = nullptr;
    std::string accessName_;
    const uint8_t version_;
    uint64_t size_ = 0;
    uint32_t parts_ = 0;
    uint32_t crumbs_ = 0;
    std::vector<std::unique_ptr<FilePart>> partObjects_;
    i4_file* dataFile_ = nullptr;
    std::string dataPath_;
    std::string completedPath_;
    uint64_t dataFileSize_ = 0;
    int64_t transferred_ = 0;
    // Changed under the file mutex; read without it too (a download's tick
    // looks at it while the completion thread finishes the file).
    std::atomic<uint32_t> state_{Active};
    // Every crumb's standing; a part is verified when its crumbs are.
    CrumbStandings standings_;
    // Per part: it failed where the set held disputed crumbs, and only
    // those (with the crumbs only their own senders' set matched) went
    // back; cleared when it verifies or goes back whole.
    std::vector<bool> disputeRetried_;
    // The kStandingTag the state file held, until taken at load.
    std::vector<uint8_t> standingAtLoad_;
    std::vector<bool> unsaved_;           // per part, see noteUnsavedParts
    bool loadingBackup_ = false;          // loadState took the ".bak"
    WriteDigests digests_;                // digests taken from written bytes
    // Per part: the digest of its bytes once computed (dropped when the
    // part's bytes reopen; epoch counts those changes) and the epoch a
    // background job was queued for.
    struct PartDigest {
        Hash128 digest;
        uint64_t epoch = 0;
        uint64_t queued = UINT64_MAX;
        bool known = false;
    };
    std::vector<PartDigest> partDigests_;
    std::unique_ptr<PartHasher> hasher_;
    bool hashesKnown_ = false;
    // The parts' own digests did not make the file hash (see
    // checkPartsAgainstFileHash); cleared when bytes reopen. The line that
    // says so is printed once.
    bool ownHashesRefused_ = false;
    bool ownHashesRefusalSaid_ = false;
    // The download ends: the bytes kept aside go, and none are kept aside
    // for it afterwards.
    void endAside();
    // reopenRange without the corruption line (bytes set aside or put
    // back are not corrupt).
    void reopenQuietly(uint64_t start, uint64_t end);
    // The corruption line for [start, end), corruption seen.
    void sayCorruption(uint64_t start, uint64_t end);
    bool corruptionSeen_ = false;
    bool shared_ = false;
    bool loadFailed_ = false;
    // The state file of a failed load (its names, not the record's, count).
    std::string failedStatePath_;
    Finish lastFinish_ = Finish::None;
    // Saves count up; a background save older than the last one written is
    // not written.
    uint64_t saveGeneration_ = 0;
    uint64_t savedGeneration_ = 0;
    // Last: it stops (joins) before the members its saves use go.
    SaveWorker saver_;
};
