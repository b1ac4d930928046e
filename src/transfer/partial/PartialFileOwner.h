#pragma once
// PartialFileOwner: what a partial file needs of the download that owns it.
// The download implements it; the partial file never owns its owner.
//
// Called from the task thread, and from the download's completion thread
// while the file completes; the download serialises them with its own lock.

#include <cstdint>
#include <vector>

#include "share/hash/HashThread.h"
#include "transfer/partial/CrumbStandings.h"

class PartialFile;

class PartialFileOwner : public HashedDownload {
public:
    // The download's change counter: its shown state must be refreshed.
    virtual void countChange() = 0;
    // The file's crumb table must be (re)built from the partial file's gaps
    // (the crumb choice's init).
    virtual void initProgress(PartialFile& file) = 0;
    // Crumb c was verified (its standing, PartialFile::crumbStanding, says
    // how): crumb choice and the sources are told.
    virtual void gotCrumb(uint32_t crumb) = 0;
    // Crumb c failed verification and is wholly missing again.
    virtual void resetCrumb(uint32_t crumb) = 0;
    // The bytes of crumb c did not match the crumb hashes held, which every
    // writer of them sent: they are refused on their senders' own word
    // (told before they go back to missing).
    virtual void crumbRefused(uint32_t) {}
    // What the writers of crumb c's bytes are to the crumb hashes held.
    virtual SetWord setWordOf(uint32_t) const { return SetWord::Others; }
    // The bytes of part p failed its part hash (told before they go back to
    // missing): its writers are suspects alike, whatever the crumb hashes
    // said of their crumbs. unvouchedOnly: only the crumbs the crumb hashes
    // disputed, or that only their own senders' hashes matched, go back
    // (each fetched again as a crumb of its own); else the whole part.
    virtual void partFailed(uint32_t /*part*/, bool /*unvouchedOnly*/) {}
    // The crumb hashes (wrongSet) were shown wrong and were dropped:
    // poisoned, by a part that failed although all its crumbs matched them
    // (they vouch for wrong bytes), or else by a verified part they
    // disagreed with. Told under the file's lock, on the thread that
    // verified the part.
    virtual void crumbHashesWrong(const std::vector<uint64_t>& /*wrongSet*/, bool /*poisoned*/) {}
    // Part p verified (against its part hash, or as one of the parts whose
    // own digests made the file hash): its bytes are right. Told under the
    // file's lock, on the thread that verified it, before its crumbs'
    // gotCrumb.
    virtual void partVerified(uint32_t) {}
    // The download's priority (0..3), saved in the state file.
    virtual uint32_t priority() const = 0;
    // The download is stopped (paused, paused while hashing, disk full or
    // failed to load); saved in the state file.
    virtual bool isStopped() const = 0;
};
