/*
 * Writes small ini texts into a temporary directory, loads them through IniFile and checks what
 * the lookups answer. One test runs a table of texts with expected lookups; the others cover typed
 * reads, two loads into one object, over-long lines and refused loads. Each table row gets a fresh
 * IniFile, so entries of one text cannot answer lookups meant for the next.
 */
#include "core/ini/IniFile.h"

#include <gtest/gtest.h>

#include <string>

#include "TempDir.h"
#include "i4min/string/i4_str.h"

namespace {

struct Lookup {
    const char* section;
    const char* key;
    const char* value;  // null: absent
};

struct IniCase {
    const char* what;
    const char* text;
    std::vector<Lookup> lookups;
};

}  // namespace

TEST(IniFile, LooksUpValuesInSmallFiles) {
    const IniCase cases[] = {
        {"entries before any header belong to the unnamed section",
         "top=1\n[s]\nk=2\n",
         {{"", "top", "1"}, {nullptr, "top", "1"}, {"s", "k", "2"}, {"s", "top", nullptr}}},
        {"keys and values keep their blanks",
         "[s]\nk = v\n",
         {{"s", "k ", " v"}, {"s", "k", nullptr}}},
        {"a header runs to its last closing bracket",
         "[a]b]\nk=1\n",
         {{"a]b", "k", "1"}, {"a", "k", nullptr}}},
        {"of two sections with one name only the first is searched",
         "[s]\nk=1\n[S]\nk=2\nonly=3\n",
         {{"s", "k", "1"}, {"S", "only", nullptr}}},
        {"names and keys match ignoring case, the first entry wins",
         "[Sect]\nKey=a\nkey=b\n",
         {{"sECT", "KEY", "a"}}},
        {"comments, lines without '=' and headers without ']' are ignored",
         ";k=c\nplain line\n\n[open\nk=v\n",
         {{"", "k", "v"}, {"", ";k", nullptr}, {"open", "k", nullptr}}},
        {"CR LF line ends and the split at the first '='",
         "[s]\r\na=b=c\r\n",
         {{"s", "a", "b=c"}}},
        {"the empty value", "[s]\nk=\n", {{"s", "k", ""}}},
    };
    TempDir dir;
    for (const IniCase& c : cases) {
        dir.write("t.ini", c.text);
        IniFile ini;
        // Stops the whole test on a failed load, since lookups on an object that holds nothing
        // would only add misleading failures.
        ASSERT_TRUE(ini.load(dir.file("t.ini").c_str())) << c.what;
        for (const Lookup& l : c.lookups) {
            const char* got = ini.findValue(l.section, l.key);
            // An expected absence is settled first; a key missing against expectation then gets
            // its own message. For the line "k = v", key "k " must give " v" while "k" must be
            // absent.
            if (l.value == nullptr) EXPECT_EQ(got, nullptr) << c.what << ": " << l.key;
            else if (got == nullptr) ADD_FAILURE() << c.what << ": " << l.key << " absent";
            else EXPECT_STREQ(got, l.value) << c.what << ": " << l.key;
        }
    }
}

TEST(IniFile, TypedReads) {
    TempDir dir;
    dir.write("t.ini",
              "[n]\nmixed=12abc\nletters=abc\nneg=  -7\nflag=TRUE\nno=yes\nname=x y\n"
              "[n[2]]\nk[3]=both\nk=section\n[n]\nk[3]=key\n");
    IniFile ini;
    ASSERT_TRUE(ini.load(dir.file("t.ini").c_str()));

    // 99 matches no number in the file, so it shows whether a read wrote to the variable.
    int32_t i = 99;
    EXPECT_TRUE(ini.getInt("n", "mixed", i));
    EXPECT_EQ(i, 12);
    // The result tells whether the key exists, not whether its text is a number: "abc" succeeds
    // and stores 0, just as "12abc" stores its leading 12.
    EXPECT_TRUE(ini.getInt("n", "letters", i));
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(ini.getInt("n", "neg", i));
    EXPECT_EQ(i, -7);
    i = 99;
    EXPECT_FALSE(ini.getInt("n", "missing", i));
    EXPECT_EQ(i, 99);

    bool b = false;
    EXPECT_TRUE(ini.getBool("n", "flag", b));
    EXPECT_TRUE(b);
    // b is still true from the read before, so false here proves that "yes" was read as false and
    // stored.
    EXPECT_TRUE(ini.getBool("n", "no", b));
    EXPECT_FALSE(b);

    i4_str s("kept");
    EXPECT_FALSE(ini.getString("n", "missing", s));
    EXPECT_STREQ(s.c_str(), "kept");
    EXPECT_TRUE(ini.getString("n", "name", s));
    EXPECT_STREQ(s.c_str(), "x y");

    // Indexed names are "%s[%d]".
    EXPECT_TRUE(ini.getString("n", 2, "k", s));
    EXPECT_STREQ(s.c_str(), "section");
    // Both indexes become part of the names: section "n[2]", key "k[3]".
    EXPECT_TRUE(ini.getString("n", 2, "k", 3, s));
    EXPECT_STREQ(s.c_str(), "both");
    // The second [n] is never searched.
    EXPECT_FALSE(ini.getString("n", "k", 3, s));
}

TEST(IniFile, ASecondLoadIsFoundFirst) {
    TempDir dir;
    dir.write("a.ini", "k=old\n[s]\nx=old\n");
    dir.write("b.ini", "k=new\n[s]\nx=new\n");
    IniFile ini;
    ASSERT_TRUE(ini.load(dir.file("a.ini").c_str()));
    ASSERT_TRUE(ini.load(dir.file("b.ini").c_str()));
    EXPECT_STREQ(ini.findValue("", "k"), "new");
    EXPECT_STREQ(ini.findValue("s", "x"), "new");
}

TEST(IniFile, LongLinesAreReadInPiecesAndMissingFilesRefused) {
    TempDir dir;
    // A 1023-character piece that holds no '=' is dropped; the rest of the
    // line is a line of its own.
    std::string line(IniFile::kMaxLine, 'a');
    // The cut must fall exactly before the "k". One character earlier, the rest would read "ak=v"
    // and the lookup of "k" would fail.
    dir.write("t.ini", line + "k=v\n");
    IniFile ini;
    ASSERT_TRUE(ini.load(dir.file("t.ini").c_str()));
    EXPECT_STREQ(ini.findValue("", "k"), "v");
    EXPECT_FALSE(ini.load(dir.file("missing.ini").c_str()));
    EXPECT_FALSE(ini.load(nullptr));
}
