// The bound on the sources a download keeps listed (kMaxSources): which
// source gives way for a newcomer, by what the download holds against its
// address (AddressLedger) and how many sources its address has listed.
#include <unordered_map>

#include "transfer/download/Download.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/sources/FileSourceInterface.h"

int Download::keepRank(const FileSourceInterface& source, uint32_t address) const {
    if (source.getStateCode() == fss::kBadSource || isDroppedSource(&source)) return 0;
    return addressKeepRank(address);
}

int Download::addressKeepRank(uint32_t address) const {
    switch (addresses_.standing(address)) {
    case AddressLedger::Standing::Proven:
        return 1;
    case AddressLedger::Standing::Failed:
        return 2;
    case AddressLedger::Standing::Unknown:
    case AddressLedger::Standing::Cleared:
        break;
    }
    return 3;
}

bool Download::makeRoomForSource(uint32_t address) {
    FileSourceInterface* leaving = nullptr;
    if (!roomForSource(address, leaving)) return false;
    if (leaving != nullptr) {
        deleteSource(leaving);
        countChange();
    }
    return true;
}

bool Download::roomForSource(uint32_t address, FileSourceInterface*& leaving) {
    leaving = nullptr;
    if (sources_.size() < kMaxSources) return true;
    // Gives way: a source dropped as bad, else one whose address is proven
    // bad, else one whose address's bytes failed (the address charged most
    // first), else one of the address with the most sources listed; each
    // time the oldest first, and only for a newcomer ranked better.
    std::unordered_map<uint32_t, uint32_t> listed;
    for (const FileSourceInterface* source : sources_) ++listed[addressOf(*source)];
    const int newcomer = addressKeepRank(address);
    const uint32_t newcomerListed = listed[address] + 1;
    int leavingRank = 0;
    uint32_t leavingWeight = 0;
    for (FileSourceInterface* source : sources_) {
        if (dynamic_cast<OtherFileSource*>(source) != nullptr) continue;
        const uint32_t from = addressOf(*source);
        const int rank = keepRank(*source, from);
        if (rank > newcomer || (rank == newcomer && (rank < 3 || from == 0 || listed[from] <= newcomerListed))) continue;
        const uint32_t weight = rank == 3 ? listed[from] : addresses_.charges(from);
        if (leaving != nullptr &&
            (rank > leavingRank ||
             (rank == leavingRank &&
              (weight < leavingWeight || (weight == leavingWeight && source->id() > leaving->id())))))
            continue;
        leaving = source;
        leavingRank = rank;
        leavingWeight = weight;
    }
    return leaving != nullptr;
}

bool Download::listNewSource(FileSourceInterface* source, FileSourceInterface* leaving) {
    if (source == nullptr) return false;
    if (leaving != nullptr) {
        deleteSource(leaving);
        countChange();
    }
    putSourceFirst(source);
    return true;
}
