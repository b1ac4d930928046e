#pragma once
// HT32: the keyed hash table (KeyedHashTable.h) keyed by a 32-bit integer.
// The bucket of a key is the key modulo the bucket count. A value added to
// an existing entry goes at its end (newest last).

#include <cstdint>

#include "core/tables/KeyedHashTable.h"

using HT32_InnerList = KeyedHashEntry<uint32_t>;
using HT32 = KeyedHashTable<uint32_t, NewestValue::Last>;
