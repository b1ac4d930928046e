// Saving a partial file without waiting for the disk (saveSoon): the sync
// runs on the file's own thread while writes go on, the record written is
// the one of the moment it was asked for, a later save or a cancel is never
// undone by it. A hook holds the background save between its sync and its
// write, so each case sees that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "PartialTestKit.h"

using namespace partialkit;

namespace {

const Kind kKinds[] = {Kind::Plain, Kind::Split};
constexpr uint64_t kSize = 1'500'000;

// Holds every "save.synced" step taken off the test's thread until
// released.
class SyncGate {
public:
    SyncGate() {
        gGate = this;
        PartialFile::setStepHook(&SyncGate::step);
    }
    ~SyncGate() {
        release();
        PartialFile::setStepHook(nullptr);
        gGate = nullptr;
    }
    // Whether a background save reached the gate within a few seconds.
    bool reached() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    static void step(const char* name) {
        if (gGate == nullptr || std::strcmp(name, "save.synced") != 0 ||
            std::this_thread::get_id() == gGate->owner_)
            return;
        std::unique_lock<std::mutex> lock(gGate->mutex_);
        gGate->waiting_ = true;
        gGate->changed_.notify_all();
        gGate->changed_.wait(lock, [] { return gGate->open_; });
    }
    static inline SyncGate* gGate = nullptr;
    const std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool open_ = false;
};

struct Download {
    explicit Download(Kind kind) : data(makeData(kSize, 41)), file(makePartial(kind, &owner)) {
        // No crumb hashes: a reload checks no bytes again, the gaps stand.
        EXPECT_TRUE(file->create(makeMeta("soon.bin", data, false), nullptr, nullptr));
    }
    void write(uint64_t start, uint64_t end) { file->write(data.data() + start, start, end); }
    // Half a megabyte written, then saved soon: whether the save reached
    // the gate.
    bool heldSave(SyncGate& gate) {
        write(0, 500'000);
        file->saveSoon();
        return gate.reached();
    }
    // The gaps a fresh load of the state file finds.
    std::vector<Gap> savedGaps() {
        PartialPtr loaded(PartialFileLoader::load(file->metPath().c_str(), &owner));
        return loaded ? loaded->gaps() : std::vector<Gap>{{1, 0}};
    }
    Sandbox box;
    TestOwner owner;
    std::vector<unsigned char> data;
    PartialPtr file;
};

}  // namespace

TEST(PartialSave, SaveSoonSyncsOffTheCallersThreadAndWritesTheRecordOfTheMoment) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Download d(kind);
        SyncGate gate;
        ASSERT_TRUE(d.heldSave(gate)) << "the save was made on the caller's thread";
        // Held after its sync: writes go on, and the state file is the old one.
        d.write(500'000, 1'000'000);
        EXPECT_EQ(d.savedGaps(), (std::vector<Gap>{{0, kSize}}));
        gate.release();
        d.file->waitForSaves();
        EXPECT_EQ(d.savedGaps(), (std::vector<Gap>{{500'000, kSize}})) << "not the bytes written after it was asked";
    }
}

TEST(PartialSave, ABackgroundSaveUndoesNeitherALaterSaveNorACancel) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        {
            Download d(kind);
            SyncGate gate;
            ASSERT_TRUE(d.heldSave(gate));
            d.write(500'000, 1'000'000);
            ASSERT_TRUE(d.file->save());
            gate.release();
            d.file->waitForSaves();
            EXPECT_EQ(d.savedGaps(), (std::vector<Gap>{{1'000'000, kSize}})) << "the older record came back";
        }
        {
            Download d(kind);
            SyncGate gate;
            ASSERT_TRUE(d.heldSave(gate));
            const std::string met = d.file->metPath();
            d.file->cancel();
            gate.release();
            d.file->waitForSaves();
            EXPECT_FALSE(exists(met)) << "the cancelled download's state file came back";
            EXPECT_TRUE(listTree(d.box.temp).empty());
        }
    }
}
