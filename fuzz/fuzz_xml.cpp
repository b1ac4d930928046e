// Feeds arbitrary bytes to the XML parser the way the settings loader does
// (a stream read to its end, strict), and the lenient way other readers use;
// whatever parses is written out and parsed again.
#include <cstddef>
#include <cstdint>

#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The settings path: a stream over the bytes, strict parsing.
    {
        i4_ram_file_class stream(const_cast<uint8_t*>(data), static_cast<int64_t>(size), 0);
        XMLNode settings("AppOptions");
        try {
            XMLParser parser;
            parser.setStrict(true);
            parser.parseFile(&stream, &settings);
        } catch (const i4_err&) {
        }
        i4_str text;
        settings.writeToString(text);
    }

    // Lenient parsing of the same bytes, then the written tree once more.
    try {
        XMLParser parser;
        XMLNode* root = parser.parse(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
        if (root) {
            i4_str text;
            root->writeToString(text);
            XMLParser again;
            again.parse(text.c_str());
        }
    } catch (const i4_err&) {
    }
    return 0;
}
