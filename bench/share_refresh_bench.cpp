// The share store with many known files, in the same run:
//
// BM_RefreshKnown100k: refreshing a shared directory of 100,000 files that
// "known.met" already knows (same size, time and name: nothing is read), as
// the client does it: the hasher's pass over the directory posts its
// messages to the message queue, which runs them on a task thread of its own
// (the real task loop and its pacing, beside a socket pool holding one
// listening door and following the queue, as in the client), until every
// message has run. The
// reference is a bare stat of the same 100,000 files; the two take turns at
// going first. Counter "ratio" = stat seconds / refresh seconds (system speed
// over reference speed, higher is better). A refresh whose messages have not
// all run within kDeadlineSeconds is reported as an error with the messages
// per second it reached.
//
// BM_LoadKnownMet100k: loading a "known.met" of 100,000 records (each of
// three crumbs, with name, size, type and format): time per record and the
// heap it takes per record.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/msg/MessageQ.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "core/task/TaskThread.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_protocol.h"
#include "net/TCPDoor.h"
#include "net/TheProtocol.h"
#include "net/pool/SocketPool.h"
#include "share/hash/HashThread.h"
#include "share/records/FileMeta.h"
#include "share/records/KnownFileList.h"
#include "share/store/BCPAccessGateway.h"

namespace {

constexpr int kFiles = 100'000;
constexpr double kDeadlineSeconds = 120;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string tempDirectory(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_XXXXXX";
    if (!mkdtemp(path.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return path;
}

void removeTree(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) ::unlink((dir + "/" + name).c_str());
    ::unlink((dir + "/known.met").c_str());
    ::unlink((dir + "/known.met.bak").c_str());
    ::rmdir(dir.c_str());
}

Hash128 hashOf(uint32_t i) {
    Hash128 h;
    for (size_t b = 0; b < Hash128::kSize; ++b) h[b] = static_cast<unsigned char>((i * 2654435761u) >> (b % 4 * 8)) ^ static_cast<unsigned char>(b);
    h[0] = static_cast<unsigned char>(i);
    h[1] = static_cast<unsigned char>(i >> 8);
    h[2] = static_cast<unsigned char>(i >> 16);
    return h;
}

// A known record as the hasher would have made it for the file.
FileMeta* knownRecord(const std::string& dir, const std::string& name, uint32_t i) {
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) != 0) std::abort();
    auto* record = new FileMeta();
    record->setName(name.c_str());
    record->setSize(static_cast<uint32_t>(st.st_size));
    record->setHash(hashOf(i));
    record->setModTime(st.st_mtime);
    record->setPath((dir + "/" + name).c_str());
    record->addTag(MetaTag::makeTagById(TAGID_TYPE, "Doc"));
    record->addTag(MetaTag::makeTagById(TAGID_FORMAT, "txt"));
    return record;
}

class KnownDirectory {
public:
    KnownDirectory() : dir_(tempDirectory("share_refresh_bench")) {
        for (int i = 0; i < kFiles; ++i) {
            names_.push_back("file" + std::to_string(i) + ".txt");
            FILE* f = std::fopen((dir_ + "/" + names_.back()).c_str(), "wb");
            if (!f) std::abort();
            std::fprintf(f, "%d", i);
            std::fclose(f);
        }
    }
    ~KnownDirectory() { removeTree(dir_, names_); }
    const std::string& dir() const { return dir_; }
    const std::vector<std::string>& names() const { return names_; }

private:
    std::string dir_;
    std::vector<std::string> names_;
};

// A door that listens and takes no one: the client's task loop always has
// its listening door in the socket pool.
class SilentDoor : public TCPDoor {
public:
    SilentDoor() : TCPDoor(0) {}
    Connection* makeConnection(i4_socket*) override { return nullptr; }
};

// Starts a refresh on the task thread, where the client's commands run.
class RefreshAllMessage : public MessageQMessage {
public:
    RefreshAllMessage(BCPAccessGateway& store, std::atomic<bool>& started) : store_(store), started_(started) {}
    void execute() override {
        store_.refreshAll();
        started_ = true;
    }

private:
    BCPAccessGateway& store_;
    std::atomic<bool>& started_;
};

void BM_RefreshKnown100k(benchmark::State& state) {
    if (!theProtocol) theProtocol = i4_new_tcpip_protocol(nullptr);
    KnownDirectory files;
    MessageQ queue;
    HashThread hasher;
    hasher.setSleeps(0, 0);
    hasher.setMessageQueue(&queue);
    BCPAccessGateway store(nullptr, &hasher);
    for (int i = 0; i < kFiles; ++i)
        store.knownFiles().add(knownRecord(files.dir(), files.names()[i], static_cast<uint32_t>(i)));
    store.shareList().addDirectory(files.dir().c_str(), true);

    SocketPool pool;
    auto* door = new SilentDoor;
    if (!door->listen(0)) {
        delete door;
        state.SkipWithError("cannot open a listening door");
        return;
    }
    pool.addConnection(door);
    pool.followQueue(&queue);
    TaskThread taskThread;
    taskThread.addTask(&queue);
    taskThread.addTask(&pool);
    taskThread.start();

    // The hasher's pass, then every message it posted run by the task loop.
    // False when they have not all run by the deadline.
    auto refresh = [&] {
        const auto start = Clock::now();
        std::atomic<bool> started{false};
        queue.post(new RefreshAllMessage(store, started));
        while (!started || !hasher.idle() || queue.pending() > 0) {
            if (secondsSince(start) > kDeadlineSeconds) return false;
            usleep(200);
        }
        return true;
    };
    auto bareStat = [&] {
        struct stat st;
        int found = 0;
        for (const std::string& name : files.names())
            found += ::stat((files.dir() + "/" + name).c_str(), &st) == 0;
        return found;
    };

    double refreshSeconds = 0, statSeconds = 0;
    bool statFirst = false;
    bool done = refresh();  // warms the directory cache and shares every file
    bareStat();
    for (auto _ : state) {
        if (!done) break;
        int found = 0;
        auto timeStat = [&] {
            const auto t = Clock::now();
            found = bareStat();
            statSeconds += secondsSince(t);
        };
        if (statFirst) timeStat();
        const auto t = Clock::now();
        done = refresh();
        const double iteration = secondsSince(t);
        refreshSeconds += iteration;
        if (!statFirst) timeStat();
        statFirst = !statFirst;
        state.SetIterationTime(iteration);
        if (!done) break;
        taskThread.cycleLock().lock();
        const bool whole = store.sharedFiles().count() == static_cast<uint32_t>(kFiles) &&
                           store.knownFiles().count() == static_cast<uint32_t>(kFiles);
        taskThread.cycleLock().unlock();
        if (!whole || found != kFiles) {
            state.SkipWithError("not every file was shared from the known list");
            break;
        }
    }
    const size_t left = queue.pending();
    taskThread.stopAndWait();
    hasher.shutdown();
    if (!done) {
        char text[160];
        std::snprintf(text, sizeof text, "%zu messages still queued after %.0f s of a refresh", left,
                      kDeadlineSeconds);
        state.SkipWithError(text);
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["refresh_us_per_file"] = refreshSeconds / n / kFiles * 1e6;
    state.counters["stat_us_per_file"] = statSeconds / n / kFiles * 1e6;
    state.counters["ratio"] = statSeconds / refreshSeconds;
}

void BM_LoadKnownMet100k(benchmark::State& state) {
    const std::string dir = tempDirectory("share_known_bench");
    const std::string path = dir + "/known.met";
    {
        KnownFileList known;
        for (int i = 0; i < kFiles; ++i) {
            auto* record = new FileMeta();
            record->setName(("some shared file number " + std::to_string(i) + ".mp3").c_str());
            record->setSize(1'000'000 + static_cast<uint32_t>(i));
            record->setHash(hashOf(static_cast<uint32_t>(i)));
            record->setModTime(1'600'000'000 + i);
            record->addTag(MetaTag::makeTagById(TAGID_TYPE, "Audio"));
            record->addTag(MetaTag::makeTagById(TAGID_FORMAT, "mp3"));
            std::string set(1, '\x01');  // three crumbs
            for (int c = 0; c < 24; ++c) set.push_back(static_cast<char>(c + i));
            i4_ram_file_class in(set.data(), static_cast<int64_t>(set.size()), 0);
            record->readHashSet(&in);
            known.add(record);
        }
        if (!known.save(path.c_str())) std::abort();
    }

    double seconds = 0;
    double heapPerRecord = 0;
    for (auto _ : state) {
        const size_t heapBefore = mallinfo2().uordblks;
        const auto t = Clock::now();
        auto known = std::make_unique<KnownFileList>();
        const bool ok = known->load(path.c_str());
        const double iteration = secondsSince(t);
        seconds += iteration;
        heapPerRecord = static_cast<double>(mallinfo2().uordblks - heapBefore) / kFiles;
        state.SetIterationTime(iteration);
        if (!ok || known->count() != static_cast<uint32_t>(kFiles)) {
            state.SkipWithError("known.met did not load whole");
            break;
        }
    }
    state.counters["load_us_per_record"] = seconds / static_cast<double>(state.iterations()) / kFiles * 1e6;
    state.counters["heap_bytes_per_record"] = heapPerRecord;
    removeTree(dir, {});
}

}  // namespace

BENCHMARK(BM_RefreshKnown100k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LoadKnownMet100k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
