#pragma once
// HT128: the keyed hash table (KeyedHashTable.h) keyed by a 16-byte Hash128.
// The bucket of a key is its first four bytes read as a little-endian word,
// modulo the bucket count. A value added to an existing entry goes through
// the entry's prepend() (newest first).

#include "core/ids/Hash128.h"
#include "core/tables/KeyedHashTable.h"

using HT128_InnerList = KeyedHashEntry<Hash128>;
using HT128 = KeyedHashTable<Hash128, NewestValue::First>;
