#pragma once
// Pieces shared by the share-store, hasher and share-writer tests: a plain
// reference MD4 with the file hash scheme computed from whole buffers (so
// that digests are checked against code other than the system's), files
// of given sizes, a transfer user interface that records what it is told,
// and a store fixture with its own hasher. The byte strings, streams and
// the recording user interface come from share_test_util.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "WaitFor.h"
#include "core/app/Application.h"
#include "core/ids/Hash128.h"
#include "core/options/AppOptions.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_ram_file.h"
#include "share/store/BCPAccessGateway.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/hash/HashThread.h"
#include "share/store/ShareHooks.h"
#include "share_test_util.h"

namespace storekit {

// ---------------------------------------------------------------- reference MD4

// RFC 1320, written for clarity: every message padded whole in memory.
inline Hash128 referenceMD4(const unsigned char* data, size_t n) {
    auto rotl = [](uint32_t x, int s) { return (x << s) | (x >> (32 - s)); };
    std::vector<unsigned char> m(data, data + n);
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = uint32_t(m[off + 4 * i]) | uint32_t(m[off + 4 * i + 1]) << 8 |
                   uint32_t(m[off + 4 * i + 2]) << 16 | uint32_t(m[off + 4 * i + 3]) << 24;
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
        auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
        auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
        const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
        const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        for (int i = 0; i < 16; ++i) {
            uint32_t t = rotl(a + F(b, c, d) + x[i], r1[i % 4]);
            a = d; d = c; c = b; b = t;
        }
        for (int i = 0; i < 16; ++i) {
            const int k = (i % 4) * 4 + i / 4;
            uint32_t t = rotl(a + G(b, c, d) + x[k] + 0x5A827999u, r2[i % 4]);
            a = d; d = c; c = b; b = t;
        }
        for (int i = 0; i < 16; ++i) {
            uint32_t t = rotl(a + H(b, c, d) + x[o3[i]] + 0x6ED9EBA1u, r3[i % 4]);
            a = d; d = c; c = b; b = t;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    }
    Hash128 out;
    for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(h[i / 4] >> (8 * (i % 4)));
    return out;
}

inline Hash128 referenceMD4(const std::string& bytes) {
    return referenceMD4(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The file hash scheme over a whole buffer.
struct ReferenceHashes {
    Hash128 file;
    std::vector<Hash128> parts;     // only for two parts or more
    std::vector<uint64_t> crumbs;   // only for two crumbs or more
};

inline ReferenceHashes referenceHashes(const std::string& bytes) {
    constexpr size_t kPart = 9'728'000, kCrumb = 486'400;
    ReferenceHashes r;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    std::vector<Hash128> parts;
    for (size_t off = 0; off < n; off += kPart) parts.push_back(referenceMD4(p + off, std::min(kPart, n - off)));
    if (parts.size() <= 1) {
        r.file = n == 0 ? referenceMD4(p, 0) : parts[0];
    } else {
        std::string joined;
        for (const Hash128& h : parts) joined.append(reinterpret_cast<const char*>(h.data()), 16);
        r.file = referenceMD4(joined);
        r.parts = parts;
    }
    if (n > kCrumb) {
        for (size_t off = 0; off < n; off += kCrumb) {
            const Hash128 d = referenceMD4(p + off, std::min(kCrumb, n - off));
            uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<size_t>(i)];
            r.crumbs.push_back(v);
        }
    }
    return r;
}

// ---------------------------------------------------------------- files

// Deterministic content whose bytes differ with position and seed.
inline std::string contentOf(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = 0x9E3779B9u ^ seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

inline std::string readBytes(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
}

// Sets a file's modification time (seconds).
inline void setModTime(const std::string& path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds; times[0].tv_nsec = 0;
    times[1].tv_sec = seconds; times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline int64_t modTimeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// ---------------------------------------------------------------- interfaces

// The transfer user interface's view: what it was told, in order.
class RecordingShareUI : public ShareUI {
public:
    RecordingShareUI() { setCurrentShareUI(this); }
    ~RecordingShareUI() override {
        setCurrentShareUI(nullptr);
        for (FileList* list : lists) {
            list->deleteAll();
            delete list;
        }
    }
    void sharedFileChanged(FileMeta* record) override { changed.push_back(record->getName()); }
    void showHashing(const char* text) override {
        hashing.push_back(text);
        if (onHashing) onHashing(text);
    }
    void setSharedFiles(FileList* list) override { lists.push_back(list); }

    std::vector<std::string> changed;
    std::vector<std::string> hashing;
    std::vector<FileList*> lists;
    std::function<void(const std::string&)> onHashing;
};

class RecordingPublisher : public SharePublisher {
public:
    void publishFile(const FileMeta& record) override {
        published.push_back(std::make_unique<FileMeta>(record));
    }
    void hashingDone() override { ++done; }
    std::vector<std::unique_ptr<FileMeta>> published;
    int done = 0;
};

// ---------------------------------------------------------------- fixture

// An application (for the running flag and the message queue, never
// started), settings in a scratch directory, a hasher that does not sleep
// and a store using it.
class StoreFixture : public ::testing::Test {
protected:
    StoreFixture() {
        theGorbleOptions().setDataDirectory(settings.path().c_str(), false);
        hasher.setSleeps(0, 0);
        store = std::make_unique<BCPAccessGateway>(&publisher, &hasher);
    }
    ~StoreFixture() override {
        hasher.shutdown();
        app.messageQ().runAll();  // nothing is left to run against a dead store
        store.reset();
    }

    // Waits for the hasher to finish its pass, then runs the messages it
    // posted, in order.
    void finishHashing() {
        ASSERT_TRUE(waitFor([&] { return hasher.idle(); }, std::chrono::seconds(120)));
        app.messageQ().runAll();
    }

    // A new store (and the same hasher), as after a restart: the old one is
    // saved first.
    void restart() {
        store->save();
        store.reset();
        store = std::make_unique<BCPAccessGateway>(&publisher, &hasher);
        store->load();
    }

    std::string dataFile(const std::string& name) { return data.file(name); }

    RecordingUI ui;
    Application app;
    TempDir settings;
    TempDir data;
    HashThread hasher;
    RecordingPublisher publisher;
    std::unique_ptr<BCPAccessGateway> store;
};

}  // namespace storekit
