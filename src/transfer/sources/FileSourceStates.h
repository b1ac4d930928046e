#pragma once
// The states of a file source, one class each (FileSource hands every event
// to its current state):
//
//   Unasked (0) --tryConnect--> WaitForConnection (1) / OnQueue (3, listed
//       user) / BadSource (6, refused); a connection --> the decision below
//   decision on a connection: part map known: needed crumb --> OnQueue, else
//       NoNeededParts (8); unknown: 'O' sent --> WaitForChunksBQ (2), else
//       the peer is taken to hold the whole file
//   WaitForChunksBQ --part map--> OnQueue / NoNeededParts
//   OnQueue --slot offered--> Transferring (5) --nothing left--> NoNeededParts
//       or WaitForChunks (4, part map unknown) --part map--> Transferring
//   NoNeededParts --a needed range is free again (its source left), the
//       map is forgotten, or (after the retry delay) another source holds a
//       range the peer offers--> Unasked
//   time-outs: WaitForConnection 240 s --> Gone (7); OnQueue 900 s (3 h for
//       an extended peer) --> Unasked; Transferring with no data
//       for 180 s --> Unasked;
//       Transferring with ranges asked and no data byte for 30 s --> Gone
//       (its ranges go back to the crumb table for the other sources);
//       Transferring with nothing left to ask while other sources hold
//       ranges the peer offers stays up to 5 s, asking again on every tick
//       (it may take those ranges once it is the faster source), then goes
//       to NoNeededParts offering its connection; NoNeededParts looks at
//       such ranges again after the retry delay;
//       Gone after the retry delay, 600 s x 2.4^failures --> Unasked, after
//       the sixth --> Bad
//   OnQueue / Transferring --pause--> Paused (11) --resume--> Unasked
//
// PeerInterestedFSS (WaitForChunksBQ, WaitForChunks, Transferring) holds one
// reference on the source's connection while it is the state. A state that
// leaves with "a hold taken" hands one reference to an OpenDLSlotMQM, which
// offers the connection to other downloads and releases it.
//
// Transferring asks its peer ('G') on entry and whenever the ranges asked
// of it change, never again with the request it sent last on the
// connection (FileSource::sendRanges).
//
// Timers count milliseconds of source ticks (64-bit).

#include <cstdint>

#include "transfer/sources/SourceRate.h"
#include "transfer/sources/SourceStateCodes.h"

class ConnectionInterface;
class FileSource;
class UserMeta;

namespace fss {
constexpr int64_t kWaitForConnectionMs = 240'000;
constexpr int64_t kQueueWaitMs = 900'000;
constexpr int64_t kExtendedQueueWaitMs = 10'800'000;
constexpr int64_t kTransferIdleMs = 180'000;
// A transferring source with ranges asked that sends no data byte for this
// long is silent: its ranges go to the other sources and it waits as gone.
constexpr int64_t kSilentSourceMs = 30'000;
// A transferring source with nothing to ask while other sources hold
// ranges its peer offers waits this long for them before it lets the
// connection go (the peer's upload ends once the asked ranges are sent, so
// a longer wait keeps nothing). Longer than a rate takes to be measured.
constexpr int64_t kDryWaitMs = 5'000;
constexpr int64_t kGoneBaseDelayMs = 600'000;
// A peer whose own file was incomplete when it had nothing we need is asked
// again after this long (it is likely downloading the file itself).
constexpr int64_t kPartialPeerRecheckMs = 30'000;
// A source with nothing needed looks this long after it stopped at ranges
// held by a silent source, or by a slow one that needs longer than this
// for them.
constexpr int64_t kSlowHolderRecheckMs = 30'000;
constexpr double kGoneDelayGrowth = 2.4;
constexpr int32_t kMaxFailures = 5;
constexpr int32_t kTransferWeight = 6;
// How long a gone source waits before it is asked again, growing with its
// failures; a resting source waits as long before it looks again at ranges
// other sources hold.
int64_t retryDelayMs(int32_t failures);
}  // namespace fss

class FileSourceState {
public:
    FileSourceState(FileSource& source, uint32_t code) : source_(source), code_(code) {}
    virtual ~FileSourceState() = default;
    FileSourceState(const FileSourceState&) = delete;
    FileSourceState& operator=(const FileSourceState&) = delete;

    uint32_t code() const { return code_; }

    virtual int32_t getWeight() { return 1; }
    virtual double getSpeed() { return 0.0; }
    // Right after installation: the source's ranges go back.
    virtual void enter();
    virtual void nothingToRequest();
    virtual void pause() {}
    virtual void resume() {}
    virtual void toBadSource();
    virtual void abandon() { toBadSource(); }
    virtual void abandonIfAsking() {}
    virtual void reset();
    virtual bool tryConnect() { return false; }
    virtual void requestRanges() {}
    virtual void registerWithConnection(ConnectionInterface*) {}
    // The connection stands: the decision in the header comment.
    virtual void connected(ConnectionInterface* connection);
    virtual bool startTransfer(ConnectionInterface* connection);
    virtual void partMapChanged() {}
    virtual bool queuedByPeer(ConnectionInterface*) { return false; }
    virtual void connectionClosed();
    virtual void dataReceived(ConnectionInterface*, uint64_t /*dataStart*/, uint64_t /*dataEnd*/) {}
    virtual bool fileNotFound(ConnectionInterface*) { return false; }
    virtual bool setQueueRank(ConnectionInterface* connection, uint32_t rank);
    virtual bool userGone(const UserMeta* user);
    // Milliseconds of source time; false: the source is to be removed.
    virtual bool tick(int64_t) { return true; }
    virtual bool isEngaged() { return false; }
    virtual bool isServedByUploadPool() { return false; }
    // See FileSourceInterface::isSilent.
    virtual bool isSilent() const { return false; }
    // A data byte has come in this state.
    virtual bool dataSeen() const { return false; }
    // How fast data comes in this state (none: no data is asked in it).
    virtual const SourceRate* rate() const { return nullptr; }
    // The source, with no rate yet, may still take a range of a measured
    // source to show one (once a transferring state).
    virtual bool mayTakeRangeToShowRate() const { return false; }
    virtual void tookRangeToShowRate() {}

protected:
    // A state change that hands a hold on the source's connection to an
    // OpenDLSlotMQM once the new state is in.
    template <class Next>
    void leaveOfferingConnection();

    FileSource& source_;
    uint32_t code_;
};

class FSS_Unasked : public FileSourceState {
public:
    explicit FSS_Unasked(FileSource& s) : FileSourceState(s, fss::kUnasked) {}
    bool tryConnect() override;
    bool setQueueRank(ConnectionInterface* connection, uint32_t rank) override;
    void connectionClosed() override {}
};

class FSS_WaitForConnection : public FileSourceState {
public:
    explicit FSS_WaitForConnection(FileSource& s) : FileSourceState(s, fss::kWaitForConnection) {}
    bool tick(int64_t elapsedMs) override;

private:
    int64_t timerMs_ = 0;
};

// A state in which the peer is being asked for data: holds the connection.
class PeerInterestedFSS : public FileSourceState {
public:
    PeerInterestedFSS(FileSource& s, uint32_t code);
    ~PeerInterestedFSS() override;
    void registerWithConnection(ConnectionInterface* connection) override;
    void connected(ConnectionInterface* connection) override;

private:
    ConnectionInterface* held_ = nullptr;
};

class FSS_WaitForChunksBQ : public PeerInterestedFSS {
public:
    explicit FSS_WaitForChunksBQ(FileSource& s) : PeerInterestedFSS(s, fss::kWaitForChunksBQ) {}
    void partMapChanged() override;
    bool fileNotFound(ConnectionInterface* connection) override;
};

class FSS_OnQueue : public FileSourceState {
public:
    explicit FSS_OnQueue(FileSource& s);
    ~FSS_OnQueue() override;
    bool tick(int64_t elapsedMs) override;
    void pause() override;
    bool setQueueRank(ConnectionInterface* connection, uint32_t rank) override;
    void connectionClosed() override;
    bool tryConnect() override { return false; }
    bool isEngaged() override { return true; }
    bool isServedByUploadPool() override;

private:
    void dropKept();

    ConnectionInterface* kept_ = nullptr;
    int64_t timerMs_ = 0;
};

class FSS_WaitForChunks : public PeerInterestedFSS {
public:
    explicit FSS_WaitForChunks(FileSource& s) : PeerInterestedFSS(s, fss::kWaitForChunks) {}
    void partMapChanged() override;
    bool queuedByPeer(ConnectionInterface* connection) override;
    bool fileNotFound(ConnectionInterface* connection) override;
    void toBadSource() override;
    void abandonIfAsking() override { toBadSource(); }
};

class FSS_Transferring : public PeerInterestedFSS {
public:
    explicit FSS_Transferring(FileSource& s);
    ~FSS_Transferring() override;
    void enter() override { requestRanges(); }
    bool startTransfer(ConnectionInterface*) override;
    void partMapChanged() override { requestRanges(); }
    int32_t getWeight() override { return fss::kTransferWeight; }
    double getSpeed() override;
    void nothingToRequest() override;
    void requestRanges() override;
    void dataReceived(ConnectionInterface* connection, uint64_t dataStart, uint64_t dataEnd) override;
    bool queuedByPeer(ConnectionInterface* connection) override;
    bool fileNotFound(ConnectionInterface* connection) override;
    void toBadSource() override;
    void abandonIfAsking() override { toBadSource(); }
    void pause() override;
    bool tick(int64_t elapsedMs) override;
    bool userGone(const UserMeta*) override { return false; }
    bool isEngaged() override { return true; }
    bool isServedByUploadPool() override;
    bool isSilent() const override;
    bool dataSeen() const override { return dataSeen_; }
    const SourceRate* rate() const override { return &rate_; }
    bool mayTakeRangeToShowRate() const override { return !rangeTakenToShowRate_; }
    void tookRangeToShowRate() override { rangeTakenToShowRate_ = true; }

private:
    bool firstRequestSent_ = false;
    bool rangeTakenToShowRate_ = false;
    bool dataSeen_ = false;
    int64_t idleMs_ = 0;
    // Ticks while ranges are asked, since the last data byte.
    int64_t silentMs_ = 0;
    // Ticks with nothing asked, since ranges were last taken.
    int64_t dryMs_ = 0;
    SourceRate rate_;
};

class FSS_BadSource : public FileSourceState {
public:
    explicit FSS_BadSource(FileSource& s) : FileSourceState(s, fss::kBadSource) {}
    bool startTransfer(ConnectionInterface*) override { return false; }
    void connectionClosed() override {}
    bool tick(int64_t) override { return false; }
};

class FSS_Gone : public FileSourceState {
public:
    explicit FSS_Gone(FileSource& s);
    bool tick(int64_t elapsedMs) override;
    void reset() override;
    void connected(ConnectionInterface*) override { reset(); }
    void connectionClosed() override {}
    int64_t delayMs() const { return delayMs_; }

private:
    int64_t timerMs_ = 0;
    int64_t delayMs_;
};

class FSS_NoNeededParts : public FileSourceState {
public:
    explicit FSS_NoNeededParts(FileSource& s);
    bool tick(int64_t elapsedMs) override;
    void partMapChanged() override;
    bool startTransfer(ConnectionInterface* connection) override;
    void connectionClosed() override {}
    bool isEngaged() override { return true; }
    bool isServedByUploadPool() override;

private:
    int64_t timerMs_ = 0;
    int64_t recheckMs_;
};

class FSS_Paused : public FileSourceState {
public:
    explicit FSS_Paused(FileSource& s) : FileSourceState(s, fss::kPaused) {}
    void resume() override;
    void pause() override {}
    bool setQueueRank(ConnectionInterface*, uint32_t) override { return false; }
    bool tryConnect() override { return false; }
    bool tick(int64_t) override { return true; }
};
