/*
 * Splits a file name into lower-case keywords for publication, using one delimiter set for both
 * the tokenizer and the manual skip past over-long words.
 */
#include "dht/directory/FileKeywords.h"

#include <strings.h>

#include <cstring>

#include "i4min/string/i4_text.h"

const char* const kKeywordDelimiters = " ,_-.(){}[]!?<>:\\/\t\n\"";

namespace {

constexpr int64_t kWordBuffer = 256;
constexpr size_t kShortestWord = 3;

}  // namespace

std::string fileExtension(const std::string& name)
{
    // "a.mp3" gives "mp3"; ".mp3" is too short, and "a.jpeg" has 'j' in fourth-last place, so both
    // give none.
    if (name.size() >= 5 && name[name.size() - 4] == '.') return name.substr(name.size() - 3);
    return std::string();
}

std::vector<std::string> fileKeywords(const std::string& name)
{
    std::vector<std::string> words;
    const std::string extension = fileExtension(name);
    char word[kWordBuffer];
    int64_t at = 0;
    while (true) {
        word[0] = 0;
        const int64_t end = i4_get_token(name.c_str(), kKeywordDelimiters, at, word, kWordBuffer);
        if (end == 0) break;
        const std::string token(word);
        // The extension is compared before lower-casing, with its case as in the name, and matches
        // at any position: "mp3 list.mp3" leaves only "list".
        const bool skip = (!extension.empty() && token == extension) || token.size() < kShortestWord ||
                          strcasecmp(token.c_str(), "the") == 0;
        if (!skip) {
            std::string lower = token;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            words.push_back(lower);
        }
        // A negative end other than -2 still delivered a last word, which is why this test follows
        // the push.
        if (end < 0 && end != -2) break;
        if (end == -2) {
            // An over-long word: go on after it.
            int64_t next = at;
            while (next < int64_t(name.size()) && strchr(kKeywordDelimiters, name[size_t(next)])) ++next;
            while (next < int64_t(name.size()) && !strchr(kKeywordDelimiters, name[size_t(next)])) ++next;
            at = next;
            if (at >= int64_t(name.size())) break;
            continue;
        }
        at = end;
    }
    return words;
}
