#pragma once
// A share store holding one file record, for tests of what the transfer
// side looks up in the store.
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"

class OneFileStore : public AccessGateway {
public:
    AccessInterface* getInterface() override { return nullptr; }
    AccessInterface* findInterface(const char*) override { return nullptr; }
    AccessInterface* getLocalInterface() override { return nullptr; }
    void listInterfaces(LL&) override {}
    bool unshareDirectory(const char*) override { return false; }
    bool visitIfShared(const Hash128&, ShareVisitor*) override { return false; }
    bool isSharedDirectory(const char*) override { return false; }
    FileMeta* findSharedByHash(const Hash128& hash) override { return hash == file.getHash() ? &file : nullptr; }
    void setSharedDirectories(const LL*) override {}
    void setPriority(const Hash128&, int32_t) override {}
    void addSent(const Hash128&, int32_t) override {}
    FileMeta file;
};
