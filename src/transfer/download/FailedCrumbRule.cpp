#include "transfer/download/FailedCrumbRule.h"

#include <algorithm>

#include "transfer/download/DoublingWait.h"

namespace failed_crumb {

int64_t writersWaitMs(uint32_t rounds) { return doublingWaitMs(rounds, kFirstWaitMs, kLongestWaitMs); }

bool leaveToOthers(const Facts& facts) {
    if (!facts.askerWrote)
        return std::any_of(facts.others.begin(), facts.others.end(), [&facts](const Other& o) {
            return !o.wrote && o.rank > facts.askerRank && o.mayBring && o.atHand;
        });
    const auto nonWriter = [](const Other& o) { return !o.wrote && o.mayBring; };
    // In the first round the due writer takes it at once when its own bytes
    // speak for it and no source they speak for better could bring it, or
    // when its bytes never failed alone, nobody else may bring it and
    // nothing speaks for anyone who may.
    const auto anyOther = [&facts](const auto& test) {
        return std::any_of(facts.others.begin(), facts.others.end(), test);
    };
    if (facts.rounds == 1 && facts.writers > 1 && facts.askerIsDue) {
        if (facts.askerRank == kRankVouched &&
            !anyOther([&](const Other& o) { return nonWriter(o) && o.rank >= kRankVouched; }))
            return false;
        if (facts.askerRank == kRankUnknown && !anyOther(nonWriter) &&
            !anyOther([](const Other& o) { return o.mayBring && o.rank >= kRankVouched; }))
            return false;
    }
    // Bytes set aside (no failed round recorded) go to a source that did
    // not write them while one is at hand.
    if (facts.rounds == 0 && std::any_of(facts.others.begin(), facts.others.end(),
                                         [&](const Other& o) { return nonWriter(o) && o.atHand; }))
        return true;
    // A non-writer, at hand or not, has a bounded while to bring it.
    const uint32_t turns = std::max<uint32_t>(facts.writers, 1) - 1;
    int64_t wait = writersWaitMs(facts.rounds > turns ? facts.rounds - turns : std::min<uint32_t>(facts.rounds, 1));
    // (Not when only the crumb hashes held are against the writers: their
    // wait is their own rounds', however long a listed source that may
    // bring it takes.)
    if (facts.rounds > 0 && !facts.setsWord && std::any_of(facts.others.begin(), facts.others.end(), nonWriter))
        wait = std::max(wait, kNonWriterWaitMs);
    if (facts.sinceFailureMs < wait) return true;
    // The writer due takes it when it is at hand, and is
    // waited for a bounded while when it is listed but not (it connects
    // again once the crumb is its to take).
    return std::any_of(facts.others.begin(), facts.others.end(), [&](const Other& o) {
        return o.wrote && o.isDue &&
               (o.atHand || (o.mayBring && facts.sinceFailureMs < wait + kNonWriterWaitMs));
    });
}

}  // namespace failed_crumb
