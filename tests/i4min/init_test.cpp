/*
 * Checks the order in which i4_init() and i4_uninit() call the objects alive at that moment. The
 * recording classes append a line to one shared list, which a test compares with the exact
 * expected sequence. Constructing an object is all it takes to enrol it, so declaration order and
 * scope are part of what is tested.
 */
#include "i4min/init/i4_init.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared by the tests, so each clears it first; a leftover line would break the exact comparison.
std::vector<std::string> events;

class Recorder : public i4_init_class
{
public:
    Recorder(std::string name, int level) : name_(std::move(name)), level_(level) {}

    int init_type() override { return level_; }
    void init() override
    {
        // The suffix shows whether the flag was already up during the call.
        events.push_back("init " + name_ + (i4_is_initialised() ? " (flag)" : ""));
    }
    void uninit() override { events.push_back("uninit " + name_); }

private:
    std::string name_;
    int level_;
};

class ThreadRecorder : public i4_thread_init_class
{
public:
    explicit ThreadRecorder(std::string name) : name_(std::move(name)) {}

    void init() override { events.push_back("init " + name_); }
    void uninit() override { events.push_back("uninit " + name_); }
    void thread_init() override { events.push_back("thread_init " + name_); }
    void thread_uninit() override { events.push_back("thread_uninit " + name_); }

private:
    std::string name_;
};

}  // namespace

TEST(InitLevels, StartRunsLevelsUpwardNewestFirstThenThreadSteps)
{
    events.clear();
    Recorder late("late", 9);
    ThreadRecorder thread("thread");  // level 1 by default
    Recorder firstOfFive("five-a", 5);
    Recorder early("early", 0);
    Recorder secondOfFive("five-b", 5);

    i4_init();
    const std::vector<std::string> started = {
        "init early",  // level 0 runs before the flag is set
        "init thread",
        "init five-b (flag)",
        "init five-a (flag)",
        "init late (flag)",
        "thread_init thread",
    };
    EXPECT_EQ(started, events);
    EXPECT_TRUE(i4_is_initialised());

    events.clear();
    i4_uninit();
    // Levels run downward here, yet within level 5 the newest still goes first: five-b before
    // five-a.
    const std::vector<std::string> stopped = {
        "thread_uninit thread", "uninit late", "uninit five-b",
        "uninit five-a",        "uninit thread", "uninit early",
    };
    EXPECT_EQ(stopped, events);
    EXPECT_FALSE(i4_is_initialised());
}

TEST(InitLevels, DestroyedObjectsLeaveTheLists)
{
    events.clear();
    Recorder kept("kept", 3);
    {
        // Same level as kept but newer, so it would be called first if its destructor left it
        // enrolled.
        Recorder gone("gone", 3);
        ThreadRecorder goneThread("gone-thread");
    }
    i4_init();
    i4_uninit();
    const std::vector<std::string> expected = {"init kept (flag)", "uninit kept"};
    EXPECT_EQ(expected, events);
}
