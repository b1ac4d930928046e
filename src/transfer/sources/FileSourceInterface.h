#pragma once
// FileSourceInterface: one peer that may hold the file of one download, as
// the download and the download pool see it. The download owns its sources
// (Download::sources(), most recently added first) and calls every operation
// below with its own mutex held, on the task thread. A source reaches its
// download (crumb table, partial file, source list) through the Download it
// was made with, without locking it again.
//
// FileSource (the peer network's source, with its state objects) implements
// it; tests implement it with doubles.

#include <cstdint>
#include <string>

#include "transfer/sources/SourceStateCodes.h"

class ConnectionInterface;
class Download;
class UserMeta;
class boolarray;
class i4_file;

class FileSourceInterface {
public:
    // The number of range requests a source keeps open.
    static constexpr int kRequestSlots = 3;
    // A source takes a range of another only when it is this much faster.
    static constexpr double kStealSpeedRatio = 1.5;

    FileSourceInterface();
    virtual ~FileSourceInterface() = default;
    FileSourceInterface(const FileSourceInterface&) = delete;
    FileSourceInterface& operator=(const FileSourceInterface&) = delete;

    // A number no other source of this run has had or will have: what is
    // recorded of a source outlives it without being taken for a later source
    // made at the same address.
    uint64_t id() const { return id_; }

    // --- what views, the pool and the upload side ask -------------------------
    // A source that may be connected for the upload pool's horde mode.
    virtual bool wantsConnection() { return false; }
    // Bytes per millisecond (the connection's rate while transferring).
    virtual double getSpeed() = 0;
    // The state code (fss::k..., SourceStateCodes.h).
    virtual uint32_t getStateCode() const = 0;
    // The peer's name tag, or "".
    virtual std::string getUserName() const = 0;
    // The peer's name for the file, "" until it answered.
    virtual std::string getFileName() const = 0;
    virtual const UserMeta* getUser() const = 0;
    virtual uint32_t getQueueRank() const = 0;
    // One bit per crumb; set = the peer offers the crumb.
    virtual const boolarray* getCrumbMap() const = 0;
    // The live connection the source holds, or null.
    virtual ConnectionInterface* connection() const = 0;
    virtual bool matchesUser(const UserMeta* user) const = 0;
    // The number before ':' of the locator the source came from (0: none).
    virtual void setSourceTag(uint32_t tag) = 0;
    virtual uint32_t sourceTag() const = 0;
    // Score for the pool's source ranking (rate x priority factor + offset).
    virtual double getScore() = 0;
    // The pool's reachability check (a connection, an address or a buddy).
    virtual bool isReachable() = 0;
    // We hold a verified crumb that the peer's map lacks.
    virtual bool peerNeedsOurParts() = 0;

    // --- the user and the download ---------------------------------------------
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void toBadSource() = 0;
    virtual void abandon() = 0;
    virtual void abandonIfAsking() = 0;
    virtual void reset() = 0;

    // --- connections -----------------------------------------------------------
    virtual bool connectionEstablished(ConnectionInterface* connection) = 0;
    virtual void connectionClosed(ConnectionInterface* connection) = 0;
    // The pool offers a connection the peer opened a slot on.
    virtual bool startTransfer(ConnectionInterface* connection) = 0;
    // The download's turn: start connecting; true when the source started.
    virtual bool tryConnect() = 0;
    // No connection to this user could be made (a connection event).
    virtual bool userGone(const UserMeta* user) = 0;

    // --- peer messages (only from the source's own connection) -----------------
    virtual bool partMapReceived(ConnectionInterface* connection, const boolarray& map) = 0;
    virtual bool crumbAvailable(ConnectionInterface* connection, uint32_t index) = 0;
    virtual bool queuedByPeer(ConnectionInterface* connection) = 0;
    virtual bool setQueueRank(ConnectionInterface* connection, uint32_t rank) = 0;
    virtual bool fileNotFound(ConnectionInterface* connection) = 0;
    virtual void setFileName(const char* name, ConnectionInterface* connection) = 0;
    // Data of this download, [dataStart, dataEnd), arrived (written already)
    // on the connection.
    virtual void dataReceived(ConnectionInterface* connection, uint64_t dataStart, uint64_t dataEnd) = 0;

    // --- requests ------------------------------------------------------------
    // 'j' for a crumb we just verified, to a peer that understands it.
    virtual void announceCrumb(uint32_t index) = 0;
    // 'Q'/'i' to the peer when connected; true when sent.
    virtual bool requestHashSet() = 0;
    // The open ranges [starts[k], ends[k]); end 0 = empty slot.
    virtual void getRequests(uint64_t starts[kRequestSlots], uint64_t ends[kRequestSlots]) const = 0;
    virtual void requestRanges() = 0;
    // Gives range k back to the crumb table (its missing bytes); the slots
    // behind it move up.
    virtual void releaseRequest(int slot) = 0;
    // Another source takes range k (see releaseRequest). The peer may still
    // be sending it: what it sends of it is still this source's to write
    // (askedOfPeer).
    virtual void giveUpRequest(int slot) { releaseRequest(slot); }
    // The source that range k was taken from (FileSourceInterface::id), or 0
    // when it came from the crumb table.
    virtual uint64_t slotTakenFrom(int /*slot*/) const { return 0; }
    // Whether [start, end) lies within a range this source asked for.
    virtual bool requested(uint64_t start, uint64_t end) const = 0;
    // Whether the peer was asked for a range holding [start, end) and may
    // still be sending it: one the source holds, or one another source took
    // from it lately (giveUpRequest).
    virtual bool askedOfPeer(uint64_t start, uint64_t end) const { return requested(start, end); }

    // Milliseconds of source time; false: the download removes and deletes
    // the source.
    // Ranges are asked and not one data byte has come since the source
    // began transferring (a peer that took its slot and sends nothing).
    virtual bool isSilent() const { return false; }
    // The rate of the source's data (bytes per ms) over its recent time with
    // ranges asked, once that time is long enough to tell (SourceRate); false
    // while it is not.
    virtual bool measuredRate(double& /*bytesPerMs*/) const { return false; }
    // The rate measured now, else the one the source showed when it last
    // transferred; false when neither is known.
    virtual bool knownRate(double& bytesPerMs) const { return measuredRate(bytesPerMs); }
    virtual bool tick(int32_t elapsedMs) = 0;
    // Every download tick (not only every source tick): a handler's source
    // inside a peer download moves its data here.
    virtual void drive(int32_t) {}

private:
    const uint64_t id_;
};

// Makes the peer network's source (FileSource) of user for download, with the
// peer's live connection when one is known (may be null).
FileSourceInterface* makeFileSource(const UserMeta& user, Download& download, ConnectionInterface* connection);
