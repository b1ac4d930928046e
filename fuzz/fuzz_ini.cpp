// Loads the input as an INI file and looks up a few names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ini/IniFile.h"
#include "i4min/string/i4_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call and kept for the life of the process. The process id in the name
    // keeps fuzzers running in parallel from overwriting each other's file; an unset or empty
    // TMPDIR falls back to /tmp.
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_ini_" + std::to_string(getpid());
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    IniFile ini;
    if (ini.load(path.c_str())) {
        i4_str s;
        int32_t n;
        bool b;
        ini.getString("", "key", s);
        ini.getInt("section", "n", n);
        ini.getBool("section", 1, "flag", 2, b);
    }
    // Reached whether or not the load succeeded, so no input leaves its file behind.
    std::remove(path.c_str());
    return 0;
}
