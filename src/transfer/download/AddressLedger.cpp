#include "transfer/download/AddressLedger.h"

#include <algorithm>
#include <tuple>

#include "transfer/download/DoublingWait.h"

using Lock = std::lock_guard<std::mutex>;

int64_t AddressLedger::waitMs(uint32_t count) { return doublingWaitMs(count, kFirstWaitMs, kLongestWaitMs); }

void AddressLedger::advance(int64_t elapsedMs) {
    Lock lock(mutex_);
    if (elapsedMs > 0) nowMs_ += elapsedMs;
    if (turn_ == 0) return;
    if (nowMs_ - goActiveMs_ >= kIdleTurnMs) {
        // Nothing was handed out or received in this go for a while: the
        // next source has its go; a turn in which nothing was handed out at
        // all is not charged (nor counted for the wait: see handedOut).
        if (nextGo()) return;
        if (!turnFetched_)
            if (const auto at = entries_.find(turn_); at != entries_.end() && at->second.charges > 0)
                --at->second.charges;
        endTurn();
        return;
    }
    if (nowMs_ >= goEndsMs_ && !nextGo()) endTurn();
}

void AddressLedger::endTurn() {
    turn_ = 0;
    turnSource_ = 0;
    turnQueue_.clear();
}

bool AddressLedger::nextGo() {
    if (turnQueue_.empty() || goes_ >= kGoesPerTurn) return false;
    turnSource_ = turnQueue_.front();
    turnQueue_.erase(turnQueue_.begin());
    ++goes_;
    if (const auto at = entries_.find(turn_); at != entries_.end()) at->second.lastTurnSource = turnSource_;
    goActiveMs_ = nowMs_;
    goEndsMs_ = nowMs_ + kTurnMs;
    turnPart_ = kAnyPart;
    turnRetried_ = false;
    return true;
}

int64_t AddressLedger::nowMs() const {
    Lock lock(mutex_);
    return nowMs_;
}

const AddressLedger::Entry* AddressLedger::find(uint32_t address) const {
    const auto at = entries_.find(address);
    return at == entries_.end() ? nullptr : &at->second;
}

void AddressLedger::evictOne() {
    // The least against it goes: no source listed now, no proof, the fewest
    // charges and the least round time, then the one seen longest ago.
    const auto weight = [](const Entry& e) {
        return std::make_tuple(e.listed > 0, e.proofs > 0, e.charges + static_cast<uint32_t>(e.rounds), e.roundMs,
                               e.seenMs);
    };
    auto leaving = entries_.end();
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
        if (at->first == turn_) continue;
        if (leaving == entries_.end() || weight(at->second) < weight(leaving->second)) leaving = at;
    }
    if (leaving != entries_.end()) entries_.erase(leaving);
}

AddressLedger::Entry& AddressLedger::add(uint32_t address) {
    auto at = entries_.find(address);
    if (at == entries_.end()) {
        if (entries_.size() >= kMaxAddresses) evictOne();
        at = entries_.emplace(address, Entry{}).first;
        at->second.address = address;
    }
    at->second.seenMs = nowMs_;
    return at->second;
}

bool AddressLedger::takesTurns(const Entry& entry) {
    return !entry.cleared && entry.charges >= kFreeCharges && entry.everListed >= 2;
}

void AddressLedger::listed(uint32_t address) {
    if (address == 0) return;
    Lock lock(mutex_);
    Entry& entry = add(address);
    if (entry.listed < UINT32_MAX) ++entry.listed;
    if (entry.everListed < UINT32_MAX) ++entry.everListed;
}

void AddressLedger::unlisted(uint32_t address) {
    Lock lock(mutex_);
    if (const auto at = entries_.find(address); at != entries_.end() && at->second.listed > 0) --at->second.listed;
}

void AddressLedger::notePartFailed(uint32_t part) {
    Lock lock(mutex_);
    // A part fails once a round: a burst of failures is bounded by the
    // file's parts.
    if (std::find(failedParts_.begin(), failedParts_.end(), part) == failedParts_.end()) failedParts_.push_back(part);
}

std::vector<uint32_t> AddressLedger::takeFailedParts() {
    Lock lock(mutex_);
    return std::exchange(failedParts_, {});
}

void AddressLedger::noteCrumbFailed(uint32_t crumb) {
    Lock lock(mutex_);
    // Only a go looks at them: none is noted while no turn runs.
    if (turn_ == 0) return;
    if (std::find(failedCrumbs_.begin(), failedCrumbs_.end(), crumb) == failedCrumbs_.end())
        failedCrumbs_.push_back(crumb);
}

std::vector<uint32_t> AddressLedger::takeFailedCrumbs() {
    Lock lock(mutex_);
    return std::exchange(failedCrumbs_, {});
}

void AddressLedger::notePartVerified(uint32_t part) {
    Lock lock(mutex_);
    if (std::find(verifiedParts_.begin(), verifiedParts_.end(), part) == verifiedParts_.end())
        verifiedParts_.push_back(part);
}

std::vector<uint32_t> AddressLedger::takeVerifiedParts() {
    Lock lock(mutex_);
    return std::exchange(verifiedParts_, {});
}

void AddressLedger::partsFailed(const std::vector<uint32_t>& addresses, const std::vector<uint64_t>& senders) {
    Lock lock(mutex_);
    if (failures_ < UINT32_MAX) ++failures_;
    // The first turn comes at once; each later one after the wait for the
    // turns given since a part last verified.
    waitEndsMs_ = nowMs_ + waitMs(turnsSinceVerified_);
    for (const uint32_t address : addresses) {
        if (address == 0 || address == turn_) continue;
        Entry& entry = add(address);
        entry.failed = true;
        entry.cleared = false;
        if (entry.charges < UINT32_MAX) ++entry.charges;
    }
    goFailed(addresses, senders);
}

void AddressLedger::crumbsFailed(const std::vector<uint32_t>& addresses, const std::vector<uint64_t>& senders) {
    Lock lock(mutex_);
    goFailed(addresses, senders);
}

void AddressLedger::goFailed(const std::vector<uint32_t>& addresses, const std::vector<uint64_t>& senders) {
    // The go ends when bytes of its address fail; the first time that
    // others' bytes were in them too (of another address, or of another
    // source of its own), they tell nothing of the source, which fetches
    // them again in its go.
    if (turn_ == 0 || std::find(addresses.begin(), addresses.end(), turn_) == addresses.end()) return;
    const bool others =
        std::any_of(addresses.begin(), addresses.end(), [this](uint32_t a) { return a != turn_; }) ||
        std::any_of(senders.begin(), senders.end(), [this](uint64_t s) { return s != turnSource_; });
    if (others && !turnRetried_) {
        turnRetried_ = true;
        goEndsMs_ = nowMs_ + kTurnMs;
        return;
    }
    Entry& entry = add(turn_);
    entry.failed = true;
    entry.cleared = false;
    if (turnPart_ != kAnyPart &&
        std::find(partsFailedInGoes_.begin(), partsFailedInGoes_.end(), turnPart_) == partsFailedInGoes_.end())
        partsFailedInGoes_.push_back(turnPart_);
    // The next of its sources has its go; after the last, the turn ends.
    if (!nextGo()) endTurn();
}

void AddressLedger::partVerified(const std::vector<uint32_t>& writers) {
    Lock lock(mutex_);
    for (const uint32_t address : writers) {
        if (address == 0) continue;
        Entry& entry = add(address);
        entry.cleared = true;
        entry.failed = false;
    }
    endTurn();
    failures_ = 0;
    turnsSinceVerified_ = 0;
    partsFailedInGoes_.clear();
    waitEndsMs_ = nowMs_;
}

void AddressLedger::proven(uint32_t address, uint64_t listedUpTo, const std::vector<uint64_t>& senders) {
    if (address == 0) return;
    Lock lock(mutex_);
    Entry& entry = add(address);
    if (entry.proofs == 0) entry.listedUpTo = listedUpTo;
    for (const uint64_t source : senders) {
        if (std::find(entry.heldSenders.begin(), entry.heldSenders.end(), source) != entry.heldSenders.end()) continue;
        if (entry.heldSenders.size() >= kMaxHeldSenders) entry.heldSenders.erase(entry.heldSenders.begin());
        entry.heldSenders.push_back(source);
    }
    if (entry.proofs < UINT32_MAX) ++entry.proofs;
    entry.holdEndsMs = std::max(entry.holdEndsMs, nowMs_ + waitMs(entry.proofs));
}

uint32_t AddressLedger::proofs(uint32_t address) const {
    Lock lock(mutex_);
    const Entry* entry = address != 0 ? find(address) : nullptr;
    return entry != nullptr ? entry->proofs : 0;
}

void AddressLedger::offer(const std::vector<Waiting>& sources) {
    Lock lock(mutex_);
    if (failures_ == 0 || turn_ != 0 || nowMs_ < waitEndsMs_) return;
    // The address charged least first, then the one whose last turn is
    // longest past, then the first given.
    const Entry* best = nullptr;
    for (const Waiting& w : sources) {
        const Entry* entry = w.address != 0 ? find(w.address) : nullptr;
        if (entry == nullptr || !takesTurns(*entry)) continue;
        if (best != nullptr && (entry->charges > best->charges ||
                                (entry->charges == best->charges && entry->lastTurnMs >= best->lastTurnMs)))
            continue;
        best = entry;
    }
    if (best == nullptr) return;
    // Its sources have their goes in order: those whose own bytes never
    // failed alone first; among equals by id, from the one after the last
    // to have had a go.
    const uint32_t address = best->address;
    const uint64_t last = best->lastTurnSource;
    std::vector<Waiting> queue;
    for (const Waiting& w : sources)
        if (w.address == address) queue.push_back(w);
    std::sort(queue.begin(), queue.end(), [last](const Waiting& a, const Waiting& b) {
        return std::make_tuple(a.failedAlone, a.source <= last, a.source) <
               std::make_tuple(b.failedAlone, b.source <= last, b.source);
    });
    Entry& entry = add(address);
    if (entry.charges < UINT32_MAX) ++entry.charges;
    entry.lastTurnMs = nowMs_;
    turn_ = address;
    turnQueue_.clear();
    for (const Waiting& w : queue)
        if (std::find(turnQueue_.begin(), turnQueue_.end(), w.source) == turnQueue_.end())
            turnQueue_.push_back(w.source);
    goes_ = 0;
    turnFetched_ = false;
    nextGo();
}

bool AddressLedger::hasTurn(uint32_t address, uint64_t source) const {
    return address != 0 && address == turn_ && (turnSource_ == 0 || source == turnSource_);
}

void AddressLedger::handedOut(uint32_t address, uint64_t source, uint32_t part) {
    Lock lock(mutex_);
    if (!hasTurn(address, source)) return;
    goActiveMs_ = nowMs_;
    if (turnPart_ != kAnyPart) return;
    turnPart_ = part;
    // The wait after a failed part counts only the turns that fetched: one
    // whose goes all idled, queued or connecting, lengthens none.
    if (!turnFetched_ && turnsSinceVerified_ < UINT32_MAX) ++turnsSinceVerified_;
    turnFetched_ = true;
}

void AddressLedger::received(uint32_t address, uint64_t source) {
    Lock lock(mutex_);
    if (hasTurn(address, source)) goActiveMs_ = nowMs_;
}

uint32_t AddressLedger::partOfTurn(uint32_t address, uint64_t source) const {
    Lock lock(mutex_);
    if (failures_ == 0 || !hasTurn(address, source)) return kAnyPart;
    return turnPart_;
}

std::vector<uint32_t> AddressLedger::partsFailedInGoes() const {
    Lock lock(mutex_);
    return partsFailedInGoes_;
}

bool AddressLedger::hasGo(uint32_t address, uint64_t source) const {
    Lock lock(mutex_);
    return hasTurn(address, source);
}

uint32_t AddressLedger::turn() const {
    Lock lock(mutex_);
    return turn_;
}

uint64_t AddressLedger::turnSource() const {
    Lock lock(mutex_);
    return turnSource_;
}

uint32_t AddressLedger::failures() const {
    Lock lock(mutex_);
    return failures_;
}

bool AddressLedger::waitsForTurn(const Entry& entry, uint64_t source) const {
    if (failures_ == 0 || !takesTurns(entry)) return false;
    return !hasTurn(entry.address, source);
}

bool AddressLedger::heldAfterProof(const Entry& entry, uint64_t source) const {
    return entry.proofs > 0 && nowMs_ < entry.holdEndsMs &&
           (source > entry.listedUpTo ||
            std::find(entry.heldSenders.begin(), entry.heldSenders.end(), source) != entry.heldSenders.end());
}

bool AddressLedger::heldAfterProof(uint32_t address, uint64_t source) const {
    Lock lock(mutex_);
    const Entry* entry = address != 0 ? find(address) : nullptr;
    return entry != nullptr && heldAfterProof(*entry, source);
}

bool AddressLedger::holds(uint32_t address, uint64_t source) const {
    Lock lock(mutex_);
    const Entry* entry = address != 0 ? find(address) : nullptr;
    return entry != nullptr && (heldAfterProof(*entry, source) || waitsForTurn(*entry, source));
}

AddressLedger::Standing AddressLedger::standing(uint32_t address) const {
    Lock lock(mutex_);
    const Entry* entry = address != 0 ? find(address) : nullptr;
    if (entry == nullptr) return Standing::Unknown;
    if (entry->proofs > 0) return Standing::Proven;
    if (entry->failed) return Standing::Failed;
    return entry->cleared ? Standing::Cleared : Standing::Unknown;
}

uint32_t AddressLedger::charges(uint32_t address) const {
    Lock lock(mutex_);
    const Entry* entry = address != 0 ? find(address) : nullptr;
    return entry != nullptr ? entry->charges : 0;
}

void AddressLedger::chargeRoundMs(uint32_t address, int64_t ms) {
    if (address == 0 || ms <= 0) return;
    Lock lock(mutex_);
    add(address).roundMs += ms;
}

void AddressLedger::roundEnded(uint32_t address) {
    if (address == 0) return;
    Lock lock(mutex_);
    ++add(address).rounds;
}

int64_t AddressLedger::roundMs(uint32_t address) const {
    Lock lock(mutex_);
    const Entry* entry = address != 0 ? find(address) : nullptr;
    return entry != nullptr ? entry->roundMs : 0;
}

int AddressLedger::rounds(uint32_t address) const {
    Lock lock(mutex_);
    const Entry* entry = address != 0 ? find(address) : nullptr;
    return entry != nullptr ? entry->rounds : 0;
}

size_t AddressLedger::size() const {
    Lock lock(mutex_);
    return entries_.size();
}
