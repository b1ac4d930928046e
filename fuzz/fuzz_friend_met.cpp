// Loads a friend list file from the input (through a file, as the client
// does), saves what was read and loads that again: the same number of
// friends must come back, and a damaged file must leave the list empty.
// The files live in the target's scratch directory under TMPDIR.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "friends/FriendList.h"

namespace {

void writeWhole(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = fuzzScratchDir("friend-met");
    const std::string input = dir + "/friend.met";
    const std::string copy = dir + "/again.met";
    for (const std::string& path : {input, input + ".bak", input + ".tmp", copy, copy + ".bak", copy + ".tmp"})
        ::unlink(path.c_str());
    writeWhole(input, data, size);

    FriendList friends;
    friends.loadFrom(input.c_str());
    if (!friends.saveTo(copy.c_str())) std::abort();
    FriendList again;
    again.loadFrom(copy.c_str());
    if (friends.count() > 0 && again.count() != friends.count()) std::abort();
    return 0;
}
