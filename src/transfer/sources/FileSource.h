#pragma once
// FileSource: one peer that may hold the file of one download. The source
// keeps the peer's record, its live connection (not owned), the peer's crumb
// map, three range requests and exactly one state object
// (FileSourceStates.h); every event is handed to the state, which decides
// the next state.
//
// Crumb weights: the crumbs the peer's map offers carry, in the download's
// crumb table, the weight of the source's state (1, or 6 while
// transferring). The source remembers the weight it has added, so a state
// change, a new map and the source's end move exactly that much.
//
// State objects replaced during an operation are retired and destroyed when
// the outermost operation of the source returns, so a state may go on
// returning from a call that replaced it. Their destructors release what
// they hold (connection holds, the source-list entry, the pool's count of
// transferring sources).
//
// Everything runs on the task thread with the download's mutex held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "net/peer/UserMeta.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/sources/SourceList.h"

class FileSourceState;
class PartialFile;

class FileSource : public FileSourceInterface, public QueuedSource {
public:
    // A range request of a source that does not understand whole-range
    // requests; an extended peer asks for the whole missing range (0).
    static constexpr uint64_t kRequestLength = 184'320;
    // The part map is forgotten this long after it last changed.
    static constexpr int64_t kPartMapLifetimeMs = 900'000;

    // user: the peer (copied); connection: its live connection, or null
    // (the connection service is asked for one).
    FileSource(const UserMeta& user, Download& download, ConnectionInterface* connection);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // --- FileSourceInterface -----------------------------------------------------
    bool wantsConnection() override { return true; }
    double getSpeed() override;
    uint32_t getStateCode() const override;
    std::string getUserName() const override;
    std::string getFileName() const override { return fileName_; }
    const UserMeta* getUser() const override { return &user_; }
    uint32_t getQueueRank() const override { return queueRank_; }
    const boolarray* getCrumbMap() const override { return &crumbMap_; }
    ConnectionInterface* connection() const override { return connection_; }
    bool matchesUser(const UserMeta* user) const override { return user_.matches(user); }
    void setSourceTag(uint32_t tag) override { sourceTag_ = tag; }
    uint32_t sourceTag() const override { return sourceTag_; }
    double getScore() override;
    bool isReachable() override;
    bool peerNeedsOurParts() override;

    void pause() override;
    void resume() override;
    void toBadSource() override;
    void abandon() override;
    void abandonIfAsking() override;
    void reset() override;

    bool connectionEstablished(ConnectionInterface* connection) override;
    void connectionClosed(ConnectionInterface* connection) override;
    bool startTransfer(ConnectionInterface* connection) override;
    bool tryConnect() override;
    bool userGone(const UserMeta* user) override;

    bool partMapReceived(ConnectionInterface* connection, const boolarray& map) override;
    bool crumbAvailable(ConnectionInterface* connection, uint32_t index) override;
    bool queuedByPeer(ConnectionInterface* connection) override;
    bool setQueueRank(ConnectionInterface* connection, uint32_t rank) override;
    bool fileNotFound(ConnectionInterface* connection) override;
    void setFileName(const char* name, ConnectionInterface* connection) override;
    void dataReceived(ConnectionInterface* connection, uint64_t dataStart, uint64_t dataEnd) override;

    void announceCrumb(uint32_t index) override;
    bool requestHashSet() override;
    void getRequests(uint64_t starts[kRequestSlots], uint64_t ends[kRequestSlots]) const override;
    void requestRanges() override;
    void releaseRequest(int slot) override;
    void giveUpRequest(int slot) override;
    uint64_t slotTakenFrom(int slot) const override;
    bool requested(uint64_t start, uint64_t end) const override;
    bool askedOfPeer(uint64_t start, uint64_t end) const override;
    bool tick(int32_t elapsedMs) override;
    bool isSilent() const override;
    bool measuredRate(double& bytesPerMs) const override;
    bool knownRate(double& bytesPerMs) const override;

    // --- QueuedSource (the source list) --------------------------------------------
    const UserMeta* queueUser() const override { return &user_; }
    bool hasConnection() const override { return connection_ != nullptr; }
    bool peerIsExtended() const override;
    void sendStartUploadRequest() override;
    void sendSourceExtensionRequest() override;

    // --- for the states --------------------------------------------------------------
    // Installs next (the old state is retired), moves the crumb weights to
    // the new state's weight, then runs the new state's enter.
    void setState(std::unique_ptr<FileSourceState> next);
    FileSourceState& state() const { return *state_; }
    Download& download() const { return download_; }
    PartialFile* partialFile() const;
    UserMeta& user() { return user_; }
    bool isOwnConnection(const ConnectionInterface* connection) const;
    // The record of connection's peer matches this source's user.
    bool connectionMatches(ConnectionInterface* connection) const;

    bool partMapKnown() const { return partMapKnown_; }
    int64_t partMapAgeMs() const { return partMapAgeMs_; }
    int32_t failures() const { return failures_; }
    void setFailures(int32_t failures) { failures_ = failures; }
    void setQueueRankValue(uint32_t rank) { queueRank_ = rank; }
    // The extended-peer flag of the user record: whole-range requests and the
    // long queue wait.
    bool isExtendedPeer() const;
    // The peer understands single-crumb announcements ('j').
    bool canAnnounce() const;
    // The partial file wants a crumb the peer's map offers.
    bool peerHasNeededPart() const;
    // A crumb the peer's map offers still has a range nobody asked for,
    // which the download would give this source now.
    bool hasRequestableRange() const;
    // The peer holds the whole file: every bit of the map set, map known.
    void assumeWholeFile();
    // 'O' to the peer (not to a peer of revision 0 for a one-part file).
    bool sendFileStatusRequest(ConnectionInterface* connection);

    // Request slots.
    struct Range {
        uint64_t start = 0;
        uint64_t end = 0;  // exclusive; 0 = empty slot
        // The source it was taken from (its id), 0: from the crumb table.
        uint64_t takenFrom = 0;
        bool empty() const { return end == 0; }
    };
    const Range& slot(int k) const { return slots_[k]; }
    void setSlot(int k, const Range& range) { slots_[k] = range; }
    // Some slot holds a range.
    bool hasRequests() const;
    // Every range back to the crumb table, every slot empty.
    void releaseAllRequests();
    // Slot k is done with as the peer sees it: it sent the range to its end,
    // or passed over it (it took it for one it had sent). Its missing bytes
    // go back to the crumb table and the range is remembered: the uploader
    // drops a request equal to a range it completed.
    void finishRequest(int k);
    // The filled slots move to the front, in their order, the empty ones
    // last: an uploader serves the first range of a request, and a request
    // whose first range is empty ends its upload with nothing sent.
    void packSlots();
    // The next range to ask the peer for (at most length bytes; 0: a whole
    // missing range), taken out of the crumb table. A range equal to one the
    // peer finished lately on this connection would be dropped by it: it is
    // cut in about half (the rest goes back), to a length the remembered
    // ones do not have. crumbs: the crumbs to look in (null: those the peer
    // offers).
    bool takeRange(uint64_t length, uint64_t& start, uint64_t& end, const boolarray* crumbs = nullptr);
    // Sends 'G' with the three slots (first: the first of a transfer, with
    // the request extension, which always goes). A request equal to the
    // last one sent on the connection is not sent again: an uploader takes
    // a request for all it is to send, and one whose range 0 is not the
    // range it is sending moves it back to the start of that range, so the
    // bytes sent since would come twice.
    void sendRanges(bool first);
    // Takes a range of a slower transferring source whose ends the peer
    // offers, for slot k; true with the range in start/end and that source's
    // id in from. The range comes out of the crumbs of the one given up;
    // from is 0 when it lies outside that range itself. A range the other
    // source took from this one goes back for the other's speed or rate,
    // never for its silence while its first bytes are under way: a range
    // taken stays with its taker. No range is given up that the download
    // would not give this source (Download::mayTakeRangeWithin): the other
    // would only take it back and ask its peer for it again.
    bool takeRangeFromSlowerSource(int k, uint64_t length, uint64_t& start, uint64_t& end, uint64_t& from);
    // Another transferring source holds a range whose ends the peer offers
    // (the file has gaps this source could fill once they are taken back).
    bool othersHoldRangeWeOffer() const;
    // As above, and that source has sent nothing for its ranges, or at its
    // rate needs longer than withinMs for them and is slower than this
    // source was when it last transferred (or this one has no rate yet):
    // this one could take them.
    bool slowerSourceHoldsRangeWeOffer(int64_t withinMs) const;
    // The rate this source showed while it transferred, kept when it stops.
    void keepRate(double bytesPerMs) { keptRate_ = bytesPerMs; }

    // A hold on connection handed to an OpenDLSlotMQM for this user.
    void offerConnectionElsewhere(ConnectionInterface* connection);

private:
    // Why this source may take a range of other, a transferring source: not
    // at all; for other's speed, rate or silence (silenceCounts false: not
    // for its silence alone); or only to show a rate of its own, having none
    // yet and nothing asked (one range a transferring state, and not the
    // range other's peer is sending now).
    enum class Claim { none, slower, showRate };
    Claim claimOn(FileSourceInterface& other, bool silenceCounts = true);
    // The peer's map offers the crumbs of both ends of [start, end).
    bool offersEndsOf(uint64_t start, uint64_t end) const;
    // Another transferring source for which holder(other) is true holds a
    // range whose ends the peer offers.
    template <class Holder>
    bool othersHoldRangeWeOfferWhen(Holder holder) const;
    // Keeps the source alive across state changes inside one operation.
    class Busy;
    void dropRetired();
    // 'X', then 'm' for the links of our protocol handlers.
    void askFileNameAndHandlerLinks(ConnectionInterface* connection);
    void changeMap(const boolarray& next);
    // A range the peer finished on this connection.
    void rememberAsked(const Range& range);
    bool askedLately(uint64_t start, uint64_t end) const;
    void forgetAsked();
    // The peer sent [.., dataEnd): a range given up that ends there is done.
    void givenUpReached(uint64_t dataEnd);

    // Ranges finished by the peer are remembered this many at a time (an
    // uploader skips a request equal to the last one, or one of the last
    // few, it completed).
    static constexpr int kRememberedRanges = 3;
    // Ranges other sources took from this one, the peer perhaps still
    // sending them (an uploader goes on with its range 0 until a new request
    // names another, and none comes while this source finds nothing to ask).
    static constexpr int kGivenUpRanges = 6;

    UserMeta user_;
    Download& download_;
    ConnectionInterface* connection_ = nullptr;
    std::unique_ptr<FileSourceState> state_;
    std::vector<std::unique_ptr<FileSourceState>> retired_;
    int32_t depth_ = 0;
    int32_t appliedWeight_ = 0;
    boolarray crumbMap_;
    bool partMapKnown_ = false;
    int64_t partMapAgeMs_ = 0;
    // Bytes per ms; 0 until a rate was measured.
    double keptRate_ = 0.0;
    int32_t failures_ = 0;
    uint32_t queueRank_ = 0;
    uint32_t sourceTag_ = 0;
    std::string fileName_;
    Range slots_[kRequestSlots];
    // The slots of the last request sent on this connection.
    Range sent_[kRequestSlots];
    bool requestSent_ = false;
    Range asked_[kRememberedRanges];
    int nextAsked_ = 0;
    Range givenUp_[kGivenUpRanges];
    int nextGivenUp_ = 0;
};
