#include "transfer/download/SourceBlame.h"

#include <algorithm>
#include <map>
#include <set>

using Lock = std::lock_guard<std::mutex>;

void SourceBlame::wrote(Key source, const uint8_t* data, uint64_t start, uint64_t end) {
    if (source == nullptr || data == nullptr || end <= start) return;
    Lock lock(mutex_);
    for (uint64_t s = start; s < end;) {
        const auto crumb = static_cast<uint32_t>(s / crumbSize_);
        const uint64_t e = std::min(end, (s / crumbSize_ + 1) * crumbSize_);
        const uint8_t* bytes = data + (s - start);
        std::vector<Block>& blocks = blocks_[crumb];
        auto joins = std::find_if(blocks.begin(), blocks.end(),
                                  [&](const Block& b) { return b.source == source && b.end == s && !b.sealed; });
        if (joins != blocks.end()) {
            md4Update(joins->digest, bytes, static_cast<size_t>(e - s));
            joins->end = e;
        } else {
            // The oldest block goes unjudged when a crumb was cut into too
            // many pieces.
            if (blocks.size() >= kMaxBlocksPerCrumb) blocks.erase(blocks.begin());
            Block block{source, s, e, {}, false};
            md4Begin(block.digest);
            md4Update(block.digest, bytes, static_cast<size_t>(e - s));
            blocks.push_back(block);
        }
        s = e;
    }
}

void SourceBlame::suspect(uint32_t crumb, uint64_t f, Key only) {
    const auto at = blocks_.find(crumb);
    if (at == blocks_.end()) return;
    std::vector<Block>& blocks = at->second;
    std::vector<Suspect>& suspects = suspects_[crumb];
    for (auto b = blocks.begin(); b != blocks.end();) {
        if (only != nullptr && b->source != only) {
            ++b;
            continue;
        }
        Suspect s{b->source, b->start, b->end, {}, f};
        MD4Context running = b->digest;
        md4Final(running, s.digest);
        suspects.push_back(s);
        ++suspectTotal_;
        b = blocks.erase(b);
    }
    if (blocks.empty()) blocks_.erase(at);
    if (suspects.empty()) suspects_.erase(crumb);
}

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

bool SourceBlame::failed(uint32_t first, uint32_t end, uint64_t* number) {
    Lock lock(mutex_);
    bool anyWriter = false, newWriter = false;
    for (uint32_t c = first; c < end; ++c) {
        const auto at = blocks_.find(c);
        if (at == blocks_.end()) continue;
        const auto before = suspects_.find(c);
        for (const Block& b : at->second) {
            anyWriter = true;
            if (before == suspects_.end() ||
                std::none_of(before->second.begin(), before->second.end(),
                             [&b](const Suspect& s) { return s.source == b.source; }))
                newWriter = true;
        }
    }
    const uint64_t f = nextFailure_++;
    if (number != nullptr) *number = f;
    for (uint32_t c = first; c < end; ++c) suspect(c, f, nullptr);
    trimSuspects();
    return !anyWriter || newWriter;
}

bool SourceBlame::crumbFailed(uint32_t crumb) {
    uint64_t number = 0;
    const bool hashMayBeAtFault = failed(crumb, crumb + 1, &number);
    Lock lock(mutex_);
    // The oldest numbers go with the oldest suspects.
    if (crumbHashFailures_.size() >= kMaxSuspects)
        crumbHashFailures_.erase(crumbHashFailures_.begin(), crumbHashFailures_.begin() + kMaxSuspects / 2);
    crumbHashFailures_.push_back(number);
    return hashMayBeAtFault;
}

void SourceBlame::withdrawCrumbHashFailures() {
    Lock lock(mutex_);
    const std::set<uint64_t> numbers(crumbHashFailures_.begin(), crumbHashFailures_.end());
    crumbHashFailures_.clear();
    for (auto it = suspects_.begin(); it != suspects_.end();) {
        const size_t before = it->second.size();
        std::erase_if(it->second, [&numbers](const Suspect& s) { return numbers.count(s.failure) != 0; });
        suspectTotal_ -= before - it->second.size();
        it = it->second.empty() ? suspects_.erase(it) : std::next(it);
    }
}

void SourceBlame::crumbVerified(uint32_t crumb) {
    Lock lock(mutex_);
    blocks_.erase(crumb);
}

void SourceBlame::judge(uint64_t start, uint64_t end, const DigestOf& digestOf) {
    if (end <= start) return;
    std::vector<Suspect> taken;
    {
        Lock lock(mutex_);
        const auto first = static_cast<uint32_t>(start / crumbSize_);
        const auto last = static_cast<uint32_t>((end - 1) / crumbSize_);
        for (uint32_t c = first; c <= last; ++c) {
            const auto at = suspects_.find(c);
            if (at == suspects_.end()) continue;
            for (const Suspect& s : at->second)
                if (s.start >= start && s.end <= end) taken.push_back(s);
            const size_t before = at->second.size();
            std::erase_if(at->second, [&](const Suspect& s) { return s.start >= start && s.end <= end; });
            suspectTotal_ -= before - at->second.size();
            if (at->second.empty()) suspects_.erase(at);
        }
    }
    if (taken.empty()) return;
    // Each place is read once, however many senders it had; past the bound
    // the rest go unjudged.
    std::map<std::pair<uint64_t, uint64_t>, bool> read;  // place -> readable
    std::map<std::pair<uint64_t, uint64_t>, Hash128> verified;
    uint64_t budget = kMaxJudgedBytes;
    std::map<Key, std::set<uint64_t>> wrong;
    for (const Suspect& s : taken) {
        const std::pair<uint64_t, uint64_t> place{s.start, s.end};
        auto known = read.find(place);
        if (known == read.end()) {
            const uint64_t length = s.end - s.start;
            bool ok = false;
            if (length <= budget) {
                budget -= length;
                ok = digestOf(s.start, s.end, verified[place]);
            }
            known = read.emplace(place, ok).first;
        }
        if (!known->second) continue;
        if (!verified[place].equals(s.digest)) wrong[s.source].insert(s.failure);
    }
    if (wrong.empty()) return;
    Lock lock(mutex_);
    for (const auto& [source, failures] : wrong)
        proven_.push_back({source, static_cast<uint32_t>(failures.size())});
}

std::vector<SourceBlame::Proven> SourceBlame::takeProven() {
    Lock lock(mutex_);
    return std::exchange(proven_, {});
}

bool SourceBlame::Suspects::has(Key source) const {
    return std::find(senders.begin(), senders.end(), source) != senders.end();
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
            bytes[s.source] += s.end - s.start;
            failures.insert(s.failure);
        }
    }
    for (const auto& [source, n] : bytes) out.senders.push_back(source);
    // Most bytes first; ties in key order, the same on every call.
    std::stable_sort(out.senders.begin(), out.senders.end(),
                     [&bytes](Key a, Key b) { return bytes[a] > bytes[b]; });
    out.failures = failures.size();
    return out;
}

std::vector<std::pair<SourceBlame::Key, uint64_t>> SourceBlame::writers() const {
    Lock lock(mutex_);
    std::map<Key, uint64_t> bytes;
    for (const auto& [crumb, blocks] : blocks_)
        for (const Block& b : blocks) bytes[b.source] += b.end - b.start;
    std::vector<std::pair<Key, uint64_t>> out(bytes.begin(), bytes.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

std::vector<Gap> SourceBlame::writtenBy(Key source) const {
    Lock lock(mutex_);
    std::vector<Gap> ranges;
    for (const auto& [crumb, blocks] : blocks_)
        for (const Block& b : blocks)
            if (b.source == source) ranges.push_back({b.start, b.end});
    std::sort(ranges.begin(), ranges.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    return ranges;
}

std::vector<Gap> SourceBlame::setAside(Key source) {
    Lock lock(mutex_);
    std::vector<Gap> ranges;
    for (const auto& [crumb, blocks] : blocks_)
        for (const Block& b : blocks)
            if (b.source == source) ranges.push_back({b.start, b.end});
    // What is written from here on starts blocks of its own, so that
    // bytes put back in place of the ranges drop only those.
    for (auto& [crumb, blocks] : blocks_)
        for (Block& b : blocks) b.sealed = true;
    const uint64_t f = nextFailure_++;
    std::vector<uint32_t> crumbs;
    for (const auto& [crumb, blocks] : blocks_) crumbs.push_back(crumb);
    for (const uint32_t c : crumbs) suspect(c, f, source);
    trimSuspects();
    std::sort(ranges.begin(), ranges.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    std::vector<Gap> joined;
    for (const Gap& g : ranges) {
        if (!joined.empty() && joined.back().end >= g.start)
            joined.back().end = std::max(joined.back().end, g.end);
        else
            joined.push_back(g);
    }
    return joined;
}

void SourceBlame::dropBlocksIn(uint64_t start, uint64_t end) {
    if (end <= start) return;
    Lock lock(mutex_);
    const auto first = static_cast<uint32_t>(start / crumbSize_);
    const auto last = static_cast<uint32_t>((end - 1) / crumbSize_);
    for (uint32_t c = first; c <= last; ++c) {
        const auto at = blocks_.find(c);
        if (at == blocks_.end()) continue;
        std::erase_if(at->second, [start, end](const Block& b) { return b.start < end && start < b.end; });
        if (at->second.empty()) blocks_.erase(at);
    }
}

void SourceBlame::forget(Key source) {
    Lock lock(mutex_);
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
    return suspectTotal_;
}
