// Reads tags (MetaTag::readTag) from a memory stream over the input until a
// read fails, and checks that every tag read writes a form that reads back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/records/MetaTag.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The stream reads from its own copy: a memory file may write to its buffer.
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);

    for (;;) {
        const int64_t before = in.tell();
        std::unique_ptr<MetaTag> tag(MetaTag::readTag(&in));
        if (!tag) break;
        if (in.tell() <= before) std::abort();  // every tag consumes bytes

        char text[300];
        char first[300];
        const char* t = tag->valueText(first, sizeof first);
        (void)tag->byteSize();
        (void)MetaTag::displayName(tag.get());

        for (bool compact : {false, true}) {
            std::unique_ptr<MetaTag> copy(tag->clone());
            if (MetaTag* replacement = copy->setCompact(compact)) copy.reset(replacement);
            i4SelfCleaningRamFile out(0, 1024);
            if (!copy->toBytes(&out)) continue;  // a text too long for its field
            if (out.size() > int64_t(copy->byteSize())) std::abort();  // sizes never under-count
            out.seek(0);
            std::unique_ptr<MetaTag> back(MetaTag::readTag(&out));
            if (!back) std::abort();
            const char* u = back->valueText(text, sizeof text);
            if ((t == nullptr) != (u == nullptr)) {
                // A string tag without a value writes as the empty text.
                if (t != nullptr || std::strcmp(u, "") != 0) std::abort();
            } else if (t != nullptr && std::strcmp(t, u) != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
