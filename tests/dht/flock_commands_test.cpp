// The search "s" builds from its words: the keyword, further words as text
// terms, and '-' words only as the type compare on special tag 3.
#include "dht/FlockCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash/MD4.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "dht/directory/ServiceSearch.h"

namespace {

Service record(const char* name, const char* type)
{
    Service entry;
    entry.setOrAddTag(specialTagName(TAGID_NAME), name, TAG_STRING);
    if (type) entry.setOrAddTag(specialTagName(TAGID_TYPE), type, TAG_STRING);
    return entry;
}

TEST(FlockSearchWords, KeywordTermsAndTypeFilter)
{
    initSpecialTagTable();
    const Service fatDayAudio = record("Fat Day.mp3", "Audio");
    const Service fatDayVideo = record("Fat Day.avi", "Video");
    const Service fatNight = record("Fat Night.mp3", "Audio");
    const Service typeless = record("fat day -audio", nullptr);

    struct Case {
        std::vector<std::string> words;
        const char* keyword;
        std::vector<bool> matches;  // fatDayAudio, fatDayVideo, fatNight, typeless
    };
    const Case cases[] = {
        {{"fat", "day", "-Audio"}, "fat", {true, false, false, false}},
        {{"FAT", "day"}, "fat", {true, true, false, true}},
        {{"-Audio", "fat"}, "fat", {true, false, true, false}},
        {{"fat", "-Video", "-Audio"}, "fat", {true, false, true, false}},
        {{"fat", "da"}, "fat", {true, true, true, true}},
        {{"movie", "-video"}, "movie", {false, true, false, false}},
    };
    for (const Case& test : cases) {
        std::string line;
        for (const std::string& w : test.words) line += w + " ";
        SCOPED_TRACE(line);
        std::unique_ptr<ServiceSearch> search = FlockSearchSC::buildSearch(test.words);
        ASSERT_NE(nullptr, search);
        EXPECT_EQ(md4HashString(test.keyword), search->target);
        EXPECT_STREQ(test.keyword, search->textView().c_str());
        const Service* records[] = {&fatDayAudio, &fatDayVideo, &fatNight, &typeless};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(test.matches[i], search->match(records[i])) << "record " << i;
    }
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{}, {"ab"}, {"-Audio"}, {"-Audio", "ab", "abc"}})
        EXPECT_EQ(nullptr, FlockSearchSC::buildSearch(refused));
}

}  // namespace
