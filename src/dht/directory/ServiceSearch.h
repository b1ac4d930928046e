#pragma once
// ServiceSearch: a DHT search request: the keyword (lower-cased), an
// optional expression that stored entries must match, the target id (the
// keyword's MD4 hash, or a file hash), the index of the first entry wanted
// and how many entries are wanted.
//
// Wire form: target (16 bytes); u8 1 and the expression's network form, or
// u8 0 without one; u16 start; u16 count.

#include <cstdint>

#include "core/ids/Hash128.h"
#include "share/search/Search.h"

class i4_file;

class ServiceSearch : public Search {
public:
    static constexpr uint16_t kDefaultCount = 100;
    // Bytes of the wire form without an expression.
    static constexpr uint64_t kFixedSize = 21;

    // No text, null target, start 0, count 100, no expression.
    ServiceSearch();
    // From a keyword: text = keyword lower-cased, target = its MD4 hash.
    explicit ServiceSearch(const char* keyword);
    // On an id, with no text and no expression.
    explicit ServiceSearch(const Hash128& target);
    // Text, a clone of the expression, target, start and count.
    ServiceSearch(const ServiceSearch& other);
    ServiceSearch& operator=(const ServiceSearch&) = delete;
    ~ServiceSearch() override = default;

    // Copy of other; raises i4_err "null ss" for null.
    static ServiceSearch* copyOf(const ServiceSearch* other);

    bool toNetwork(i4_file* file) override;
    // Reads the wire form into this search (text emptied); false when it
    // cannot be read: short, a presence byte other than 0 and 1, or an
    // expression that does not parse. The search is unchanged then.
    bool fromNetwork(i4_file* file) override;
    // 21 + the expression's size.
    uint64_t networkSize() override;

    Hash128 target;
    uint16_t start = 0;
    uint16_t count = kDefaultCount;
};
