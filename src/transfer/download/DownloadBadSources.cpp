// Bad sources: the failures and proofs of the blame ledger, the drops that
// follow, and which failed crumbs a source leaves to the others (see
// SourceBlame, FailedCrumbs and FailedCrumbRule).
#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/bits/boolarray.h"
#include "core/ui/AppUI.h"
#include "i4min/string/i4_str.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "transfer/download/Download.h"
#include "transfer/download/FailedCrumbRule.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"

static_assert(static_cast<int>(SourceBlame::Rank::FailedAlone) == failed_crumb::kRankFailedAlone &&
              static_cast<int>(SourceBlame::Rank::Unknown) == failed_crumb::kRankUnknown &&
              static_cast<int>(SourceBlame::Rank::Vouched) == failed_crumb::kRankVouched);

namespace {
constexpr uint64_t kCrumbBytes = kCrumbSize;
}  // namespace

SourceBlame::DigestOf Download::fileDigests() const {
    PartialFile* partial = partial_;
    return [partial](uint64_t s, uint64_t e, Hash128& out) { return partial != nullptr && partial->hashRange(s, e, out); };
}

void Download::crumbRefused(uint32_t crumb) {
    // Nobody is charged before proof: the crumb's blocks are suspects until
    // the bytes that come in their place verify with the part.
    const bool newSender = blame_.crumbRefused(crumb, fileDigests());
    failedCrumbs_.failed(crumb, crumb + 1, !newSender, false);
    addresses_.noteCrumbFailed(crumb);
}

void Download::partFailed(uint32_t part, bool unvouchedOnly) {
    if (partial_ == nullptr || part >= partial_->partCount()) return;
    const uint32_t first = part * kCrumbsPerPart;
    const uint32_t end = std::min(first + kCrumbsPerPart, numCrumbs());
    // The crumbs going back alone: the set disputed them, or only their own
    // senders' set matched them.
    std::vector<SourceBlame::SentBack> sentBack;
    for (uint32_t c = first; c < end && unvouchedOnly; ++c) {
        const CrumbStanding standing = partial_->crumbStanding(c);
        if (standing == CrumbStanding::Disputed || standing == CrumbStanding::OwnSet)
            sentBack.push_back({c, standing == CrumbStanding::Disputed});
    }
    const bool newSender =
        blame_.partFailed(partial_->partStart(part), partial_->partEnd(part), fileDigests(), sentBack);
    if (unvouchedOnly) {
        // They fail as crumbs: asked first of those who did not write them.
        // The crumbs that stay did not fail.
        for (const SourceBlame::SentBack& back : sentBack)
            failedCrumbs_.failed(back.crumb, back.crumb + 1, !newSender, false, true);
    } else {
        // A part going back whole: asked first of those who wrote none of it.
        failedCrumbs_.failed(first, end, !newSender, true);
    }
    addresses_.notePartFailed(part);
    judgeCrumbClaims(part, false);
}

void Download::partVerified(uint32_t part) {
    PartialFile* partial = partial_;
    if (partial == nullptr || part >= partial->partCount()) return;
    const uint32_t first = part * kCrumbsPerPart;
    const uint32_t end = std::min(first + kCrumbsPerPart, numCrumbs());
    failedCrumbs_.verified(first, end);
    // The blocks of crumbs the set held passed were kept for this verdict.
    for (uint32_t c = first; c < end; ++c) blame_.crumbVerified(c);
    // Its writers' addresses are cleared by the next tick, once every crumb
    // of it has been told (chargeAddressesOfParts).
    addresses_.notePartVerified(part);
    judgeCrumbClaims(part, true);
    // Judged later, in bounded steps (judgeSuspects), while the part's
    // bytes stay the ones that verified.
    blame_.verified(partial->partStart(part), partial->partEnd(part), partial->partEpoch(part));
}

void Download::judgeSuspects(uint64_t budget) {
    PartialFile* partial = partial_;
    if (partial == nullptr || !blame_.judging()) return;
    using Read = SourceBlame::Read;
    blame_.judgeSome(budget, [partial](uint64_t s, uint64_t e, uint64_t epoch, Hash128& out) {
        const auto part = static_cast<uint32_t>(s / kPartSize);
        if (partial->partEpoch(part) != epoch) return Read::Changed;
        const bool read = partial->hashRange(s, e, out);
        if (partial->partEpoch(part) != epoch) return Read::Changed;
        return read ? Read::Ok : Read::Unreadable;
    });
}

void Download::dropBadSources() {
    dropWrongCrumbSetSenders();
    for (const SourceBlame::Proven& proven : blame_.takeProven()) {
        // By id: a source gone since its bytes were judged is not listed,
        // nor is any later one at its address.
        const auto at = std::find_if(sources_.begin(), sources_.end(),
                                     [&proven](const FileSourceInterface* s) { return s->id() == proven.source; });
        if (at == sources_.end()) continue;
        FileSourceInterface* source = *at;
        // Proven again by a judgement that was under way: dropped already.
        const UserMeta* user = source->getUser();
        const bool dropped = isDroppedSource(source) || (user != nullptr &&
                                                         dynamic_cast<OtherFileSource*>(source) == nullptr &&
                                                         isDropped(*user));
        // The last source that may still bring what is missing stays:
        // dropped, it would stop the download for good, while kept it is
        // asked again (a peer that sent one crumb wrong sends it right the
        // next time).
        const bool othersLeft = std::any_of(sources_.begin(), sources_.end(), [this, source](FileSourceInterface* other) {
            return other != source && mayBringMissing(other);
        });
        if (dropped || (!othersLeft && partial_ != nullptr && !partial_->isComplete()))
            blame_.forget(source->id());
        else
            dropSource(*source, proven.failures, true);
    }
    chargeAddressesOfParts();
}

void Download::dropSource(FileSourceInterface& source, uint32_t failures, bool itsBytes) {
    const bool handler = dynamic_cast<OtherFileSource*>(&source) != nullptr;
    std::string name = source.getUserName();
    if (const UserMeta* user = source.getUser(); user != nullptr && !handler) {
        if (!isDropped(*user)) dropped_.push_back(*user);
        if (name.empty()) {
            i4_str locator;
            name = user->toLocator(locator);
        }
    }
    if (auto* other = dynamic_cast<OtherFileSource*>(&source)) {
        droppedLinks_.push_back(other->link());
        droppedSources_.push_back(&source);
    } else {
        addresses_.proven(addressOf(source), highestSourceId());
    }
    if (AppUI* ui = theAppUI())
        ui->printLine("Dropped source %s of %s: its data failed verification %u times", name.c_str(),
                      fileName().c_str(), failures);
    // Only the failed rounds its bytes were in are explained: the rounds
    // (and back-offs) other writers grew elsewhere stay.
    const std::vector<uint32_t> crumbs = blame_.crumbsSuspecting(source.id());
    const auto inParts = [&crumbs](uint32_t crumb) {
        const uint32_t first = crumb / kCrumbsPerPart * kCrumbsPerPart;
        const auto at = std::lower_bound(crumbs.begin(), crumbs.end(), first);
        return at != crumbs.end() && *at < first + kCrumbsPerPart;
    };
    failedCrumbs_.explained([&](uint32_t crumb, const FailedCrumbs::Round& round) {
        return round.wholePart ? inParts(crumb) : std::binary_search(crumbs.begin(), crumbs.end(), crumb);
    });
    source.toBadSource();
    if (itsBytes && partial_ != nullptr) {
        for (const Gap& range : blame_.writtenBy(source.id())) {
            if (range.end <= range.start) continue;
            partial_->dropUnverified(range.start, range.end);
            progress_.refreshCrumbRange(range.start, range.end);
            // The places of its failed bytes may hold others' bytes by now,
            // which went missing with them: who wrote what in those crumbs
            // is forgotten, so that nobody is charged later for bytes that
            // another sends there.
            const auto first = static_cast<uint32_t>(range.start / kCrumbBytes);
            const auto last = static_cast<uint32_t>((range.end - 1) / kCrumbBytes);
            for (uint32_t c = first; c <= last && c < numCrumbs(); ++c)
                if (!partial_->crumbVerified(c)) blame_.crumbReopened(c);
        }
    }
    blame_.forget(source.id());
    countChange();
}

uint64_t Download::highestSourceId() const {
    uint64_t highest = 0;
    for (const FileSourceInterface* source : sources_) highest = std::max(highest, source->id());
    return highest;
}

uint32_t Download::listedAddressOf(SourceBlame::Key key) const {
    const auto at = std::find_if(sources_.begin(), sources_.end(),
                                 [key](const FileSourceInterface* s) { return s->id() == key; });
    return at == sources_.end() ? 0 : addressOf(**at);
}

void Download::chargeAddressesOfParts() {
    // A part that verified clears the addresses its bytes came from (not
    // whichever address had the turn) and ends the waiting.
    for (const uint32_t part : addresses_.takeVerifiedParts()) {
        if (partial_ == nullptr || part >= partial_->partCount()) continue;
        const uint32_t first = part * kCrumbsPerPart;
        std::vector<uint32_t> writers;
        for (const SourceBlame::Key key : blame_.takeWritersIn(first, std::min(first + kCrumbsPerPart, numCrumbs()))) {
            const uint32_t from = listedAddressOf(key);
            if (from != 0 && std::find(writers.begin(), writers.end(), from) == writers.end()) writers.push_back(from);
        }
        addresses_.partVerified(writers);
    }
    // Crumbs that failed end the go of their writers' address (no charge:
    // a part's verdict is what counts).
    for (const uint32_t crumb : addresses_.takeFailedCrumbs()) {
        std::vector<uint32_t> from;
        const SourceBlame::Suspects suspects = blame_.suspectsIn(crumb, crumb + 1);
        for (const SourceBlame::Key key : suspects.senders) from.push_back(listedAddressOf(key));
        addresses_.crumbsFailed(from, suspects.senders);
    }
    // The parts that failed since the last look count as one failure, each
    // address in them charged once.
    std::vector<uint32_t> failedFrom;
    std::vector<SourceBlame::Key> failedSenders;
    bool anyFailed = false;
    for (const uint32_t part : addresses_.takeFailedParts()) {
        if (partial_ == nullptr || part >= partial_->partCount()) continue;
        const uint32_t first = part * kCrumbsPerPart;
        const SourceBlame::Suspects suspects = blame_.suspectsIn(first, std::min(first + kCrumbsPerPart, numCrumbs()));
        // The addresses of the senders of the part's failed bytes (0: a
        // sender no longer listed).
        std::vector<uint32_t> addresses;
        std::vector<std::vector<SourceBlame::Key>> senders;
        for (const SourceBlame::Key key : suspects.senders) {
            const uint32_t from = listedAddressOf(key);
            const auto known = std::find(addresses.begin(), addresses.end(), from);
            if (known == addresses.end()) {
                addresses.push_back(from);
                senders.push_back({key});
            } else {
                senders[static_cast<size_t>(known - addresses.begin())].push_back(key);
            }
        }
        anyFailed = true;
        for (const SourceBlame::Key key : suspects.senders)
            if (std::find(failedSenders.begin(), failedSenders.end(), key) == failedSenders.end())
                failedSenders.push_back(key);
        for (const uint32_t a : addresses)
            if (std::find(failedFrom.begin(), failedFrom.end(), a) == failedFrom.end()) failedFrom.push_back(a);
        // Every failed byte came from addresses proven bad before: each of
        // them is proven bad again, with its senders.
        const bool allProven = !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [this](uint32_t a) {
            return a != 0 && addresses_.proofs(a) > 0;
        });
        if (!allProven) continue;
        for (size_t i = 0; i < addresses.size(); ++i) addresses_.proven(addresses[i], highestSourceId(), senders[i]);
    }
    if (anyFailed) addresses_.partsFailed(failedFrom, failedSenders);
}

void Download::followAddresses() {
    for (const FileSourceInterface* source : sources_) {
        const auto at = listedAt_.find(source->id());
        if (at == listedAt_.end()) continue;
        Listing& listing = at->second;
        if (ConnectionInterface* connection = source->connection())
            if (const uint32_t ip = connection->remoteIp(); ip != 0) listing.connectedFrom = ip;
        const uint32_t address = addressOf(*source);
        if (address == listing.counted) continue;
        addresses_.unlisted(listing.counted);
        addresses_.listed(address);
        listing.counted = address;
    }
}

void Download::offerAddressTurn() {
    followAddresses();
    if (addresses_.failures() == 0) return;
    std::vector<AddressLedger::Waiting> waiting;
    for (const FileSourceInterface* source : sources_) {
        const uint32_t code = source->getStateCode();
        // A resting source may come back for its turn (an idle turn ends
        // soon and is not counted). One whose own bytes vouch for it needs
        // none.
        if (code == fss::kBadSource || code == fss::kGone || code == fss::kPaused || isDroppedSource(source) ||
            vouchedFor(*source))
            continue;
        const uint32_t address = addressOf(*source);
        // One held after a proof stays held: the turn goes to another.
        if (address == 0 || addresses_.heldAfterProof(address, source->id())) continue;
        waiting.push_back({address, source->id(), blame_.rankOf(source->id()) == SourceBlame::Rank::FailedAlone});
    }
    addresses_.offer(waiting);
}

bool Download::mayBringMissing(const FileSourceInterface* source) const {
    const uint32_t code = source->getStateCode();
    if (code == fss::kBadSource || code == fss::kGone || isDroppedSource(source)) return false;
    // A handler's source has no crumb map: it may bring any byte.
    const boolarray* offered = source->getCrumbMap();
    const uint32_t crumbs = numCrumbs();
    if (partial_ == nullptr || offered == nullptr || offered->count() != crumbs) return true;
    const uint64_t size = partial_->size();
    for (uint32_t c = 0; c < crumbs; ++c)
        if (offered->get(c) && partial_->missingBytesInRange(c * kCrumbBytes, std::min(size, (c + 1) * kCrumbBytes)) > 0)
            return true;
    return false;
}

bool Download::isDroppedSource(const FileSourceInterface* source) const {
    Guard guard(mutex_);
    return std::find(droppedSources_.begin(), droppedSources_.end(), source) != droppedSources_.end();
}

std::function<bool(uint32_t)> Download::crumbsLeftBy(const FileSourceInterface* asker) {
    // Whether a source other than the asker would fetch crumb c now. One
    // that sends nothing for what it holds, or far slower than the asker,
    // does not: the asker would take its ranges.
    const auto atHand = [asker](const FileSourceInterface* other) {
        if (dynamic_cast<const OtherFileSource*>(other) != nullptr) return true;
        if (other->getStateCode() != fss::kTransferring || other->isSilent()) return false;
        double theirs = 0.0;
        double mine = 0.0;
        return !(other->measuredRate(theirs) && asker->measuredRate(mine) &&
                 mine > FileSourceInterface::kStealSpeedRatio * theirs);
    };
    const auto offers = [this](const FileSourceInterface* other, uint32_t crumb) {
        const boolarray* offered = other->getCrumbMap();
        return offered == nullptr || offered->count() != numCrumbs() || offered->get(crumb);
    };
    // The sources' ranks are read once, the part's suspects once per part.
    auto ranks = std::make_shared<std::optional<std::map<SourceBlame::Key, SourceBlame::Rank>>>();
    auto parts = std::make_shared<std::vector<std::pair<uint32_t, SourceBlame::Suspects>>>();
    return [=, this](uint32_t crumb) {
        const uint32_t part = crumb / kCrumbsPerPart;
        auto at = std::find_if(parts->begin(), parts->end(), [part](const auto& p) { return p.first == part; });
        if (at == parts->end()) {
            const uint32_t first = part * kCrumbsPerPart;
            parts->emplace_back(part, blame_.suspectsIn(first, std::min(first + kCrumbsPerPart, numCrumbs())));
            at = parts->end() - 1;
            if (!ranks->has_value()) *ranks = blame_.ranks();
            at->second.prefer(**ranks);
        }
        if (at->second.senders.empty()) return false;
        // Only a crumb whose own bytes failed, or a crumb of a part that
        // failed: the others of the part are anyone's. Its writers are those
        // of the failed bytes of its part when the part failed (they may be
        // anywhere in it: one that wrote the whole part is a suspect at its
        // first crumb only), else its own.
        const FailedCrumbs::Round round = failedCrumbs_.roundOf(crumb);
        SourceBlame::Suspects own;
        if (round.rounds == 0 || !round.wholePart) {
            own = blame_.suspectsIn(crumb, crumb + 1);
            if (own.senders.empty() && round.rounds == 0) return false;
            own.prefer(**ranks);
        }
        // A crumb of a failed part whose writers are not its own suspects
        // (one sender wrote the whole part) has the part's.
        const bool byPart = round.rounds == 0 || round.wholePart || own.senders.empty();
        const SourceBlame::Suspects& suspects = byPart ? at->second : own;
        failed_crumb::Facts facts;
        facts.askerWrote = suspects.has(asker->id());
        const auto rankOf = [&ranks](const FileSourceInterface* s) {
            return static_cast<int>(SourceBlame::rankIn(**ranks, s->id()));
        };
        facts.askerRank = rankOf(asker);
        facts.askerIsDue = asker->id() == suspects.due();
        // Nobody is ranked above a vouched-for non-writer.
        if (!facts.askerWrote && facts.askerRank == failed_crumb::kRankVouched) return false;
        facts.writers = static_cast<uint32_t>(suspects.senders.size());
        facts.rounds = round.rounds;
        facts.setsWord = round.setsWord;
        facts.sinceFailureMs = failedCrumbs_.sinceFailureMs(round);
        for (const FileSourceInterface* other : sources_) {
            if (other == asker || isDroppedSource(other)) continue;
            const uint32_t code = other->getStateCode();
            failed_crumb::Other o;
            o.wrote = suspects.has(other->id());
            // A source whose address is held brings nothing for now.
            o.mayBring =
                code != fss::kBadSource && code != fss::kPaused && offers(other, crumb) && !isAddressHeld(other);
            o.atHand = o.mayBring && atHand(other);
            o.isDue = other->id() == suspects.due();
            o.rank = rankOf(other);
            facts.others.push_back(o);
        }
        return failed_crumb::leaveToOthers(facts);
    };
}

void Download::askNonWriters() {
    for (const uint32_t crumb : failedCrumbs_.takeNewRounds()) {
        if (crumb >= numCrumbs()) continue;
        const uint32_t first = crumb / kCrumbsPerPart * kCrumbsPerPart;
        const SourceBlame::Suspects suspects =
            failedCrumbs_.roundOf(crumb).wholePart
                ? blame_.suspectsIn(first, std::min(first + kCrumbsPerPart, numCrumbs()))
                : blame_.suspectsIn(crumb, crumb + 1);
        // A source that did not write the failed bytes and waits out its retry
        // delay after a connection that failed connects again now; one that
        // rested with nothing to ask sees the crumb's ranges on its own.
        for (FileSourceInterface* source : std::vector<FileSourceInterface*>(sources_)) {
            if (source->getStateCode() != fss::kGone || suspects.has(source->id()) || isDroppedSource(source)) continue;
            const boolarray* offered = source->getCrumbMap();
            if (offered == nullptr || offered->count() != numCrumbs() || offered->get(crumb)) source->reset();
        }
    }
}

bool Download::isDropped(const UserMeta& user) const {
    Guard guard(mutex_);
    return std::any_of(dropped_.begin(), dropped_.end(),
                       [&user](const UserMeta& bad) { return bad.matches(&user) || user.matches(&bad); });
}
