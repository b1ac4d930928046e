/*
 * Fills stocks of RSA keys on worker threads and hands the keys out to other threads. A run() step
 * compares the stock with the target and adds at most one key; takers remove keys under the
 * stock's lock, which moves ownership to them. Stopping can come from the owner or from the thread
 * itself, and shutdown() settles which of the two applies before the stock is deleted.
 */
#include "crypt/KeyGeneratorThread.h"

#include <algorithm>
#include <atomic>

#include <openssl/crypto.h>

#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "crypt/RSAKey.h"
#include "i4min/error/i4_error.h"
#include "i4min/time/i4_time.h"

namespace {

constexpr int64_t kPauseSliceMs = 20;
constexpr int64_t kStopPollMs = 5;

std::atomic<KeyGeneratorThread*> currentGenerator{nullptr};

}  // namespace

KeyGeneratorThread* currentKeyGenerator()
{
    return currentGenerator.load();
}

// --- KeyStockThread

KeyStockThread::KeyStockThread(int32_t keyBits) : keyBits_(keyBits) {}

KeyStockThread::~KeyStockThread()
{
    shutdown();
    // The thread has ended by now; removeAt(0) gives null once the stock is empty, which ends the
    // loop.
    std::lock_guard<i4_recursive_lock> hold(lock_);
    while (RSAKey* key = static_cast<RSAKey*>(stock_.removeAt(0))) delete key;
}

void KeyStockThread::shutdown()
{
    {
        // Set under stopLock_ so that stopFromInside() either finished before this point, leaving
        // stoppedItself_ set for the wait below, or sees the flag and does nothing.
        std::lock_guard<std::mutex> hold(stopLock_);
        ownerStopping_ = true;
    }
    stopAndWait();
    while (state() != Stopped) i4_sleep_ms(kStopPollMs);
    // A thread that stopped itself still runs its stop hook.
    if (stoppedItself_.load())
        while (!hookDone_.load()) i4_sleep_ms(kStopPollMs);
}

void KeyStockThread::onStop()
{
    hookDone_ = true;
}

uint32_t KeyStockThread::readyCount() const
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return stock_.count();
}

RSAKey* KeyStockThread::generateOne()
{
    // The library's per-thread state goes with each key: a generator
    // thread that ends as the process exits holds none for the library's
    // exit clean-up to free a second time.
    struct ThreadStateRelease {
        ~ThreadStateRelease() { OPENSSL_thread_stop(); }
    } release;
    auto* key = new RSAKey(keyBits_);
    try {
        key->generateKey();
        return key;
    } catch (const i4_err& error) {
        // The failed key never reached the stock, so it is deleted here; the caller gets null and
        // appends nothing.
        delete key;
        if (AppUI* ui = theAppUI()) ui->printAndLog("%s\n", error.message());
        return nullptr;
    }
}

void KeyStockThread::append(RSAKey* key)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    stock_.append(key);
}

RSAKey* KeyStockThread::takeAt(uint32_t index)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return static_cast<RSAKey*>(stock_.removeAt(index));
}

void KeyStockThread::stopFromInside()
{
    std::lock_guard<std::mutex> hold(stopLock_);
    if (ownerStopping_) return;
    stoppedItself_ = true;
    requestStop();
}

void KeyStockThread::pause(int64_t ms) const
{
    // Sleeps in slices so that a stop is noticed after about 20 ms: a pause of 50 ms becomes 20,
    // 20 and 10, with the state checked before each.
    while (ms > 0 && state() == Running) {
        const int64_t slice = std::min(ms, kPauseSliceMs);
        i4_sleep_ms(slice);
        ms -= slice;
    }
}

// --- KeyGeneratorThread

uint32_t KeyGeneratorThread::targetFrom(const XMLNode* settings)
{
    int32_t value = int32_t(kDefaultTarget);
    // A count of 0 is accepted and keeps the stock empty, so takeKey() then generates each key
    // itself.
    if (!settings || !settings->getChildInt(kCountKey, value)) return kDefaultTarget;
    // Compared as unsigned: negative values are far above the limit.
    return uint32_t(value) > kMaxTarget ? kDefaultTarget : uint32_t(value);
}

KeyGeneratorThread::KeyGeneratorThread(const XMLNode* settings, KeyGeneratorTiming timing)
    : KeyStockThread(timing.keyBits), timing_(timing), target_(targetFrom(settings))
{
    currentGenerator = this;
}

KeyGeneratorThread::~KeyGeneratorThread()
{
    KeyGeneratorThread* self = this;
    // Withdrawn before the wait in shutdown(), so currentKeyGenerator() stops handing out this
    // object while it ends; a newer generator's entry is left alone.
    currentGenerator.compare_exchange_strong(self, nullptr);
    // Called here and not only in the base destructor, because the thread uses this class's run()
    // and members, which must outlive it.
    shutdown();
}

void KeyGeneratorThread::onStart()
{
    setPriority(kPriority);
    pause(timing_.startDelayMs);
}

void KeyGeneratorThread::run()
{
    // A stop may arrive during the start delay; this check avoids beginning a key that shutdown()
    // would have to wait for.
    if (state() != Running) return;
    // Counting and appending lock separately, yet the stock cannot pass the target: only this
    // thread appends, and takers can only lower the count.
    if (readyCount() < target_) {
        if (RSAKey* key = generateOne()) append(key);
    }
    pause(timing_.pauseMs);
}

void KeyGeneratorThread::takeKey(RSAKey& key)
{
    // Removal under the lock gives each caller a different key; the copy is then made without
    // holding up the generator.
    RSAKey* ready = takeAt(0);
    if (!ready) {
        if (AppUI* ui = theAppUI()) ui->printVerbose("No key ready; generating one\n");
        key.generateKey();
        return;
    }
    try {
        key.assign(*ready);
    } catch (...) {
        // The key has already left the stock, so it is deleted here even when the copy fails.
        delete ready;
        throw;
    }
    delete ready;
}

// --- CountedKeyGeneratorThread

CountedKeyGeneratorThread::CountedKeyGeneratorThread(uint32_t target, int32_t keyBits)
    : KeyStockThread(keyBits), target_(target)
{
}

CountedKeyGeneratorThread::~CountedKeyGeneratorThread()
{
    // Ends the thread while this class's run() and target_ still exist; the base destructor's
    // second call finds it stopped.
    shutdown();
}

void CountedKeyGeneratorThread::onStart()
{
    setPriority(kPriority);
}

void CountedKeyGeneratorThread::run()
{
    if (state() != Running) return;
    if (readyCount() < target_) {
        if (RSAKey* key = generateOne()) append(key);
    } else {
        // With a target of 2 and no keys taken, two successful steps add keys and the third comes
        // here.
        stopFromInside();
    }
}

RSAKey* CountedKeyGeneratorThread::takeKeyAt(uint32_t n)
{
    return takeAt(n);
}
