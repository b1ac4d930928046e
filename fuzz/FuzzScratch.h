#pragma once
// Shared by the fuzz targets that need files: one private scratch directory
// per target, under TMPDIR (/tmp without it), made on first use and removed
// with everything in it when the program ends. A run that crashes leaves it
// to whoever owns TMPDIR (the fuzz scripts remove theirs).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

inline const std::string& fuzzScratchDir(const char* name)
{
    static std::string dir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-" + name + "-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
    }
    return dir;
}
