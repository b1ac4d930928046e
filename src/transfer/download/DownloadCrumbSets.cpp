// Crumb-hash sets: the claims offered, judged by the parts that verify or
// fail, whose set the download holds, and what follows when a set is
// shown wrong (see CrumbHashSets).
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

void Download::loadCrumbSetRecord() {
    if (crumbSetRecordLoaded_ || partial_ == nullptr) return;
    crumbSetRecordLoaded_ = true;
    const FileMeta record = partial_->recordCopy();
    char text[1024] = "";
    if (record.getTagText(CrumbHashSets::kRefusedTag, text, sizeof text) != nullptr) crumbSets_.readRefusedText(text);
    if (!record.holdsCrumbHashes() || crumbSets_.holdsSet()) return;
    // The set the partial file holds since before the restart, with its
    // senders when the record names them for that set.
    const HashSpan<uint64_t> held = record.crumbHashes();
    text[0] = '\0';
    record.getTagText(CrumbHashSets::kSendersTag, text, sizeof text);
    crumbSets_.holdLoaded(std::vector<uint64_t>(held.data(), held.data() + held.size()), text);
}

void Download::holdStartingCrumbSet() {
    crumbSetRecordLoaded_ = true;
    if (partial_ == nullptr || !partial_->meta().holdsCrumbHashes()) return;
    const HashSpan<uint64_t> held = partial_->meta().crumbHashes();
    crumbSets_.holdLoaded(std::vector<uint64_t>(held.data(), held.data() + held.size()),
                          PartialFile::crumbSetDigest(partial_->meta()));
    const std::string senders = crumbSets_.sendersText();
    partial_->setRecordTag(CrumbHashSets::kSendersTag, senders.c_str(), TAG_STRING);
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
    loadCrumbSetRecord();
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
    // a set a verified part agreed with (holdAgreedCrumbSet).
    const auto accept = [&](const std::vector<uint64_t>& crumbs) {
        if (!mayTake || !crumbSets_.mayTakeFrom(sender->user)) return false;
        if (crumbSets_.refused(crumbs)) {
            // It vouches for a set shown wrong.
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

SetWord Download::setWordOf(uint32_t crumb) const {
    const PartialFile* partial = partial_;
    // Before the load is done, or a set held since before a restart whose
    // senders the record did not keep: every writer may be a sender.
    if (partial == nullptr || !crumbSets_.heldSendersKnown()) return SetWord::Unknown;
    const uint64_t start = uint64_t{crumb} * kCrumbSize;
    if (start >= partial->size()) return SetWord::Unknown;
    // Bytes whose writer is not known (from before a restart, or of a
    // source gone) may be a sender's.
    const std::vector<SourceBlame::Key> writers =
        blame_.writersCovering(crumb, std::min<uint64_t>(kCrumbSize, partial->size() - start));
    if (writers.empty()) return SetWord::Unknown;
    const auto sent = static_cast<size_t>(std::count_if(writers.begin(), writers.end(), [this](SourceBlame::Key key) {
        return crumbSets_.heldSetSentBy(key);
    }));
    return sent == 0 ? SetWord::Others : sent == writers.size() ? SetWord::AllSent : SetWord::SomeSent;
}

void Download::crumbHashesWrong(const std::vector<uint64_t>& wrongSet, bool poisoned) {
    crumbSets_.shownWrong(wrongSet, poisoned);
    // The refusals the set caused charge nobody, nor hold their writers
    // back; what it vouched for is void.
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

void Download::holdAgreedCrumbSet() {
    std::optional<CrumbHashSets::Agreed> agreed = crumbSets_.takeAgreed();
    if (!agreed) return;
    if (partial_ == nullptr || !partial_->holdAgreedCrumbHashes(agreed->crumbs)) {
        crumbSets_.agreedNotHeld();
        return;
    }
    // The record keeps it, marked agreed, and who sent it.
    const std::string senders = crumbSets_.sendersText();
    partial_->setRecordTag(CrumbHashSets::kSendersTag, senders.c_str(), TAG_STRING);
    saveDue_ = true;
}

void Download::dropWrongCrumbSetSenders() {
    loadCrumbSetRecord();
    holdAgreedCrumbSet();
    for (const CrumbHashSets::Sender& sender : crumbSets_.takeWrongSenders()) {
        if (!isDropped(sender.user)) dropped_.push_back(sender.user);
        // By id; a sender the record named, by its peer record.
        const auto at = std::find_if(sources_.begin(), sources_.end(), [&sender](const FileSourceInterface* s) {
            return sender.sourceId != 0 ? s->id() == sender.sourceId : sender.user.matches(s->getUser());
        });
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
