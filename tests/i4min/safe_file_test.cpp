/*
 * Checks a file stream that replaces its target only when writing succeeds. New content collects
 * in a ".tmp" beside the target; close, or the destructor, copies the old target to ".bak" and
 * puts the new content in its place. A failed write, a discard or an exception thrown during
 * writing drops the ".tmp" and leaves the target alone. Each test works in its own sandbox
 * directory and inspects the three files from outside, mostly after the stream's block has ended,
 * since destruction may also commit.
 */
#include "i4min/file/i4_safe_file.h"

#include "i4min/error/i4_error.h"

#include "TempDir.h"
#include "file_size_limit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A target "list", its ".bak" and ".tmp", in a sandbox.
struct SafeFileDir {
    TempDir t;
    // Built from t, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::string target = t.file("list");

    std::string content() const { return t.read("list"); }
    std::string backup() const { return t.read("list.bak"); }
    bool hasTarget() const { return t.exists("list"); }
    bool hasBackup() const { return t.exists("list.bak"); }
    bool hasTemp() const { return t.exists("list.tmp"); }
};

// Saves in one go and reports whether the target was replaced. The count from write can be
// ignored, because a failed write makes close return false.
bool save(const std::string& path, const std::string& content) {
    i4_safe_file f(path.c_str(), I4_WRITE | I4_TRUNCATE);
    if (!f.isOpen()) return false;
    f.write(content.data(), static_cast<int64_t>(content.size()));
    return f.close();
}

}  // namespace

TEST(SafeFile, SaveLeavesNewContentOldBackupAndNoTemp) {
    SafeFileDir d;
    d.t.write("list", "old content");
    {
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE);
        ASSERT_TRUE(f.isOpen());
        ASSERT_EQ(f.file(), &f);
        f.write_8(14);
        f.write_32(0x01020304);
        f.printf("%s:%d", "n", 7);
        EXPECT_TRUE(d.hasTemp()) << "the new content goes to the .tmp file";
        EXPECT_EQ(d.content(), "old content") << "the target is untouched while writing";
        EXPECT_TRUE(f.close());
        EXPECT_TRUE(f.close()) << "a second close repeats the result";
    }
    // One byte from write_8, four from write_32 with the lowest byte first, and three from printf
    // make 8. The length is passed explicitly so that the comparison covers exactly these bytes.
    EXPECT_EQ(d.content(), std::string("\x0e\x04\x03\x02\x01n:7", 8));
    EXPECT_EQ(d.backup(), "old content");
    EXPECT_FALSE(d.hasTemp());

    ASSERT_TRUE(save(d.target, "third"));
    EXPECT_EQ(d.content(), "third");
    // The backup is one save behind: it now holds what the first save committed, and "old content"
    // is gone.
    EXPECT_EQ(d.backup(), std::string("\x0e\x04\x03\x02\x01n:7", 8));
}

TEST(SafeFile, DestructionCommitsLikeClose) {
    SafeFileDir d;
    d.t.write("list", "old");
    {
        // No call to close here. The commit happens at the closing brace, so the checks have to
        // come after it.
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE);
        f.write("new", 3);
    }
    EXPECT_EQ(d.content(), "new");
    EXPECT_EQ(d.backup(), "old");
    EXPECT_FALSE(d.hasTemp());
}

TEST(SafeFile, FirstSaveCreatesTheTargetAndLeavesAnyBackupAsItWas) {
    // With no target there is nothing to back up, so a save must neither create a ".bak" nor touch
    // one that is already there.
    for (bool earlierBackup : {false, true}) {
        SCOPED_TRACE(earlierBackup ? "with a .bak" : "without a .bak");
        SafeFileDir d;
        if (earlierBackup) d.t.write("list.bak", "kept");
        ASSERT_TRUE(save(d.target, "first"));
        EXPECT_EQ(d.content(), "first");
        EXPECT_EQ(d.hasBackup(), earlierBackup);
        if (earlierBackup) {
            EXPECT_EQ(d.backup(), "kept");
        }
        EXPECT_FALSE(d.hasTemp());
    }
}

TEST(SafeFile, WithoutTruncationWritingContinuesFromTheOldContent) {
    SafeFileDir d;
    d.t.write("list", "old;");
    d.t.write("list.tmp", "stale leftover of a crash");
    {
        // Appending starts from a copy of the target, "old;", and not from whatever an earlier run
        // left in the ".tmp".
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_APPEND);
        ASSERT_TRUE(f.isOpen());
        f.write("more", 4);
    }
    EXPECT_EQ(d.content(), "old;more");
    EXPECT_EQ(d.backup(), "old;");

    SafeFileDir fresh;
    fresh.t.write("list.tmp", "stale leftover of a crash");
    {
        // With no target to copy, the stream has to start empty; keeping the leftover would put
        // stale bytes in front of "only".
        i4_safe_file f(fresh.target.c_str(), I4_WRITE | I4_APPEND);
        f.write("only", 4);
    }
    EXPECT_EQ(fresh.content(), "only");
    EXPECT_FALSE(fresh.hasTemp());
}

TEST(SafeFile, FailedWriteKeepsTargetAndBackup) {
    SafeFileDir d;
    d.t.write("list", "old content");
    d.t.write("list.bak", "older content");
    const std::string big(100000, 'x');
    bool committed;
    {
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE);
        ASSERT_TRUE(f.isOpen());
        {
            // The limit covers just this write of 100000 bytes. It is lifted at the brace, so the
            // next write can succeed and show that a failure, once recorded, is not forgotten.
            FileSizeLimit full(1000);
            f.write(big.data(), static_cast<int64_t>(big.size()));
        }
        EXPECT_TRUE(f.failed());
        f.write("tail", 4);  // later writes that go through change nothing
        committed = f.close();
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(d.content(), "old content");
    EXPECT_EQ(d.backup(), "older content");
    EXPECT_FALSE(d.hasTemp());
}

TEST(SafeFile, FailedBackupCopyKeepsTheTarget) {
    SafeFileDir d;
    const std::string old(100000, 'o');
    d.t.write("list", old);
    bool committed;
    {
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE);
        ASSERT_TRUE(f.isOpen());
        f.write("new", 3);
        // Set after the write so that only close runs under it. Being declared after f, it is also
        // lifted before f is destroyed.
        FileSizeLimit full(1000);  // the new content fits, the copy of the old does not
        committed = f.close();
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(d.content(), old);
    EXPECT_FALSE(d.hasTemp());
}

TEST(SafeFile, AbandonedWritingKeepsTheTarget) {
    SafeFileDir d;
    d.t.write("list", "old");
    d.t.write("list.bak", "older");

    // An error raised half-way through writing a record.
    try {
        // The exception destroys f without a call to close. Here the destructor must not commit,
        // unlike at a normal end of scope, or the half-written record would replace "old".
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE);
        f.write("half", 4);
        I4_ERROR("tests/safe_file")("write failed half-way");
    } catch (const i4_err&) {
    }
    EXPECT_EQ(d.content(), "old");
    EXPECT_EQ(d.backup(), "older");
    EXPECT_FALSE(d.hasTemp());

    // A caller that caught the error itself says so.
    {
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE);
        f.write("half", 4);
        // No exception is passing through at this point, so the destructor could not tell that the
        // content is incomplete; discard records it, and close then returns false.
        f.discard();
        EXPECT_FALSE(f.close());
    }
    EXPECT_EQ(d.content(), "old");
    EXPECT_EQ(d.backup(), "older");
    EXPECT_FALSE(d.hasTemp());
}

TEST(SafeFile, SafeFileMadeDuringUnwindingStillCommits) {
    SafeFileDir d;
    // Its destructor runs while the exception below is unwinding the stack, so save creates,
    // writes and closes a stream with an exception already in flight. Only an exception that
    // starts after the stream was made may count as abandoned writing; asking merely whether one
    // is in flight would lose this save.
    struct SavesOnDestruction {
        std::string path;
        ~SavesOnDestruction() { save(path, "saved while unwinding"); }
    };
    try {
        SavesOnDestruction s{d.target};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(d.content(), "saved while unwinding");
}

TEST(SafeFile, CrashWhileWritingLeavesTheOldTargetAndTheNextSaveWorks) {
    SafeFileDir d;
    d.t.write("list", "old");
    // The crash is played by a child process. The parent waits for it to end before it looks at
    // the files.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Allocated and not deleted, so that no destructor commits or removes the ".tmp".
        i4_safe_file* f = new i4_safe_file(d.target.c_str(), I4_WRITE | I4_TRUNCATE);
        f->write("partial", 7);
        // _exit skips destructors, exit handlers and the flushing of stdio buffers. Returning
        // instead would run the rest of the test a second time in the child.
        _exit(0);  // dies without closing
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(d.content(), "old");
    EXPECT_TRUE(d.hasTemp());

    // The ".tmp" of the dead process is still there and must not block this save or leak into its
    // content.
    ASSERT_TRUE(save(d.target, "new"));
    EXPECT_EQ(d.content(), "new");
    EXPECT_EQ(d.backup(), "old");
    EXPECT_FALSE(d.hasTemp());
}

TEST(SafeFile, ReadingChangesNeitherTargetNorBackup) {
    SafeFileDir d;
    d.t.write("list", "current");
    d.t.write("list.bak", "good backup");
    struct stat before, after;
    ASSERT_EQ(stat(d.target.c_str(), &before), 0);
    {
        // Mode 65 opens the target itself for reading: isWriting is false and no ".tmp" appears.
        i4_safe_file f(d.target.c_str(), 65);
        ASSERT_TRUE(f.isOpen());
        EXPECT_FALSE(f.isWriting());
        EXPECT_FALSE(d.hasTemp());
        char buf[16] = {};
        EXPECT_EQ(f.read(buf, sizeof buf), 7);
        EXPECT_STREQ(buf, "current");
        EXPECT_TRUE(f.close());
    }
    ASSERT_EQ(stat(d.target.c_str(), &after), 0);
    // An equal inode number shows that the file was not swapped for a copy with the same content,
    // which comparing the text alone would miss.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(d.content(), "current");
    EXPECT_EQ(d.backup(), "good backup");
    EXPECT_FALSE(d.hasTemp());

    // A loader that fails on the main file and falls back to the .bak.
    try {
        i4_safe_file f(d.target.c_str(), 65);
        // "current" has 7 bytes: the first call takes 4, and the second finds only 3 and raises.
        // Leaving by that exception must not touch the good backup a loader would turn to next.
        f.read_32();
        f.read_32();  // past the end
    } catch (const i4_err&) {
    }
    EXPECT_EQ(d.content(), "current");
    EXPECT_EQ(d.backup(), "good backup");
}

TEST(SafeFile, NothingToOpenGivesNoStream) {
    SafeFileDir d;
    {
        i4_safe_file f(d.target.c_str(), 65);
        EXPECT_FALSE(f.isOpen());
        EXPECT_EQ(f.file(), nullptr);
        EXPECT_FALSE(f.close());
    }
    EXPECT_FALSE(d.hasTarget());
    EXPECT_FALSE(d.hasTemp());

    i4_safe_file none(nullptr, I4_WRITE | I4_TRUNCATE);
    EXPECT_FALSE(none.isOpen());
    // Without a stream, write reports -1 and not a short count.
    EXPECT_EQ(none.write("x", 1), -1);

    // Missing directories are not created; opening simply fails.
    i4_safe_file noDir(d.t.file("no/dir/list").c_str(), I4_WRITE | I4_TRUNCATE);
    EXPECT_FALSE(noDir.isOpen());
}

TEST(SafeFile, SaveKeepsTheTargetsPermissions) {
    SafeFileDir d;
    d.t.write("list", "secret");
    ASSERT_EQ(chmod(d.target.c_str(), 0600), 0);
    ASSERT_TRUE(save(d.target, "new secret"));
    struct stat st;
    ASSERT_EQ(stat(d.target.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. A newly created file would otherwise get its
    // mode from the umask, which could open a private file to other users.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SafeFile, WithoutBackupTheTargetIsReplacedAndNoBakIsMade) {
    SafeFileDir d;
    d.t.write("list", "old");
    ASSERT_EQ(chmod(d.target.c_str(), 0600), 0);
    {
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE, i4_safe_backup::none);
        ASSERT_TRUE(f.isOpen());
        f.write("new", 3);
        EXPECT_EQ(d.content(), "old") << "the target is untouched while writing";
        EXPECT_TRUE(f.close());
    }
    EXPECT_EQ(d.content(), "new");
    EXPECT_FALSE(d.hasBackup());
    EXPECT_FALSE(d.hasTemp());
    struct stat st;
    ASSERT_EQ(stat(d.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A failed write keeps the old target, still without a ".bak".
    {
        // The target now holds "new" from the block above, and that is what has to survive the
        // discard.
        i4_safe_file f(d.target.c_str(), I4_WRITE | I4_TRUNCATE, i4_safe_backup::none);
        f.write("half", 4);
        f.discard();
        EXPECT_FALSE(f.close());
    }
    EXPECT_EQ(d.content(), "new");
    EXPECT_FALSE(d.hasBackup());
    EXPECT_FALSE(d.hasTemp());
}
