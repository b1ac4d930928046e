// Loads the own-user record from the settings element "ConSvcOpt_You", as
// the start-up reads it from pref.xml. First byte even: the rest is
// hex-encoded into the element (so the record reader sees the bytes); odd:
// the rest is the element's text as it stands. The loaded record must save
// and load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text/TextHelpers.h"
#include "core/xml/XMLNode.h"
#include "i4min/string/i4_str.h"
#include "net/ConnectionOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    XMLNode settings("AppOptions");
    if ((data[0] & 1) == 0) {
        i4_str hex;
        hexEncode(data + 1, size - 1, hex);
        settings.setChildValue(ConnectionOptions::kYouKey, hex.c_str());
    } else {
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        settings.setChildValue(ConnectionOptions::kYouKey, text.c_str());
    }
    ConnectionOptions options;
    options.load(&settings);
    if (options.you().userId().isNull()) std::abort();

    XMLNode saved("AppOptions");
    options.save(&saved);
    ConnectionOptions again;
    again.load(&saved);
    if (!(again.you().userId() == options.you().userId())) std::abort();
    return 0;
}
