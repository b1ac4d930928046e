// Describing media files, in the same run, against a plain read of the same
// files (open, read every byte into a buffer, close), the two taking turns
// at going first. Each file is offered under its own name to the program's
// importer list (ImportMaster::instance().import, the call the hasher makes
// for a freshly hashed file).
//
// BM_ImportLargeMedia: media files of the size users share, made by the
// benchmark in a scratch directory under TMPDIR: an MPEG audio file of
// 8 MiB (constant rate, ID3v1), an Ogg Vorbis file of 8 MiB and an Ogg
// Theora+Vorbis file of 24 MiB (pages of about 4 KiB, as encoders write
// them, whose granule positions the importer walks to the end), a native
// FLAC file of 16 MiB and an AVI of 32 MiB (header list, then the movie
// data).
// BM_ImportFixtureSet: the small real files of tests/share/fixtures (MPEG
// audio, Ogg Vorbis/Speex/FLAC/Theora, native FLAC, AVI).
//
// Counter "ratio" = plain-read seconds / import seconds (system speed over
// reference speed, higher is better): 1.0 means describing the set costs as
// much as reading its bytes once, 0.5 twice as much, 2.0 half as much. The
// reported time is the import's.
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
#include <cstdlib>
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
        std::filesystem::path here(__FILE__);
        // A build that names sources relative to its build directory (as
        // ccache's base directory makes it) has this program in <build>/bin.
        std::error_code ec;
        if (here.is_relative())
            here = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / here;
        return (here.parent_path().parent_path() / "tests" / "share" / "fixtures").lexically_normal().string();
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

// Times the importers over the files against the plain read of them.
void importAgainstRead(benchmark::State& state, const std::vector<Fixture>& fixtures) {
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
    bool importFirst = true;
    for (auto _ : state) {
        auto records = freshRecords();
        uint64_t read = 0;
        auto timeRead = [&] {
            const auto t = Clock::now();
            read = readAll();
            readSeconds += secondsSince(t);
            benchmark::DoNotOptimize(buffer.data());
        };
        if (!importFirst) timeRead();
        const auto t = Clock::now();
        const int described = importAll(records);
        const double iteration = secondsSince(t);
        importSeconds += iteration;
        if (importFirst) timeRead();
        importFirst = !importFirst;

        state.SetIterationTime(iteration);
        if (described != static_cast<int>(fixtures.size()) || read != setBytes) {
            state.SkipWithError("a fixture was not described or not read whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setBytes));
    state.counters["files"] = static_cast<double>(fixtures.size());
    state.counters["MiB"] = static_cast<double>(setBytes) / (1 << 20);
    state.counters["import_us_per_file"] =
        importSeconds / static_cast<double>(state.iterations()) / static_cast<double>(fixtures.size()) * 1e6;
    state.counters["ratio"] = importSeconds > 0 ? readSeconds / importSeconds : 0;
}


// --- media files of the size users share --------------------------------------

using Bytes = std::vector<uint8_t>;

void putLE(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putBE(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putText(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }

// One Ogg page holding one packet of n bytes (or a part of one), lacing as
// the format defines.
void oggPage(Bytes& out, uint32_t serial, uint32_t sequence, uint64_t granule, const Bytes& packet,
             uint8_t flags = 0) {
    putText(out, "OggS");
    out.push_back(0);
    out.push_back(flags);
    putLE(out, granule, 8);
    putLE(out, serial, 4);
    putLE(out, sequence, 4);
    putLE(out, 0, 4);
    size_t n = packet.size();
    Bytes lacing;
    while (n >= 255) {
        lacing.push_back(255);
        n -= 255;
    }
    lacing.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(lacing.size()));
    out.insert(out.end(), lacing.begin(), lacing.end());
    out.insert(out.end(), packet.begin(), packet.end());
}

Bytes vorbisComments() {
    Bytes c{3};
    putText(c, "vorbis");
    putLE(c, 6, 4);
    putText(c, "vendor");
    putLE(c, 2, 4);
    putLE(c, 11, 4);
    putText(c, "TITLE=Track");
    putLE(c, 18, 4);
    putText(c, "ARTIST=Someone Old");
    c.push_back(1);
    return c;
}

Bytes vorbisId() {
    Bytes id{1};
    putText(id, "vorbis");
    putLE(id, 0, 4);
    id.push_back(2);
    putLE(id, 44100, 4);
    putLE(id, 0, 4);
    putLE(id, 128000, 4);
    putLE(id, 0, 4);
    id.push_back(0xB8);
    id.push_back(1);
    return id;
}

// Audio pages of about 4 KiB (1,024 samples each) up to the size.
Bytes oggVorbis(size_t size) {
    Bytes f;
    oggPage(f, 1, 0, 0, vorbisId(), 2);
    oggPage(f, 1, 1, 0, vorbisComments());
    const Bytes audio(4000, 0x5A);
    uint64_t granule = 0;
    for (uint32_t seq = 2; f.size() < size; ++seq) oggPage(f, 1, seq, granule += 1024, audio);
    return f;
}

// A Theora stream and a Vorbis stream, their pages interleaved.
Bytes oggTheora(size_t size) {
    Bytes id(42, 0);
    id[0] = 0x80;
    std::memcpy(id.data() + 1, "theora", 6);
    id[7] = 3, id[8] = 2, id[9] = 1;
    id[16] = 0x80, id[19] = 0x68;      // 128 x 104
    id[25] = 25, id[29] = 1;           // 25 frames per second
    id[32] = 1, id[35] = 1;
    id[41] = 6 << 5;                   // keyframe shift 6
    Bytes tc{0x81};
    putText(tc, "theora");
    putLE(tc, 1, 4);
    putText(tc, "v");
    putLE(tc, 0, 4);
    Bytes f;
    oggPage(f, 7, 0, 0, id, 2);
    oggPage(f, 9, 0, 0, vorbisId(), 2);
    oggPage(f, 7, 1, 0, tc);
    oggPage(f, 9, 1, 0, vorbisComments());
    const Bytes video(4000, 0x3C), audio(1500, 0x5A);
    uint64_t frame = 0, samples = 0;
    for (uint32_t seq = 2; f.size() < size; ++seq) {
        oggPage(f, 7, seq, ++frame << 6, video);
        oggPage(f, 9, seq, samples += 1764, audio);
    }
    return f;
}

Bytes mpegAudio(size_t size) {
    Bytes f;
    const Bytes frame = [] {
        Bytes b;
        putBE(b, 0xFFFB9000u, 4);  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz
        b.resize(417, 0x11);
        return b;
    }();
    while (f.size() + 128 < size) f.insert(f.end(), frame.begin(), frame.end());
    Bytes tag(128, 0);
    std::memcpy(tag.data(), "TAGA Title", 10);
    std::memcpy(tag.data() + 33, "An Artist", 9);
    f.insert(f.end(), tag.begin(), tag.end());
    return f;
}

Bytes nativeFlac(size_t size) {
    Bytes f;
    putText(f, "fLaC");
    Bytes info(34, 0);
    const uint64_t packed = (uint64_t{44100} << 44) | (uint64_t{1} << 41) | (uint64_t{15} << 36) | 44100ull * 95;
    for (int i = 0; i < 8; ++i) info[10 + i] = static_cast<uint8_t>(packed >> (56 - 8 * i));
    f.push_back(0);
    putBE(f, info.size(), 3);
    f.insert(f.end(), info.begin(), info.end());
    Bytes comments;
    putLE(comments, 6, 4);
    putText(comments, "vendor");
    putLE(comments, 1, 4);
    putLE(comments, 11, 4);
    putText(comments, "TITLE=Track");
    f.push_back(0x84);
    putBE(f, comments.size(), 3);
    f.insert(f.end(), comments.begin(), comments.end());
    f.resize(size, 0x77);  // the frames
    return f;
}

void chunk(Bytes& out, const char* code, const Bytes& data) {
    putText(out, code);
    putLE(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
}

Bytes avi(size_t size) {
    Bytes strh;
    putText(strh, "vidsXVID");
    strh.resize(20, 0);
    putLE(strh, 1, 4);
    putLE(strh, 25, 4);
    putLE(strh, 0, 4);
    putLE(strh, 25 * 60 * 21, 4);
    strh.resize(56, 0);
    Bytes strl;
    putText(strl, "strl");
    chunk(strl, "strh", strh);
    chunk(strl, "strf", Bytes(40, 1));
    Bytes hdrl;
    putText(hdrl, "hdrl");
    chunk(hdrl, "avih", Bytes(56, 0));
    chunk(hdrl, "LIST", strl);
    Bytes body;
    putText(body, "AVI ");
    chunk(body, "LIST", hdrl);
    Bytes movi;
    putText(movi, "movi");
    movi.resize(size > body.size() + 32 ? size - body.size() - 32 : 4, 0x42);
    chunk(body, "LIST", movi);
    Bytes f;
    chunk(f, "RIFF", body);
    return f;
}

// The generated files in a scratch directory, removed with it.
class LargeMedia {
public:
    LargeMedia() {
        const char* tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/import_bench_XXXXXX";
        if (!mkdtemp(dir_.data())) return;
        write("album track.mp3", mpegAudio(8u << 20));
        write("concert.ogg", oggVorbis(8u << 20));
        write("clip.ogv", oggTheora(24u << 20));
        write("lossless.flac", nativeFlac(16u << 20));
        write("film.avi", avi(32u << 20));
    }
    ~LargeMedia() {
        for (const Fixture& f : files_) std::remove(f.path.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::vector<Fixture>& files() const { return files_; }

private:
    void write(const char* name, const Bytes& bytes) {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) == 0 && whole) files_.push_back({path, name, bytes.size()});
    }

    std::string dir_;
    std::vector<Fixture> files_;
};

void BM_ImportLargeMedia(benchmark::State& state) {
    const LargeMedia media;
    if (media.files().size() != 5) {
        state.SkipWithError("cannot write the media files");
        return;
    }
    importAgainstRead(state, media.files());
}

void BM_ImportFixtureSet(benchmark::State& state) {
    const std::vector<Fixture> fixtures = listFixtures(fixtureDir());
    if (fixtures.empty()) {
        state.SkipWithError(("no media fixtures in " + fixtureDir()).c_str());
        return;
    }
    importAgainstRead(state, fixtures);
}

}  // namespace

BENCHMARK(BM_ImportLargeMedia)->UseManualTime()->Unit(benchmark::kMillisecond);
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
