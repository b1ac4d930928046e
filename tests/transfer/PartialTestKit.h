/*
 * Data flows one way through these helpers: makeData yields seeded bytes, makeMeta hashes them
 * into a record, created opens a partial file for that record, writeBlocks feeds it the bytes in
 * shuffled order, and sameBytes compares the result on disk. Meanwhile the partial file reports to
 * a TestOwner, whose public fields a test reads or sets directly. RecordingUI and Sandbox act
 * through global state, so each must be constructed before the code that prints or reads the
 * transfer settings runs.
 */
#pragma once
// Pieces of the partial-file tests: a sandbox with temp and incoming
// directories installed in the transfer settings, a download double that
// records what the partial file tells it, deterministic file contents with
// their file records (hash set built here from whole buffers), and block
// writers.

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/CompPartialFile.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileLoader.h"
#include "transfer/partial/PartialFileOwner.h"
#include "transfer/TransferSettings.h"

namespace partialkit {

// Records every printed line (all channels).
class RecordingUI : public AppUI {
public:
    // Installs itself as the global UI, and the destructor sets that to null instead of restoring
    // an earlier one, so instances must not be nested.
    RecordingUI() { setTheAppUI(this); }
    ~RecordingUI() override { setTheAppUI(nullptr); }
    void vprintLine(const char* f, va_list a) override { add(f, a); }
    void vprintAndLog(const char* f, va_list a) override { add(f, a); }
    void vprintVerbose(const char* f, va_list a) override { add(f, a); }
    void vprintRaw(const char* f, va_list a) override { add(f, a); }
    void vlog(const char*, va_list) override {}
    bool printed(const std::string& needle) const { return all.find(needle) != std::string::npos; }
    std::string all;

private:
    // Keeps at most 2047 characters of a line and cuts the rest. The newline after each entry
    // stops a search for plain text from matching across two lines.
    void add(const char* format, va_list args) {
        char buffer[2048];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        all += buffer;
        all += '\n';
    }
};

// The download as the partial file sees it.
class TestOwner : public PartialFileOwner {
public:
    void hashDone(uint8_t result) override { hashResults.push_back(result); }
    void countChange() override { ++changes; }
    void initProgress(PartialFile&) override { ++progressInits; }
    void gotCrumb(uint32_t crumb) override { got.insert(crumb); }
    void resetCrumb(uint32_t crumb) override { resets.insert(crumb); }
    uint32_t priority() const override { return prio; }
    bool isStopped() const override { return stopped; }

    int changes = 0;
    int progressInits = 0;
    // Sets, so a crumb reported twice counts once. A reset does not take the crumb out of got; it
    // can be in both.
    std::set<uint32_t> got, resets;
    std::vector<uint8_t> hashResults;
    uint32_t prio = 2;
    bool stopped = false;
};

// temp and incoming directories below a scratch directory.
class Sandbox {
public:
    Sandbox() : temp(dir.path() + "/w/temp"), incoming(dir.path() + "/w/incoming") {
        theTransferSettings().setTempDir(temp.c_str());
        theTransferSettings().setIncomingDir(incoming.c_str());
        theTransferSettings().saveCor = 1;
        theTransferSettings().bufferFiles = false;
    }
    // Must stay declared before temp and incoming: members are initialized in declaration order,
    // and both paths are built from dir.path().
    TempDir dir;
    std::string temp, incoming;
};

enum class Kind { Plain, Split };
inline const char* kindName(Kind k) { return k == Kind::Plain ? "plain" : "split"; }

inline PartialFile* makePartial(Kind kind, PartialFileOwner* owner) {
    return kind == Kind::Plain ? new PartialFile(owner) : new CompPartialFile(owner);
}

struct Released {
    void operator()(PartialFile* p) const { delete p; }
};
using PartialPtr = std::unique_ptr<PartialFile, Released>;

// A new download of meta of the kind, made for owner.
inline PartialPtr created(Kind kind, PartialFileOwner& owner, const FileMeta& meta, const char* target = nullptr) {
    // Owned before create runs, so the file is freed whatever happens next. A failed create only
    // marks the test as failed, and the caller still receives the file.
    PartialPtr file(makePartial(kind, &owner));
    EXPECT_TRUE(file->create(meta, target, nullptr)) << kindName(kind);
    return file;
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes everywhere,
// and a shorter buffer is a prefix of a longer one with the same seed.
inline std::vector<unsigned char> makeData(uint64_t size, uint32_t seed) {
    std::vector<unsigned char> data(size);
    std::mt19937 rng(seed);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    return data;
}

inline uint64_t crumbHashOf(const unsigned char* bytes, size_t n) {
    Hash128 digest;
    md4HashBuffer(digest, bytes, n);
    uint64_t v = 0;
    // Takes the first eight digest bytes with byte 0 lowest: 01 02 03 04 05 06 07 08 becomes
    // 0x0807060504030201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<size_t>(i)];
    return v;
}

// A record for size bytes with the given part and crumb hashes (either may
// be empty: not held). The file hash follows from the part hashes.
inline FileMeta makeMetaFromHashes(const char* name, uint64_t size, const std::vector<Hash128>& parts,
                                   const std::vector<uint64_t>& crumbs, bool withCrumbs = true) {
    FileMeta meta;
    meta.setName(name);
    meta.setSize(static_cast<uint32_t>(size));
    Hash128 fileHash;
    // A single part's hash is the file hash itself. Otherwise it is the MD4 of the joined 16-byte
    // part hashes; with no parts, that of zero bytes.
    if (parts.size() == 1) {
        fileHash = parts[0];
    } else {
        std::vector<unsigned char> joined;
        for (const Hash128& h : parts) joined.insert(joined.end(), h.data(), h.data() + 16);
        md4HashBuffer(fileHash, joined.data(), joined.size());
    }
    meta.setHash(fileHash);
    // Each section is a flag byte followed by its hashes, and is left out when there is at most
    // one hash. Two parts and three crumbs give 1 + 32 + 1 + 24 = 58 bytes; without crumbs the
    // zero flag remains, giving 34.
    i4SelfCleaningRamFile set(0, 4096);
    if (parts.size() > 1) {
        set.write_8(1);
        for (const Hash128& h : parts) set.write(h.data(), 16);
    }
    if (crumbs.size() > 1) {
        set.write_8(withCrumbs ? 1 : 0);
        if (withCrumbs)
            for (uint64_t c : crumbs) set.write_64(c);
    }
    // Writing left the position at the end, and readHashSet has to start at the first flag.
    set.seek(0);
    if (set.size() > 0) meta.readHashSet(&set);
    return meta;
}

inline FileMeta makeMeta(const char* name, const std::vector<unsigned char>& data, bool withCrumbs = true) {
    const uint64_t size = data.size();
    std::vector<Hash128> parts;
    // An exact multiple of kPartSize gets no empty part at the end, and an empty file gets no
    // parts at all.
    for (uint64_t s = 0; s < size; s += kPartSize) {
        Hash128 h;
        md4HashBuffer(h, data.data() + s, static_cast<size_t>(std::min(kPartSize, size - s)));
        parts.push_back(h);
    }
    std::vector<uint64_t> crumbs;
    for (uint64_t s = 0; s < size; s += kCrumbSize)
        crumbs.push_back(crumbHashOf(data.data() + s, static_cast<size_t>(std::min(kCrumbSize, size - s))));
    return makeMetaFromHashes(name, size, parts, crumbs, withCrumbs);
}

struct Block {
    uint64_t start, end;
};

// The file cut into blocks of random sizes (1 byte to 300 KB), shuffled.
inline std::vector<Block> randomBlocks(uint64_t size, std::mt19937& rng) {
    std::vector<Block> blocks;
    for (uint64_t s = 0; s < size;) {
        // Ranges from 1 to 307200, never 0, so the loop always advances. The blocks cover the file
        // without gap or overlap, the last one clipped to size.
        const uint64_t n = 1 + rng() % (300 * 1024);
        const uint64_t e = std::min(size, s + n);
        blocks.push_back({s, e});
        s = e;
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    return blocks;
}

inline void writeBlocks(PartialFile& file, const std::vector<unsigned char>& data, const std::vector<Block>& blocks) {
    for (const Block& b : blocks) file.write(data.data() + b.start, b.start, b.end);
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool sameBytes(const std::string& path, const std::vector<unsigned char>& data) {
    const std::string got = readWhole(path);
    // An unreadable file reads as empty and so matches empty data; use exists to tell them apart.
    return got.size() == data.size() && (data.empty() || std::memcmp(got.data(), data.data(), data.size()) == 0);
}

inline bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Every path below root (files and directories), relative, sorted.
inline void listTree(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = ::opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = rel.empty() ? name : rel + "/" + name;
        out.push_back(child);
        struct stat st;
        // A symlink to a directory is listed but not entered, which keeps the walk below root and
        // free of link cycles.
        if (::lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listTree(root, child, out);
    }
    ::closedir(d);
    // readdir gives no fixed order. Nested calls sort too, but the outermost sort, run last,
    // settles the final order.
    std::sort(out.begin(), out.end());
}

inline std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> out;
    listTree(root, "", out);
    return out;
}

}  // namespace partialkit
