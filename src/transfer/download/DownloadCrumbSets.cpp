// Crumb-hash sets: whose set the download holds, and what follows when a
// set is proven wrong (see CrumbHashSets).
#include <algorithm>
#include <optional>
#include <string>

#include "core/records/MetaTag.h"
#include "core/ui/AppUI.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"

namespace {

std::vector<uint64_t> heldCrumbHashes(const FileMeta& meta) {
    const HashSpan<uint64_t> held = meta.crumbHashes();
    return std::vector<uint64_t>(held.data(), held.data() + held.size());
}

}  // namespace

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

uint32_t Download::addressOf(const FileSourceInterface& source) {
    if (ConnectionInterface* connection = source.connection()) return connection->remoteIp();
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
    bool took = false;
    const auto accept = [&](const std::vector<uint64_t>& crumbs) {
        if (!mayTake || !crumbSets_.mayTakeFrom(sender->user)) return false;
        if (!crumbSets_.refused(crumbs)) return true;
        // It vouches for a set proven wrong.
        crumbSets_.sentRefused(*sender, crumbs);
        return false;
    };
    partial_->setCrumbHashes(stream, accept, &took);
    if (took) crumbSets_.taken(heldCrumbHashes(partial_->meta()), sender);
    // No source is inside a call here.
    dropBadSources();
}

void Download::crumbHashesWrong(const std::vector<uint64_t>& wrongSet, bool poisoned) {
    crumbSets_.provenWrong(wrongSet, poisoned);
    // The failures the set caused charge nobody, nor hold their writers
    // back.
    blame_.withdrawCrumbHashFailures();
    failedCrumbs_.explained([](uint32_t, const FailedCrumbs::Round& round) { return !round.wholePart; });
}

void Download::dropWrongCrumbSetSenders() {
    loadRefusedCrumbSets();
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
