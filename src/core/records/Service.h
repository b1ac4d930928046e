#pragma once
// Service: a DHT entry, a record with a 16-byte key (the service id: a
// keyword's hash or a file hash) and a 16-byte value id (the description id:
// the file hash).
//
// Wire form (toWire/fromWire): service id, description id, then the record's
// network form (u32 tag count and the tags). The record's own forms
// (toNetwork, fromNetwork, toDisk, fromDisk) are those of Meta: tags only.
// byteSize is the record's size + 32, the size of the wire form.

#include <cstdint>

#include "core/ids/Hash128.h"
#include "core/records/Meta.h"

class i4_file;

class Service : public Meta {
public:
    Service() = default;
    Service(const Service& other);
    Service& operator=(const Service& other);
    ~Service() override = default;

    uint64_t byteSize() override;

    // Writes the wire form; false when a write fails.
    bool toWire(i4_file* file);
    // Reads the wire form into this entry; false when it cannot be read (the
    // two ids need 32 bytes, then the record as Meta::fromNetwork reads it).
    bool fromWire(i4_file* file);

    // Takes other's tags, both ids and the publish time (nothing for null or
    // this).
    void copyFrom(const Service* other);

    Hash128 serviceId;
    Hash128 descId;
    // Seconds since the epoch when last published; 0 when new.
    int64_t publishTime = 0;
};
