/*
 * Stores entries published by other nodes in a hash table with one list per service id, and
 * answers searches from it. A new entry passes the count and byte bounds in add, then is appended
 * to its key's list or merged into the stored entry with the same description id. The directory
 * owns what it holds, while searches hand out borrowed pointers that last only until the entry
 * expires. The entry, byte and store counters must change together with the lists, in add and in
 * the expiry visit.
 */
#include "dht/directory/ServiceDirectory.h"

#include <vector>

#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "dht/directory/ServiceSearch.h"

namespace {

// The value of an integer tag 21 ("Availability"); false when the entry has
// none (or one of another kind).
bool availability(const Service* service, uint32_t& value)
{
    const MetaTag* tag = service->findTagById(TAGID_AVAILABILITY);
    if (tag == nullptr) return false;
    const uint32_t type = tag->getType();
    // A tag of another type under this id counts as absent, so it never enters the average.
    if (type != TAG_INT && type != TAG_U16 && type != TAG_U8) return false;
    return service->getTagU32(specialTagName(TAGID_AVAILABILITY), value);
}

void printLine(const char* format, const char* text)
{
    if (AppUI* ui = theAppUI()) ui->printLine(format, text);
}

}  // namespace

HashServicesList::~HashServicesList()
{
    LLIterator it(this);
    while (it.hasNext()) delete static_cast<Service*>(it.next());
}

// Lets the table make its per-key lists of this type, which the casts in add and search rely on.
HT128_InnerList* HashServicesList::newNode() const { return new HashServicesList(); }

Service* HashServicesList::findByDescId(const Hash128& descId) const
{
    LLIterator it(const_cast<HashServicesList*>(this));
    while (it.hasNext()) {
        auto* stored = static_cast<Service*>(it.next());
        if (stored->descId == descId) return stored;
    }
    return nullptr;
}

// Takes ownership: the element is either filed or deleted here, so the caller must not touch it
// afterwards unless it was new to the list.
void HashServicesList::prepend(void* element)
{
    auto* incoming = static_cast<Service*>(element);
    if (incoming == nullptr) return;
    Service* stored = findByDescId(incoming->descId);
    if (stored == nullptr) {
        append(incoming);
        return;
    }
    // The newcomer's availability is averaged with the stored one; one only
    // the stored entry has carries over.
    uint32_t mine = 0;
    uint32_t theirs = 0;
    const bool storedHas = availability(stored, mine);
    if (availability(incoming, theirs)) {
        // Summed in 64 bits so two large values cannot wrap; the half is cut off, so 10 and 5 give
        // 7.
        const auto mean = static_cast<uint32_t>((uint64_t(mine) + theirs) / 2);
        incoming->setOrAddTagById(TAGID_AVAILABILITY, &mean);
    } else if (storedHas) {
        incoming->setOrAddTagById(TAGID_AVAILABILITY, &mine);
    }
    // The stored object is overwritten rather than swapped, so its place in the list and pointers
    // to it stay valid.
    stored->copyFrom(incoming);
    delete incoming;
}

ServiceDirectory::ServiceDirectory(uint32_t perKeyLimit, uint32_t totalLimit, uint64_t byteLimit)
    : table_(kBuckets, new HashServicesList()),
      perKeyLimit_(perKeyLimit),
      totalLimit_(totalLimit),
      byteLimit_(byteLimit)
{
}

uint64_t ServiceDirectory::costOf(Service& service)
{
    // The entry object with its list node, and each tag object with its
    // list node and name, beside the bytes of the wire form.
    constexpr uint64_t kPerEntry = 160;
    constexpr uint64_t kPerTag = 96;
    // An entry of 100 wire bytes with 3 tags costs 160 + 100 + 288 = 548.
    return kPerEntry + service.byteSize() + kPerTag * service.tagCount();
}

ServiceDirectory::~ServiceDirectory() = default;

uint32_t ServiceDirectory::add(Service* service, int64_t now)
{
    if (service == nullptr) return 0;
    auto* list = static_cast<HashServicesList*>(table_.find(service->serviceId));
    Service* stored = list != nullptr ? list->findByDescId(service->descId) : nullptr;
    const uint32_t under = list != nullptr ? list->count() : 0;
    const uint64_t cost = costOf(*service);
    const uint64_t freed = stored != nullptr ? costOf(*stored) : 0;
    // A replacement adds no entry, so the count limits do not apply to it; only the byte bound
    // below does.
    const bool full = stored == nullptr && (under >= perKeyLimit_ || entries_ >= totalLimit_);
    // The replaced entry's cost is taken off first, so a replacement is charged only for its
    // growth.
    if (full || bytes_ - freed + cost > byteLimit_) {
        delete service;
        return under;
    }
    // Stamped before filing, because a merge copies the time into the stored entry and that
    // restarts its age.
    service->publishTime = now;
    ++stores_;
    if (countListener_) countListener_(stores_);
    if (stored != nullptr) {
        // The stored entry takes the newcomer's tags (availability merged).
        list->prepend(service);
        // Measured again after the merge, since a carried-over availability tag can make the entry
        // larger than the newcomer was. The newcomer itself is already deleted here.
        bytes_ = bytes_ - freed + costOf(*stored);
        return list->count();
    }
    ++entries_;
    bytes_ += cost;
    if (list != nullptr) {
        list->prepend(service);
        return list->count();
    }
    return table_.set(service->serviceId, service)->count();
}

uint32_t ServiceDirectory::search(const ServiceSearch& search, uint32_t& next, LL& out) const
{
    auto* list = static_cast<HashServicesList*>(table_.find(search.target));
    if (list == nullptr) {
        next = 0;
        return 0;
    }
    const uint32_t limit = search.count < kMaxSearchResults ? search.count : kMaxSearchResults;
    const uint32_t total = list->count() > search.start ? list->count() : search.start;
    uint32_t taken = 0;
    uint32_t index = search.start;
    LLIterator it(list);
    it.skip(search.start);
    while (taken < limit && it.hasNext()) {
        auto* entry = static_cast<Service*>(it.next());
        if (search.match(entry)) {
            out.append(entry);
            if (++taken == limit) {
                // The index counts entries that did not match too: from start 0 with limit 2 and
                // matches at 0 and 3, next is 3.
                next = index;
                return total;
            }
        }
        ++index;
    }
    next = total;
    return total;
}

void ServiceDirectory::expire(int64_t now, int64_t maxAge)
{
    // The visit has a fixed signature, so the time and age reach it through members.
    now_ = now;
    maxAge_ = maxAge;
    std::vector<Hash128> touched;
    table_.forEach(this, &touched);
    // Keys left without entries go, so a flood of distinct keys cannot
    // leave its empty lists behind.
    for (const Hash128& key : touched) {
        HT128_InnerList* list = table_.find(key);
        // A key is listed once per expired entry, so it may already be gone when it comes up
        // again.
        if (list != nullptr && list->count() == 0) table_.removeKey(key);
    }
    maxAge_ = 0;
    if (countListener_) countListener_(stores_);
}

bool ServiceDirectory::visit(void* value, void* argument)
{
    auto* service = static_cast<Service*>(value);
    // Exactly maxAge is still kept: with 21600, an entry goes at 21601 seconds.
    if (now_ - service->publishTime <= maxAge_) return true;
    // One is taken off per entry, not per store: an entry stored three times leaves 2 behind when
    // it expires.
    if (stores_ > 0) --stores_;
    if (entries_ > 0) --entries_;
    // The cost and the service id must be read before the delete.
    const uint64_t cost = costOf(*service);
    bytes_ = bytes_ > cost ? bytes_ - cost : 0;
    static_cast<std::vector<Hash128>*>(argument)->push_back(service->serviceId);
    delete service;
    return false;
}

void ServiceDirectory::print() const
{
    printLine("%s", "\nService Directory:");
    struct Printer : ElementFunctor {
        bool visit(void* value, void*) override
        {
            auto* service = static_cast<Service*>(value);
            printLine("ServiceID: %s", service->serviceId.toHexString().c_str());
            printLine("DescID: %s", service->descId.toHexString().c_str());
            service->dump();
            // True keeps the entry; false is the answer the expiry visit gives for one it has
            // deleted.
            return true;
        }
    } printer;
    const_cast<HT128&>(table_).forEach(&printer, nullptr);
}

uint32_t ServiceDirectory::countFor(const Hash128& serviceId) const
{
    HT128_InnerList* list = table_.find(serviceId);
    return list != nullptr ? list->count() : 0;
}
