#include "transfer/download/CrumbHashSets.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "core/hash/MD4.h"

using Lock = std::lock_guard<std::mutex>;

Hash128 CrumbHashSets::digestOf(const std::vector<uint64_t>& crumbs) {
    Hash128 digest;
    md4HashBuffer(digest, crumbs.data(), crumbs.size() * sizeof(uint64_t));
    return digest;
}

void CrumbHashSets::taken(const std::vector<uint64_t>& crumbs, const std::optional<Sender>& sender) {
    Lock lock(mutex_);
    held_ = digestOf(crumbs);
    heldSender_ = sender;
}

bool CrumbHashSets::refused(const std::vector<uint64_t>& crumbs) const {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    return std::any_of(refused_.begin(), refused_.end(), [&digest](const Hash128& h) { return h.equals(digest); });
}

void CrumbHashSets::refuse(const Hash128& digest) {
    if (std::any_of(refused_.begin(), refused_.end(), [&digest](const Hash128& h) { return h.equals(digest); }))
        return;
    if (refused_.size() >= kMaxRefused) refused_.erase(refused_.begin());
    refused_.push_back(digest);
    refusedChanged_ = true;
}

void CrumbHashSets::provenWrong(const std::vector<uint64_t>& crumbs) {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    refuse(digest);
    if (held_ && held_->equals(digest) && heldSender_) wrong_.push_back(*heldSender_);
    held_.reset();
    heldSender_.reset();
}

void CrumbHashSets::sentRefused(const Sender& sender) {
    Lock lock(mutex_);
    wrong_.push_back(sender);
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
    for (const Hash128& digest : refused_) {
        if (!text.empty()) text += ' ';
        text += digest.toHexString();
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
        if (word.size() == 32 && digest.parseHex(word.c_str())) refuse(digest);
    }
    refusedChanged_ = changed;
}
