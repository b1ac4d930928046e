/*
 * Puts two 16-byte ids in front of a Meta record on the wire: toWire writes serviceId, descId and
 * the Meta network form, and fromWire reads them in that same order. Construction and assignment
 * from another entry both go through copyFrom, which also carries publishTime, a field the wire
 * form leaves out.
 */
#include "core/records/Service.h"

#include "core/records/RecordIO.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"

Service::Service(const Service& other) : Meta() { copyFrom(&other); }

Service& Service::operator=(const Service& other) {
    copyFrom(&other);
    return *this;
}

uint64_t Service::byteSize() { return Meta::byteSize() + 2 * Hash128::kSize; }

bool Service::toWire(i4_file* file) {
    if (file == nullptr) return false;
    if (serviceId.write(file) != int64_t(Hash128::kSize)) return false;
    if (descId.write(file) != int64_t(Hash128::kSize)) return false;
    return Meta::toNetwork(file);
}

bool Service::fromWire(i4_file* file) {
    if (file == nullptr) return false;
    if (recordio::remaining(file) < int64_t(2 * Hash128::kSize)) return false;
    try {
        Hash128 service, desc;
        if (service.read(file) != int64_t(Hash128::kSize)) return false;
        if (desc.read(file) != int64_t(Hash128::kSize)) return false;
        // Stored only after both reads succeeded, so a short read or an i4_err leaves the old ids
        // in place.
        serviceId = service;
        descId = desc;
    } catch (const i4_err&) {
        return false;
    }
    return Meta::fromNetwork(file);
}

void Service::copyFrom(const Service* other) {
    if (other == nullptr || other == this) return;
    assign(other);
    serviceId = other->serviceId;
    descId = other->descId;
    publishTime = other->publishTime;
}
