#include "transfer/download/SourceBlame.h"

#include <algorithm>
#include <utility>

using Lock = std::lock_guard<std::mutex>;

void SourceBlame::wrote(Key source, uint32_t crumb, uint64_t bytes) {
    if (source == nullptr || bytes == 0) return;
    Lock lock(mutex_);
    std::vector<Writer>& writers = crumbs_[crumb];
    for (Writer& w : writers) {
        if (w.source != source) continue;
        w.bytes += bytes;
        return;
    }
    writers.push_back({source, bytes});
}

std::vector<SourceBlame::Writer> SourceBlame::takeWriters(uint32_t first, uint32_t end) {
    std::vector<Writer> out;
    for (uint32_t c = first; c < end; ++c) {
        const auto at = crumbs_.find(c);
        if (at == crumbs_.end()) continue;
        for (const Writer& w : at->second) {
            auto same = std::find_if(out.begin(), out.end(), [&w](const Writer& o) { return o.source == w.source; });
            if (same != out.end())
                same->bytes += w.bytes;
            else
                out.push_back(w);
        }
        crumbs_.erase(at);
    }
    return out;
}

double SourceBlame::failed(const Standing& s) const {
    return s.failedByPart + (trusted_ ? s.failedByCrumb : 0.0);
}

bool SourceBlame::isBad(const Standing& s) const {
    const double f = failed(s);
    return f >= kBadAfter && f * kVerifiedPerFailed > s.verified;
}

void SourceBlame::charge(const std::vector<Writer>& writers, bool byCrumb) {
    uint64_t total = 0;
    for (const Writer& w : writers) total += w.bytes;
    if (total == 0) return;
    for (const Writer& w : writers) {
        const double share = static_cast<double>(w.bytes) / static_cast<double>(total);
        Record& r = records_[w.source];
        (byCrumb ? r.standing.failedByCrumb : r.standing.failedByPart) += share;
        ++r.standing.failures;
        for (const Writer& other : writers) {
            if (other.source == w.source) continue;
            auto& shared = r.sharedWith[other.source];
            (byCrumb ? shared.first : shared.second) += share;
        }
    }
    charged_ = true;
}

bool SourceBlame::crumbFailed(uint32_t crumb, bool trusted) {
    Lock lock(mutex_);
    if (trusted) trusted_ = true;
    const std::vector<Writer> writers = takeWriters(crumb, crumb + 1);
    bool standing = true;
    for (const Writer& w : writers) {
        const auto at = records_.find(w.source);
        if (at == records_.end()) continue;
        const Standing& s = at->second.standing;
        if (s.failedByCrumb + s.failedByPart > s.verified) standing = false;
    }
    charge(writers, true);
    return writers.empty() || !trusted_ || standing;
}

void SourceBlame::partFailed(uint32_t first, uint32_t end) {
    Lock lock(mutex_);
    charge(takeWriters(first, end), false);
}

void SourceBlame::crumbVerified(uint32_t crumb) {
    Lock lock(mutex_);
    const std::vector<Writer> writers = takeWriters(crumb, crumb + 1);
    uint64_t total = 0;
    for (const Writer& w : writers) total += w.bytes;
    for (const Writer& w : writers)
        records_[w.source].standing.verified += static_cast<double>(w.bytes) / static_cast<double>(total);
}

void SourceBlame::crumbReopened(uint32_t crumb) {
    Lock lock(mutex_);
    crumbs_.erase(crumb);
}

void SourceBlame::crumbHashesDropped() {
    Lock lock(mutex_);
    trusted_ = false;
    for (auto& [key, r] : records_) {
        r.standing.failedByCrumb = 0.0;
        for (auto& [other, shared] : r.sharedWith) shared.first = 0.0;
    }
}

void SourceBlame::forget(Key source) {
    Lock lock(mutex_);
    records_.erase(source);
    for (auto& [crumb, writers] : crumbs_)
        std::erase_if(writers, [source](const Writer& w) { return w.source == source; });
    for (auto& [key, r] : records_) r.sharedWith.erase(source);
}

SourceBlame::Key SourceBlame::worst() const {
    Lock lock(mutex_);
    Key found = nullptr;
    double most = 0.0;
    for (const auto& [key, r] : records_) {
        if (!isBad(r.standing)) continue;
        const double weight = failed(r.standing) * kVerifiedPerFailed - r.standing.verified;
        if (found == nullptr || weight > most) {
            found = key;
            most = weight;
        }
    }
    return found;
}

void SourceBlame::dropped(Key source) {
    {
        Lock lock(mutex_);
        for (auto& [key, r] : records_) {
            const auto shared = r.sharedWith.find(source);
            if (shared == r.sharedWith.end()) continue;
            r.standing.failedByCrumb = std::max(0.0, r.standing.failedByCrumb - shared->second.first);
            r.standing.failedByPart = std::max(0.0, r.standing.failedByPart - shared->second.second);
        }
    }
    forget(source);
}

SourceBlame::Standing SourceBlame::standing(Key source) const {
    Lock lock(mutex_);
    const auto at = records_.find(source);
    return at == records_.end() ? Standing{} : at->second.standing;
}

bool SourceBlame::takeCharged() {
    Lock lock(mutex_);
    return std::exchange(charged_, false);
}
