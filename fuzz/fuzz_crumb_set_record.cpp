// The record's texts about crumb-hash sets, as a download reads them back
// after a restart: who sent the set held ("<digest> <user id>:<address>:
// <port> ...") and the sets refused ("P<digest> W<digest> ..."). Whatever
// the text, reading it stays within it and leaves a consistent state:
// writing what was read and reading that back gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "transfer/download/CrumbHashSets.h"

namespace {

// Reads text as the senders of the set crumbs held; writing them out and
// reading that back must give the same.
void readBack(const std::vector<uint64_t>& crumbs, const std::string& text) {
    CrumbHashSets sets;
    sets.holdLoaded(crumbs, text);
    if (!sets.holdsSet()) std::abort();
    const std::string written = sets.sendersText();
    CrumbHashSets again;
    again.holdLoaded(crumbs, written);
    if (again.sendersText() != written || again.heldSendersKnown() != sets.heldSendersKnown()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<uint64_t> crumbs{1, 2, 3, static_cast<uint64_t>(size)};
    readBack(crumbs, text);
    // The same words behind the digest of the set held.
    Hash128 digest;
    md4HashBuffer(digest, crumbs.data(), crumbs.size() * sizeof(uint64_t));
    readBack(crumbs, digest.toHexString() + " " + text);
    CrumbHashSets sets;
    sets.readRefusedText(text);
    CrumbHashSets refused;
    refused.readRefusedText(sets.refusedText());
    if (refused.refusedText() != sets.refusedText()) std::abort();
    return 0;
}
