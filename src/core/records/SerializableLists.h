#pragma once
// SerializableLists: the list writers of the Serializable family (core/xml):
// a u32 count (the list's count), then every element in its disk or network
// form.
//
// The elements of the lists given to these writers are Serializable objects
// (Meta, MetaTag or their subclasses, stored by pointer).

#include "core/xml/Serializable.h"

class i4_file;
class LL;
class LLsafe;

struct SerializableLists {
    // Each element's toDisk; stops at the first element that fails (or an
    // i4_err), prints "ERROR: Serializable::saveList()3\n" and answers false.
    static bool saveList(i4_file* file, LL* list);
    // The same with each element's toNetwork.
    static bool saveListNetwork(i4_file* file, LL* list);

    // Hold the list's lock for the whole write; a failing element is reported
    // ("ERROR: Serializable::saveList()\n" for the disk form,
    // "ERROR: Serializable::saveList()2\n" for the network form) and the
    // write goes on with the next one. False when any element failed or an
    // i4_err was raised.
    static bool saveList(i4_file* file, LLsafe* list);
    static bool saveListNetwork(i4_file* file, LLsafe* list);
};
