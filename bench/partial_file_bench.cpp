// Partial files against plain file work on the same bytes in the same run:
// - writing 1 GiB through a partial file (every crumb and part verified as it
//   fills) against a plain write of the same blocks plus one MD4 pass over
//   them; counter "ratio" = reference time / partial-file time (target at
//   least 0.5), for both kinds;
// - joining a 1 GiB part-split download into one file against a plain copy
//   of the same bytes, both synced to the disk; "cost_ratio" = joining time /
//   copy time (target at most 1.5), "ratio" its inverse.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/CompPartialFile.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/TransferSettings.h"

namespace {

using Clock = std::chrono::steady_clock;
// 1073741824 bytes: small enough for the 32-bit size stored by meta(), and exactly 16384 blocks of
// kBlock.
constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr size_t kPattern = size_t{64} << 20;  // the content repeats a 64 MiB pattern
constexpr size_t kBlock = 64 * 1024;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const std::vector<unsigned char>& pattern() {
    static const std::vector<unsigned char> bytes = [] {
        // One extra block past the pattern lets at() hand out a plain pointer for up to kBlock
        // bytes even when the offset lies just before the wrap.
        std::vector<unsigned char> v(kPattern + kBlock);
        std::mt19937_64 gen(99);
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            const uint64_t r = gen();
            std::memcpy(&v[i], &r, 8);
        }
        // Offsets wrap at kPattern; a block read past it sees the start again.
        std::memcpy(v.data() + kPattern, v.data(), kBlock);
        return v;
    }();
    return bytes;
}

// The bytes at offset [o, o + n), n <= kBlock.
const unsigned char* at(uint64_t o) { return pattern().data() + (o % kPattern); }

// MD4 of [start, end) of the content.
Hash128 md4Of(uint64_t start, uint64_t end) {
    MD4Context ctx;
    md4Begin(ctx);
    for (uint64_t o = start; o < end;) {
        // Clipped to the end of the range, which also keeps each read within the kBlock limit of
        // at(). A range of 100000 bytes is hashed as 65536 and then 34464.
        const uint64_t n = std::min<uint64_t>(kBlock, end - o);
        md4Update(ctx, at(o), n);
        o += n;
    }
    Hash128 out;
    md4Final(ctx, out);
    return out;
}

// The record both kinds of partial file are created from, with real hashes of the content.
// Building it runs MD4 over the full 1 GiB twice, once by parts and once by crumbs, so the
// benchmarks call it before their loops to keep that out of the timings.
const FileMeta& meta() {
    static const FileMeta record = [] {
        FileMeta m;
        m.setName("bench.bin");
        m.setSize(static_cast<uint32_t>(kSize));
        std::vector<Hash128> parts;
        for (uint64_t s = 0; s < kSize; s += kPartSize) parts.push_back(md4Of(s, std::min(kSize, s + kPartSize)));
        // The hash set is laid out in memory in the order it is handed to readHashSet: a byte of
        // 1, the 16-byte part hashes, another byte of 1, then the shortened crumb hashes. Changing
        // the order or a width here must go together with the reader.
        i4SelfCleaningRamFile set(0, 1 << 16);
        set.write_8(1);
        std::vector<unsigned char> joined;
        for (const Hash128& h : parts) {
            set.write(h.data(), 16);
            joined.insert(joined.end(), h.data(), h.data() + 16);
        }
        Hash128 fileHash;
        // The file hash is the MD4 of the part hashes laid end to end, not of the content itself.
        md4HashBuffer(fileHash, joined.data(), joined.size());
        m.setHash(fileHash);
        set.write_8(1);
        for (uint64_t s = 0; s < kSize; s += kCrumbSize) {
            const Hash128 h = md4Of(s, std::min(kSize, s + kCrumbSize));
            // Only the first kCrumbHashSize bytes of each crumb's MD4 go into the set.
            set.write(h.data(), kCrumbHashSize);
        }
        // Writing left the position at the end; the reader has to start from the first byte.
        set.seek(0);
        if (!m.readHashSet(&set)) std::abort();
        return m;
    }();
    return record;
}

// A private directory for one benchmark. It points the global transfer settings at its own
// subdirectories, so it must be constructed before a partial file is created and must outlive the
// last use of those files; its destructor removes the whole tree.
struct Scratch {
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/partial_bench_XXXXXX";
        // mkdtemp replaces the X characters in place, so the name is copied to root only after the
        // call.
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        theTransferSettings().setTempDir((root + "/temp").c_str());
        theTransferSettings().setIncomingDir((root + "/incoming").c_str());
    }
    ~Scratch() { std::filesystem::remove_all(root); }
    std::string root;
};

// Each timed run starts with no dirty pages of an earlier one still being
// written back.
void settle() { ::sync(); }

// Times create, the block writes and close. The record is built and old dirty pages are flushed
// before the clock starts; the check of the parts and the cancel come after it stops.
double writeThroughPartial(bool split) {
    const FileMeta& m = meta();
    settle();
    std::unique_ptr<PartialFile> file(split ? new CompPartialFile(nullptr) : new PartialFile(nullptr));
    const auto t = Clock::now();
    if (!file->create(m, nullptr, nullptr)) std::abort();
    // The third argument is the end offset of the block, not its length: the second block is
    // passed as 65536 to 131072.
    for (uint64_t o = 0; o < kSize; o += kBlock) file->write(at(o), o, std::min(kSize, o + kBlock));
    file->close();
    const double seconds = secondsSince(t);
    uint32_t verified = 0;
    for (uint32_t p = 0; p < file->partCount(); ++p) verified += file->partVerified(p);
    // A part left unverified would mean that the run skipped work it is meant to measure, so its
    // time is not used.
    if (verified != file->partCount()) std::abort();
    file->cancel();
    return seconds;
}

// The reference for writeThroughPartial: the same blocks in the same order, then a separate MD4
// pass over the bytes in memory, without reading the file back. Closing is timed on both sides,
// removing the file on neither.
double plainWriteAndHash(const std::string& path) {
    settle();
    const auto t = Clock::now();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    MD4Context ctx;
    md4Begin(ctx);
    for (uint64_t o = 0; o < kSize; o += kBlock) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, kSize - o));
        // A short write counts as a failure too. So does a failed open, since pwrite then gets
        // descriptor -1.
        if (::pwrite(fd, at(o), n, static_cast<off_t>(o)) != static_cast<ssize_t>(n)) std::abort();
    }
    for (uint64_t o = 0; o < kSize; o += kBlock) md4Update(ctx, at(o), std::min<uint64_t>(kBlock, kSize - o));
    Hash128 out;
    md4Final(ctx, out);
    benchmark::DoNotOptimize(out);
    ::close(fd);
    const double seconds = secondsSince(t);
    ::unlink(path.c_str());
    return seconds;
}

void writeBench(benchmark::State& state, bool split) {
    Scratch scratch;
    // Called only to build the record now, ahead of the loop.
    meta();
    double mine = 0, reference = 0;
    bool mineFirst = true;
    for (auto _ : state) {
        double m = 0, r = 0;
        // Whichever side goes first changes with each iteration, so neither one always runs in the
        // state the other left behind. Both write below the same scratch directory.
        if (mineFirst) {
            m = writeThroughPartial(split);
            r = plainWriteAndHash(scratch.root + "/plain");
        } else {
            r = plainWriteAndHash(scratch.root + "/plain");
            m = writeThroughPartial(split);
        }
        mineFirst = !mineFirst;
        mine += m;
        reference += r;
        // Only the partial file's time is reported as the iteration time; the reference shows up
        // in the counters alone.
        state.SetIterationTime(m);
    }
    // Four iterations move 4294967296 bytes; at 8 s in total that is about 537 MB/s. With a
    // reference total of 6 s the ratio is 0.75.
    state.counters["system_MBps"] = kSize * state.iterations() / 1e6 / mine;
    state.counters["reference_MBps"] = kSize * state.iterations() / 1e6 / reference;
    state.counters["ratio"] = reference / mine;
    state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
}

void BM_WriteVerified1GiB_Plain(benchmark::State& state) { writeBench(state, false); }
void BM_WriteVerified1GiB_Split(benchmark::State& state) { writeBench(state, true); }

// A part-split download with every part file in place (written directly).
std::unique_ptr<CompPartialFile> splitDownloadOnDisk() {
    auto file = std::make_unique<CompPartialFile>(nullptr);
    if (!file->create(meta(), nullptr, nullptr)) std::abort();
    // Closed before the part files are written behind its back through plain descriptors.
    file->close();
    for (uint32_t p = 0; p < file->partCount(); ++p) {
        // Part files are numbered from one while p counts from zero, so part 0 goes to "1.1.part".
        const std::string path = file->ownDirectory() + "1." + std::to_string(p + 1) + ".part";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const uint64_t start = file->partStart(p), end = file->partEnd(p);
        for (uint64_t o = start; o < end; o += kBlock) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, end - o));
            // The content is taken at the offset in the whole file, but written at the offset
            // within the part, so each part file starts at zero.
            if (::pwrite(fd, at(o), n, static_cast<off_t>(o - start)) != static_cast<ssize_t>(n)) std::abort();
        }
        ::close(fd);
    }
    return file;
}

void BM_Assemble1GiB(benchmark::State& state) {
    Scratch scratch;
    meta();
    // The reference's source: the same bytes in one file.
    const std::string source = scratch.root + "/whole";
    {
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (uint64_t o = 0; o < kSize; o += kBlock)
            if (::pwrite(fd, at(o), std::min<uint64_t>(kBlock, kSize - o), static_cast<off_t>(o)) < 0) std::abort();
        ::close(fd);
    }
    double mine = 0, reference = 0;
    bool mineFirst = true;
    for (auto _ : state) {
        // Joining changes the part files, so each iteration needs a new set. Writing it happens
        // outside both timed sections.
        auto file = splitDownloadOnDisk();
        const std::string copy = scratch.root + "/copy";
        auto runMine = [&] {
            // Flushed inside each runner rather than once per iteration, so the second side does
            // not pay for writing back what the first one, or the setup, left dirty.
            settle();
            const auto t = Clock::now();
            if (!file->assemble()) std::abort();
            return secondsSince(t);
        };
        auto runReference = [&] {
            settle();
            const auto t = Clock::now();
            // The sync belongs to the timed work: without it the copy could finish in the page
            // cache and look cheaper than a join that reaches the disk.
            if (i4_copy_file_checked(source.c_str(), copy.c_str()) != 0 || !i4_sync_file(copy.c_str())) std::abort();
            return secondsSince(t);
        };
        double m = 0, r = 0;
        if (mineFirst) {
            m = runMine();
            r = runReference();
        } else {
            r = runReference();
            m = runMine();
        }
        mineFirst = !mineFirst;
        // The first part's file is where the joined content ends up, so it must have grown to the
        // full size. This runs after both timings, whichever side went first.
        if (i4_fileSize((file->ownDirectory() + "1.1.part").c_str()) != static_cast<int64_t>(kSize)) std::abort();
        file->cancel();
        ::unlink(copy.c_str());
        mine += m;
        reference += r;
        state.SetIterationTime(m);
    }
    // Lower is better here: 6 s of joining against 4 s of copying gives 1.5, and 0.67 for the
    // inverse.
    state.counters["cost_ratio"] = mine / reference;
    state.counters["ratio"] = reference / mine;
}

}  // namespace

// Manual time makes the library use the values from SetIterationTime, leaving out setup, flushing
// and the reference run. Four iterations let each side go first twice.
BENCHMARK(BM_WriteVerified1GiB_Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_WriteVerified1GiB_Split)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_Assemble1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

BENCHMARK_MAIN();
