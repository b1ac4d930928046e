// Loading a known-file list of 100,000 records ("known.met", read through
// KnownFileList::load, the load the share store runs at start: the records
// and their lookup index) from a file in the page cache: seconds per load,
// heap per record kept and the peak during the load.
//
// Reference, same bytes, same run, in alternating order: a minimal decoder
// that reads the file whole and parses every record into a flat struct
// (fields, tag values and hash arrays), with no tag objects and no index.
// Counter "ratio" = reference seconds / system seconds (system speed over
// reference speed, higher is better). Targets: a load under 0.5 s
// ("load_s") holding under 1 KiB per record ("kept_B_per_record").
//
// Heap use is measured by wrapping the C allocator of this program: every
// block (std::string, vectors, i4_str, tag objects) is counted at its usable
// size.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "share/records/FileMeta.h"
#include "share/records/KnownFileList.h"

// --- counting allocator --------------------------------------------------------

extern "C" {
// glibc's own entry points behind the public allocator names. The wrappers below must call these,
// because calling malloc or free from inside its own replacement would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

// Constant-initialized, so both counters are already valid for allocations made before main or by
// other static constructors. heapNow is the sum of live usable sizes; heapPeak is its highest
// value since the last reset.
std::atomic<int64_t> heapNow{0};
std::atomic<int64_t> heapPeak{0};

void counted(void* p) {
    if (p == nullptr) return;
    // fetch_add returns the total before this block, so the size is added again to get the total
    // after it. With 1,000 bytes live, a block of 24 usable bytes gives now = 1,024.
    const int64_t now = heapNow.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                        static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = heapPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the value another thread stored, so the loop ends either
    // when this total is published or when a higher one is already there. The peak therefore never
    // moves down here.
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
}

// Must run while the block is still allocated, since its size is read from the block itself.
// Sizing by malloc_usable_size on both sides makes an allocation and its release cancel exactly.
void uncounted(void* p) {
    if (p != nullptr) heapNow.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    counted(p);
    return p;
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    counted(p);
    return p;
}
void* realloc(void* old, size_t n) {
    // The old block is taken off first because its size can't be read once realloc has moved or
    // freed it. A null result is then told apart: with n != 0 the call failed and the old block is
    // put back on the count, while with n == 0 glibc has freed it.
    uncounted(old);
    void* p = __libc_realloc(old, n);
    if (p != nullptr) counted(p);
    else if (old != nullptr && n != 0) counted(old);  // the old block stays
    return p;
}
void free(void* p) {
    uncounted(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    counted(p);
    return p;
}
// Goes through the memalign above, which does the counting; counting here too would enter the
// block twice. posix_memalign relies on the same path.
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRecords = 100'000;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- the file ------------------------------------------------------------------

struct Writer {
    // Integers are appended low byte first whatever the host order, so u32(192) gives C0 00 00 00.
    // Text carries a 16-bit length before its bytes, with no terminator: "Audio" becomes 05 00 and
    // five letters. A text must stay under 65,536 bytes for that length to hold.
    std::string s;
    void u8(uint8_t v) { s.push_back(static_cast<char>(v)); }
    void u16(uint16_t v) { u8(v & 0xFF), u8(v >> 8); }
    void u32(uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v)), u32(static_cast<uint32_t>(v >> 32)); }
    void raw(const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }
    void str(const std::string& t) { u16(static_cast<uint16_t>(t.size())), raw(t.data(), t.size()); }
    // A tag starts with its value type, then its name as counted text, even for one-byte names:
    // header(3, "\x02") writes 03 01 00 02. The caller must append the value right after it.
    void header(uint8_t type, const std::string& name) { u8(type), str(name); }
};

// A music collection with some video: 20% below one crumb, 70% of 1 to 12 MB,
// 10% of 50 to 700 MB. Each record: name, size, type, artist, title,
// bitrate, priority and "# Sent" tags, and its full hash set.
std::string knownMetBytes() {
    // The fixed seed, with plain remainders instead of library distributions, gives the same sizes
    // and hashes on every run, so results can be compared between runs.
    std::mt19937_64 gen(2024);
    Writer w;
    w.u8(14);
    w.u32(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) {
        const uint64_t kind = gen() % 10;
        uint32_t size;
        if (kind < 2) size = static_cast<uint32_t>(gen() % kCrumbSize);
        else if (kind < 9) size = static_cast<uint32_t>(1'000'000 + gen() % 11'000'000);
        else size = static_cast<uint32_t>(50'000'000 + gen() % 650'000'000);
        const uint64_t parts = partCount(size), crumbs = crumbCount(size);

        // A file of a single part gets no part hashes; its file hash is then drawn at random
        // below.
        std::vector<Hash128> partHashes(parts > 1 ? parts : 0);
        for (Hash128& h : partHashes)
            for (size_t b = 0; b < Hash128::kSize; ++b) h[b] = static_cast<unsigned char>(gen());
        Hash128 fileHash;
        if (partHashes.empty()) {
            for (size_t b = 0; b < Hash128::kSize; ++b) fileHash[b] = static_cast<unsigned char>(gen());
        } else {
            // With several parts the file hash is the MD4 of the part hashes laid end to end, so
            // three parts hash 48 bytes. The reference decoder recomputes this and drops the part
            // hashes on a mismatch, so random bytes here would change what it keeps.
            md4HashBuffer(fileHash, partHashes.data(), partHashes.size() * Hash128::kSize);
        }

        char name[64];
        std::snprintf(name, sizeof name, "%05u - Some Artist - Track title number %u.mp3", i, i);
        w.u8(2);
        w.u32(1'600'000'000u + i);
        w.raw(fileHash.data(), Hash128::kSize);
        // The tag count, which must equal the number of header calls that follow. A decoder trusts
        // it to know where the tags end and the hash sections begin.
        w.u32(8);
        w.header(2, "\x01"), w.str(name);
        w.header(3, "\x02"), w.u32(size);
        w.header(2, "\x03"), w.str("Audio");
        w.header(2, "Artist"), w.str("Some Artist");
        w.header(2, "Title"), w.str("Track title");
        w.header(3, "Bitrate"), w.u32(192);
        w.header(3, "\x13"), w.u32(1);
        w.header(4, "# Sent");
        const float sent = 0.5f;
        w.raw(&sent, 4);
        // An empty file ends after its tags, without any section flag. The decoder skips at the
        // same point, so both sides must change together.
        if (size == 0) continue;
        // Each section is a flag byte and then the hashes, with no count stored. The decoder
        // derives the count from the size tag, and a file with one part or one crumb has no flag
        // byte for that section at all.
        if (parts > 1) {
            w.u8(1);
            w.raw(partHashes.data(), partHashes.size() * Hash128::kSize);
        }
        if (crumbs > 1) {
            w.u8(1);
            for (uint64_t c = 0; c < crumbs; ++c) w.u64(gen() | 1);  // never a zero last crumb
        }
    }
    return w.s;
}

class KnownMetFile {
public:
    KnownMetFile() {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/known_met_bench_XXXXXX";
        // mkstemp replaces the X's inside path_ itself, so path() afterwards names the file
        // actually created.
        const int fd = mkstemp(path_.data());
        if (fd < 0) std::abort();
        const std::string bytes = knownMetBytes();
        size_ = bytes.size();
        // write may accept only part of the buffer, so the loop resumes at the first unwritten
        // byte.
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    ~KnownMetFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }
    size_t size() const { return size_; }

private:
    std::string path_;
    size_t size_ = 0;
};

const KnownMetFile& knownMet() {
    // Built on first use and shared by every later call; the file is unlinked when the static is
    // destroyed at normal exit.
    static const KnownMetFile file;
    return file;
}

// --- the reference decoder --------------------------------------------------------

struct FlatRecord {
    uint32_t modTime = 0;
    Hash128 hash;
    std::string name;
    uint32_t size = 0;
    std::vector<std::pair<std::string, std::string>> texts;
    // Also holds type 4 values as their raw 32 bits: a sent value of 0.5f is kept as 0x3F000000,
    // not converted.
    std::vector<std::pair<std::string, uint32_t>> numbers;
    std::vector<Hash128> parts;
    std::vector<uint64_t> crumbs;
};

struct Reader {
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;
    // Once a read runs short, ok stays false. Later reads then return zero or empty text without
    // moving p, so callers may check after a group of reads instead of after each one.
    bool need(size_t n) { return ok = ok && static_cast<size_t>(end - p) >= n; }
    uint8_t u8() { return need(1) ? *p++ : 0; }
    // The low byte is read in its own statement because operands of | have no fixed evaluation
    // order, and both reads advance p. The wider readers follow the same pattern.
    uint16_t u16() { uint16_t v = u8(); return static_cast<uint16_t>(v | (u8() << 8)); }
    uint32_t u32() { uint32_t v = u16(); return v | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { uint64_t v = u32(); return v | (static_cast<uint64_t>(u32()) << 32); }
    std::string str() {
        const uint16_t n = u16();
        if (!need(n)) return {};
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
};

bool referenceLoad(const std::string& path, std::vector<FlatRecord>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // The buffer is sized from the shared file, so path must name that file. The reader's end is
    // set from the bytes actually read, which makes a short read fail as truncated input.
    const size_t size = knownMet().size();
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    const size_t got = std::fread(bytes.get(), 1, size, f);
    std::fclose(f);
    Reader r{bytes.get(), bytes.get() + got};
    if (r.u8() != 14) return false;
    const uint32_t count = r.u32();
    out.reserve(count);
    for (uint32_t i = 0; i < count && r.ok; ++i) {
        FlatRecord& rec = out.emplace_back();
        if (r.u8() != 2) return false;
        rec.modTime = r.u32();
        if (!r.need(16)) return false;
        std::memcpy(rec.hash.data(), r.p, 16);
        r.p += 16;
        const uint32_t tags = r.u32();
        for (uint32_t t = 0; t < tags && r.ok; ++t) {
            const uint8_t type = r.u8();
            std::string name = r.str();
            if (type == 2) {
                std::string value = r.str();
                if (name == "\x01") rec.name = std::move(value);
                else rec.texts.emplace_back(std::move(name), std::move(value));
            } else if (type == 3 || type == 4) {
                const uint32_t value = r.u32();
                if (name == "\x02") rec.size = value;
                else rec.numbers.emplace_back(std::move(name), value);
            } else {
                return false;
            }
        }
        if (rec.size == 0) continue;
        const uint64_t parts = partCount(rec.size), crumbs = crumbCount(rec.size);
        // The part count is tested first, so no flag byte is consumed for a single-part file.
        // Reading one anyway would shift every later field by a byte.
        if (parts > 1 && r.u8() != 0) {
            if (!r.need(parts * 16)) return false;
            rec.parts.resize(parts);
            std::memcpy(rec.parts.data(), r.p, parts * 16);
            r.p += parts * 16;
            Hash128 check;
            md4HashBuffer(check, rec.parts.data(), parts * 16);
            // A mismatch costs the record only its part hashes; the record stays and decoding goes
            // on with the crumb section.
            if (!(check == rec.hash)) rec.parts.clear();
        }
        if (crumbs > 1 && r.u8() != 0) {
            if (!r.need(crumbs * 8)) return false;
            rec.crumbs.resize(crumbs);
            std::memcpy(rec.crumbs.data(), r.p, crumbs * 8);  // little-endian host
            r.p += crumbs * 8;
        }
    }
    return r.ok && out.size() == count;
}

void BM_LoadKnownMet100k(benchmark::State& state) {
    // Creates the file before any baseline is taken, which keeps the generation's time and heap
    // out of the figures.
    const std::string& path = knownMet().path();
    double systemSeconds = 0, referenceSeconds = 0;
    int64_t systemPeak = 0, systemKept = 0, referencePeak = 0;
    bool failed = false;
    auto runSystem = [&] {
        const int64_t base = heapNow.load();
        // Lowers the peak to the current level, so the maximum read afterwards belongs to this
        // load alone.
        heapPeak.store(base);
        const auto t = Clock::now();
        auto list = std::make_unique<KnownFileList>();
        const bool ok = list->load(path.c_str());
        const double seconds = secondsSince(t);
        systemSeconds += seconds;
        systemPeak = std::max(systemPeak, heapPeak.load() - base);
        // Read while the list is still alive, so it is what the loaded list holds. The list is
        // freed on return, after the clock was stopped, so teardown is not timed.
        systemKept = heapNow.load() - base;
        // The last record's crumb hashes are the final bytes of the file, so finding them shows
        // that the load got to the end.
        if (!ok || list->count() != kRecords || !list->at(kRecords - 1)->hasCrumbHashes()) {
            state.SkipWithError("known.met did not load whole");
            failed = true;
        }
        return seconds;
    };
    auto runReference = [&] {
        const int64_t base = heapNow.load();
        heapPeak.store(base);
        const auto t = Clock::now();
        // Declared inside the measured span and still alive when the peak is read; the peak also
        // covers the whole-file buffer that referenceLoad holds while parsing.
        std::vector<FlatRecord> flat;
        const bool ok = referenceLoad(path, flat);
        referenceSeconds += secondsSince(t);
        referencePeak = std::max(referencePeak, heapPeak.load() - base);
        if (!ok) {
            state.SkipWithError("reference decoder failed");
            failed = true;
        }
    };
    bool systemFirst = true;
    for (auto _ : state) {
        double seconds;
        if (systemFirst) {
            seconds = runSystem();
            runReference();
        } else {
            runReference();
            seconds = runSystem();
        }
        systemFirst = !systemFirst;
        // Leaves before the counters, which would otherwise be computed from an incomplete run.
        if (failed) return;
        state.SetIterationTime(seconds);
    }
    const double loads = static_cast<double>(state.iterations());
    const double records = static_cast<double>(kRecords) * loads;
    state.counters["load_s"] = systemSeconds / loads;
    // Averages over all loads: 1.2 s in total for 6 loads is a load_s of 0.2 and, over 600,000
    // records, 2,000 ns per record.
    state.counters["ns_per_record"] = systemSeconds * 1e9 / records;
    state.counters["peak_B_per_record"] = static_cast<double>(systemPeak) / kRecords;
    // Comes from the last load, while the peaks are the highest of all loads.
    state.counters["kept_B_per_record"] = static_cast<double>(systemKept) / kRecords;
    state.counters["ref_ns_per_record"] = referenceSeconds * 1e9 / records;
    state.counters["ref_peak_B_per_record"] = static_cast<double>(referencePeak) / kRecords;
    state.counters["file_B_per_record"] = static_cast<double>(knownMet().size()) / kRecords;
    state.counters["ratio"] = referenceSeconds / systemSeconds;
}

}  // namespace

// An even iteration count lets each side go first equally often, three times here. Manual time
// makes the reported figure the system's load alone, without the reference decoder sharing the
// loop.
BENCHMARK(BM_LoadKnownMet100k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

BENCHMARK_MAIN();
