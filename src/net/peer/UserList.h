#pragma once
// UserList: a tagged-record list of UserMeta records (the friend list file
// is one). Disk form: version byte 14, u32 count, that many UserMeta disk
// forms. Like every MetaList it does not own its records.

#include "core/records/MetaList.h"

class Meta;

class UserList : public MetaList {
public:
    // An empty UserMeta.
    Meta* newElement() override;
};
