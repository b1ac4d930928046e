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
        if (known->poisoned || !poisoned) return;
        std::erase_if(refused_, [&digest](const Refused& r) { return r.digest.equals(digest); });
    }
    if (refused_.size() >= kMaxRefused) refused_.erase(refused_.begin());
    refused_.push_back({digest, poisoned});
    refusedChanged_ = true;
}

void CrumbHashSets::senderOfWrongSet(const Sender& sender, bool poisoned) {
    if (std::none_of(liars_.begin(), liars_.end(), [&sender](const UserMeta& u) { return u.matches(&sender.user); }))
        liars_.push_back(sender.user);
    if (poisoned) wrong_.push_back(sender);
}

void CrumbHashSets::provenWrong(const std::vector<uint64_t>& crumbs, bool poisoned) {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    ++proven_;
    refuse(digest, poisoned);
    if (held_ && held_->equals(digest) && heldSender_) senderOfWrongSet(*heldSender_, poisoned);
    held_.reset();
    heldSender_.reset();
}

void CrumbHashSets::sentRefused(const Sender& sender, const std::vector<uint64_t>& crumbs) {
    const Hash128 digest = digestOf(crumbs);
    Lock lock(mutex_);
    const Refused* known = findRefused(digest);
    senderOfWrongSet(sender, known != nullptr && known->poisoned);
}

uint32_t CrumbHashSets::provenCount() const {
    Lock lock(mutex_);
    return proven_;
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
        if (word.size() == 33 && (word[0] == 'P' || word[0] == 'W') && digest.parseHex(word.c_str() + 1))
            refuse(digest, word[0] == 'P');
    }
    refusedChanged_ = changed;
}
