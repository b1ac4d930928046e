/*
 * Runs the path-based file operations on real scratch directories and then inspects what is left
 * on disk. Two result styles occur: boolean operations return true on success, while checked
 * copies and moves return 0 on success, 1 on failure and, for the move that does not replace, 2
 * when the name is taken. The rule tested most is that a failed operation keeps the source whole
 * and leaves no partial output. Failures half-way are forced with a scoped file size limit, and
 * moves between file systems are skipped when the machine offers no second one.
 */
#include "i4min/file/i4_file_ops.h"
#include "i4min/string/i4_str.h"

#include "TempDir.h"
#include "file_size_limit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A scratch directory on another file system than the TempDir, when the
// machine has one (/dev/shm is usually memory-backed).
class OtherDeviceDir {
public:
    // mkdtemp fills in the X characters in place. If it fails, path_ stays empty, which the other
    // members read as "no directory".
    OtherDeviceDir() {
        std::string tmpl = "/dev/shm/wendrel-test-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~OtherDeviceDir() {
        // The overload with an error code reports failure without throwing, which a destructor
        // needs.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // Compares device numbers, because a rename works only within one file system. Call it before
    // file(): with an empty path_, file("x") would name "/x" in the root directory.
    bool differsFrom(const std::string& dir) const {
        struct stat a, b;
        return !path_.empty() && stat(path_.c_str(), &a) == 0 && stat(dir.c_str(), &b) == 0 &&
               a.st_dev != b.st_dev;
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The i / 251 term shifts the letters after every 251 bytes, so the text does not simply repeat
// every 26 and a piece copied to the wrong offset is likely to show. Index 1 gives 'h'; index 251
// gives (1757 + 1) % 26 = 16, which is 'q', where the unshifted sequence would have 'p'.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Returns "" for a missing file as well as an empty one, so tests that care about the difference
// call exists().
std::string readPath(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// access follows links, so a dangling link counts as missing here.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST(FileOps, DeleteCreateAndRemoveReportWhatHappened) {
    TempDir t;
    t.write("f", "x");
    EXPECT_TRUE(i4_unlink(t.file("f").c_str()));
    EXPECT_FALSE(t.exists("f"));
    EXPECT_FALSE(i4_unlink(t.file("f").c_str()));

    EXPECT_TRUE(i4_mkdir(t.file("d").c_str()));
    EXPECT_FALSE(i4_mkdir(t.file("d").c_str()));
    t.write("d/inside", "x");
    EXPECT_FALSE(i4_rmdir(t.file("d").c_str())) << "a directory with content stays";
    ASSERT_TRUE(i4_unlink(t.file("d/inside").c_str()));
    EXPECT_TRUE(i4_rmdir(t.file("d").c_str()));
    EXPECT_FALSE(t.exists("d"));

    EXPECT_FALSE(i4_unlink(nullptr));
    EXPECT_FALSE(i4_mkdir(nullptr));
}

TEST(FileOps, StatusCarriesSizesAndTimesBeyond32Bits) {
    TempDir t;
    t.write("big", "");
    // 5368709123 is above 2^32. Cut to 32 bits it would read as 1073741827, so a narrow size field
    // would fail the comparison below.
    const uint64_t big = (5ULL << 30) + 3;  // sparse: takes no real space
    ASSERT_TRUE(i4_truncate(t.file("big").c_str(), big));

    // Above 2147483647, the largest signed 32-bit time.
    const int64_t after2038 = 4102444800;  // 2100-01-01
    // utimensat takes the access time first and the modification time second. They differ by one
    // second so that swapped fields would be noticed.
    timespec times[2] = {{after2038 + 1, 0}, {after2038, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, t.file("big").c_str(), times, 0), 0);

    i4_file_status_struct st;
    ASSERT_TRUE(i4_get_status(t.file("big").c_str(), st));
    EXPECT_EQ(st.size, big);
    EXPECT_EQ(st.last_modified, after2038);
    EXPECT_EQ(st.last_accessed, after2038 + 1);
    // The change time is set by the kernel and cannot be chosen, so only its sign is checked.
    EXPECT_GT(st.last_changed, 0);
    EXPECT_FALSE(st.directory);

    ASSERT_TRUE(i4_truncate(t.file("big").c_str(), 2));
    ASSERT_TRUE(i4_get_status(t.file("big").c_str(), st));
    EXPECT_EQ(st.size, 2u);

    ASSERT_TRUE(i4_get_status(t.path().c_str(), st));
    EXPECT_TRUE(st.directory);

    EXPECT_FALSE(i4_get_status(t.file("missing").c_str(), st));
    // st still held the directory's data from the successful call, so this shows that a failed
    // query clears the size.
    EXPECT_EQ(st.size, 0u);
    EXPECT_FALSE(i4_truncate(t.file("missing").c_str(), 1));
}

TEST(FileOps, FreeSpaceOfAnExistingFileSystemOrTheFixedValue) {
    TempDir t;
    struct statvfs fs;
    ASSERT_EQ(statvfs(t.path().c_str(), &fs), 0);
    uint64_t space = i4_get_free_space(t.path().c_str());
    EXPECT_NE(space, I4_FREE_SPACE_UNKNOWN);
    // Free space is a number of blocks times the fragment size, so it divides evenly. The amount
    // itself can change between two calls and is not compared.
    EXPECT_EQ(space % fs.f_frsize, 0u);

    // The fallback is written out as a number, so a change to its value is noticed here.
    EXPECT_EQ(i4_get_free_space(t.file("no/such/dir").c_str()), 1099494785025ULL);
    EXPECT_EQ(i4_get_free_space(nullptr), 1099494785025ULL);
}

TEST(FileOps, FullPathResolvesLinksAndDotsAndIsEmptyForMissingPaths) {
    TempDir t;
    ASSERT_TRUE(i4_mkdir(t.file("real").c_str()));
    ASSERT_EQ(symlink(t.file("real").c_str(), t.file("link").c_str()), 0);
    i4_str real, viaLink;
    ASSERT_TRUE(i4_full_path(t.file("real").c_str(), real));
    // The link is followed before ".." applies, so the path goes to real, up to its parent and
    // through the link to real again.
    ASSERT_TRUE(i4_full_path((t.file("link") + "/../link/.").c_str(), viaLink));
    // Both sides are resolved paths, because the scratch directory's own path might contain links.
    EXPECT_STREQ(viaLink.c_str(), real.c_str());
    EXPECT_EQ(real.c_str()[0], '/');

    // Starts with text, to prove that a failure empties the result.
    i4_str missing("stale");
    EXPECT_FALSE(i4_full_path(t.file("nothing").c_str(), missing));
    EXPECT_STREQ(missing.c_str(), "");

    i4_str cwd, dot;
    ASSERT_TRUE(i4_get_current_dir(cwd));
    ASSERT_TRUE(i4_full_path(".", dot));
    EXPECT_STREQ(cwd.c_str(), dot.c_str());
}

TEST(FileOps, CheckedCopyMakesAnExactCopyOrNone) {
    struct Case {
        const char* what;
        std::string source;      // content; "-" for no source file
        std::string destination; // earlier content; "-" for none
        int result;
    };
    // Three chunks plus 17 bytes need several full rounds and a short last one. The cases with
    // longer earlier content fail if the old tail survives: "new" over "old old old" must not end
    // as "new old old".
    const Case cases[] = {
        {"small file", "hello", "-", 0},
        {"several pieces", pattern(3 * I4_COPY_CHUNK + 17), "-", 0},
        {"empty over a longer file", "", "a much longer earlier content", 0},
        {"shorter over a longer file", "new", "old old old", 0},
        {"missing source", "-", "-", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        if (c.source != "-") t.write("src", c.source);
        if (c.destination != "-") t.write("dst", c.destination);
        EXPECT_EQ(i4_copy_file_checked(t.file("src").c_str(), t.file("dst").c_str()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(t.read("dst"), c.source);
            EXPECT_EQ(t.read("src"), c.source);
        } else {
            EXPECT_FALSE(t.exists("dst"));
        }
    }
}

TEST(FileOps, CheckedCopyThatCannotFinishLeavesNoDestination) {
    TempDir t;
    // A directory opens but cannot be read as a file.
    ASSERT_TRUE(i4_mkdir(t.file("dir").c_str()));
    EXPECT_EQ(i4_copy_file_checked(t.file("dir").c_str(), t.file("a").c_str()), 1);
    EXPECT_FALSE(t.exists("a"));

    // The disk fills up half-way.
    t.write("src", pattern(100000));
    // Declared outside the block so that the size limit is lifted before anything is checked.
    int result;
    {
        FileSizeLimit full(50000);
        result = i4_copy_file_checked(t.file("src").c_str(), t.file("b").c_str());
    }
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(t.exists("b"));
    EXPECT_EQ(t.read("src"), pattern(100000));

    // A destination that cannot be created, even for an empty source.
    t.write("empty", "");
    // An empty source has no bytes to write, so the failure can only come from creating the
    // destination.
    EXPECT_EQ(i4_copy_file_checked(t.file("empty").c_str(), t.file("no/dir/c").c_str()), 1);
}

TEST(FileOps, CheckedCopyOntoItselfKeepsTheFile) {
    TempDir t;
    t.write("f", "content");
    // Opening the destination for truncation would empty the source, so the same file has to be
    // recognised before that. It counts as success.
    EXPECT_EQ(i4_copy_file_checked(t.file("f").c_str(), t.file("f").c_str()), 0);
    ASSERT_TRUE(i4_mkdir(t.file("d").c_str()));
    // The same file under another spelling, so comparing the path strings would not be enough.
    // Directory d has to exist for "d/.." to resolve.
    EXPECT_EQ(i4_copy_file_checked(t.file("f").c_str(), (t.path() + "/d/../f").c_str()), 0);
    EXPECT_EQ(t.read("f"), "content");
}

TEST(FileOps, AppendingCopyAddsTheWholeSourceOrLeavesTheDestinationAsItWas) {
    TempDir t;
    const std::string head = "head:";
    const std::string body = pattern(2 * I4_COPY_CHUNK + 5);
    t.write("part1", head);
    t.write("part2", body);
    // The source comes first and the destination, which grows, second.
    EXPECT_TRUE(i4_copy_file(t.file("part2").c_str(), t.file("part1").c_str()));
    EXPECT_EQ(t.read("part1"), head + body);

    EXPECT_TRUE(i4_copy_file(t.file("part2").c_str(), t.file("fresh").c_str()));
    EXPECT_EQ(t.read("fresh"), body);

    EXPECT_FALSE(i4_copy_file(t.file("missing").c_str(), t.file("part1").c_str()));
    // Unlike the checked copy, appending a file to itself is refused, since the read end would
    // move away as the file grows.
    EXPECT_FALSE(i4_copy_file(t.file("part1").c_str(), t.file("part1").c_str()));
    EXPECT_EQ(t.read("part1"), head + body);

    t.write("short", head);
    bool appended;
    {
        // The limit applies to the whole file. After the 5 bytes of head and one full chunk, only
        // 95 bytes of the next chunk fit, which gives a write that succeeds in part. The copy then
        // has to cut the file back to its earlier length.
        FileSizeLimit full(I4_COPY_CHUNK + 100);
        appended = i4_copy_file(t.file("part2").c_str(), t.file("short").c_str());
    }
    EXPECT_FALSE(appended) << "a short write is a failure";
    EXPECT_EQ(t.read("short"), head) << "no partial tail stays behind";
}

TEST(FileOps, MoveRenamesWithinAFileSystem) {
    TempDir t;
    t.write("a", "payload");
    t.write("b", "to be replaced");
    // An existing destination is replaced, and its old content is gone.
    EXPECT_EQ(i4_move_file(t.file("a").c_str(), t.file("b").c_str()), 0);
    EXPECT_FALSE(t.exists("a"));
    EXPECT_EQ(t.read("b"), "payload");

    EXPECT_EQ(i4_move_file(t.file("gone").c_str(), t.file("c").c_str()), 1);
    EXPECT_FALSE(t.exists("c"));
    // The destination directory does not exist, so the source must stay where it is.
    EXPECT_EQ(i4_move_file(t.file("b").c_str(), t.file("no/dir/c").c_str()), 1);
    EXPECT_EQ(t.read("b"), "payload");
}

TEST(FileOps, MoveAcrossFileSystemsCopiesThenDeletesTheSource) {
    TempDir t;
    OtherDeviceDir other;
    if (!other.differsFrom(t.path())) GTEST_SKIP() << "no second file system to move across";

    // The extra byte leaves a last piece of length one after three full chunks.
    const std::string content = pattern(3 * I4_COPY_CHUNK + 1);
    t.write("src", content);
    EXPECT_EQ(i4_move_file(t.file("src").c_str(), other.file("dst").c_str()), 0);
    EXPECT_FALSE(t.exists("src"));
    EXPECT_EQ(readPath(other.file("dst")), content);

    // And back, over an existing file.
    t.write("back", "older and longer than nothing at all");
    EXPECT_EQ(i4_move_file(other.file("dst").c_str(), t.file("back").c_str()), 0);
    EXPECT_FALSE(exists(other.file("dst")));
    EXPECT_EQ(t.read("back"), content);
}

TEST(FileOps, FailedMoveAcrossFileSystemsKeepsTheSourceAndLeavesNoDestination) {
    TempDir t;
    OtherDeviceDir other;
    if (!other.differsFrom(t.path())) GTEST_SKIP() << "no second file system to move across";

    const std::string content = pattern(100000);
    t.write("src", content);
    int result;
    {
        // Only 1000 of the 100000 bytes fit, so the source may be deleted only after the copy is
        // complete.
        FileSizeLimit full(1000);
        result = i4_move_file(t.file("src").c_str(), other.file("dst").c_str());
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(t.read("src"), content);
    EXPECT_FALSE(exists(other.file("dst")));

    // A source that vanished.
    EXPECT_EQ(i4_move_file(t.file("vanished").c_str(), other.file("dst2").c_str()), 1);
    EXPECT_FALSE(exists(other.file("dst2")));
}

TEST(FileOps, SplitOffTailMovesTheLastBytes) {
    struct Case {
        const char* what;
        size_t size;
        uint64_t n;
        bool ok;
    };
    // Taking 60000 of 100000 bytes leaves a head of 40000. A tail of zero bytes gives an empty
    // second file and keeps the first. Taking everything removes the first file instead of leaving
    // it empty, and 501 bytes of 500 are refused.
    const Case cases[] = {
        {"a tail", 100000, 60000, true},
        {"nothing", 500, 0, true},
        {"the whole file", 500, 500, true},
        {"more than the file", 500, 501, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string content = pattern(c.size);
        t.write("a", content);
        t.write("b", pattern(200000));  // stale content longer than any tail
        EXPECT_EQ(i4_split_off_file_tail(t.file("a").c_str(), t.file("b").c_str(), c.n), c.ok);
        if (!c.ok) {
            // A refused split must not shorten the source. What becomes of "b" is not checked in
            // this case.
            EXPECT_EQ(t.read("a"), content);
            continue;
        }
        EXPECT_EQ(t.read("b"), content.substr(c.size - c.n));
        if (c.n == c.size) {
            EXPECT_FALSE(t.exists("a"));
        } else {
            EXPECT_EQ(t.read("a"), content.substr(0, c.size - c.n));
        }
    }
}

TEST(FileOps, SplitOffTailThatCannotBeWrittenLeavesTheFileWhole) {
    TempDir t;
    const std::string content = pattern(100000);
    t.write("a", content);
    bool ok;
    {
        // The tail has to be stored completely before the source is cut, or the bytes beyond the
        // limit would be lost from both files.
        FileSizeLimit full(1000);
        ok = i4_split_off_file_tail(t.file("a").c_str(), t.file("b").c_str(), 50000);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.read("a"), content);
    EXPECT_FALSE(t.exists("b"));
    // Fails although zero bytes are asked for, because the source has to exist.
    EXPECT_FALSE(i4_split_off_file_tail(t.file("missing").c_str(), t.file("b").c_str(), 0));
}

TEST(FileOps, MoveWithoutReplacingNeverTouchesATakenName) {
    TempDir dir;
    dir.write("a", "first");
    dir.write("taken", "keep me");
    // A plain rename would silently replace "taken". The separate code 2 lets a caller tell a used
    // name from other failures.
    EXPECT_EQ(i4_move_file_no_replace(dir.file("a").c_str(), dir.file("taken").c_str()), 2);
    EXPECT_EQ(dir.read("taken"), "keep me");
    EXPECT_EQ(dir.read("a"), "first");
    // A dangling link counts as taken too.
    ASSERT_EQ(::symlink("nowhere", dir.file("link").c_str()), 0);
    EXPECT_EQ(i4_move_file_no_replace(dir.file("a").c_str(), dir.file("link").c_str()), 2);
    EXPECT_EQ(i4_move_file_no_replace(dir.file("a").c_str(), dir.file("b").c_str()), 0);
    EXPECT_EQ(dir.read("b"), "first");
    EXPECT_FALSE(dir.exists("a"));
    // "a" has just been moved away, so this is a missing source and gives 1, not 2.
    EXPECT_EQ(i4_move_file_no_replace(dir.file("a").c_str(), dir.file("c").c_str()), 1);
    EXPECT_EQ(i4_move_file_no_replace(nullptr, dir.file("c").c_str()), 1);
}
