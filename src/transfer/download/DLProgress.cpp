#include "transfer/download/DLProgress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "core/ui/AppUI.h"
#include "i4min/time/i4_time.h"
#include "transfer/partial/PartialFile.h"

namespace {

// A wholly missing full crumb starts as two ranges of this length, so that
// two sources can share it from the start.
constexpr uint64_t kHalfCrumb = kCrumbSize / 2;

// After this many moves per element the insertion sort hands over to a
// merge sort, which gives the same stable order.
constexpr uint64_t kMovesPerElement = 8;

void errorLine(const char* format, uint32_t a = 0, uint32_t b = 0) {
    if (AppUI* ui = theAppUI()) ui->printAndLog(format, a, b);
}

std::string rangesText(const std::vector<Gap>& ranges) {
    std::string text;
    char piece[48];
    for (const Gap& r : ranges) {
        std::snprintf(piece, sizeof piece, " (%" PRIu64 "-%" PRIu64 ")", r.start, r.end);
        text += piece;
    }
    return text;
}

}  // namespace

bool DLProgress::SortKey::operator<(const SortKey& other) const {
    if (rank != other.rank) return rank < other.rank;
    if (weight != other.weight) return weight < other.weight;
    return missing < other.missing;
}

uint64_t DLProgress::crumbStart(uint32_t crumb) const { return static_cast<uint64_t>(crumb) * kCrumbSize; }

uint64_t DLProgress::crumbEnd(uint32_t crumb) const { return std::min(crumbStart(crumb) + kCrumbSize, size_); }

void DLProgress::countChange() {
    if (owner_) owner_->countChange();
}

void DLProgress::init(const GapList& gaps, uint64_t size) {
    gaps_ = &gaps;
    size_ = size;
    crumbs_.clear();
    order_.clear();
    const uint64_t count = crumbCount(size);
    if (count > boolarray::kMaxBits) {
        size_ = 0;
        gaps_ = nullptr;
    } else {
        crumbs_.resize(count);
        GapList found;
        for (uint32_t i = 0; i < count; ++i) {
            Crumb& crumb = crumbs_[i];
            const uint64_t start = crumbStart(i);
            const uint64_t end = crumbEnd(i);
            found.clear();
            gaps.collectGapsInRange(start, end, found);
            crumb.missing = found.gaps();
            crumb.weight = 0;
            crumb.complete = crumb.missing.empty();
            if (crumb.complete) continue;
            Gap& first = crumb.missing.front();
            if (first.start == start && first.end == end && end - start == kCrumbSize) {
                first.end = start + kHalfCrumb;
                crumb.missing.push_back({start + kHalfCrumb, end});
            }
        }
    }
    shuffleOrder();
    sortOrder();
    countChange();
}

void DLProgress::init(const PartialFile& file) { init(file.gapList(), file.size()); }

void DLProgress::shuffleOrder() {
    const uint32_t n = numCrumbs();
    order_.resize(n);
    for (uint32_t k = 0; k < n; ++k) order_[k] = k;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t j = k + static_cast<uint32_t>(i4_random(static_cast<int>(n - k)));
        std::swap(order_[k], order_[j]);
    }
}

int DLProgress::compareCrumbs(uint32_t a, uint32_t b) const {
    const int32_t wa = getWeight(a);
    const int32_t wb = getWeight(b);
    if (wa == kComplete) return wb == kComplete ? 0 : 1;
    if (wb == kComplete) return -1;
    if (a == 0) return -1;
    if (b == 0) return 1;
    const uint32_t last = numCrumbs() - 1;
    if (a == last) return -1;
    if (b == last) return 1;
    if (wa != wb) return wa < wb ? -1 : 1;
    const uint64_t ma = crumbMissingBytes(a);
    const uint64_t mb = crumbMissingBytes(b);
    if (ma == mb) return 0;
    return ma < mb ? -1 : 1;
}

DLProgress::SortKey DLProgress::keyOf(uint32_t crumb) const {
    const Crumb& c = crumbs_[crumb];
    if (c.complete) return {3, 0, 0};
    if (crumb == 0) return {0, 0, 0};
    if (crumb == numCrumbs() - 1) return {1, 0, 0};
    return {2, c.weight, crumbMissingBytes(crumb)};
}

// A stable insertion sort: each element moves left past the elements that
// sort strictly after it. The keys are taken once per sort; they order the
// crumbs exactly as compareCrumbs does. When the order was far from sorted,
// the rest of the work goes to a stable merge sort, whose result is the
// same: both keep equal crumbs in the order they had.
void DLProgress::sortOrder() {
    const uint32_t n = numCrumbs();
    keys_.resize(n);
    for (uint32_t i = 0; i < n; ++i) keys_[i] = keyOf(i);
    const uint64_t budget = kMovesPerElement * n + 64;
    uint64_t moves = 0;
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t item = order_[i];
        const SortKey& key = keys_[item];
        uint32_t j = i;
        while (j > 0 && key < keys_[order_[j - 1]]) {
            order_[j] = order_[j - 1];
            --j;
        }
        order_[j] = item;
        moves += i - j;
        if (moves > budget) {
            std::stable_sort(order_.begin(), order_.end(),
                             [this](uint32_t a, uint32_t b) { return keys_[a] < keys_[b]; });
            return;
        }
    }
}

bool DLProgress::validMap(const boolarray* crumbs) const {
    return crumbs != nullptr && crumbs->count() == numCrumbs();
}

bool DLProgress::addWeight(Crumb& crumb, int32_t delta, const char* where) {
    const int32_t before = crumb.weight;
    int64_t weight = static_cast<int64_t>(before) + delta;
    if (weight < 0) {
        errorLine(where);
        weight = 0;
    }
    crumb.weight = static_cast<int32_t>(std::min<int64_t>(weight, INT32_MAX));
    return crumb.weight != before;
}

void DLProgress::changeWeight(const boolarray* crumbs, int32_t delta) {
    if (!validMap(crumbs)) return;
    bool changed = false;
    for (uint32_t i = 0; i < numCrumbs(); ++i) {
        Crumb& crumb = crumbs_[i];
        if (!crumbs->get(i)) continue;
        // A complete crumb's order does not follow its sum.
        changed |= addWeight(crumb, delta, "DLProgress::changeWeight\n") && !crumb.complete;
    }
    countChange();
    if (changed) sortOrder();
}

void DLProgress::changeCrumbWeight(uint32_t crumb, int32_t delta) {
    if (crumb >= numCrumbs()) {
        if (AppUI* ui = theAppUI()) ui->printLine("Problem DLProgress::changeWeight2");
        return;
    }
    const bool changed =
        addWeight(crumbs_[crumb], delta, "DLProgress::changeWeight\n") && !crumbs_[crumb].complete;
    countChange();
    if (changed) sortOrder();
}

void DLProgress::changeCrumbs(const boolarray* oldCrumbs, const boolarray* newCrumbs, int32_t delta) {
    if (!validMap(oldCrumbs) || !validMap(newCrumbs)) return;
    bool changed = false;
    for (uint32_t i = 0; i < numCrumbs(); ++i) {
        Crumb& crumb = crumbs_[i];
        const bool before = oldCrumbs->get(i);
        const bool after = newCrumbs->get(i);
        if (after && !before)
            changed |= addWeight(crumb, delta, "DLProgress::changeCrumbs\n") && !crumb.complete;
        else if (before && !after)
            changed |= addWeight(crumb, -delta, "DLProgress::changeCrumbs\n") && !crumb.complete;
    }
    countChange();
    if (changed) sortOrder();
}

void DLProgress::gotCrumb(uint32_t crumb) {
    if (crumb >= numCrumbs()) {
        errorLine("ERROR: DLProgress::gotCrumb(%u) %u\n", crumb, numCrumbs());
        return;
    }
    crumbs_[crumb].complete = true;
    countChange();
    sortOrder();
}

void DLProgress::resetCrumb(uint32_t crumb) {
    if (crumb >= numCrumbs()) {
        errorLine("ERROR: DLProgress::resetCrumb(%u) %u\n", crumb, numCrumbs());
        return;
    }
    Crumb& c = crumbs_[crumb];
    c.complete = false;
    c.missing.assign(1, Gap{crumbStart(crumb), crumbEnd(crumb)});
    countChange();
    sortOrder();
}

// Repeats removal passes until one removes nothing. A range that starts in
// [start, end) keeps only what lies after end; one that runs into the cut
// ends at start; one that holds the cut in its middle ends at start and its
// remainder after end goes to the tail.
void DLProgress::cutRange(std::vector<Gap>& missing, uint64_t start, uint64_t end) {
    bool removed = true;
    while (removed) {
        removed = false;
        for (size_t k = 0; k < missing.size(); ++k) {
            Gap& r = missing[k];
            if (start <= r.start && r.start < end) {
                r.start = std::min(std::max(r.start, end), r.end);
                if (r.start >= r.end) {
                    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(k));
                    removed = true;
                    break;
                }
            } else if (r.start < start && start < r.end) {
                if (r.end <= end) {
                    r.end = start;
                } else {
                    const Gap tail{end, r.end};
                    r.end = start;
                    missing.push_back(tail);
                }
            }
        }
    }
}

void DLProgress::refreshCrumbRange(uint64_t start, uint64_t end) {
    if (start >= end || end == 0) return;
    end = std::min(end, size_);
    if (start >= end) return;
    GapList found;
    bool reordered = false;
    const auto first = static_cast<uint32_t>(start / kCrumbSize);
    const auto last = static_cast<uint32_t>((end - 1) / kCrumbSize);
    for (uint32_t i = first; i <= last && i < numCrumbs(); ++i) {
        const uint64_t from = std::max(start, crumbStart(i));
        const uint64_t to = std::min(end, crumbEnd(i));
        std::vector<Gap>& missing = crumbs_[i].missing;
        cutRange(missing, from, to);
        if (!gaps_) continue;
        found.clear();
        gaps_->collectGapsInRange(from, to, found);
        for (const Gap& g : found.gaps()) missing.push_back(g);
        // Bytes of a crumb counted complete went missing again (a crumb
        // the crumb hashes passed, unverified since, whose sender was
        // dropped): it is wanted again.
        if (crumbs_[i].complete && !found.gaps().empty()) {
            crumbs_[i].complete = false;
            reordered = true;
        }
    }
    if (reordered) sortOrder();
    countChange();
}

int32_t DLProgress::getWeight(uint32_t crumb) const {
    if (crumb >= numCrumbs()) return 0;
    return crumbs_[crumb].complete ? kComplete : crumbs_[crumb].weight;
}

std::vector<Gap> DLProgress::missingRanges(uint32_t crumb) const {
    return crumb < numCrumbs() ? crumbs_[crumb].missing : std::vector<Gap>{};
}

void DLProgress::orderCorrupt() {
    if (AppUI* ui = theAppUI()) {
        ui->printAndLog("ERROR: DLProgress preference order out of bounds\n");
        ui->printAndLog("numcrumbs = %d\n", static_cast<int>(numCrumbs()));
        for (size_t k = 0; k < order_.size(); ++k)
            ui->printAndLog("pref[%d]=%d\n", static_cast<int>(k), static_cast<int>(order_[k]));
    }
    if (owner_) owner_->pause();
}

bool DLProgress::getNextRange(const boolarray* crumbs, uint64_t& start, uint64_t& end, uint64_t maxLength) {
    return getNextRange(crumbs, start, end, maxLength, nullptr);
}

bool DLProgress::getNextRange(const boolarray* crumbs, uint64_t& start, uint64_t& end, uint64_t maxLength,
                              const std::function<bool(uint32_t)>& avoid) {
    if (!validMap(crumbs)) return false;
    for (const uint32_t index : order_) {
        if (index >= numCrumbs()) {
            orderCorrupt();
            return false;
        }
        Crumb& crumb = crumbs_[index];
        if (crumb.complete) return false;
        if (!crumbs->get(index) || crumb.missing.empty()) continue;
        if (avoid && avoid(index)) continue;
        Gap& r = crumb.missing.front();
        // Ranges handed out and given back while a crumb was reset can leave
        // a few bytes before the range that continues them: a piece that
        // short is joined with what follows it, not asked alone.
        for (auto next = crumb.missing.begin() + 1; r.length() < kShortPiece && next != crumb.missing.end();) {
            if (next->start != r.end) {
                ++next;
                continue;
            }
            r.end = next->end;
            crumb.missing.erase(next);
            next = crumb.missing.begin() + 1;
        }
        start = r.start;
        if (maxLength == 0 || r.length() <= maxLength) {
            end = r.end;
            crumb.missing.erase(crumb.missing.begin());
        } else {
            end = r.start + maxLength;
            r.start = end;
        }
        return true;
    }
    return false;
}

// Walks the crumbs of one part: the run begins at the first missing range
// found and grows while the next ranges continue it exactly. Only ranges
// that join the run are taken out of their lists, so the run holds nothing
// but missing bytes and nothing taken is lost; a range that does not
// continue the run ends it.
bool DLProgress::getRandomPartRange(uint64_t& start, uint64_t& end) {
    const auto parts = static_cast<uint32_t>(partCount(size_));
    if (parts == 0 || numCrumbs() == 0) return false;
    const auto p0 = static_cast<uint32_t>(i4_random(static_cast<int>(parts)));
    uint32_t p = p0;
    do {
        bool begun = false;
        uint64_t runStart = 0;
        uint64_t runEnd = 0;
        const uint32_t from = p * kCrumbsPerPart;
        const uint32_t to = std::min(from + kCrumbsPerPart, numCrumbs());
        for (uint32_t i = from; i < to; ++i) {
            std::vector<Gap>& missing = crumbs_[i].missing;
            if (missing.empty()) {
                if (begun) break;
                continue;
            }
            if (!begun) {
                begun = true;
                runStart = runEnd = missing.front().start;
            }
            if (missing.front().start != runEnd) {
                continue;
            }
            while (!missing.empty() && missing.front().start == runEnd) {
                runEnd = missing.front().end;
                missing.erase(missing.begin());
            }
            if (!missing.empty()) break;
        }
        if (runEnd > runStart) {
            start = runStart;
            end = runEnd;
            return true;
        }
        p = p + 1 == parts ? 0 : p + 1;
    } while (p != p0);
    return false;
}

bool DLProgress::hasMissing() const {
    return std::any_of(crumbs_.begin(), crumbs_.end(), [](const Crumb& c) { return !c.missing.empty(); });
}

bool DLProgress::allCrumbsAvailable() const {
    return std::none_of(crumbs_.begin(), crumbs_.end(), [](const Crumb& c) { return !c.complete && c.weight == 0; });
}

uint64_t DLProgress::crumbMissingBytes(uint32_t crumb) const {
    if (crumb >= numCrumbs()) return 0;
    uint64_t total = 0;
    for (const Gap& r : crumbs_[crumb].missing) total += r.length();
    return total;
}

std::vector<std::string> DLProgress::dumpLines() const {
    std::vector<std::string> lines;
    char head[64];
    lines.emplace_back("Progress Array:");
    for (uint32_t i = 0; i < numCrumbs(); ++i) {
        std::snprintf(head, sizeof head, "%d) %d", static_cast<int>(i), getWeight(i));
        lines.push_back(head + rangesText(crumbs_[i].missing));
    }
    lines.emplace_back("Preferred Array:");
    for (uint32_t k = 0; k < order_.size(); ++k) {
        const uint32_t i = order_[k];
        const bool valid = i < numCrumbs();
        std::snprintf(head, sizeof head, "%d) %d : %d", static_cast<int>(k), static_cast<int>(i),
                      valid ? getWeight(i) : 0);
        lines.push_back(head + (valid ? rangesText(crumbs_[i].missing) : std::string()));
    }
    return lines;
}

void DLProgress::dump() const {
    AppUI* ui = theAppUI();
    if (!ui) return;
    for (const std::string& line : dumpLines()) ui->printLine("%s", line.c_str());
}
