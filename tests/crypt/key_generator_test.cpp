/*
 * Exercises two background makers of RSA keys: one tops its stock up to a target taken from a
 * setting, the other makes a fixed number of keys and stops. The keys are made on other threads,
 * so the tests poll readyCount, state and the running thread count through waitFor, with generous
 * limits, instead of expecting instant results. Captured output tells a key taken from stock apart
 * from one generated in place, which is why those tests turn on verbose in an AppUI first.
 */
#include "crypt/KeyGeneratorThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CryptTestKit.h"
#include "WaitFor.h"
#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "crypt/RSAKey.h"
#include "i4min/threads/i4_threads.h"

using namespace std::chrono_literals;
using crypttest::capture;

namespace {

constexpr KeyGeneratorTiming kQuick{0, 5, 512};

// Signs six bytes, "check" and its terminator, and verifies them with the same key, so a key whose
// halves don't belong together fails.
bool usable(RSAKey& key)
{
    const char data[] = "check";
    std::vector<uint8_t> signature(size_t(key.size()));
    size_t length = signature.size();
    key.sign(data, sizeof data, signature.data(), length);
    return key.hasPrivate() && key.verify(data, sizeof data, signature.data(), length);
}

}  // namespace

// A value out of range falls back to 3 instead of being clipped: "21" gives 3, not 20, and so do
// "-1" and "4000000000". "0" is a valid setting and stays 0.
TEST(KeyGenerator, TargetComesFromTheSettingCappedAtTwenty)
{
    struct Case {
        const char* value;  // null: no setting
        uint32_t target;
    } cases[] = {{"21", 3}, {"20", 20}, {nullptr, 3}, {"-1", 3}, {"0", 0}, {"7", 7}, {"4000000000", 3}};
    for (const Case& c : cases) {
        XMLNode settings("AppOptions");
        if (c.value) settings.setChildValue(KeyGeneratorThread::kCountKey, c.value);
        EXPECT_EQ(KeyGeneratorThread::targetFrom(&settings), c.target) << (c.value ? c.value : "missing");
    }
    EXPECT_EQ(KeyGeneratorThread::targetFrom(nullptr), 3u);
}

TEST(KeyGenerator, EmptyStockSaysSoAndGeneratesInPlace)
{
    AppUI ui;
    ui.setVerbose(true);
    XMLNode settings("AppOptions");
    KeyGeneratorThread generator(&settings, kQuick);  // never started
    EXPECT_EQ(currentKeyGenerator(), &generator);
    RSAKey key(512);
    const std::string out = capture([&] { key.generateFromPool(); });
    EXPECT_EQ(out, "No key ready; generating one\n");
    EXPECT_TRUE(usable(key));
}

TEST(KeyGenerator, KeepsItsStockFullAndHandsOutTheOldestFirst)
{
    AppUI ui;
    ui.setVerbose(true);
    XMLNode settings("AppOptions");
    settings.setChildInt(KeyGeneratorThread::kCountKey, 2);
    const uint32_t threadsBefore = i4_get_running_thread_count();
    {
        KeyGeneratorThread generator(&settings, kQuick);
        generator.start();
        // The stock must be full before takeKey, or the key would be generated in place and the
        // message would break the empty-output check below.
        ASSERT_TRUE(waitFor([&] { return generator.readyCount() == 2; }, 30s));
        RSAKey key(512);
        const std::string out = capture([&] { generator.takeKey(key); });
        EXPECT_EQ(out, "");
        EXPECT_TRUE(usable(key));
        // Taking a key left one in stock, so reaching 2 again shows the thread refilled it.
        ASSERT_TRUE(waitFor([&] { return generator.readyCount() == 2; }, 30s));
        // The stock never grows past the target.
        EXPECT_FALSE(waitFor([&] { return generator.readyCount() > 2; }, 100ms));
    }
    EXPECT_EQ(currentKeyGenerator(), nullptr);
    EXPECT_TRUE(waitFor([&] { return i4_get_running_thread_count() == threadsBefore; }, 5s));
}

TEST(KeyGenerator, StopsCleanlyWhileWaitingToStart)
{
    const uint32_t threadsBefore = i4_get_running_thread_count();
    XMLNode settings("AppOptions");
    auto generator = std::make_unique<KeyGeneratorThread>(&settings);  // waits 10 s before its first key
    generator->start();
    ASSERT_TRUE(waitFor([&] { return i4_get_running_thread_count() == threadsBefore + 1; }, 5s));
    // The count is compared at once, without waitFor: the thread must be gone when the destructor
    // returns, even in the middle of its initial wait.
    generator.reset();
    EXPECT_EQ(i4_get_running_thread_count(), threadsBefore);
}

TEST(KeyGenerator, CountedGeneratorMakesItsKeysThenStops)
{
    CountedKeyGeneratorThread none(0, 512);
    none.start();
    ASSERT_TRUE(waitFor([&] { return none.state() == Thread::Stopped; }, 5s));
    EXPECT_EQ(none.readyCount(), 0u);
    EXPECT_EQ(none.takeKeyAt(0), nullptr);

    CountedKeyGeneratorThread two(2, 512);
    two.start();
    ASSERT_TRUE(waitFor([&] { return two.state() == Thread::Stopped; }, 30s));
    EXPECT_EQ(two.readyCount(), 2u);
    EXPECT_EQ(two.takeKeyAt(2), nullptr);
    // The higher index is taken first, so index 0 is still valid whether or not a removal shifts
    // the rest. The caller owns both keys.
    std::unique_ptr<RSAKey> second(two.takeKeyAt(1));
    std::unique_ptr<RSAKey> first(two.takeKeyAt(0));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(usable(*first));
    EXPECT_FALSE(*first == *second);
    EXPECT_EQ(two.readyCount(), 0u);
}

TEST(KeyGenerator, CountedGeneratorDestroyedMidWayStopsCleanly)
{
    const uint32_t threadsBefore = i4_get_running_thread_count();
    {
        CountedKeyGeneratorThread many(20, 512);
        many.start();
        // One finished key proves the thread is at work, so the destructor normally runs with most
        // of the 20 still to make.
        ASSERT_TRUE(waitFor([&] { return many.readyCount() >= 1; }, 30s));
    }
    EXPECT_TRUE(waitFor([&] { return i4_get_running_thread_count() == threadsBefore; }, 5s));
}
