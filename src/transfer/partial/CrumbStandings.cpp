/*
 * Holds one standing per crumb and moves it on as set checks and part verdicts come in. Indexes
 * past the end are clipped or ignored, so the range of a short last part can be passed at full
 * length. record and read turn standings into bytes and back, which ties the enum's numeric values
 * to the saved state.
 */
#include "transfer/partial/CrumbStandings.h"

#include <algorithm>

bool CrumbStandings::any(uint32_t first, uint32_t last, CrumbStanding s) const {
    last = std::min<uint32_t>(last, count());
    for (uint32_t c = first; c < last; ++c)
        if (standing_[c] == s) return true;
    return false;
}

bool CrumbStandings::allMatchedSet(uint32_t first, uint32_t last) const {
    last = std::min<uint32_t>(last, count());
    // An empty range answers false, so having no crumbs is not taken for a match.
    if (first >= last) return false;
    for (uint32_t c = first; c < last; ++c)
        if (!matchedSet(standing_[c])) return false;
    return true;
}

CrumbStanding CrumbStandings::checked(uint32_t crumb, bool match, SetWord word) {
    if (crumb >= standing_.size()) return CrumbStanding::Unchecked;
    CrumbStanding& s = standing_[crumb];
    // On a match, SomeSent, AllSent and Unknown all give OwnSet; on a mismatch AllSent alone gives
    // Unchecked, as the bytes contradict the set their own writers sent.
    if (match)
        s = word == SetWord::Others ? CrumbStanding::Matched : CrumbStanding::OwnSet;
    else
        s = word == SetWord::AllSent ? CrumbStanding::Unchecked : CrumbStanding::Disputed;
    return s;
}

void CrumbStandings::partVerifiedNow(uint32_t first, uint32_t last) {
    last = std::min<uint32_t>(last, count());
    for (uint32_t c = first; c < last; ++c) standing_[c] = CrumbStanding::Verified;
}

void CrumbStandings::unchecked(uint32_t crumb) {
    if (crumb < standing_.size()) standing_[crumb] = CrumbStanding::Unchecked;
}

void CrumbStandings::forgetSet() {
    // Verified crumbs stay as they are, because that standing rests on the part hash and not on
    // the set.
    for (CrumbStanding& s : standing_)
        if (checkedBySet(s)) s = CrumbStanding::Unchecked;
}

std::vector<uint8_t> CrumbStandings::record() const {
    std::vector<uint8_t> bytes(standing_.size());
    for (size_t c = 0; c < standing_.size(); ++c) bytes[c] = static_cast<uint8_t>(standing_[c]);
    return bytes;
}

std::vector<CrumbStanding> CrumbStandings::read(const uint8_t* bytes, size_t length, uint32_t count) {
    if (bytes == nullptr || length != count) return {};
    std::vector<CrumbStanding> out(count);
    for (size_t c = 0; c < length; ++c) {
        // Verified is the highest value, so a single byte of 5 or more rejects the whole record
        // before it could be cast to a value outside the enum.
        if (bytes[c] > static_cast<uint8_t>(CrumbStanding::Verified)) return {};
        out[c] = static_cast<CrumbStanding>(bytes[c]);
    }
    return out;
}
