/*
 * Checks the path and directory helpers: listing, sorting, splitting, cleaning up names, creating
 * directories and working out relative paths. The tests that touch the disk build a small tree
 * under their own TempDir and compare what the helpers report with it, while the purely textual
 * ones run tables of inputs and expected results. Output arguments are often filled with a marker
 * such as "kept" or "x" before the call, so a test can tell a result written as empty from one
 * left untouched. The tests share nothing but the two helpers below and can run in any order.
 */
#include "i4min/file/i4_path.h"
#include "i4min/file/i4_path_relative.h"

#include "i4min/file/i4_file_ops.h"
#include "i4min/string/i4_str.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Directory entries come back in no guaranteed order, so listings are compared only after this
// copies them to std::string and sorts the copy. The caller's vector keeps its order, and with it
// the pairing of files[i] with status[i].
std::vector<std::string> sorted(const std::vector<i4_str>& names) {
    std::vector<std::string> out;
    for (const i4_str& n : names) out.emplace_back(n.c_str());
    std::sort(out.begin(), out.end());
    return out;
}

// A failed getcwd gives an empty string instead of building a std::string from null, which would
// be undefined.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

TEST(Path, ListingSeparatesFilesFromDirectories) {
    TempDir t;
    t.write("file", "12345");
    ASSERT_TRUE(i4_mkdir(t.file("sub").c_str()));
    std::vector<i4_str> files, dirs;
    std::vector<i4_file_status_struct> status;
    ASSERT_TRUE(i4_get_directory(t.path().c_str(), files, dirs, &status));
    EXPECT_EQ(sorted(files), std::vector<std::string>{"file"});
    EXPECT_EQ(sorted(dirs), (std::vector<std::string>{".", "..", "sub"}));
    // Status records go with the files alone: the three directories found above add none. The size
    // is asserted, not just expected, because status[0] is read next.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].size, 5u);
    EXPECT_FALSE(status[0].directory);
    EXPECT_GT(status[0].last_modified, 0);

    // Without status records, and with a trailing separator.
    std::vector<i4_str> files2, dirs2;
    ASSERT_TRUE(i4_get_directory((t.path() + "/").c_str(), files2, dirs2));
    EXPECT_EQ(sorted(files2), sorted(files));
}

TEST(Path, ListingClassifiesLinksByWhatTheyPointTo) {
    TempDir t;
    ASSERT_TRUE(i4_mkdir(t.file("real").c_str()));
    t.write("real/inner", "abc");
    // A relative link target is resolved from the directory holding the link, so "real" means the
    // directory made above, whatever the working directory is.
    ASSERT_EQ(symlink("real", t.file("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", t.file("dangling").c_str()), 0);
    std::vector<i4_str> files, dirs;
    std::vector<i4_file_status_struct> status;
    ASSERT_TRUE(i4_get_directory(t.path().c_str(), files, dirs, &status));
    EXPECT_EQ(sorted(dirs), (std::vector<std::string>{".", "..", "dirlink", "real"}));
    // With "dangling" as the only file, status[0] below must be its record. A link whose target is
    // missing counts as a file, not as an error that ends the listing.
    ASSERT_EQ(sorted(files), std::vector<std::string>{"dangling"});
    EXPECT_EQ(status[0].size, 0u) << "an entry without status gets an empty record";

    // Without status records (the entries' own types are used where they
    // are certain) links are still classified by their targets.
    std::vector<i4_str> files2, dirs2;
    ASSERT_TRUE(i4_get_directory(t.path().c_str(), files2, dirs2));
    EXPECT_EQ(sorted(dirs2), sorted(dirs));
    EXPECT_EQ(sorted(files2), sorted(files));
}

TEST(Path, ListingNeverChangesTheWorkingDirectory) {
    TempDir t;
    for (int i = 0; i < 50; ++i) t.write("f" + std::to_string(i), "x");
    const std::string before = cwd();

    // Another thread keeps checking while listings run.
    std::atomic<bool> done{false}, moved{false};
    // The working directory belongs to the whole process, so a listing that changed it and then
    // changed it back would pass the check at the end of the test. Only a second thread looking
    // during the calls can notice that.
    std::thread watcher([&] {
        while (!done)
            if (cwd() != before) moved = true;
    });
    for (int round = 0; round < 50; ++round) {
        std::vector<i4_str> files, dirs;
        ASSERT_TRUE(i4_get_directory(t.path().c_str(), files, dirs));
        ASSERT_EQ(files.size(), 50u);
    }
    // Must come before the join, since the watcher loops until it sees this flag.
    done = true;
    watcher.join();
    EXPECT_FALSE(moved);
    EXPECT_EQ(cwd(), before);
}

TEST(Path, ListingOfWhatIsNotADirectoryFails) {
    TempDir t;
    t.write("plain", "x");
    // One name is in the list beforehand, so the checks at the end show that the four failed calls
    // neither cleared the lists nor added to them.
    std::vector<i4_str> files{"kept"}, dirs;
    EXPECT_FALSE(i4_get_directory(t.file("missing").c_str(), files, dirs));
    EXPECT_FALSE(i4_get_directory(t.file("plain").c_str(), files, dirs));
    EXPECT_FALSE(i4_get_directory("", files, dirs));
    EXPECT_FALSE(i4_get_directory(nullptr, files, dirs));
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(dirs.empty());
}

// Names and records are two parallel vectors that the sort has to permute together. For each key
// the test checks the order of the names first, then that every size still sits beside its own
// name.
TEST(Path, SortOrdersFilesWithTheirRecordsByEachKey) {
    auto rec = [](int64_t m, int64_t a, int64_t c, uint64_t size) {
        i4_file_status_struct s;
        s.last_modified = m;
        s.last_accessed = a;
        s.last_changed = c;
        s.size = size;
        return s;
    };
    struct Case {
        int key;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {I4_SORT_MODIFIED, {"b", "c", "a"}},
        {I4_SORT_ACCESSED, {"c", "a", "b"}},
        {I4_SORT_CHANGED, {"a", "b", "c"}},
        {I4_SORT_SIZE, {"a", "c", "b"}},  // sizes past 4 GiB sort as they are
        {7, {"a", "b", "c"}},             // unknown key: left alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<i4_str> files{"a", "b", "c"};
        // The values show up narrowing to 32 bits. As a signed 32-bit number 4102444800 would turn
        // negative and put a first by modification time instead of last. The sizes of b and c have
        // zero low halves, so cut to 32 bits they would both sort before a's 100.
        std::vector<i4_file_status_struct> status{
            rec(4102444800, 20, 1, 100),  // a: modified in 2100
            rec(10, 30, 2, 5ULL << 32),   // b
            rec(20, 10, 3, 1ULL << 32),   // c
        };
        i4_sort_directory(files, status, c.key);
        std::vector<std::string> got;
        for (const i4_str& f : files) got.emplace_back(f.c_str());
        EXPECT_EQ(got, c.order);
        for (size_t i = 0; i < files.size(); ++i) {
            // Each record still belongs to its name.
            uint64_t expected = files[i] == "a" ? 100 : files[i] == "b" ? 5ULL << 32 : 1ULL << 32;
            EXPECT_EQ(status[i].size, expected);
        }
    }

    std::vector<i4_str> files{"a", "b"};
    // Two names but one record: sorting by index would read past the end of the shorter list.
    std::vector<i4_file_status_struct> one{rec(2, 0, 0, 0)};
    i4_sort_directory(files, one, I4_SORT_MODIFIED);  // mismatched lists: left alone
    EXPECT_TRUE(files[0] == "a");
}

TEST(Path, SplitPathAtTheLastSeparator) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    };
    const Case cases[] = {
        {"dir/sub/file", "dir/sub", "file"},
        {"dir\\sub\\file", "dir\\sub", "file"},
        {"dir/sub\\file", "dir/sub", "file"},
        {"file", "", "file"},
        {"/file", "", "file"},
        {"dir/", "dir", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting from "x" proves that an empty part is really written: "file" has to clear dir,
        // and "dir/" has to clear name.
        i4_str dir("x"), name("x");
        ASSERT_TRUE(i4_split_path(c.path, dir, name));
        EXPECT_STREQ(dir.c_str(), c.dir);
        EXPECT_STREQ(name.c_str(), c.name);
    }
    i4_str dir("kept"), name("kept");
    EXPECT_FALSE(i4_split_path(nullptr, dir, name));
    EXPECT_STREQ(dir.c_str(), "kept");
}

// A dot in a directory name does not count, so "dir.d/README" has no extension. No dot and a final
// dot differ: "README" leaves ext as it was, while "archive." sets it to empty. A leading dot is
// treated like any other, which gives ".hidden" an empty base and the extension "hidden".
TEST(Path, SplitPathNameExtensionAtTheLastDotOfTheLastComponent) {
    struct Case {
        const char* path;
        const char* dir;
        const char* base;
        const char* ext;  // "(kept)" when the extension must stay as it was
    };
    const Case cases[] = {
        {"music/song.live.mp3", "music", "song.live", "mp3"},
        {"C:\\docs\\report.pdf", "C:\\docs", "report", "pdf"},
        {"README", "", "README", "(kept)"},
        {"dir.d/README", "dir.d", "README", "(kept)"},
        {"archive.", "", "archive", ""},
        {".hidden", "", "", "hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        i4_str dir("x"), base("x"), ext("(kept)");
        ASSERT_TRUE(i4_split_path_name_ext(c.path, dir, base, ext));
        EXPECT_STREQ(dir.c_str(), c.dir);
        EXPECT_STREQ(base.c_str(), c.base);
        EXPECT_STREQ(ext.c_str(), c.ext);
    }
    i4_str dir, base, ext;
    EXPECT_FALSE(i4_split_path_name_ext(nullptr, dir, base, ext));
}

TEST(Path, SanitizeDotNamesReplacesOnlyTheTwoSpecialNames) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    };
    const Case cases[] = {
        {".", true, "_"},   {"..", true, "__"},  {"...", true, "..."},
        {".a", true, ".a"}, {"a..", true, "a.."}, {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Each dot becomes one underscore, so the name is rewritten in place without growing.
        // Eight bytes hold the longest input with its terminator.
        char buf[8];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(i4_sanitize_dot_name(buf), c.ok);
        EXPECT_STREQ(buf, c.out);
        // The string overload has to agree with the character buffer overload on both result and
        // text.
        i4_str s(c.in);
        EXPECT_EQ(i4_sanitize_dot_name(s), c.ok);
        EXPECT_STREQ(s.c_str(), c.out);
    }
    // The cast selects the character buffer overload.
    EXPECT_FALSE(i4_sanitize_dot_name(static_cast<char*>(nullptr)));
}

TEST(Path, MakePathCreatesEveryMissingDirectory) {
    TempDir t;
    // The doubled and the trailing separator must not count as components with empty names.
    EXPECT_TRUE(i4_make_path(t.file("a/b//c/").c_str()));
    EXPECT_TRUE(i4_get_dir_status(t.file("a/b/c").c_str()));
    EXPECT_TRUE(i4_make_path(t.file("a/b/c").c_str())) << "an existing path is fine";
    EXPECT_TRUE(i4_make_path(t.file("a/d").c_str()));
    EXPECT_TRUE(i4_get_dir_status(t.file("a/d").c_str()));

    // A plain file in the way fails both as a parent and as the last component, although an
    // existing directory in the last place succeeds above.
    t.write("a/plain", "x");
    EXPECT_FALSE(i4_make_path(t.file("a/plain/e").c_str()));
    EXPECT_FALSE(t.exists("a/plain/e"));
    EXPECT_FALSE(i4_make_path(t.file("a/plain").c_str()));
    EXPECT_FALSE(i4_make_path(""));
    EXPECT_FALSE(i4_make_path(nullptr));
}

TEST(Path, DirStatusDropsOneTrailingSeparator) {
    TempDir t;
    ASSERT_TRUE(i4_mkdir(t.file("d").c_str()));
    t.write("f", "abc");
    i4_file_status_struct st;
    EXPECT_TRUE(i4_get_dir_status((t.file("d") + "/").c_str(), st));
    EXPECT_TRUE(st.directory);
    // Despite the function's name a plain file succeeds too; callers have to look at the directory
    // field to tell the two apart.
    EXPECT_TRUE(i4_get_dir_status(t.file("f").c_str(), st));
    EXPECT_EQ(st.size, 3u);
    // The root is all separator: dropping it would leave the empty path, which fails below.
    EXPECT_TRUE(i4_get_dir_status("/"));
    EXPECT_FALSE(i4_get_dir_status(t.file("missing/").c_str()));
    EXPECT_FALSE(i4_get_dir_status(""));
    EXPECT_FALSE(i4_get_dir_status(nullptr));
}

TEST(Path, SafeComponentNeutralisesEverythingThatCouldEscape) {
    // Results stop at 251 bytes. The 264-byte name loses 13 bytes from its stem, 260 to 247, and
    // keeps ".mp3". In the last case a cut at 251 would keep only the first byte of the two-byte
    // character, so the result falls back to 250. The name with an embedded zero needs its
    // explicit length, or the string would end at "a".
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "_"},         {".", "_"},          {"..", "__"},        {"...", "..."},        {"a/b", "a_b"},
        {"a\\b", "a_b"},   {std::string("a\0b", 3), "a_b"},          {"\t\n", "__"},        {"ok name.mp3", "ok name.mp3"},
        {std::string(251, 'x'), std::string(251, 'x')},
        {std::string(260, 'x') + ".mp3", std::string(247, 'x') + ".mp3"},
        // A cut never ends inside a UTF-8 sequence.
        {std::string(250, 'x') + "\xC3\xA9" + "yy", std::string(250, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(i4_safe_path_component(c.in), c.out) << c.in;
    // A cut component leaves room for a prefix: "99_" adds three bytes to 251, making 254.
    EXPECT_LE(("99_" + i4_safe_path_component(std::string(1000, 'z'))).size(), kMaxFileNameBytes);
}

TEST(Path, LastComponentIgnoresOneTrailingSeparator) {
    struct Case {
        const char* path;
        bool found;
        const char* name;
    };
    const Case cases[] = {
        {"dir/sub/file", true, "file"}, {"dir\\sub\\", true, "sub"}, {"/top", true, "top"},
        {"dir/sub//", true, ""},  // only one trailing separator is ignored
        {"file", false, ""},      {"file/", false, ""},     {"", false, ""},
    };
    // A path with no separator left after the trailing one is dropped counts as not found, and the
    // output keeps its old value. "dir/sub//" is found but empty, because "dir/sub/" still ends in
    // a separator.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        i4_str name("kept");
        EXPECT_EQ(i4_get_last_path_component(c.path, name), c.found);
        EXPECT_STREQ(name.c_str(), c.found ? c.name : "kept");
    }
    i4_str name("kept");
    EXPECT_FALSE(i4_get_last_path_component(nullptr, name));
}

// The result has one ".." for each base component below the common ancestor, then the rest of the
// target. From a/b/c to a/x/f.txt the common part is a, so b and c give "../.." and "x/f.txt"
// follows. Equal paths give an empty string, not ".".
TEST(Path, RelativePathClimbsOutOfTheBaseAndDescendsIntoTheTarget) {
    TempDir t;
    ASSERT_TRUE(i4_make_path((t.path() + "/a/b/c").c_str()));
    ASSERT_TRUE(i4_make_path((t.path() + "/a/x").c_str()));
    t.write("a/x/f.txt", "1");
    // Makes link/c another name for a/b/c. Compared as plain text, link/c seen from a would come
    // out as "../link/c" instead of "b/c".
    ASSERT_EQ(::symlink((t.path() + "/a/b").c_str(), (t.path() + "/link").c_str()), 0);
    struct Case {
        const char* target;
        const char* base;
        const char* relative;
    };
    const Case cases[] = {
        {"a/x/f.txt", "a/b/c", "../../x/f.txt"},
        {"a/b/c", "a", "b/c"},
        {"a", "a/b/c", "../.."},
        {"a/b", "a/b", ""},
        {"a/x/new/file", "a/b", "../x/new/file"},  // a target that does not exist yet
        {"a/b/../x", "a/b", "../x"},
        {"link/c", "a", "b/c"},  // links resolved before comparing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        i4_str out("kept");
        ASSERT_TRUE(i4_relative_path((t.path() + "/" + c.target).c_str(), (t.path() + "/" + c.base).c_str(), out));
        EXPECT_STREQ(out.c_str(), c.relative);
    }
    i4_str out("kept");
    EXPECT_FALSE(i4_relative_path(nullptr, "/", out));
    EXPECT_FALSE(i4_relative_path("", "/", out));
    EXPECT_STREQ(out.c_str(), "kept");
}

TEST(Path, RelativeToTheWorkingDirectoryResolvesRelativeTargetsThere) {
    i4_str cwd;
    ASSERT_TRUE(i4_get_current_dir(cwd));
    i4_str out;
    // The target need not exist: nothing here creates sub/file.
    ASSERT_TRUE(i4_path_relative_to_working_dir("sub/file", out));
    EXPECT_STREQ(out.c_str(), "sub/file");
    ASSERT_TRUE(i4_path_relative_to_working_dir(cwd.c_str(), out));
    EXPECT_STREQ(out.c_str(), "");
}
