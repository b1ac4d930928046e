#include "i4min/file/i4_debug_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "i4min/file/linux/i4_unix_file.h"

namespace {

std::atomic<i4_file*> installed{nullptr};

// The process's console file: installed by static initialisation, before
// main, and removed at exit, so late prints are dropped instead of touching
// a destroyed object.
struct ConsoleInstaller {
    i4_debug_file_class console;
    ConsoleInstaller() { installed.store(&console); }
    ~ConsoleInstaller()
    {
        i4_file* expected = &console;
        installed.compare_exchange_strong(expected, nullptr);
    }
};

ConsoleInstaller consoleInstaller;

}  // namespace

int64_t i4_debug_file_class::read(void* buffer, int64_t n)
{
    if (!buffer || n <= 0) return 0;
    return static_cast<int64_t>(std::fread(buffer, static_cast<size_t>(n), 1, stdin));
}

int64_t i4_debug_file_class::write(const void* buffer, int64_t n)
{
    return i4_write_fd(STDOUT_FILENO, buffer, n);
}

i4_file* i4_get_debug_file()
{
    return installed.load();
}

i4_file* i4_set_debug_file(i4_file* f)
{
    return installed.exchange(f);
}
