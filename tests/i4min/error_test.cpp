/*
 * Checks how errors, warnings and console text travel from a call site to their handlers, and the
 * per-thread storage helpers. An error macro records its site and line for the calling thread,
 * formats the text and passes it to the current handler, which by default throws an i4_err.
 * Warnings and console prints go to the installed console file instead. Tests that swap a handler
 * or the console file put the former state back, because that state outlasts a single test.
 */
#include "i4min/error/i4_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "i4min/file/i4_debug_file.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// Captures what goes to the console file while it lives.
class ConsoleCapture {
public:
    // The setter returns the file installed before, which is kept for the destructor. file_ is
    // declared before previous_, so it is already constructed when its address is handed over.
    ConsoleCapture() : previous_(i4_set_debug_file(&file_)) {}
    // The destructor body runs before file_ is destroyed, so the console does not keep pointing at
    // a dead file.
    ~ConsoleCapture() { i4_set_debug_file(previous_); }
    std::string text()
    {
        return std::string(reinterpret_cast<const char*>(file_.memoryAt(0)), static_cast<size_t>(file_.size()));
    }

private:
    i4SelfCleaningRamFile file_{0, 256};
    i4_file* previous_;
};

// Takes a plain function pointer, so only lambdas without captures fit. The marker text keeps
// "nothing was thrown" distinct from an empty message.
std::string messageOf(void (*raise)())
{
    try {
        raise();
    } catch (const i4_err& e) {
        return e.message();
    }
    return "<nothing raised>";
}

}  // namespace

TEST(ErrorReporter, RaisesTheFormattedTextAndRecordsTheSiteOnThisThread)
{
    uint32_t expectedLine = 0;
    try {
        // Computes the number of the line below, so the raise must stay directly under it.
        expectedLine = __LINE__ + 1;
        I4_ERROR("i4min/test/site")("bad count %d in %s", 7, "list");
        FAIL() << "the reporter returned";
    } catch (const i4_err& e) {
        EXPECT_STREQ("bad count 7 in list", e.message());
        EXPECT_STREQ("bad count 7 in list", e.what());
    }
    const char* file = nullptr;
    uint32_t line = 0;
    i4_get_error_location(&file, &line);
    EXPECT_STREQ("i4min/test/site", file);
    EXPECT_EQ(expectedLine, line);

    // I4_RAISE is the same report, usable where control must end.
    try {
        expectedLine = __LINE__ + 1;
        I4_RAISE("i4min/test/raise", "%s", "plain");
    } catch (const i4_err& e) {
        EXPECT_STREQ("plain", e.message());
    }
    i4_get_error_location(&file, &line);
    EXPECT_STREQ("i4min/test/raise", file);
    EXPECT_EQ(expectedLine, line);
}

TEST(ErrorReporter, LocationIsPerThread)
{
    i4_set_error_location("i4min/test/main", 11);
    // The starting values differ from the expected null and 0, which proves that the getter stores
    // both even when the thread has no location yet.
    const char* seenFile = "unset";
    uint32_t seenLine = 99;
    const char* afterFile = nullptr;
    uint32_t afterLine = 0;
    std::thread worker([&] {
        i4_get_error_location(&seenFile, &seenLine);
        try {
            I4_ERROR("i4min/test/worker")("x");
        } catch (const i4_err&) {
        }
        i4_get_error_location(&afterFile, &afterLine);
    });
    // The join must come before the checks, because the worker writes to these locals.
    worker.join();
    EXPECT_EQ(nullptr, seenFile);
    EXPECT_EQ(0u, seenLine);
    EXPECT_STREQ("i4min/test/worker", afterFile);
    EXPECT_NE(0u, afterLine);

    // The worker's error must not have overwritten the location set here before it started.
    const char* file = nullptr;
    uint32_t line = 0;
    i4_get_error_location(&file, &line);
    EXPECT_STREQ("i4min/test/main", file);
    EXPECT_EQ(11u, line);
}

TEST(ErrorReporter, NullTextGivesAnEmptyMessageAndLongTextsAreCut)
{
    EXPECT_EQ("", messageOf([] { i4_throw_error(nullptr); }));
    // 800 characters go in and the first 499 come out: a long text is shortened, not refused.
    std::string cut = messageOf([] { I4_ERROR("i4min/test/long")("%s", std::string(800, 'x').c_str()); });
    EXPECT_EQ(std::string(499, 'x'), cut);
}

TEST(ErrorReporter, ReplacedHandlerSeesTheTextAndTheDefaultComesBack)
{
    // Static, because a handler is a plain function and its lambda cannot capture a local.
    static std::string seen;
    auto previous = i4_set_error_handler([](const char* text) {
        seen = text;
        return 5;
    });
    EXPECT_EQ(&i4_throw_error, previous);
    // When a handler returns, its result becomes the value of the whole macro expression and
    // execution goes on.
    EXPECT_EQ(5, I4_ERROR("i4min/test/handler")("n=%d", 3));
    EXPECT_EQ("n=3", seen);
    // I4_RAISE still ends the site when a handler returns.
    EXPECT_EQ("again", messageOf([] { I4_RAISE("i4min/test/handler", "again"); }));
    // Null reinstates the throwing default, which the next check confirms.
    i4_set_error_handler(nullptr);
    EXPECT_EQ("back", messageOf([] { I4_ERROR("i4min/test/handler")("back"); }));
}

TEST(Warning, PrintsTheLocationOnlyWhenTheThreadHasOne)
{
    std::string withoutLocation, withLocation;
    // A new thread starts without a location, while the test's own thread may still carry one from
    // an earlier test.
    std::thread fresh([&] {
        ConsoleCapture console;
        EXPECT_EQ(0, i4_warning("plain"));
        withoutLocation = console.text();
    });
    fresh.join();
    {
        ConsoleCapture console;
        I4_WARNING("i4min/test/warn")("level %d", 2);
        withLocation = console.text();
    }
    EXPECT_EQ("Warning plain\n", withoutLocation);
    // The text is checked on both sides of the line number, so moving the call does not break the
    // test.
    EXPECT_EQ(0u, withLocation.find("Warning (i4min/test/warn:"));
    EXPECT_NE(std::string::npos, withLocation.find(") : level 2\n"));
}

TEST(Console, PrintfGoesToStandardOutputAndCountsBytes)
{
    testing::internal::CaptureStdout();
    int64_t n = i4_printf("%s=%d\n", "answer", 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("answer=42\n", out);
    // Nine visible characters and the newline make 10.
    EXPECT_EQ(10, n);

    // Nothing is printed while no console file is installed.
    i4_file* previous = i4_set_debug_file(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, i4_printf("lost\n"));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    i4_set_debug_file(previous);
}

TEST(Console, DebugPrintGoesThroughItsHandler)
{
    {
        ConsoleCapture console;
        // By default debug text reaches the console file as it is, with no prefix and no added
        // newline.
        i4_debug_print("dbg %d", 1);
        EXPECT_EQ("dbg 1", console.text());
    }
    static std::string seen;
    i4_set_debug_print_handler([](const i4_str& text) { seen = text.c_str(); });
    i4_debug_print("to %s", "handler");
    i4_set_debug_print_handler(nullptr);
    EXPECT_EQ("to handler", seen);
}

TEST(ThreadSlots, EachThreadSeesItsOwnValue)
{
    i4_tls_key key;
    ASSERT_TRUE(i4_tls_create(&key));
    int mine = 1, theirs = 2;
    ASSERT_TRUE(i4_tls_set(key, &mine));
    // Preset to a non-null address, so reading null in the worker shows that its slot starts
    // empty.
    void* seenBefore = &mine;
    void* seenAfter = nullptr;
    std::thread worker([&] {
        seenBefore = i4_tls_get(key);
        i4_tls_set(key, &theirs);
        seenAfter = i4_tls_get(key);
    });
    worker.join();
    EXPECT_EQ(nullptr, seenBefore);
    EXPECT_EQ(&theirs, seenAfter);
    EXPECT_EQ(&mine, i4_tls_get(key));
    // Deleted after the join, when the worker no longer uses the key.
    i4_tls_delete(key);
}
