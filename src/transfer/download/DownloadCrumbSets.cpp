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

bool Download::mayAskHashSet(const FileSourceInterface& source) const {
    Guard guard(mutex_);
    if (source.getStateCode() == fss::kBadSource || isDroppedSource(&source)) return false;
    const UserMeta* user = source.getUser();
    return user == nullptr || !isDropped(*user);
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
    if (from != nullptr && from->getUser() != nullptr) sender = CrumbHashSets::Sender{from->id(), *from->getUser()};
    const bool mayTake = sender && mayAskHashSet(*from);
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
    // The failures the set caused charge nobody.
    blame_.withdrawCrumbHashFailures();
}

void Download::dropWrongCrumbSetSenders() {
    loadRefusedCrumbSets();
    for (const CrumbHashSets::Sender& sender : crumbSets_.takeWrongSenders()) {
        if (!isDropped(sender.user)) dropped_.push_back(sender.user);
        const auto at = std::find_if(sources_.begin(), sources_.end(),
                                     [&sender](const FileSourceInterface* s) { return s->id() == sender.sourceId; });
        if (at == sources_.end() || (*at)->getStateCode() == fss::kBadSource) continue;
        FileSourceInterface* source = *at;
        std::string name = source->getUserName();
        if (name.empty()) {
            i4_str locator;
            name = sender.user.toLocator(locator);
        }
        if (AppUI* ui = theAppUI())
            ui->printLine("Dropped source %s of %s: its data failed verification %u times", name.c_str(),
                          fileName().c_str(), 1u);
        source->toBadSource();
        failedCrumbs_.explained();
        // What it wrote and nothing verified yet goes: its bytes are as
        // bad as its set.
        if (partial_ != nullptr) {
            for (const Gap& range : blame_.writtenBy(source->id())) {
                partial_->dropUnverified(range.start, range.end);
                progress_.refreshCrumbRange(range.start, range.end);
            }
        }
        blame_.forget(source->id());
        countChange();
    }
    if (!crumbSets_.takeRefusedChanged() || partial_ == nullptr) return;
    // The record keeps the refused sets: after a restart they are refused
    // still.
    const std::string text = crumbSets_.refusedText();
    partial_->setRecordTag(CrumbHashSets::kRefusedTag, text.c_str(), TAG_STRING);
    saveDue_ = true;
}
