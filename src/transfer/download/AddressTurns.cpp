/*
 * Rations range requests among addresses once parts fail. listed() and partFailed() build a record
 * per address, offer() gives the turn to one waiting address, handedOut() ties that turn to a
 * part, and partFailed(), partVerified() or advance() ends it. Callers steer by waits() and
 * partOfTurn(), which stop restricting anyone while failures_ is zero. Times are compared with
 * nowMs_, which moves only in advance(), so without those calls no wait or turn runs out. The
 * methods that lock mutex_ call find() and add(), which must not lock it again.
 */
#include "transfer/download/AddressTurns.h"

#include <algorithm>

#include "transfer/download/DoublingWait.h"

using Lock = std::lock_guard<std::mutex>;

int64_t AddressTurns::waitMs(uint32_t failures) { return doublingWaitMs(failures, kFirstWaitMs, kLongestWaitMs); }

void AddressTurns::advance(int64_t elapsedMs) {
    Lock lock(mutex_);
    if (elapsedMs > 0) nowMs_ += elapsedMs;
    if (turn_ == 0) return;
    // A turn given at 20000 with no range handed out ends at 25000, and the charge offer() made is
    // taken back. lastTurnMs stays, so among equally charged addresses another goes first next
    // time.
    if (turnPart_ == kAnyPart && nowMs_ - turnStartMs_ >= kIdleTurnMs) {
        // Nothing was fetched in it: it is not counted.
        if (const auto at = known_.find(turn_); at != known_.end() && at->second.charges > 0) --at->second.charges;
        turn_ = 0;
    }
    if (nowMs_ >= turnEndsMs_) turn_ = 0;
}

const AddressTurns::Known* AddressTurns::find(uint32_t address) const {
    const auto at = known_.find(address);
    return at == known_.end() ? nullptr : &at->second;
}

AddressTurns::Known& AddressTurns::add(uint32_t address) {
    if (const auto at = known_.find(address); at != known_.end()) return at->second;
    // known_ and order_ must hold the same addresses, so both lose the oldest together. Its
    // charges are forgotten with it.
    if (known_.size() >= kMaxAddresses) {
        known_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(address);
    Known& known = known_[address];
    known.address = address;
    return known;
}

bool AddressTurns::takesTurns(const Known& known) {
    return !known.good && known.charges >= kFreeCharges && known.sources >= 2;
}

void AddressTurns::listed(uint32_t address) {
    if (address == 0) return;
    Lock lock(mutex_);
    Known& known = add(address);
    if (known.sources < UINT32_MAX) ++known.sources;
}

void AddressTurns::partFailed(const std::vector<uint32_t>& addresses) {
    Lock lock(mutex_);
    if (failures_ < UINT32_MAX) ++failures_;
    // The failure is counted first, so the wait includes it. A later failure sets a new end from
    // now instead of adding to the old one.
    waitEndsMs_ = nowMs_ + waitMs(failures_);
    // The turn ends when a part with its address's bytes fails; the first
    // time that others' bytes were in it too, it tells nothing of the
    // address, which fetches the part again in its turn, alone now.
    for (const uint32_t address : addresses) {
        // The address whose turn it is was already charged in offer(); it is dealt with below.
        if (address == 0 || address == turn_) continue;
        Known& known = add(address);
        known.failed = true;
        known.good = false;
        if (known.charges < UINT32_MAX) ++known.charges;
    }
    if (turn_ == 0 || std::find(addresses.begin(), addresses.end(), turn_) == addresses.end()) return;
    // turn_ is not 0 here, so bytes of an unknown address (0) count as others' too.
    const bool others = std::any_of(addresses.begin(), addresses.end(), [this](uint32_t a) { return a != turn_; });
    if (others && !turnRetried_) {
        turnRetried_ = true;
        // The retry gets a full kTurnMs again, and turnPart_ is left alone so that it stays in the
        // same part.
        turnEndsMs_ = nowMs_ + kTurnMs;
        return;
    }
    add(turn_).failed = true;
    turn_ = 0;
}

void AddressTurns::partVerified() {
    Lock lock(mutex_);
    if (turn_ != 0) {
        // Newer addresses may have pushed this one out during its turn; add() then enters it
        // afresh.
        Known& known = add(turn_);
        known.good = true;
        known.failed = false;
    }
    turn_ = 0;
    failures_ = 0;
    waitEndsMs_ = nowMs_;
}

void AddressTurns::offer(const std::vector<uint32_t>& addresses) {
    Lock lock(mutex_);
    if (failures_ == 0 || turn_ != 0 || nowMs_ < waitEndsMs_) return;
    // The fewest charges first, then the one whose last turn is longest
    // past, then the first given.
    const Known* best = nullptr;
    for (const uint32_t address : addresses) {
        const Known* known = address != 0 ? find(address) : nullptr;
        if (known == nullptr || !takesTurns(*known)) continue;
        // Given charges and last turns of 2/40000, 2/-1 and 3/-1, the second wins: -1 sorts before
        // any real time, as the clock starts at 0. The >= keeps the earlier one on a full tie.
        if (best != nullptr && (known->charges > best->charges ||
                                (known->charges == best->charges && known->lastTurnMs >= best->lastTurnMs)))
            continue;
        best = known;
    }
    if (best == nullptr) return;
    // The address is known, so add() evicts nothing here and just gives a writable reference.
    Known& known = add(best->address);
    if (known.charges < UINT32_MAX) ++known.charges;
    known.lastTurnMs = nowMs_;
    turn_ = known.address;
    turnStartMs_ = nowMs_;
    turnEndsMs_ = nowMs_ + kTurnMs;
    turnPart_ = kAnyPart;
    turnRetried_ = false;
}

void AddressTurns::handedOut(uint32_t address, uint32_t part) {
    Lock lock(mutex_);
    // Only the first range of a turn fixes the part. Doing so also stops the idle check in
    // advance() from ending the turn.
    if (address != 0 && address == turn_ && turnPart_ == kAnyPart) turnPart_ = part;
}

uint32_t AddressTurns::partOfTurn(uint32_t address) const {
    Lock lock(mutex_);
    if (failures_ == 0 || address == 0 || address != turn_) return kAnyPart;
    return turnPart_;
}

bool AddressTurns::waits(uint32_t address) const {
    Lock lock(mutex_);
    if (failures_ == 0 || address == 0 || address == turn_) return false;
    const Known* known = find(address);
    return known != nullptr && takesTurns(*known);
}

bool AddressTurns::suspect(uint32_t address) const {
    Lock lock(mutex_);
    const Known* known = find(address);
    return known != nullptr && known->failed;
}

uint32_t AddressTurns::charges(uint32_t address) const {
    Lock lock(mutex_);
    const Known* known = find(address);
    return known != nullptr ? known->charges : 0;
}

uint32_t AddressTurns::turn() const {
    Lock lock(mutex_);
    return turn_;
}

uint32_t AddressTurns::failures() const {
    Lock lock(mutex_);
    return failures_;
}

size_t AddressTurns::size() const {
    Lock lock(mutex_);
    return known_.size();
}
