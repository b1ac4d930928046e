// Console and controller lines: bytes are read as console lines, and every
// line is parsed and read through with all the argument readers.
#include "core/app/UserCommand.h"
#include "core/app/Servant.h"
#include "core/console/Console.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

void readThrough(const char* line, uint8_t plan) {
    UserCommand command(line);
    (void)command.word();
    for (int step = 0; step < 64; ++step) {
        (void)command.restOfLine();
        int32_t i = 0;
        double d = 0;
        uint32_t ip = 0;
        bool more = true;
        switch ((plan + step) % 4) {
        case 0: more = command.nextArg() != nullptr; break;
        case 1: more = command.nextInt(i) || command.restOfLine(); break;
        case 2: more = command.nextDouble(d) || command.restOfLine(); break;
        case 3: more = command.nextIPv4(ip) || command.restOfLine(); break;
        }
        if (!more) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* input = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!input) return 0;
    setConsoleInput(input);
    // A short bound on some inputs, so that refused lines come up too.
    const size_t bound = data[0] % 2 ? 64 : Servant::maxLineLength;
    std::string line;
    for (ConsoleRead read; (read = readConsoleLine(line, bound)) != ConsoleRead::end;)
        if (read == ConsoleRead::line) readThrough(line.c_str(), data[0]);
    setConsoleInput(nullptr);
    std::fclose(input);
    return 0;
}
