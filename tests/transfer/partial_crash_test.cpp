// Crash and restart: a child process drives a download (create or load,
// write the missing blocks in random order, save now and then, complete) and
// is killed with SIGKILL, at a random moment or at a named step of saving,
// completion and assembly. After every death the state on disk must load,
// hold only correct bytes wherever it claims data, and never have a finished
// file only in the temp directory; resuming always ends in the same bytes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "PartialTestKit.h"

using namespace partialkit;

namespace {

constexpr const char* kName = "crash.bin";
// The plain kind has nothing to join: one part of four crumbs will do. The
// part-split kind needs two parts for one append when joining.
uint64_t sizeOf(Kind kind) { return kind == Kind::Plain ? 1'500'000 : kPartSize + 150'000; }

// What kills the child: the n-th counted event (writes and steps), or the
// n-th occurrence of one step.
long gKillAfter = 0;
long gEvents = 0;
const char* gKillStep = nullptr;
long gStepCount = 0;

void countEvent() {
    if (gKillAfter > 0 && ++gEvents == gKillAfter) ::raise(SIGKILL);
}

void stepHook(const char* step) {
    countEvent();
    if (gKillStep && std::strcmp(step, gKillStep) == 0 && --gStepCount == 0) ::raise(SIGKILL);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The state file of the download, wherever a create put it ("N.part.met",
// or "1.part.met" in "crash.bin" or "crash.bin.k"), or its lone ".bak".
std::string statePath(const Sandbox& box) {
    for (const std::string& n : listTree(box.temp)) {
        if (endsWith(n, ".part.met")) return box.temp + "/" + n;
        if (endsWith(n, ".part.met.bak")) return box.temp + "/" + n.substr(0, n.size() - 4);
    }
    return "";
}

// What a kill inside create, before its first state file, or between the
// last deletions of completion leaves: empty files and directories.
bool onlyEmptyLeftovers(const Sandbox& box) {
    for (const std::string& n : listTree(box.temp)) {
        struct stat st;
        if (::lstat((box.temp + "/" + n).c_str(), &st) != 0) return false;
        if (S_ISREG(st.st_mode) && st.st_size != 0) return false;
    }
    return true;
}

enum ChildExit { Finished = 0, AlreadyDone = 3, LoadFailed = 4, NotFinished = 5 };

// The child's whole life; never returns.
[[noreturn]] void runChild(Kind kind, const Sandbox& box, uint32_t seed) {
    PartialFile::setStepHook(stepHook);
    const auto data = makeData(sizeOf(kind), 4242);
    const FileMeta meta = makeMeta(kName, data);
    TestOwner owner;
    std::unique_ptr<PartialFile> file;
    const std::string met = statePath(box);
    if (!met.empty() && (exists(met) || exists(met + ".bak"))) {
        file.reset(PartialFileLoader::load(met.c_str(), &owner));
        if (!file) ::_exit(sameBytes(box.incoming + "/" + kName, data) ? AlreadyDone : LoadFailed);
        file->checkAllParts();
    } else {
        if (sameBytes(box.incoming + "/" + kName, data)) ::_exit(AlreadyDone);
        file.reset(makePartial(kind, &owner));
        if (!file->create(meta, nullptr, nullptr)) ::_exit(LoadFailed);
    }
    std::mt19937 rng(seed);
    std::vector<Block> blocks;
    for (const Gap& g : file->gaps()) {
        for (uint64_t s = g.start; s < g.end;) {
            const uint64_t e = std::min(g.end, s + 1 + rng() % 400'000);
            blocks.push_back({s, e});
            s = e;
        }
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    int n = 0;
    for (const Block& b : blocks) {
        file->write(data.data() + b.start, b.start, b.end);
        countEvent();
        if (++n % 4 == 0) file->save();
    }
    file->save();
    ::_exit(file->complete() ? Finished : NotFinished);
}

// What a restart finds on disk.
void checkDisk(const Sandbox& box, const std::vector<unsigned char>& data, bool& finished) {
    const std::string target = box.incoming + "/" + kName;
    finished = exists(target);
    if (finished) {
        EXPECT_TRUE(sameBytes(target, data)) << "a finished file with wrong bytes";
    }
    const std::string met = statePath(box);
    if (met.empty()) {
        // Killed before the first state file: nothing was claimed yet.
        EXPECT_TRUE(finished || onlyEmptyLeftovers(box)) << "the download is gone and no finished file exists";
        return;
    }
    TestOwner owner;
    std::unique_ptr<PartialFile> file(PartialFileLoader::load(met.c_str(), &owner));
    if (!file) {
        EXPECT_TRUE(finished) << "the state file does not load";
        return;
    }
    // Every byte the state file claims is there and right.
    GapList present;
    file->gapList().copyTo(present);
    present.invertToSize(file->size());
    std::vector<unsigned char> buffer;
    for (const Gap& g : present.gaps()) {
        buffer.resize(g.length());
        ASSERT_EQ(file->readForUpload(buffer.data(), g.start, g.end), PartialFile::ReadOk)
            << "claimed range " << g.start << "-" << g.end << " cannot be read";
        ASSERT_EQ(std::memcmp(buffer.data(), data.data() + g.start, g.length()), 0)
            << "claimed range " << g.start << "-" << g.end << " holds other bytes";
    }
}

// Copies the temp and incoming directories of one sandbox into another, with
// the files' modification times.
void copySandbox(const Sandbox& from, const Sandbox& to) {
    namespace fs = std::filesystem;
    for (const auto& [src, dst] : {std::pair{from.temp, to.temp}, std::pair{from.incoming, to.incoming}}) {
        fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (const std::string& rel : listTree(src)) {
            struct stat st;
            if (::stat((src + "/" + rel).c_str(), &st) != 0) continue;
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, (dst + "/" + rel).c_str(), times, 0);
        }
    }
}

// A download with every byte written and saved, not yet completed.
void prepareWritten(Kind kind) {
    const auto data = makeData(sizeOf(kind), 4242);
    TestOwner owner;
    std::unique_ptr<PartialFile> file(makePartial(kind, &owner));
    ASSERT_TRUE(file->create(makeMeta(kName, data), nullptr, nullptr));
    file->write(data.data(), 0, data.size());
    ASSERT_TRUE(file->save());
}

// Runs children until one finishes; the first child may be killed as set up
// by prepare (run in the child only). With a template the download starts
// from a copy of it.
void runUntilDone(Kind kind, uint32_t seed, void (*prepare)(int round, std::mt19937&), const Sandbox* from = nullptr,
                  int maxRounds = 40) {
    Sandbox box;
    if (from != nullptr) copySandbox(*from, box);
    const auto data = makeData(sizeOf(kind), 4242);
    std::mt19937 rng(seed);
    bool done = false;
    for (int round = 0; round < maxRounds && !done; ++round) {
        const uint32_t childSeed = rng();
        std::mt19937 killRng(childSeed);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            prepare(round, killRng);
            runChild(kind, box, childSeed);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ASSERT_TRUE(killed || code == Finished || code == AlreadyDone || code == NotFinished)
            << "round " << round << " status " << status;
        bool finished = false;
        checkDisk(box, data, finished);
        if (::testing::Test::HasFatalFailure()) return;
        done = !killed && (code == Finished || code == AlreadyDone);
    }
    ASSERT_TRUE(done) << "the download never finished";
    EXPECT_TRUE(sameBytes(box.incoming + "/" + kName, data));
    // Nothing with data is left in the temp directory.
    EXPECT_TRUE(onlyEmptyLeftovers(box));
    EXPECT_EQ(statePath(box), "");
}

}  // namespace

TEST(PartialCrash, KilledAtRandomMomentsAlwaysResumes) {
    for (Kind kind : {Kind::Plain, Kind::Split}) {
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(kindName(kind)) + " seed " + std::to_string(seed));
            runUntilDone(kind, seed, [](int round, std::mt19937& rng) {
                // Most rounds die somewhere in their first few dozen events.
                if (round < 6) gKillAfter = 1 + static_cast<long>(rng() % 60);
            });
        }
    }
}

namespace {

struct StepCase {
    const char* step;
    long occurrence;
};

StepCase gCase;

}  // namespace

const StepCase kPlainSteps[] = {{"save.begin", 1},     {"save.synced", 2},     {"save.written", 3},
                                {"save.done", 1},      {"complete.closed", 1}, {"complete.hashed", 1},
                                {"complete.moved", 1}, {"complete.cleaned", 1}};
const StepCase kSplitSteps[] = {{"save.synced", 2},        {"save.written", 3},      {"assembly.saved", 1},
                                {"assembly.truncated", 1}, {"assembly.appended", 1}, {"assembly.deleted", 1},
                                {"complete.hashed", 1},    {"complete.moved", 1},    {"complete.cleaned", 1}};

void killAtEveryStep(Kind kind, const StepCase* begin, const StepCase* end) {
    // The cases past saving start from the same written download.
    Sandbox written;
    prepareWritten(kind);
    for (const StepCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(std::string(kindName(kind)) + " " + c->step);
        gCase = *c;
        const bool fromStart = std::strncmp(c->step, "save.", 5) == 0;
        runUntilDone(
            kind, 7,
            [](int round, std::mt19937&) {
                if (round == 0) {
                    gKillStep = gCase.step;
                    gStepCount = gCase.occurrence;
                }
            },
            fromStart ? nullptr : &written);
    }
}

TEST(PartialCrash, KilledAtEveryStepOfSavingAndCompletionResumes) {
    killAtEveryStep(Kind::Plain, std::begin(kPlainSteps), std::end(kPlainSteps));
}

TEST(PartialCrash, KilledAtEveryStepOfAssemblyResumes) {
    killAtEveryStep(Kind::Split, std::begin(kSplitSteps), std::end(kSplitSteps));
}

// Killed after joining, the next start splits part 1 again; killed during
// that split too, the one after still ends well.
TEST(PartialCrash, KilledWhileSplittingAgainResumes) {
    Sandbox written;
    prepareWritten(Kind::Split);
    runUntilDone(Kind::Split, 9, [](int round, std::mt19937&) {
        if (round == 0) {
            gKillStep = "assembly.deleted";
            gStepCount = 1;
        }
        if (round == 1) {
            gKillStep = "resplit.part";
            gStepCount = 1;
        }
    }, &written);
}
