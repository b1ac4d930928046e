/*
 * Collects crumb-hash sets claimed by peers and settles on one by comparing them with the digests
 * of parts. claim() stores a set under its digest, partVerified() keeps the first claim that
 * agrees with every verified part, and partFailed() throws out claims that match a failed one. The
 * caller collects the winner with takeAgreed() and reports back through agreedNotHeld() or
 * shownWrong(). Refused digests and their senders are remembered, so that claim() and
 * mayTakeFrom() can turn them away. The private helpers that touch this state expect mutex_ to be
 * locked already.
 */
#include "transfer/download/CrumbHashSets.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "core/hash/MD4.h"

using Lock = std::lock_guard<std::mutex>;

// This digest is a set's identity in the claims, the refusals and the saved texts. It covers the
// crumbs in order, so the same values in another order are another set.
Hash128 CrumbHashSets::digestOf(const std::vector<uint64_t>& crumbs) {
    Hash128 digest;
    md4HashBuffer(digest, crumbs.data(), crumbs.size() * sizeof(uint64_t));
    return digest;
}

bool CrumbHashSets::hasClaimOf(const UserMeta& user) const {
    return std::any_of(claims_.begin(), claims_.end(), [&user](const Claim& c) {
        return std::any_of(c.senders.begin(), c.senders.end(), [&user](const Sender& s) { return s.user.matches(&user); });
    });
}

bool CrumbHashSets::claim(const std::vector<uint64_t>& crumbs, const std::optional<Sender>& sender) {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    // Once a set is held no claims are gathered, until agreedNotHeld() or shownWrong() lets it go.
    if (held_ || findRefused(digest) != nullptr) return false;
    // One claim a peer: another set from it is passed over.
    if (sender && hasClaimOf(sender->user)) return false;
    const auto same = std::find_if(claims_.begin(), claims_.end(),
                                   [&digest](const Claim& c) { return c.digest.equals(digest); });
    if (same != claims_.end()) {
        // A sender past the limit is not recorded, though the claim still counts as taken.
        if (sender && same->senders.size() < kMaxClaimSenders) same->senders.push_back(*sender);
        return true;
    }
    // Only the first sender of each claim counts towards its address's share; joining an existing
    // claim uses up none. Senders with address 0 have no such limit.
    if (sender && sender->address != 0 &&
        std::count_if(claims_.begin(), claims_.end(), [&sender](const Claim& c) {
            return !c.senders.empty() && c.senders.front().address == sender->address;
        }) >= static_cast<std::ptrdiff_t>(kMaxClaimsPerAddress))
        return false;
    Claim added{digest, crumbs, {}};
    if (sender) added.senders.push_back(*sender);
    // A claim every crumb of a part that failed matched vouches for wrong
    // bytes, whenever it comes.
    for (const auto& [firstCrumb, digests] : failedParts_) {
        // With a failed part {5, 6} at crumb 0, a claim {5, 6, 7} is refused here, while {5, 9, 7}
        // passes.
        if (!matches(added, firstCrumb, digests)) continue;
        refuse(added.digest, true);
        for (const Sender& s : added.senders) senderOfWrongSet(s, true);
        return false;
    }
    // The oldest claim is dropped without being refused, so it can be claimed again.
    if (claims_.size() >= kMaxClaims) claims_.erase(claims_.begin());
    claims_.push_back(std::move(added));
    // Parts may have verified before this set came, so it is judged at once. The true below means
    // only that it was accepted for judging; it may already have been refused.
    judgeClaims();
    return true;
}

bool CrumbHashSets::holdsSet() const {
    Lock lock(mutex_);
    return held_.has_value();
}

bool CrumbHashSets::heldSetSentBy(uint64_t sourceId) const {
    Lock lock(mutex_);
    // Id 0 marks a sender read by holdLoaded() and not yet matched by recognise(), so it must
    // never count as a hit.
    return held_ && sourceId != 0 && std::any_of(setSenders_.begin(), setSenders_.end(),
                                                 [sourceId](const Sender& s) { return s.sourceId == sourceId; });
}

bool CrumbHashSets::heldSendersKnown() const {
    Lock lock(mutex_);
    return held_ && !sendersUnknown_;
}

void CrumbHashSets::recognise(uint64_t sourceId, const UserMeta& user) {
    Lock lock(mutex_);
    if (!held_ || sourceId == 0) return;
    // Only senders without an id are filled in; an id once set stays.
    for (Sender& s : setSenders_)
        if (s.sourceId == 0 && s.user.matches(&user)) s.sourceId = sourceId;
}

std::string CrumbHashSets::sendersText() const {
    Lock lock(mutex_);
    if (!held_ || sendersUnknown_) return "";
    // The digest goes first so that holdLoaded() can tell which set the senders belong to.
    std::string text = held_->toHexString();
    for (const Sender& s : setSenders_) {
        text += ' ';
        text += s.user.userId().toHexString();
        text += ':' + std::to_string(s.user.address()) + ':' + std::to_string(s.user.port());
    }
    return text;
}

void CrumbHashSets::holdLoaded(const std::vector<uint64_t>& crumbs, const std::string& text) {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    held_ = digest;
    setSenders_.clear();
    toHold_.reset();
    claims_.clear();
    std::istringstream words(text);
    std::string word;
    Hash128 named;
    // The first word must be the digest of these very crumbs. Otherwise the text belongs to
    // another set, and its senders must not be blamed for this one.
    sendersUnknown_ = !(words >> word) || word.size() != 32 || !named.parseHex(word.c_str()) || !named.equals(digest);
    if (sendersUnknown_) return;
    while (words >> word && setSenders_.size() < kMaxClaimSenders) {
        // <32 hex user id>:<address>:<port>
        Hash128 id;
        // 36 is the shortest possible word: 32 hex digits, two colons and one digit each for
        // address and port. A malformed word is skipped and the rest are still read.
        if (word.size() < 36 || word[32] != ':' || !id.parseHex(word.substr(0, 32).c_str())) continue;
        const size_t colon = word.find(':', 33);
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long long address = std::strtoull(word.c_str() + 33, &end, 10);
        // The number must end exactly at the second colon, so "12x:80" is skipped. A value too
        // large for strtoull comes back as its maximum and fails the range check.
        if (end != word.c_str() + colon || address > 0xFFFFFFFFull) continue;
        const unsigned long long port = std::strtoull(word.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || end == word.c_str() + colon + 1 || port > 0xFFFF) continue;
        UserMeta user(static_cast<uint32_t>(address), static_cast<uint16_t>(port));
        user.setUserId(id);
        // Source ids are not saved, so the sender starts with 0 until recognise() finds it.
        setSenders_.push_back({0, user, static_cast<uint32_t>(address)});
    }
}

size_t CrumbHashSets::claimCount() const {
    Lock lock(mutex_);
    return claims_.size();
}

bool CrumbHashSets::matches(const Claim& claim, uint32_t firstCrumb, const std::vector<uint64_t>& digests) {
    // The first test keeps the subtraction from wrapping. With 10 crumbs and firstCrumb 8, three
    // digests exceed the two left and do not match. An empty list would match, which is why
    // partVerified() and partFailed() turn it away.
    if (firstCrumb > claim.crumbs.size() || digests.size() > claim.crumbs.size() - firstCrumb) return false;
    return std::equal(digests.begin(), digests.end(), claim.crumbs.begin() + firstCrumb);
}

size_t CrumbHashSets::judgeClaims() {
    size_t refusedCount = 0;
    // Without a verified part there is nothing to judge by, so the claims stay. With one, the loop
    // below empties claims_.
    if (verifiedParts_.empty()) return refusedCount;
    for (auto claim = claims_.begin(); claim != claims_.end();) {
        const bool agrees = std::all_of(verifiedParts_.begin(), verifiedParts_.end(), [&claim](const auto& part) {
            return matches(*claim, part.first, part.second);
        });
        // The first agreeing claim, in order of arrival, wins. A later one that agrees too is
        // dropped without blame to its senders.
        if (agrees && !held_) {
            held_ = claim->digest;
            setSenders_ = claim->senders;
            sendersUnknown_ = false;
            toHold_ = Agreed{claim->crumbs, claim->senders};
        } else if (!agrees) {
            // Its senders' bytes may be right: they only send no more sets.
            ++refusedCount;
            refuse(claim->digest, false);
            for (const Sender& sender : claim->senders) senderOfWrongSet(sender, false);
        }
        // The digest and senders are used above, so the claim may be erased only now.
        claim = claims_.erase(claim);
    }
    return refusedCount;
}

size_t CrumbHashSets::partVerified(uint32_t firstCrumb, const std::vector<uint64_t>& digests) {
    Lock lock(mutex_);
    if (digests.empty()) return 0;
    // A part verified again replaces its earlier digests. The list is kept after a set is held, so
    // that new claims can be judged should that set be given up.
    std::erase_if(verifiedParts_, [firstCrumb](const auto& part) { return part.first == firstCrumb; });
    verifiedParts_.emplace_back(firstCrumb, digests);
    return judgeClaims();
}

size_t CrumbHashSets::partFailed(uint32_t firstCrumb, const std::vector<uint64_t>& digests) {
    Lock lock(mutex_);
    if (digests.empty() || held_) return 0;
    std::erase_if(failedParts_, [firstCrumb](const auto& part) { return part.first == firstCrumb; });
    if (failedParts_.size() >= kMaxFailedParts) failedParts_.erase(failedParts_.begin());
    failedParts_.emplace_back(firstCrumb, digests);
    // The predicate also records the refusal. That works because refuse() and senderOfWrongSet()
    // change other lists, never claims_.
    return std::erase_if(claims_, [&](const Claim& claim) {
        if (!matches(claim, firstCrumb, digests)) return false;
        refuse(claim.digest, true);
        for (const Sender& sender : claim.senders) senderOfWrongSet(sender, true);
        return true;
    });
}

std::optional<CrumbHashSets::Agreed> CrumbHashSets::takeAgreed() {
    Lock lock(mutex_);
    // The agreed set is handed over once; held_ stays set, so claims remain closed.
    return std::exchange(toHold_, std::nullopt);
}

void CrumbHashSets::agreedNotHeld() {
    Lock lock(mutex_);
    // The digest is not refused, so the same set may be claimed again.
    held_.reset();
    setSenders_.clear();
}

const CrumbHashSets::Refused* CrumbHashSets::findRefused(const Hash128& digest) const {
    const auto at = std::find_if(refused_.begin(), refused_.end(),
                                 [&digest](const Refused& r) { return r.digest.equals(digest); });
    return at == refused_.end() ? nullptr : &*at;
}

bool CrumbHashSets::refused(const std::vector<uint64_t>& crumbs) const {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    return findRefused(digest) != nullptr;
}

void CrumbHashSets::refuse(const Hash128& digest, bool poisoned) {
    if (const Refused* known = findRefused(digest)) {
        // A verdict only gets worse: a poisoned one stands, and a plain one is replaced when the
        // set proves poisoned. Returning early also leaves refusedChanged_ untouched when nothing
        // is new.
        if (known->poisoned || !poisoned) return;
        std::erase_if(refused_, [&digest](const Refused& r) { return r.digest.equals(digest); });
    }
    if (refused_.size() >= kMaxRefused) refused_.erase(refused_.begin());
    refused_.push_back({digest, poisoned});
    refusedChanged_ = true;
}

void CrumbHashSets::senderOfWrongSet(const Sender& sender, bool poisoned) {
    if (std::none_of(liars_.begin(), liars_.end(), [&sender](const UserMeta& u) { return u.matches(&sender.user); })) {
        if (liars_.size() >= kMaxLiars) liars_.erase(liars_.begin());
        liars_.push_back(sender.user);
    }
    // liars_ names a user once, but wrong_ gets an entry for each poisoned set, so
    // takeWrongSenders() can return a sender more than once.
    if (poisoned) wrong_.push_back(sender);
}

void CrumbHashSets::shownWrong(const std::vector<uint64_t>& crumbs, bool poisoned) {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    ++wrongCount_;
    refuse(digest, poisoned);
    // The set held disputed right bytes, or vouched for wrong ones: its
    // senders are proven bad either way.
    if (held_ && held_->equals(digest))
        for (const Sender& sender : setSenders_) senderOfWrongSet(sender, true);
    held_.reset();
    setSenders_.clear();
    sendersUnknown_ = false;
}

void CrumbHashSets::sentRefused(const Sender& sender, const std::vector<uint64_t>& crumbs) {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    const Refused* known = findRefused(digest);
    // The earlier verdict decides: only a set known as poisoned reports its sender through wrong_.
    // One no longer in refused_ counts as merely wrong.
    senderOfWrongSet(sender, known != nullptr && known->poisoned);
}

uint32_t CrumbHashSets::wrongCount() const {
    Lock lock(mutex_);
    return wrongCount_;
}

bool CrumbHashSets::mayTakeFrom(const UserMeta& user) const {
    Lock lock(mutex_);
    return std::none_of(liars_.begin(), liars_.end(), [&user](const UserMeta& u) { return u.matches(&user); });
}

std::vector<CrumbHashSets::Sender> CrumbHashSets::takeWrongSenders() {
    Lock lock(mutex_);
    return std::exchange(wrong_, {});
}

bool CrumbHashSets::takeRefusedChanged() {
    Lock lock(mutex_);
    return std::exchange(refusedChanged_, false);
}

std::string CrumbHashSets::refusedText() const {
    Lock lock(mutex_);
    std::string text;
    for (const Refused& r : refused_) {
        if (!text.empty()) text += ' ';
        // Each word is P or W followed by the digest in hex. The oldest comes first, so reading
        // the text back keeps the order in which refuse() evicts.
        text += r.poisoned ? 'P' : 'W';
        text += r.digest.toHexString();
    }
    return text;
}

void CrumbHashSets::readRefusedText(const std::string& text) {
    std::istringstream words(text);
    std::string word;
    Lock lock(mutex_);
    // What the record holds already is no change.
    const bool changed = refusedChanged_;
    while (words >> word) {
        Hash128 digest;
        // 33 is the letter plus 32 hex digits; other words are skipped.
        if (word.size() == 33 && (word[0] == 'P' || word[0] == 'W') && digest.parseHex(word.c_str() + 1))
            refuse(digest, word[0] == 'P');
    }
    // refuse() raises the flag for each new entry. Putting the old value back keeps loading from
    // looking like a change, while one already pending is still reported.
    refusedChanged_ = changed;
}
