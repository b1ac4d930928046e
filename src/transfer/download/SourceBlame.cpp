/*
 * Tracks each written byte range through four stages: blocks_ holds who wrote what, a failed hash
 * turns those blocks into suspects_, a later verification moves the suspects inside it into
 * judgements_, and a digest that differs there ends in proven_. One mutex guards all of it, and
 * the reader callbacks run outside that mutex, so the methods that read take their records out
 * under the lock, read, then lock again to store the result. suspectTotal_ and judgedTotal_ are
 * kept by hand and must follow each insert and erase. ranks_ is a cache, dropped wherever a change
 * could alter a rank.
 */
#include "transfer/download/SourceBlame.h"

#include <algorithm>
#include <set>

using Lock = std::lock_guard<std::mutex>;

// Splits the range at crumb boundaries, so that a block never spans two crumbs and start /
// crumbSize_ names its crumb everywhere else. With crumbs of 486,400 bytes, [486000, 487000) is
// stored as [486000, 486400) in crumb 0 and [486400, 487000) in crumb 1.
void SourceBlame::wrote(Key source, uint64_t start, uint64_t end) {
    if (source == kNone || end <= start) return;
    Lock lock(mutex_);
    for (uint64_t s = start; s < end;) {
        const auto crumb = static_cast<uint32_t>(s / crumbSize_);
        const uint64_t e = std::min(end, (s / crumbSize_ + 1) * crumbSize_);
        std::vector<Block>& blocks = blocks_[crumb];
        // Only a block of the same source that ends exactly where this piece starts is extended.
        // Data that arrives out of order stays in separate blocks, each counting toward
        // kMaxBlocksPerCrumb.
        auto joins = std::find_if(blocks.begin(), blocks.end(),
                                  [&](const Block& b) { return b.source == source && b.end == s; });
        if (joins != blocks.end()) {
            joins->end = e;
        } else {
            // The oldest block goes unjudged when a crumb was cut into too
            // many pieces.
            if (blocks.size() >= kMaxBlocksPerCrumb) blocks.erase(blocks.begin());
            blocks.push_back({source, s, e});
        }
        s = e;
    }
}

// The caller holds the lock. Both bounds are inclusive, unlike the [first, end) ranges of the
// public methods. Within a crumb the blocks come out in the order they were stored, not by offset,
// so a caller that needs offsets in order must sort them.
std::vector<SourceBlame::Block> SourceBlame::takeBlocks(uint32_t first, uint32_t last, Key only) {
    std::vector<Block> taken;
    for (uint32_t c = first; c <= last; ++c) {
        const auto at = blocks_.find(c);
        if (at == blocks_.end()) continue;
        std::vector<Block>& blocks = at->second;
        for (auto b = blocks.begin(); b != blocks.end();) {
            if (only != kNone && b->source != only) {
                ++b;
                continue;
            }
            taken.push_back(*b);
            b = blocks.erase(b);
        }
        // An emptied crumb loses its map entry, and the reference blocks dies with it, so this has
        // to be the last use of either.
        if (blocks.empty()) blocks_.erase(at);
    }
    return taken;
}

// Works in two phases: digests are read into made without the lock, then all suspects are stored
// under it at once. The caller has already taken the blocks out of blocks_, so no other thread can
// make suspects of them again.
void SourceBlame::addSuspects(const std::vector<Block>& blocks, uint64_t f, const DigestOf& digestOf, bool alone,
                              const std::vector<SentBack>& sentBack) {
    if (blocks.empty()) return;
    // The crumbs sent back that one sender wrote: that sender failed alone
    // there, unless the set held matched its bytes (nothing accused them:
    // they went back only because no other sender's set vouched for them)
    // and its own verified bytes vouch for it.
    struct Sole {
        Key writer;
        bool accused;
    };
    std::map<uint32_t, Sole> soleWriter;
    for (const Block& b : blocks) {
        const auto crumb = static_cast<uint32_t>(b.start / crumbSize_);
        const auto back = std::find_if(sentBack.begin(), sentBack.end(),
                                       [crumb](const SentBack& s) { return s.crumb == crumb; });
        if (back == sentBack.end()) continue;
        const auto [at, added] = soleWriter.emplace(crumb, Sole{b.source, back->accused});
        // kNone marks a crumb with two or more writers. No block carries kNone, since wrote()
        // refuses it, so the comparison with b.source below can never match such a crumb.
        if (!added && at->second.writer != b.source) at->second.writer = kNone;
    }
    // Each place is read once, however many blocks name it.
    std::map<std::pair<uint64_t, uint64_t>, std::pair<bool, Hash128>> read;
    std::vector<Suspect> made;
    std::vector<bool> spared;  // per suspect made: not alone once vouched for
    for (const Block& b : blocks) {
        const std::pair<uint64_t, uint64_t> place{b.start, b.end};
        auto known = read.find(place);
        // A failed read is remembered as well, so an unreadable place is tried once and then
        // skipped for each block that names it.
        if (known == read.end()) {
            Hash128 digest;
            const bool ok = digestOf && digestOf(b.start, b.end, digest);
            known = read.emplace(place, std::make_pair(ok, digest)).first;
        }
        const auto sole = soleWriter.find(static_cast<uint32_t>(b.start / crumbSize_));
        const bool soleHere = sole != soleWriter.end() && sole->second.writer == b.source;
        if (!known->second.first) continue;
        made.push_back({b.source, b.start, b.end, known->second.second, f, false, alone || soleHere});
        spared.push_back(!alone && soleHere && !sole->second.accused);
    }
    Lock lock(mutex_);
    ranks_.reset();
    for (size_t i = 0; i < made.size(); ++i) {
        Suspect& s = made[i];
        // vouched_ is guarded by the mutex, so whether a spared suspect really loses its alone
        // mark can only be settled here and not while the digests were read.
        if (spared[i] && vouched_.count(s.source) != 0) s.alone = false;
        suspects_[static_cast<uint32_t>(s.start / crumbSize_)].push_back(s);
    }
    suspectTotal_ += made.size();
    trimSuspects();
}

// Drops whole failures, lowest number first, so that a failure is never left with only some of its
// senders. The total may therefore land below the limit: at 65,540 suspects with 10 in the oldest
// failure, 65,530 remain. Each pass removes at least one suspect as long as suspectTotal_ equals
// the real count, which is what ends the loop. The caller holds the lock and has reset ranks_.
void SourceBlame::trimSuspects() {
    while (suspectTotal_ > kMaxSuspects) {
        uint64_t oldest = UINT64_MAX;
        for (const auto& [crumb, list] : suspects_)
            for (const Suspect& s : list) oldest = std::min(oldest, s.failure);
        for (auto it = suspects_.begin(); it != suspects_.end();) {
            const size_t before = it->second.size();
            std::erase_if(it->second, [oldest](const Suspect& s) { return s.failure == oldest; });
            suspectTotal_ -= before - it->second.size();
            it = it->second.empty() ? suspects_.erase(it) : std::next(it);
        }
    }
}

// Reads both blocks_ and suspects_, so it must run before the failure at hand takes its blocks out
// and adds its own suspects; afterwards it would find no writer and answer true. If sources 7 and
// 9 wrote the crumbs and only 7 is a suspect there, the answer is true because of 9; once both are
// suspects it is false.
bool SourceBlame::newToFailures(uint32_t first, uint32_t last) const {
    // The senders of failed bytes anywhere in the crumbs (a part that one
    // sender wrote whole has its one suspect at its first crumb).
    std::set<Key> suspected;
    for (uint32_t c = first; c <= last; ++c)
        if (const auto at = suspects_.find(c); at != suspects_.end())
            for (const Suspect& s : at->second) suspected.insert(s.source);
    bool anyWriter = false;
    for (uint32_t c = first; c <= last; ++c) {
        const auto at = blocks_.find(c);
        if (at == blocks_.end()) continue;
        for (const Block& b : at->second) {
            anyWriter = true;
            if (suspected.count(b.source) == 0) return true;
        }
    }
    return !anyWriter;
}

bool SourceBlame::failed(uint32_t first, uint32_t end, const DigestOf& digestOf, uint64_t* number) {
    if (end <= first) return true;
    std::vector<Block> taken;
    uint64_t f = 0;
    bool mayBeTheHash = true;
    {
        // The verdict, the failure number and the blocks are taken under one lock, so that no
        // write or other failure can slip in between them. The lock ends before addSuspects, which
        // calls the reader and then locks the mutex itself.
        Lock lock(mutex_);
        mayBeTheHash = newToFailures(first, end - 1);
        f = nextFailure_++;
        taken = takeBlocks(first, end - 1, kNone);
    }
    if (number != nullptr) *number = f;
    // One crumb whose every known byte one sender wrote: its bytes alone
    // failed.
    const bool alone = end - first == 1 && !taken.empty() &&
                       std::all_of(taken.begin(), taken.end(),
                                   [&taken](const Block& b) { return b.source == taken.front().source; });
    addSuspects(taken, f, digestOf, alone);
    return mayBeTheHash;
}

bool SourceBlame::crumbRefused(uint32_t crumb, const DigestOf& digestOf) {
    uint64_t number = 0;
    const bool hashMayBeAtFault = failed(crumb, crumb + 1, digestOf, &number);
    // Locked only after failed() has returned, because failed() takes the same non-recursive
    // mutex.
    Lock lock(mutex_);
    // The oldest numbers go with the oldest suspects.
    if (crumbHashFailures_.size() >= kMaxSuspects)
        crumbHashFailures_.erase(crumbHashFailures_.begin(), crumbHashFailures_.begin() + kMaxSuspects / 2);
    crumbHashFailures_.push_back(number);
    return hashMayBeAtFault;
}

// Removes suspects by failure number, so those of part failures stay, as do suspects already moved
// into a judgement. vouched_ is emptied whole because it does not record which hash vouched for a
// source.
void SourceBlame::withdrawCrumbHashFailures() {
    Lock lock(mutex_);
    ranks_.reset();
    const std::set<uint64_t> numbers(crumbHashFailures_.begin(), crumbHashFailures_.end());
    crumbHashFailures_.clear();
    vouched_.clear();
    for (auto it = suspects_.begin(); it != suspects_.end();) {
        const size_t before = it->second.size();
        std::erase_if(it->second, [&numbers](const Suspect& s) { return numbers.count(s.failure) != 0; });
        suspectTotal_ -= before - it->second.size();
        it = it->second.empty() ? suspects_.erase(it) : std::next(it);
    }
}

uint64_t SourceBlame::newFailure() {
    Lock lock(mutex_);
    return nextFailure_++;
}

void SourceBlame::suspect(Key source, uint64_t start, uint64_t end, const Hash128& digest, uint64_t f) {
    // The last byte, end - 1, decides the crumb: with crumbs of 486,400 bytes, [486000, 486400) is
    // accepted and [486000, 486401) is refused. A suspect filed under a crumb it only partly lies
    // in would be missed by lookups for the other crumb.
    if (source == kNone || end <= start || start / crumbSize_ != (end - 1) / crumbSize_) return;
    Lock lock(mutex_);
    ranks_.reset();
    suspects_[static_cast<uint32_t>(start / crumbSize_)].push_back({source, start, end, digest, f, false});
    ++suspectTotal_;
    trimSuspects();
}

bool SourceBlame::partFailed(uint64_t start, uint64_t end, const DigestOf& digestOf,
                             const std::vector<SentBack>& sentBack) {
    if (end <= start) return true;
    const auto first = static_cast<uint32_t>(start / crumbSize_);
    const auto last = static_cast<uint32_t>((end - 1) / crumbSize_);
    std::vector<Block> taken;
    uint64_t f = 0;
    bool mayBeTheHash = true;
    {
        Lock lock(mutex_);
        ranks_.reset();
        mayBeTheHash = newToFailures(first, last);
        f = nextFailure_++;
        taken = takeBlocks(first, last, kNone);
        // The check below walks the blocks as a chain, each having to start where the one before
        // ended, which works only in offset order.
        std::sort(taken.begin(), taken.end(), [](const Block& a, const Block& b) { return a.start < b.start; });
        // One sender's blocks, one after the other, from the part's first
        // byte to its last: the part's bytes are all its.
        bool whole = !taken.empty();
        // at is the end of the unbroken chain so far. A gap, an overlap or a second source breaks
        // it, and a chain that stops before the part's end fails the at == end test.
        uint64_t at = start;
        for (const Block& b : taken) {
            if (b.source != taken.front().source || b.start != at) {
                whole = false;
                break;
            }
            at = b.end;
        }
        if (whole && at == end) {
            // Filed under the first crumb only, though it spans the whole part, with an empty
            // digest that is never compared because wrongWhole is set. Code that looks up suspects
            // by crumb finds it at that one place.
            suspects_[first].push_back({taken.front().source, start, end, {}, f, true, true});
            ++suspectTotal_;
            trimSuspects();
            return mayBeTheHash;
        }
    }
    addSuspects(taken, f, digestOf, false, sentBack);
    return mayBeTheHash;
}

// The caller holds the lock. With no blocks left for the crumb it does nothing, so a second call
// for the same crumb neither vouches for anyone nor adds writers.
void SourceBlame::forgetCrumb(uint32_t crumb, bool vouch) {
    const auto at = blocks_.find(crumb);
    if (at == blocks_.end()) return;
    const std::vector<Block>& blocks = at->second;
    // The insert is the last condition on purpose: it runs only when one source wrote all the
    // blocks, and the cached ranks are dropped only when that source was not vouched for before.
    if (vouch && !blocks.empty() &&
        std::all_of(blocks.begin(), blocks.end(), [&blocks](const Block& b) { return b.source == blocks.front().source; }) &&
        vouched_.insert(blocks.front().source).second)
        ranks_.reset();
    if (vouch) {
        // Kept for the part's verdict (takeWritersIn).
        std::vector<Key>& writers = verifiedWriters_[crumb];
        for (const Block& b : blocks)
            if (std::find(writers.begin(), writers.end(), b.source) == writers.end()) writers.push_back(b.source);
    }
    blocks_.erase(at);
}

void SourceBlame::crumbVerified(uint32_t crumb) {
    Lock lock(mutex_);
    forgetCrumb(crumb, true);
}

void SourceBlame::crumbMatched(uint32_t crumb) {
    Lock lock(mutex_);
    const auto at = blocks_.find(crumb);
    if (at == blocks_.end() || at->second.empty()) return;
    const std::vector<Block>& blocks = at->second;
    if (std::all_of(blocks.begin(), blocks.end(), [&blocks](const Block& b) { return b.source == blocks.front().source; }) &&
        vouched_.insert(blocks.front().source).second)
        ranks_.reset();
}

void SourceBlame::crumbReopened(uint32_t crumb) {
    Lock lock(mutex_);
    forgetCrumb(crumb, false);
    // Done even when the crumb had no blocks: writers noted at an earlier verification did not
    // write the bytes that will replace these, and takeWritersIn would otherwise still name them.
    verifiedWriters_.erase(crumb);
}

std::vector<SourceBlame::Key> SourceBlame::writersCovering(uint32_t crumb, uint64_t length) const {
    Lock lock(mutex_);
    const auto at = blocks_.find(crumb);
    if (at == blocks_.end() || length == 0) return {};
    // Sorts a copy, because the stored order is by arrival and wrote() relies on it to drop the
    // oldest block first.
    std::vector<Block> blocks = at->second;
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.start < b.start; });
    std::vector<Key> writers;
    uint64_t covered = uint64_t{crumb} * crumbSize_;
    const uint64_t end = covered + length;
    for (const Block& b : blocks) {
        // covered is the first byte not yet accounted for. In crumb 1 (486,400 to 972,800), blocks
        // [486400, 600000) and [590000, 972800) overlap and cover it, while a second block
        // starting at 600,001 leaves byte 600,000 without a writer and the answer is empty. Blocks
        // dropped by wrote()'s limit leave such gaps too.
        if (b.start > covered) return {};
        covered = std::max(covered, b.end);
        if (std::find(writers.begin(), writers.end(), b.source) == writers.end()) writers.push_back(b.source);
    }
    return covered >= end ? writers : std::vector<Key>{};
}

std::vector<SourceBlame::Key> SourceBlame::takeWritersIn(uint32_t first, uint32_t end) {
    Lock lock(mutex_);
    std::vector<Key> writers;
    const auto add = [&writers](Key key) {
        if (std::find(writers.begin(), writers.end(), key) == writers.end()) writers.push_back(key);
    };
    for (uint32_t c = first; c < end; ++c) {
        if (const auto at = blocks_.find(c); at != blocks_.end())
            for (const Block& b : at->second) add(b.source);
        if (const auto at = verifiedWriters_.find(c); at != verifiedWriters_.end()) {
            for (const Key key : at->second) add(key);
            // Only the verified writers are used up here; blocks_ is left as it is, so the writers
            // of unverified crumbs are named again by a later call.
            verifiedWriters_.erase(at);
        }
    }
    return writers;
}

// Moves the suspects that lie wholly inside the range into a new judgement; one that reaches
// outside it stays, since part of its bytes has not verified. The cached ranks remain right,
// because ranksLocked reads suspects_ and the waiting judgements alike.
void SourceBlame::verified(uint64_t start, uint64_t end, uint64_t mark) {
    if (end <= start) return;
    Lock lock(mutex_);
    Judgement j;
    j.start = start;
    j.end = end;
    j.mark = mark;
    const auto first = static_cast<uint32_t>(start / crumbSize_);
    const auto last = static_cast<uint32_t>((end - 1) / crumbSize_);
    for (uint32_t c = first; c <= last; ++c) {
        const auto at = suspects_.find(c);
        if (at == suspects_.end()) continue;
        for (const Suspect& s : at->second)
            if (s.start >= start && s.end <= end) j.suspects.push_back(s);
        const size_t before = at->second.size();
        std::erase_if(at->second, [&](const Suspect& s) { return s.start >= start && s.end <= end; });
        suspectTotal_ -= before - at->second.size();
        if (at->second.empty()) suspects_.erase(at);
    }
    if (j.suspects.empty()) return;
    judgedTotal_ += j.suspects.size();
    judgements_.push_back(std::move(j));
}

void SourceBlame::settle(Judgement& j, bool changed) {
    // Called with the lock held.
    ranks_.reset();
    // Wrong blocks found before the bytes changed still count. The number reported is that of
    // distinct failures, so three wrong blocks in one failed check count as 1.
    for (const auto& [source, failures] : j.wrong)
        proven_.push_back({source, static_cast<uint32_t>(failures.size())});
    // Takes off the judgement's full size, as verified() added it, and the unjudged rest is
    // counted again wherever it goes. With 5 suspects and next at 2, 5 come off, then 3 are added
    // to judgedTotal_ or suspectTotal_.
    judgedTotal_ -= j.suspects.size();
    if (!changed) return;
    // The bytes verified again since: judged against those.
    const auto later = std::find_if(judgements_.begin(), judgements_.end(), [&j](const Judgement& k) {
        return k.start == j.start && k.end == j.end && k.mark != j.mark;
    });
    if (later != judgements_.end()) {
        // Appending is fine even if that judgement is partly done: its next index and its cached
        // reads stay valid, and the new suspects are compared with the bytes its own mark stands
        // for.
        later->suspects.insert(later->suspects.end(), j.suspects.begin() + static_cast<std::ptrdiff_t>(j.next),
                               j.suspects.end());
        judgedTotal_ += j.suspects.size() - j.next;
        return;
    }
    for (size_t i = j.next; i < j.suspects.size(); ++i) {
        const Suspect& s = j.suspects[i];
        suspects_[static_cast<uint32_t>(s.start / crumbSize_)].push_back(s);
        ++suspectTotal_;
    }
    trimSuspects();
}

// Takes one judgement at a time out of the queue and works on it as a local, which lets digestOf
// run without the lock. spent runs on across judgements, so the budget bounds the whole call.
bool SourceBlame::judgeSome(uint64_t budget, const VerifiedDigestOf& digestOf) {
    uint64_t spent = 0;
    for (;;) {
        Judgement j;
        {
            Lock lock(mutex_);
            if (judgements_.empty()) return false;
            // ranksLocked does not see a judgement while it is out of the queue, so the cache is
            // dropped here and again when the judgement goes back or is settled.
            ranks_.reset();
            j = std::move(judgements_.front());
            judgements_.pop_front();
        }
        bool changed = false;
        bool paused = false;
        while (j.next < j.suspects.size()) {
            const Suspect& s = j.suspects[j.next];
            if (s.wrongWhole) {
                // Its bytes failed the hash that the bytes verified here
                // match; any other place proves nothing.
                if (s.start == j.start && s.end == j.end) j.wrong[s.source].insert(s.failure);
                ++j.next;
                continue;
            }
            const std::pair<uint64_t, uint64_t> place{s.start, s.end};
            auto known = j.read.find(place);
            if (known == j.read.end()) {
                const uint64_t length = s.end - s.start;
                Hash128 digest;
                bool ok = false;
                // Past the judgement's bound the rest go unjudged.
                if (length <= j.budget) {
                    // The spent > 0 test lets the first place through whatever its size, so each
                    // call makes progress. With a budget of 1,000,000 and places of 486,400 bytes,
                    // two are read (972,800) and the third pauses the call, as it would reach
                    // 1,459,200.
                    if (spent > 0 && spent + length > budget) {
                        paused = true;
                        break;
                    }
                    spent += length;
                    j.budget -= length;
                    const Read r = digestOf(s.start, s.end, j.mark, digest);
                    if (r == Read::Changed) {
                        changed = true;
                        // Leaves next on this suspect, so settle() passes it on with the rest
                        // instead of counting it as judged.
                        break;
                    }
                    ok = r == Read::Ok;
                }
                known = j.read.emplace(place, std::make_pair(ok, digest)).first;
            }
            // An unreadable place or one past the bound proves nothing, and a matching digest
            // clears the block; in each case the suspect is simply dropped with the judgement.
            if (known->second.first && !known->second.second.equals(s.digest)) j.wrong[s.source].insert(s.failure);
            ++j.next;
        }
        Lock lock(mutex_);
        if (paused) {
            ranks_.reset();
            // Goes back to the front with next, the remaining bound and the digests already read,
            // so the next call resumes at the same suspect and reads no place twice.
            judgements_.push_front(std::move(j));
            return true;
        }
        settle(j, changed);
    }
}

bool SourceBlame::judging() const {
    Lock lock(mutex_);
    return !judgements_.empty();
}

// Works through the whole queue, including judgements that waited before this call, and reads them
// all through digestOf. The mark is ignored and Changed is never answered, so the caller must keep
// the bytes unchanged meanwhile. kMaxJudgedBytes still applies to each judgement.
void SourceBlame::judge(uint64_t start, uint64_t end, const DigestOf& digestOf) {
    verified(start, end, 0);
    judgeSome(UINT64_MAX, [&digestOf](uint64_t s, uint64_t e, uint64_t, Hash128& out) {
        return digestOf(s, e, out) ? Read::Ok : Read::Unreadable;
    });
}

// Empties the list as it returns it. A source can appear more than once, since each judgement adds
// its own entry.
std::vector<SourceBlame::Proven> SourceBlame::takeProven() {
    Lock lock(mutex_);
    return std::exchange(proven_, {});
}

bool SourceBlame::Suspects::has(Key source) const {
    return std::find(senders.begin(), senders.end(), source) != senders.end();
}

SourceBlame::Rank SourceBlame::rankIn(const std::map<Key, Rank>& ranks, Key source) {
    const auto at = ranks.find(source);
    return at == ranks.end() ? Rank::Unknown : at->second;
}

// Senders that failed alone sort last, so the first dueInOrder entries are exactly the others. For
// A Unknown, B FailedAlone and C Vouched the order becomes C, A, B with dueInOrder 2: failure
// count 1 makes C due, 2 makes A due, 3 makes C due again. If all failed alone the count is 0,
// which due() takes as all of them.
void SourceBlame::Suspects::prefer(const std::map<Key, Rank>& ranks) {
    std::stable_sort(senders.begin(), senders.end(),
                     [&ranks](Key a, Key b) { return rankIn(ranks, a) > rankIn(ranks, b); });
    dueInOrder = static_cast<size_t>(std::count_if(senders.begin(), senders.end(), [&ranks](Key key) {
        return rankIn(ranks, key) != Rank::FailedAlone;
    }));
}

SourceBlame::Suspects SourceBlame::suspectsIn(uint32_t first, uint32_t end) const {
    Lock lock(mutex_);
    Suspects out;
    std::map<Key, uint64_t> bytes;
    std::set<uint64_t> failures;
    for (uint32_t c = first; c < end; ++c) {
        const auto at = suspects_.find(c);
        if (at == suspects_.end()) continue;
        for (const Suspect& s : at->second) {
            // Sums block lengths, so a place a source sent wrongly in two failures counts twice,
            // and a whole-part suspect adds the part's full length at its first crumb.
            bytes[s.source] += s.end - s.start;
            failures.insert(s.failure);
        }
    }
    for (const auto& [source, n] : bytes) out.senders.push_back(source);
    // Most bytes first; ties in key order, the same on every call.
    std::stable_sort(out.senders.begin(), out.senders.end(),
                     [&bytes](Key a, Key b) { return bytes[a] > bytes[b]; });
    // Counts distinct failure numbers. It is at least 1 whenever there are senders, which due()
    // needs for its failures - 1.
    out.failures = failures.size();
    return out;
}

std::map<SourceBlame::Key, SourceBlame::Rank> SourceBlame::ranks() const {
    Lock lock(mutex_);
    if (!ranks_) ranks_ = ranksLocked();
    return *ranks_;
}

SourceBlame::Rank SourceBlame::rankOf(Key source) const {
    Lock lock(mutex_);
    // With none of these records ranksLocked would return an empty map, so the answer is known
    // without building the cache.
    if (vouched_.empty() && suspects_.empty() && judgements_.empty()) return Rank::Unknown;
    if (!ranks_) ranks_ = ranksLocked();
    return rankIn(*ranks_, source);
}

// The order matters: vouched sources are entered first and a suspect that failed alone overwrites
// them, so FailedAlone wins over Vouched. In a judgement only suspects from next on count, as the
// earlier ones have been judged.
std::map<SourceBlame::Key, SourceBlame::Rank> SourceBlame::ranksLocked() const {
    std::map<Key, Rank> ranks;
    for (const Key key : vouched_) ranks[key] = Rank::Vouched;
    for (const auto& [crumb, list] : suspects_)
        for (const Suspect& s : list)
            if (s.alone) ranks[s.source] = Rank::FailedAlone;
    for (const Judgement& j : judgements_)
        for (size_t i = j.next; i < j.suspects.size(); ++i)
            if (j.suspects[i].alone) ranks[j.suspects[i].source] = Rank::FailedAlone;
    return ranks;
}

std::vector<uint32_t> SourceBlame::crumbsSuspecting(Key source) const {
    Lock lock(mutex_);
    std::vector<uint32_t> crumbs;
    for (const auto& [crumb, list] : suspects_)
        if (std::any_of(list.begin(), list.end(), [source](const Suspect& s) { return s.source == source; }))
            crumbs.push_back(crumb);
    // suspects_ is an unordered map, so the crumb order has to be made here.
    std::sort(crumbs.begin(), crumbs.end());
    return crumbs;
}

std::vector<Gap> SourceBlame::writtenBy(Key source) const {
    Lock lock(mutex_);
    std::vector<Gap> ranges;
    for (const auto& [crumb, blocks] : blocks_)
        for (const Block& b : blocks)
            if (b.source == source) ranges.push_back({b.start, b.end});
    // A crumb whose hash failed too often keeps its bytes for the part hash
    // to judge: the source's failed bytes may still stand there.
    for (const auto& [crumb, list] : suspects_)
        for (const Suspect& s : list)
            if (s.source == source && !s.wrongWhole) ranges.push_back({s.start, s.end});
    std::sort(ranges.begin(), ranges.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    return ranges;
}

// Drops the source's blocks, its waiting suspects, its vouching and any proof not yet taken.
// suspectTotal_ is lowered by what each crumb's list lost, as trimSuspects depends on it.
void SourceBlame::forget(Key source) {
    Lock lock(mutex_);
    ranks_.reset();
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        std::erase_if(it->second, [source](const Block& b) { return b.source == source; });
        it = it->second.empty() ? blocks_.erase(it) : std::next(it);
    }
    for (auto it = suspects_.begin(); it != suspects_.end();) {
        const size_t before = it->second.size();
        std::erase_if(it->second, [source](const Suspect& s) { return s.source == source; });
        suspectTotal_ -= before - it->second.size();
        it = it->second.empty() ? suspects_.erase(it) : std::next(it);
    }
    vouched_.erase(source);
    // Judgements under way keep its suspects: a proof that comes names its
    // id, which no later source has.
    std::erase_if(proven_, [source](const Proven& p) { return p.source == source; });
}

size_t SourceBlame::blockCount() const {
    Lock lock(mutex_);
    size_t n = 0;
    for (const auto& [crumb, blocks] : blocks_) n += blocks.size();
    return n;
}

size_t SourceBlame::suspectCount() const {
    Lock lock(mutex_);
    // judgedTotal_ also covers a judgement that judgeSome has out of the queue, so suspects being
    // read are still counted.
    return suspectTotal_ + judgedTotal_;
}
