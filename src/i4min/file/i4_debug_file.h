#pragma once

#include <cstdint>

#include "i4min/file/i4_file.h"

// The console file: read takes one item of n bytes from standard input
// (returns 1 or 0 items, not bytes); write goes to standard output. seek,
// size and tell answer 0.
class i4_debug_file_class : public i4_file {
public:
    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* buffer, int64_t n) override;
    int64_t seek(int64_t) override { return 0; }
    int64_t size() override { return 0; }
    int64_t tell() override { return 0; }
};

// The installed console file (a static object set up before main and
// removed at exit); null outside that time. i4_printf writes to it.
i4_file* i4_get_debug_file();
// Replaces the installed console file (null to silence); returns the
// previous one. The caller keeps ownership.
i4_file* i4_set_debug_file(i4_file* f);
