#pragma once
// DownloadHost: what a download, its states and its sources' states need of
// the pool that holds them. The pool (DLPool) implements it and hands itself
// to every download it makes; a test may hand a small fake.
//
// The first group is asked and told at once on the task thread; the second
// is work the download side posts to the task thread as a message that
// keeps the host (CheckDiskSpaceMQM, FigureHighestDLMQM, ...), so the host
// must outlive every download and message it was handed to.

#include <cstdint>

class ConnectionInterface;
class Download;
class Hash128;
class UserMeta;

class DownloadHost {
public:
    virtual ~DownloadHost() = default;

    // --- the start gate and the turn ------------------------------------------------------
    // Whether a new source connection may start now.
    virtual bool mayStart() const = 0;
    // A source begins to connect: the gate closes for the start spacing.
    virtual void sourceStartedConnecting() = 0;
    // The download whose turn it is to start a source during this cycle.
    virtual bool isTurn(const Download* download) const = 0;
    // +1 when a source enters the transferring state, -1 when it leaves.
    virtual void transferringChanged(int32_t delta) = 0;
    // The one highest download (or null).
    virtual Download* highest() const = 0;
    // Wall-clock seconds ("Last Seen Complete").
    virtual int64_t wallSeconds() const = 0;

    // --- work run from the task thread's queue ----------------------------------------------
    virtual void checkDiskSpace() = 0;
    virtual void figureHighestDownload() = 0;
    virtual void ensureHighestDownload() = 0;
    // The download ended (done or cancelled): it leaves the host.
    virtual void endDownload(Download* download) = 0;
    // The peer opened a download slot for us; held, when given, carries one
    // hold on the connection that is released once the offer was made.
    virtual void openDownloadSlot(const UserMeta& user, ConnectionInterface* held) = 0;
    // A locator for the download of the hash.
    virtual void addSourceToDownload(const Hash128& hash, const char* locator) = 0;
};
