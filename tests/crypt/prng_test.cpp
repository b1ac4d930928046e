/*
 * Checks how PRNG gets its seed: from its seed file, from the pool itself, or by asking the
 * current CryptUI, and what it reports when all of these fail. One test runs on the library's own
 * pool; the others use a pool that refuses to deliver until it is seeded, so that running out of
 * entropy can be staged at will. The UI double stands in for a user who may or may not supply
 * entropy, by setting the flag of the pool it points to.
 */
#include "crypt/PRNG.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "CryptTestKit.h"
#include "TempDir.h"
#include "core/ui/AppUI.h"
#include "crypt/CryptUI.h"
#include "i4min/error/i4_error.h"

using namespace crypttest;

namespace {

// A pool that delivers only once seeded: by a seed file of at least 32 bytes
// or by entropy given to it.
class StarvedPool : public RandomPool {
public:
    // Set by a good seed file or by EntropyUI; only the tests set it back, to starve the pool
    // again.
    bool seeded = false;
    bool loadSeedFile(const char* path) override
    {
        const std::string bytes = readFile(path);
        if (bytes.size() >= 32) seeded = true;
        // Tells whether the file held anything, not whether it was enough: 10 bytes return true
        // and leave the pool unseeded.
        return !bytes.empty();
    }
    bool writeSeedFile(const char* path) override
    {
        // 32 bytes is the least that loadSeedFile accepts, so a saved file always seeds this pool.
        writeFile(path, std::string(32, 's'));
        return true;
    }
    bool bytes(void* buffer, size_t count) override
    {
        if (!seeded) return false;
        std::memset(buffer, 0x5A, count);
        return true;
    }
};

class EntropyUI : public CryptUI {
public:
    // Has to be set before askEntropy runs with give on, as it is used there without a check.
    StarvedPool* pool = nullptr;
    bool give = false;
    int asked = 0;
    void* lastContext = nullptr;
    void askEntropy(void* context) override
    {
        asked++;
        lastContext = context;
        if (give) pool->seeded = true;
    }
};

}  // namespace

TEST(PRNG, SeedsFromItsFileSavesItAndDeliversBytes)
{
    TempDir dir;
    const std::string seedPath = dir.file("prng.rnd");
    // A null pool selects the library's own random pool.
    PRNG prng(nullptr, seedPath.c_str());
    ASSERT_TRUE(prng.save());
    EXPECT_EQ(readFile(seedPath).size(), LibraryRandomPool::kSeedFileBytes);
    struct stat st{};
    ASSERT_EQ(stat(seedPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(dir.exists("prng.rnd.tmp"));

    EXPECT_TRUE(prng.seed(nullptr));
    EXPECT_TRUE(prng.isSeeded());
    std::vector<uint8_t> a(64), b(64);
    EXPECT_EQ(prng.getBytes(nullptr, a.data(), a.size()), 0);
    EXPECT_EQ(prng.getBytes(nullptr, b.data(), b.size()), 0);
    // Two equal runs of 64 random bytes are too unlikely to matter, so equality would mean a
    // repeated stream.
    EXPECT_NE(a, b);

    // A second save replaces the seed, keeping the file private.
    const std::string first = readFile(seedPath);
    ASSERT_TRUE(prng.save());
    EXPECT_NE(readFile(seedPath), first);
    ASSERT_EQ(stat(seedPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The library's own pool needs no seed file.
    PRNG noFile(nullptr, dir.file("missing.rnd").c_str());
    EXPECT_TRUE(noFile.seed(nullptr));
}

TEST(PRNG, MissingSeedWithoutAUIIsReportedToTheCaller)
{
    TempDir dir;
    AppUI ui;
    StarvedPool pool;
    PRNG prng(&pool, dir.file("prng.rnd").c_str());
    ASSERT_EQ(currentCryptUI(), nullptr);
    EXPECT_FALSE(prng.isSeeded());
    std::string error;
    // The inner call catches the raised text and the outer one the printed output, so both ways of
    // reporting are checked in one run.
    const std::string out = capture([&] { error = raisedText([&] { prng.seed(nullptr); }); });
    EXPECT_EQ(error, PRNG::kNoEntropyText);
    EXPECT_EQ(out, std::string(PRNG::kNoEntropyText) + "\n");

    std::vector<uint8_t> buffer(8);
    const std::string out2 = capture([&] { error = raisedText([&] { prng.getBytes(nullptr, buffer.data(), 8); }); });
    EXPECT_EQ(error, "Can't generate good random numbers");
    EXPECT_EQ(out2, "Can't generate good random numbers\n");

    // A seed file makes it work.
    ASSERT_TRUE(prng.save());
    EXPECT_TRUE(prng.seed(nullptr));
    EXPECT_EQ(prng.getBytes(nullptr, buffer.data(), 8), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0x5A));
}

TEST(PRNG, AsksTheUIForEntropyOnce)
{
    TempDir dir;
    AppUI appUi;
    StarvedPool pool;
    PRNG prng(&pool, dir.file("prng.rnd").c_str());
    int context = 0;
    {
        EntropyUI ui;
        ui.pool = &pool;
        // The UI is asked but gives nothing, so the pool stays starved and seed still raises its
        // error.
        EXPECT_NE(raisedText([&] { prng.seed(&context); }), "");
        EXPECT_EQ(ui.asked, 1);
        EXPECT_EQ(ui.lastContext, &context);
        ui.give = true;
        EXPECT_TRUE(prng.seed(&context));
        EXPECT_EQ(ui.asked, 2);

        // Starved again, to show that getBytes asks for entropy by itself and then delivers.
        pool.seeded = false;
        uint8_t byte = 0;
        EXPECT_EQ(prng.getBytes(&context, &byte, 1), 0);
        EXPECT_EQ(ui.asked, 3);
    }
    // The UI's scope has ended, and with it its registration.
    EXPECT_EQ(currentCryptUI(), nullptr);

    // The default UI only says so.
    pool.seeded = false;
    CryptUI plain;
    std::string error;
    const std::string out = capture([&] { error = raisedText([&] { prng.seed(nullptr); }); });
    EXPECT_EQ(out, "We need some entropy here\n" + std::string(PRNG::kNoEntropyText) + "\n");
    EXPECT_EQ(error, PRNG::kNoEntropyText);
}
