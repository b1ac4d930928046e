#pragma once
// Background key generation: KeyGeneratorThread keeps a small stock of fresh
// key pairs so that one can be handed out at once; CountedKeyGeneratorThread
// generates a fixed number of pairs and then stops.
//
// Both are worker threads (Thread). Generation runs without the stock's lock;
// only adding to and taking from the stock hold it. Destroying a generator
// stops its thread and waits for it (a pair being generated is finished
// first), then deletes the keys still in stock.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/lists/LL.h"
#include "core/task/Thread.h"
#include "i4min/threads/i4_threads.h"

class RSAKey;
class XMLNode;

// Sizes and pauses of a generator; tests shorten them.
struct KeyGeneratorTiming {
    int64_t startDelayMs = 10000;  // before the first step
    int64_t pauseMs = 2000;        // after every step
    int32_t keyBits = 2048;
};

// A thread with a stock of ready keys (owned, oldest first).
class KeyStockThread : public Thread {
public:
    static constexpr int32_t kPriority = 4;

    explicit KeyStockThread(int32_t keyBits);
    // Stops the thread and waits for it; deletes the stock.
    ~KeyStockThread() override;

    // Number of keys ready in the stock.
    uint32_t readyCount() const;
    // Stops the thread (unless it stopped itself) and waits until it has
    // left its loop; safe to call more than once.
    void shutdown();

    void onStop() override;

protected:
    // A new key of the stock's size, generated without the lock; null (with
    // an error line) when generation fails.
    RSAKey* generateOne();
    void append(RSAKey* key);
    // Removes and returns the key at the index, or null.
    RSAKey* takeAt(uint32_t index);
    // Ends the loop after this step, unless the owner is already stopping it.
    void stopFromInside();
    // Sleeps up to ms, waking early once a stop was asked for.
    void pause(int64_t ms) const;

    int32_t keyBits_;

private:
    mutable i4_recursive_lock lock_;
    LL stock_;  // RSAKey*, owned
    std::mutex stopLock_;
    bool ownerStopping_ = false;
    std::atomic<bool> stoppedItself_{false};
    std::atomic<bool> hookDone_{false};
};

// Keeps up to a target of ready keys (setting "randomKeyCount", default 3; a
// value above 20 or a negative one gives 3). The newest generator is the
// process's current one (currentKeyGenerator) until it is destroyed.
class KeyGeneratorThread : public KeyStockThread {
public:
    static constexpr const char* kCountKey = "randomKeyCount";
    static constexpr uint32_t kDefaultTarget = 3;
    static constexpr uint32_t kMaxTarget = 20;

    // settings: the element holding "randomKeyCount" (null: the defaults).
    explicit KeyGeneratorThread(const XMLNode* settings, KeyGeneratorTiming timing = {});
    ~KeyGeneratorThread() override;

    // Asks for priority 4 and waits the start delay.
    void onStart() override;
    // Adds one key when the stock is below the target; then pauses.
    void run() override;

    // The oldest ready key becomes `key` (a copy; the stock's one is
    // deleted); with none ready, prints "No key ready; generating one\n" as a
    // verbose line and generates `key` in place on the calling thread.
    void takeKey(RSAKey& key);

    uint32_t target() const { return target_; }
    static uint32_t targetFrom(const XMLNode* settings);

private:
    KeyGeneratorTiming timing_;
    uint32_t target_;
};

// Generates `target` keys, then stops itself.
class CountedKeyGeneratorThread : public KeyStockThread {
public:
    explicit CountedKeyGeneratorThread(uint32_t target, int32_t keyBits = 2048);
    ~CountedKeyGeneratorThread() override;

    // Asks for priority 4.
    void onStart() override;
    // Adds one key while below the target; at the target, stops.
    void run() override;

    // The n-th ready key (from 0), removed from the stock and owned by the
    // caller; null when n is not below the count.
    RSAKey* takeKeyAt(uint32_t n);

    uint32_t target() const { return target_; }

private:
    uint32_t target_;
};

// The process's current key generator, or null.
KeyGeneratorThread* currentKeyGenerator();
