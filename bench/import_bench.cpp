// Describing media files, in the same run:
//
// BM_ImportFixtureSet: every media file of tests/share/fixtures (MPEG audio,
// Ogg Vorbis/Speex/FLAC/Theora, native FLAC, AVI), each offered under its
// own name to the program's importer list (ImportMaster::instance().import,
// the call the hasher makes for a freshly hashed file), against a plain
// read of the same files: open, read every byte into a buffer, close.
//
// Counter "ratio" = plain-read seconds / import seconds. Higher is better:
// 1.0 means describing the set costs as much as reading its bytes once,
// 0.5 twice as much, 2.0 half as much. The reported time is the import's.
//
// The fixture directory is found from this source file's place in the tree
// (../tests/share/fixtures); "--fixtures=DIR" names another one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/records/TagIdTable.h"
#include "share/records/FileMeta.h"
#include "share/import/ImportMaster.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string& fixtureDir() {
    static std::string dir = [] {
        const std::filesystem::path here(__FILE__);
        return (here.parent_path().parent_path() / "tests" / "share" / "fixtures").string();
    }();
    return dir;
}

struct Fixture {
    std::string path;
    std::string name;
    uint64_t size = 0;
};

// The media files of the directory (not the probe records or the script),
// in name order.
std::vector<Fixture> listFixtures(const std::string& dir) {
    std::vector<Fixture> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext == ".probe" || ext == ".sh") continue;
        out.push_back({entry.path().string(), entry.path().filename().string(), entry.file_size()});
    }
    std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
    return out;
}

// The reference: every byte of the file into the buffer. Returns the bytes read.
uint64_t readWhole(const Fixture& f, std::vector<char>& buffer) {
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return total;
}

void BM_ImportFixtureSet(benchmark::State& state) {
    const std::vector<Fixture> fixtures = listFixtures(fixtureDir());
    if (fixtures.empty()) {
        state.SkipWithError(("no media fixtures in " + fixtureDir()).c_str());
        return;
    }
    uint64_t setBytes = 0, largest = 0;
    for (const Fixture& f : fixtures) {
        setBytes += f.size;
        largest = std::max(largest, f.size);
    }
    std::vector<char> buffer(static_cast<size_t>(largest) + 1);
    ImportMaster& master = ImportMaster::instance();

    // Fresh records for one pass, as the hasher hands them over: path and
    // name set, no content tags yet.
    auto freshRecords = [&] {
        std::vector<std::unique_ptr<FileMeta>> records;
        for (const Fixture& f : fixtures) {
            auto record = std::make_unique<FileMeta>();
            record->setPath(f.path.c_str());
            record->setName(f.name.c_str());
            records.push_back(std::move(record));
        }
        return records;
    };
    auto importAll = [&](std::vector<std::unique_ptr<FileMeta>>& records) {
        int described = 0;
        for (auto& record : records) {
            master.import(record.get());
            described += record->findTagById(TAGID_TYPE) != nullptr;
        }
        return described;
    };
    auto readAll = [&] {
        uint64_t total = 0;
        for (const Fixture& f : fixtures) total += readWhole(f, buffer);
        return total;
    };

    {  // warm the page cache and the importers
        auto records = freshRecords();
        importAll(records);
        readAll();
    }

    double importSeconds = 0, readSeconds = 0;
    for (auto _ : state) {
        auto records = freshRecords();
        auto t = Clock::now();
        const int described = importAll(records);
        const double iteration = secondsSince(t);
        importSeconds += iteration;

        t = Clock::now();
        const uint64_t read = readAll();
        readSeconds += secondsSince(t);
        benchmark::DoNotOptimize(buffer.data());

        state.SetIterationTime(iteration);
        if (described != static_cast<int>(fixtures.size()) || read != setBytes) {
            state.SkipWithError("a fixture was not described or not read whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setBytes));
    state.counters["files"] = static_cast<double>(fixtures.size());
    state.counters["import_us_per_file"] =
        importSeconds / static_cast<double>(state.iterations()) / static_cast<double>(fixtures.size()) * 1e6;
    state.counters["ratio"] = importSeconds > 0 ? readSeconds / importSeconds : 0;
}

}  // namespace

BENCHMARK(BM_ImportFixtureSet)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char* prefix = "--fixtures=";
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            fixtureDir() = argv[i] + std::strlen(prefix);
        } else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
