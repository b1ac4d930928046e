// Feeds bytes to the key ring's file reader as "keyring.dat" would hold
// them; every key held must be found again, once.
//
// An input whose first byte is 0 describes the file instead of being it, so
// that many different valid keys appear: a run of lines, each [key byte]
// [flags byte][name bytes]. The key byte's low 7 bits pick one of 128 valid
// keys; with bit 7 set the key's modulus is even, which the ring refuses.
// The flags' low 6 bits give the name's length; bit 6 ends the line with CR
// LF; bit 7 leaves out the comma (a line the ring skips; its name keeps
// none either); 16 lines at most. The ring must then hold each valid key
// once, at the place of its last line, under that line's name; saved (to
// the target's scratch directory under TMPDIR) and read back, the same keys
// must return in order under the same names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "core/text/Base64.h"
#include "crypt/KeyRing.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

namespace {

// Each valid key costs the ring a pass over the keys it holds; a described
// file stops after this many lines.
constexpr int kMaxDescribedLines = 16;

struct Entry {
    std::string key, name;
    bool operator==(const Entry&) const = default;
};

// Key text of key number n (0 to 127): a 2048-bit modulus, odd unless asked.
std::string keyText(uint8_t n, bool odd)
{
    uint8_t modulus[256];
    for (uint32_t i = 0; i < sizeof modulus; ++i) modulus[i] = uint8_t(n * 131 + i * 37 + (i >> 3));
    modulus[0] |= 0x80;
    modulus[255] = odd ? uint8_t(modulus[255] | 1) : uint8_t(modulus[255] & ~1);
    i4_str text;
    base64Encode(modulus, sizeof modulus, text);
    return text.c_str();
}

// The file a described input stands for, and the ring it must give.
std::string describedFile(const uint8_t* data, size_t size, std::vector<Entry>& ring)
{
    std::string file;
    size_t at = 0;
    for (int lines = 0; lines < kMaxDescribedLines && at + 2 <= size; ++lines) {
        const uint8_t key = data[at], flags = data[at + 1];
        at += 2;
        const size_t length = std::min<size_t>(flags & 0x3F, size - at);
        std::string name(reinterpret_cast<const char*>(data + at), length);
        at += length;
        const bool comma = (flags & 0x80) == 0;
        for (char& c : name)
            if (c == '\n' || c == '\r' || c == '\0' || (c == ',' && !comma)) c = '_';
        const std::string text = keyText(key & 0x7F, (key & 0x80) == 0);
        file += text + (comma ? "," : "") + name + ((flags & 0x40) ? "\r\n" : "\n");
        if (!comma || (key & 0x80)) continue;
        std::erase_if(ring, [&](const Entry& e) { return e.key == text; });
        ring.push_back({text, name});
    }
    return file;
}

std::vector<Entry> entriesOf(const KeyRing& ring)
{
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < ring.count(); i++) {
        const KeyStruct* entry = ring.entryAt(i);
        entries.push_back({entry->keyText().c_str(), entry->name().c_str()});
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool described = size > 0 && data[0] == 0;
    std::vector<Entry> expected;
    std::string bytes = described ? describedFile(data + 1, size - 1, expected)
                                  : std::string(reinterpret_cast<const char*>(data), size);

    KeyRing ring;
    i4_ram_file_class file(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    const int lines = ring.load(&file);
    if (lines < 0 || ring.count() > uint32_t(lines)) std::abort();
    const std::vector<Entry> held = entriesOf(ring);
    for (size_t i = 0; i < held.size(); i++) {
        if (!ring.contains(held[i].key.c_str())) std::abort();
        for (size_t j = 0; j < i; j++)
            if (held[j].key == held[i].key) std::abort();
    }
    if (!described) return 0;
    if (held != expected) std::abort();

    // The ring saved (which syncs the file to disk, so only described
    // inputs take this step) and read back.
    static const std::string path = fuzzScratchDir("keyring") + "/keyring.dat";
    if (!ring.save(path.c_str())) std::abort();
    KeyRing again;
    again.load(path.c_str());
    if (entriesOf(again) != held) std::abort();
    return 0;
}
