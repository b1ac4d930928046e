/*
 * Follows an Application through its life: construction makes it the global instance, start() runs
 * the task thread that works off the message queue, and shutdown() empties the queue and stops the
 * thread. Tests that never call start() work the queue by hand on their own thread, which lets
 * them look at the state before and after a message runs. The instance pointer, the recorded task
 * thread and the count of running threads are global, so each test must leave no application
 * behind.
 */
#include "core/app/Application.h"
#include "core/app/CommandMessages.h"
#include "core/app/ServantCommand.h"
#include "core/app/UserCommand.h"
#include "core/ids/RefCounter.h"
#include "core/msg/CoreMessages.h"
#include "core/task/TickThread.h"
#include "core/ui/AppUI.h"
#include "i4min/threads/i4_threads.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

class Note : public MessageQMessage {
public:
    // Only a reference to the log is kept, so the log must outlive the queue. The tests declare it
    // before the application for that reason.
    Note(std::vector<std::string>& log, std::string text) : log_(log), text_(std::move(text)) {}
    void execute() override { log_.push_back(text_); }

private:
    std::vector<std::string>& log_;
    std::string text_;
};

class Tracked : public RefCounter {
public:
    // The flag lives outside the object, so it can still be read after the object has deleted
    // itself.
    explicit Tracked(bool& deleted) : deleted_(deleted) {}
    ~Tracked() override { deleted_ = true; }

private:
    bool& deleted_;
};

class UiEvents : public AppUI {
public:
    void appStarted() override { started++; }
    void appStopped() override { stopped++; }
    int started = 0, stopped = 0;
};

}  // namespace

TEST(Application, IsTheGlobalApplicationAndRegistersTheQueueThenTheTickTask) {
    EXPECT_EQ(Application::instance(), nullptr);
    {
        Application app;
        EXPECT_EQ(Application::instance(), &app);
        {
            Application second;
            EXPECT_EQ(Application::instance(), &app);  // the first one stays
        }
        EXPECT_EQ(Application::instance(), &app);
        EXPECT_FALSE(app.isStopped());
        EXPECT_TRUE(app.isRunning());
        EXPECT_FALSE(app.isMasterMode());
        EXPECT_STREQ(app.prompt(), "> ");

        // The thread has not been started, so this single cycle runs on the test's own thread and
        // the task list can be read without a race.
        app.taskThread().cycle();
        std::vector<TimeSliceTask*> expected{&app.messageQ(), &TickThread::instance()};
        EXPECT_EQ(app.taskThread().tasks(), expected);
    }
    EXPECT_EQ(Application::instance(), nullptr);
}

TEST(Application, StartRecordsTheTaskThreadAndShutdownDrainsTheQueue) {
    UiEvents ui;
    std::vector<std::string> log;
    Application app;
    app.start();
    EXPECT_EQ(ui.started, 1);
    // The id is recorded on the task thread itself, some time after start() has returned, so it
    // has to be waited for.
    ASSERT_TRUE(waitFor([] { return SetThreadIDMQM::taskThreadId() != i4_no_thread; }));
    EXPECT_NE(SetThreadIDMQM::taskThreadId(), i4_get_thread_id());

    // Delays are in milliseconds: an hour is 3,600,000 and a day 86,400,000, which still fits a
    // 32-bit int. Shutdown does not wait for them but runs what is queued, the earlier due first.
    app.messageQ().post(new Note(log, "in an hour"), 3600 * 1000);
    app.messageQ().post(new Note(log, "in a day"), 24 * 3600 * 1000);
    app.shutdown();
    EXPECT_EQ(log, (std::vector<std::string>{"in an hour", "in a day"}));
    EXPECT_TRUE(app.isStopped());
    EXPECT_EQ(ui.stopped, 1);
    EXPECT_EQ(app.taskThread().state(), Thread::Stopped);
    EXPECT_EQ(i4_get_running_thread_count(), 0u);
}

TEST(Application, DoCmdSyncRunsTheLineOnTheTaskThreadAndWaits) {
    Application app;
    std::atomic<i4_thread_id> ranOn{i4_no_thread};
    std::string seen;
    class Probe : public ServantCommand {
    public:
        Probe(std::atomic<i4_thread_id>& ranOn, std::string& seen)
            : ServantCommand("probe", ""), ranOn_(ranOn), seen_(seen) {}
        void execute(UserCommand& command) override {
            ranOn_ = i4_get_thread_id();
            seen_ = command.line();
        }
        // Written on the task thread and read by the test. The plain string beside it needs no
        // lock, because doCmdSync returns only after execute() has finished.
        std::atomic<i4_thread_id>& ranOn_;
        std::string& seen_;
    };
    // Added before start(), so the list does not change while the task thread may be reading it.
    app.generalCommands().append(new Probe(ranOn, seen));
    app.start();
    app.doCmdSync("probe %d %s", 7, "x");
    EXPECT_EQ(seen, "probe 7 x");
    EXPECT_NE(ranOn.load(), i4_get_thread_id());
    app.shutdown();
}

TEST(Application, DestroyingAStartedApplicationStopsItsTaskThread) {
    {
        Application app;
        app.start();
        // Makes sure that the destructor meets a thread that is really running and not one still
        // starting up.
        ASSERT_TRUE(waitFor([&] { return app.taskThread().state() == Thread::Running; }));
    }
    EXPECT_TRUE(waitFor([] { return i4_get_running_thread_count() == 0; }));
}

TEST(RemoveRefMQM, ReleasesOnTheQueueOrAtOnceWhenTheApplicationHasStopped) {
    Application app;
    bool deleted = false;
    auto* object = new Tracked(deleted);
    // This is the only reference, and the message is what gives it up, so releasing it deletes the
    // object.
    object->addRef();
    app.messageQ().post(new RemoveRefMQM(object, true));
    EXPECT_FALSE(deleted);  // the application has not stopped: waits for the queue
    app.messageQ().doTask(0);
    EXPECT_TRUE(deleted);

    app.shutdown();
    ASSERT_TRUE(app.isStopped());
    bool deletedNow = false;
    auto* late = new Tracked(deletedNow);
    late->addRef();
    // With true and a stopped application the constructor releases at once, as no queue will run
    // the message any more. It also clears object(), which keeps execute() from releasing a second
    // time.
    RemoveRefMQM atOnce(late, true);
    EXPECT_TRUE(deletedNow);
    EXPECT_EQ(atOnce.object(), nullptr);
    atOnce.execute();  // nothing left to release

    bool deletedNever = false;
    auto* kept = new Tracked(deletedNever);
    kept->addRef();
    {
        // With false the constructor keeps the reference even though the application has stopped,
        // and execute() gives it up.
        RemoveRefMQM notAsked(kept, false);
        EXPECT_FALSE(deletedNever);
        notAsked.execute();
    }
    EXPECT_TRUE(deletedNever);
}

TEST(Application, SaveSettingsMessageSavesThroughTheGlobalApplication) {
    class CountingApp : public Application {
    public:
        void saveSettings() override { saves++; }
        int saves = 0;
    };
    CountingApp app;
    // The message carries no application; it finds app through the global instance, which works
    // because app is the first one built here.
    app.messageQ().post(new SaveSettingsMQM(), 0);
    EXPECT_EQ(app.saves, 0);  // nothing saved until the message runs
    app.messageQ().runAll();
    EXPECT_EQ(app.saves, 1);
}
