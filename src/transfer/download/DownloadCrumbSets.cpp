// Crumb-hash sets: the claims offered, judged by the parts that verify or
// fail, whose set the download holds, and what follows when a set is
// proven wrong (see CrumbHashSets).
#include <algorithm>
#include <optional>
#include <string>

#include "core/records/MetaTag.h"
#include "core/ui/AppUI.h"
#include "i4min/memory/i4_byte_order.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"

void Download::loadRefusedCrumbSets() {
    if (refusedCrumbSetsLoaded_ || partial_ == nullptr) return;
    refusedCrumbSetsLoaded_ = true;
    char text[1024] = "";
    if (partial_->meta().getTagText(CrumbHashSets::kRefusedTag, text, sizeof text) != nullptr)
        crumbSets_.readRefusedText(text);
}

bool Download::isCleanSource(const FileSourceInterface& source) const {
    Guard guard(mutex_);
    if (source.getStateCode() == fss::kBadSource || isDroppedSource(&source)) return false;
    const UserMeta* user = source.getUser();
    return user == nullptr || !isDropped(*user);
}

uint32_t Download::addressOf(const FileSourceInterface& source) const {
    // An identity cannot choose where it connects from: once connected, that
    // address is its own, and stays so while it is not connected.
    if (ConnectionInterface* connection = source.connection()) return connection->remoteIp();
    if (const auto at = listedAt_.find(source.id()); at != listedAt_.end() && at->second.connectedFrom != 0)
        return at->second.connectedFrom;
    const UserMeta* user = source.getUser();
    return user != nullptr ? user->address() : 0;
}

bool Download::vouchedFor(const FileSourceInterface& source) const {
    return blame_.rankOf(source.id()) == SourceBlame::Rank::Vouched;
}

bool Download::isAddressHeld(const FileSourceInterface* source) const {
    if (source == nullptr || vouchedFor(*source)) return false;
    return addresses_.holds(addressOf(*source), source->id());
}

bool Download::mayAskHashSet(const FileSourceInterface& source) const {
    Guard guard(mutex_);
    if (!isCleanSource(source)) return false;
    // The part hashes are worth asking anyone for: the file hash checks them.
    if (partial_ == nullptr || !partial_->hashesKnown()) return true;
    // Its crumb hashes would be read and thrown away.
    const UserMeta* user = source.getUser();
    return (user == nullptr || crumbSets_.mayTakeFrom(*user)) && addresses_.proofs(addressOf(source)) == 0;
}

void Download::hashSetReceived(ConnectionInterface* connection, i4_file* stream) {
    if (stream == nullptr) return;
    Guard guard(mutex_);
    if (partial_ == nullptr) return;
    loadRefusedCrumbSets();
    FileSourceInterface* from = nullptr;
    for (FileSourceInterface* source : sources_) {
        if (connection != nullptr && source->connection() == connection) {
            from = source;
            break;
        }
    }
    std::optional<CrumbHashSets::Sender> sender;
    if (from != nullptr && from->getUser() != nullptr)
        sender = CrumbHashSets::Sender{from->id(), *from->getUser(), addressOf(*from)};
    const bool mayTake = sender && isCleanSource(*from) && addresses_.proofs(addressOf(*from)) == 0;
    // The crumb hashes are a claim: the partial file takes none here, only
    // a set a verified part proved (holdProvenCrumbSet).
    const auto accept = [&](const std::vector<uint64_t>& crumbs) {
        if (!mayTake || !crumbSets_.mayTakeFrom(sender->user)) return false;
        if (crumbSets_.refused(crumbs)) {
            // It vouches for a set proven wrong.
            crumbSets_.sentRefused(*sender, crumbs);
            return false;
        }
        crumbSets_.claim(crumbs, sender);
        return false;
    };
    partial_->setCrumbHashes(stream, accept);
    // No source is inside a call here.
    dropBadSources();
}

bool Download::writersSentCrumbHashes(uint32_t crumb) const {
    const std::vector<SourceBlame::Key> writers = blame_.writersOf(crumb);
    return !writers.empty() && std::all_of(writers.begin(), writers.end(), [this](SourceBlame::Key source) {
        return crumbSets_.heldSetSentBy(source);
    });
}

void Download::crumbHashesWrong(const std::vector<uint64_t>& wrongSet, bool poisoned) {
    crumbSets_.provenWrong(wrongSet, poisoned);
    // The failures the set caused charge nobody, nor hold their writers
    // back.
    blame_.withdrawCrumbHashFailures();
    failedCrumbs_.explained([](uint32_t, const FailedCrumbs::Round& round) { return !round.wholePart; });
}

void Download::judgeCrumbClaims(uint32_t part, bool verified) {
    PartialFile* partial = partial_;
    // A failed part is kept for the claims still to come; a verified one
    // judges the claims there are.
    if (partial == nullptr || partial->crumbCount() <= 1 || (verified && crumbSets_.claimCount() == 0)) return;
    if (!verified && crumbSets_.holdsSet()) return;
    const uint32_t first = part * kCrumbsPerPart;
    const uint32_t last = std::min(first + kCrumbsPerPart, partial->crumbCount());
    std::vector<uint64_t> digests;
    for (uint32_t c = first; c < last; ++c) {
        const uint64_t start = uint64_t{c} * kCrumbSize;
        Hash128 digest;
        if (!partial->hashRange(start, std::min(start + kCrumbSize, partial->size()), digest)) return;
        digests.push_back(i4_load_le64(digest.data()));
    }
    const std::string file = fileName();
    const char* name = file.c_str();
    if (verified) {
        if (const size_t refused = crumbSets_.partVerified(first, digests); refused != 0)
            uiPrintLine("%s: %zu crumb-hash sets offered disagree with verified part %u; refused", name, refused, part);
    } else if (const size_t poisoned = crumbSets_.partFailed(first, digests); poisoned != 0) {
        uiPrintLine("%s: part %u failed though its crumbs matched %zu crumb-hash sets offered; refused", name, part,
                    poisoned);
    }
}

void Download::holdProvenCrumbSet() {
    std::optional<CrumbHashSets::Proven> proven = crumbSets_.takeProven();
    if (!proven) return;
    if (partial_ == nullptr || !partial_->holdProvenCrumbHashes(proven->crumbs)) {
        crumbSets_.provenNotHeld();
        return;
    }
    // The record keeps it, marked proven.
    saveDue_ = true;
}

void Download::dropWrongCrumbSetSenders() {
    loadRefusedCrumbSets();
    holdProvenCrumbSet();
    for (const CrumbHashSets::Sender& sender : crumbSets_.takeWrongSenders()) {
        if (!isDropped(sender.user)) dropped_.push_back(sender.user);
        const auto at = std::find_if(sources_.begin(), sources_.end(),
                                     [&sender](const FileSourceInterface* s) { return s->id() == sender.sourceId; });
        if (at == sources_.end()) addresses_.proven(sender.address, highestSourceId());
        if (at == sources_.end() || (*at)->getStateCode() == fss::kBadSource) continue;
        // Its bytes are as bad as its set.
        dropSource(**at, 1, true);
    }
    if (!crumbSets_.takeRefusedChanged() || partial_ == nullptr) return;
    // The record keeps the refused sets: after a restart they are refused
    // still.
    const std::string text = crumbSets_.refusedText();
    partial_->setRecordTag(CrumbHashSets::kRefusedTag, text.c_str(), TAG_STRING);
    saveDue_ = true;
}
