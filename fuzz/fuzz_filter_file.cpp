// "filters.txt" of any content, loaded through the bounded line reader, then
// a search result checked against it. The input's first byte n gives the
// length of the result's name (the next n bytes, or what is left); the rest
// is the file. The result carries the name, the name with its ASCII case
// flipped as a second text, and a number; it must be filtered out exactly
// when some kept line, ASCII case folded, lies inside the name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/Service.h"
#include "dht/FilterMaster.h"

namespace {

char folded(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string text)
{
    for (char& c : text) c = folded(c);
    return text;
}

std::string flippedCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else c = folded(c);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const size_t nameBytes = std::min<size_t>(data[0], size - 1);
    // Tag texts end at a NUL, as they do once read from the wire.
    std::string name(reinterpret_cast<const char*>(data + 1), nameBytes);
    name = name.substr(0, name.find('\0'));
    const uint8_t* text = data + 1 + nameBytes;
    const size_t textSize = size - 1 - nameBytes;

    static const std::string path = fuzzScratchDir("filter-file") + "/filters.txt";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (textSize > 0 && std::fwrite(text, 1, textSize, file) != textSize) std::abort();
    std::fclose(file);
    FilterMaster filter;
    if (!filter.load(path.c_str())) std::abort();

    bool expected = false;
    const std::string lowerName = lowerAscii(name);
    for (const std::string& line : filter.lines()) {
        if (line.empty() || line.size() > FilterMaster::kMaxLine) std::abort();
        if (!lowerName.empty() && lowerName.find(lowerAscii(line)) != std::string::npos) expected = true;
    }
    Service entry;
    entry.setOrAddTag("Name", name.c_str(), TAG_STRING);
    entry.setOrAddTag("Artist", flippedCase(name).c_str(), TAG_STRING);
    const int32_t bytes = int32_t(size);
    entry.setOrAddTag("Size", &bytes, TAG_INT);
    if (filter.check(&entry) != expected) std::abort();
    return 0;
}
