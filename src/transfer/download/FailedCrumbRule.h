#pragma once
// Who fetches a crumb again once its bytes failed a check: the rule the
// download's range choice (Download::nextRangeFor) applies to each crumb of
// a part with failed bytes, over what it knows of the asking source and of
// the others.
//
// A crumb goes first to a source that did not write its failed bytes (those
// of its part, when the part failed) and may bring it; among those, first to
// the best ranked one at hand (SourceBlame::Rank: one that alone wrote a
// crumb that verified before one nothing is known of, and that before one
// that alone wrote a crumb or part that failed), so that a peer whose own
// bytes fail does not take the crumbs another peer's bytes failed in (two
// poisoners would otherwise fail each crumb twice, and its crumb hash would
// no longer be trusted). Its writers get it
// back only once the crumb's wait is over: from its last failure, the
// writers wait writersWaitMs (10 s, doubling with every round in which the
// same senders' bytes failed again once each writer was due, up to
// 10 min), and at least
// kNonWriterWaitMs while a listed source that did not write it may still
// bring it (one that is transferring, queued, or was asked to connect). So
// a peer whose bytes keep failing is asked again more and more seldom, and
// one that never delivers (or trickles) holds the crumb only that long.
// Among the writers, the one due goes first (the others wait
// for it up to kNonWriterWaitMs more when it is not at hand), so that a
// round written by one honest writer alone verifies. The first due is a
// writer that was vouched for (SourceBlame orders the writers so), and when
// the crumb failed with other writers' bytes in it, that writer takes it at
// once in the first round, before any non-writer ranked below it: an honest
// peer whose bytes were mixed with a poisoner's fetches the crumb again
// without waiting. So does the due writer whose own bytes never failed alone
// while nothing vouches for any source that may bring it (before any part
// verified, nobody's bytes can speak for them): each writer is due once in
// turn, and one whose bytes fail alone no longer takes it at once. Bytes set
// aside without a failed round go to a non-writer at hand, else to their
// writers, each when due.

#include <cstdint>
#include <vector>

namespace failed_crumb {

// The first wait of a crumb's writers, the longest, and the least wait
// while a source that did not write it may still bring it.
constexpr int64_t kFirstWaitMs = 10'000;
constexpr int64_t kLongestWaitMs = 600'000;
constexpr int64_t kNonWriterWaitMs = 60'000;

// What a source's own bytes showed (SourceBlame::Rank): it alone wrote a
// crumb or part that failed, nothing is known, it alone wrote a crumb that
// verified.
constexpr int kRankFailedAlone = 0;
constexpr int kRankUnknown = 1;
constexpr int kRankVouched = 2;

// A source other than the asker, as the rule sees it for one crumb.
struct Other {
    bool wrote = false;    // it sent failed bytes of the crumb (of its part, when the part failed)
    bool mayBring = false; // listed, not bad, dropped or paused, and offers the crumb
    bool atHand = false;   // it would fetch the crumb now: data coming, not far slower than the asker
    bool isDue = false;  // the writer due
    int rank = kRankUnknown;  // what its own bytes showed (kRank...)
};

struct Facts {
    bool askerWrote = false;   // the asker sent such failed bytes
    int askerRank = kRankUnknown;  // as Other::rank, of the asker
    bool askerIsDue = false; // the asker is the writer due
    // The crumb's failed rounds (0: none recorded) and the time since its
    // last failure.
    uint32_t rounds = 0;
    int64_t sinceFailureMs = 0;
    // The senders of the failed bytes: as many rounds as there are of them
    // keep the first wait, so that each is due once before it grows.
    uint32_t writers = 1;
    // Only the crumb hashes held are against its writers (FailedCrumbs::
    // Round::setsWord): they wait their rounds' wait, not kNonWriterWaitMs
    // for a listed source that may bring it (one that left, say, and is
    // dialled again and again).
    bool setsWord = false;
    std::vector<Other> others;
};

// How long the writers of a crumb wait after its rounds-th failed round.
int64_t writersWaitMs(uint32_t rounds);

// Whether the asker leaves the crumb to others for now.
bool leaveToOthers(const Facts& facts);

}  // namespace failed_crumb
