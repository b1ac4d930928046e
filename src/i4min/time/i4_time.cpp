/*
 * Reads the system clocks into second and microsecond stamps, does arithmetic on them, and offers
 * sleeping and random numbers. Intervals are measured on the monotonic clock, because the
 * real-time clock can be set while the program runs. The random functions share the C library's
 * generator, so i4_seed_random affects both i4_random and i4_random_chance.
 */
#include "i4min/time/i4_time.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

void fromTimespec(i4_time_stamp& stamp, const timespec& ts)
{
    stamp.seconds = ts.tv_sec;
    stamp.microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
}

}  // namespace

void i4_get_time(i4_time_stamp& stamp)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    fromTimespec(stamp, ts);
}

void i4_get_monotonic_time(i4_time_stamp& stamp)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fromTimespec(stamp, ts);
}

int64_t i4_monotonic_ms()
{
    i4_time_stamp now;
    i4_get_monotonic_time(now);
    return now.seconds * 1000 + now.microseconds / 1000;
}

int64_t i4_time_diff_ms(const i4_time_stamp& a, const i4_time_stamp& b)
{
    // Seconds and microseconds are reduced separately, and the division truncates toward zero: 2 s
    // minus 1 s 999500 us gives 1000 - 999 = 1, though only half a millisecond lies between.
    return (a.seconds - b.seconds) * 1000 +
           (static_cast<int64_t>(a.microseconds) - b.microseconds) / 1000;
}

void i4_time_from_ms(i4_time_stamp& stamp, int64_t ms)
{
    stamp.seconds = ms / 1000;
    stamp.microseconds = static_cast<int32_t>((ms % 1000) * 1000);
}

int64_t i4_clock()
{
    return static_cast<int64_t>(std::clock());
}

void i4_time_add_ms(i4_time_stamp& stamp, int64_t ms)
{
    int64_t micro = static_cast<int64_t>(stamp.microseconds) + (ms % 1000) * 1000;
    int64_t seconds = stamp.seconds + ms / 1000;
    // One carry is enough when the stamp holds 0 to 999999 microseconds, as the added part stays
    // within 999000 either way. Adding -500 ms to 5 s 200000 us gives -300000, corrected to 4 s
    // 700000 us.
    if (micro >= 1000000) {
        micro -= 1000000;
        ++seconds;
    } else if (micro < 0) {
        micro += 1000000;
        --seconds;
    }
    stamp.seconds = seconds;
    stamp.microseconds = static_cast<int32_t>(micro);
}

bool i4_time_less(const i4_time_stamp& a, const i4_time_stamp& b)
{
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
}

bool i4_time_less_equal(const i4_time_stamp& a, const i4_time_stamp& b)
{
    return !i4_time_less(b, a);
}

bool i4_time_greater(const i4_time_stamp& a, const i4_time_stamp& b)
{
    return i4_time_less(b, a);
}

bool i4_time_greater_equal(const i4_time_stamp& a, const i4_time_stamp& b)
{
    return !i4_time_less(a, b);
}

int64_t i4_measure_clock_ticks(int64_t ms)
{
    if (ms <= 0)
        return 0;
    i4_time_stamp start, now;
    i4_get_monotonic_time(start);
    const int64_t first = i4_clock();
    int64_t elapsed = 0;
    // Spins instead of sleeping because std::clock counts processor time, which hardly advances in
    // a sleeping process. The loop ends with elapsed at least ms, hence never 0 in the division.
    do {
        i4_get_monotonic_time(now);
        elapsed = i4_time_diff_ms(now, start);
    } while (elapsed < ms);
    return (i4_clock() - first) * 1000 / elapsed;
}

int64_t i4_clock_ticks_per_second()
{
    // The first call keeps the processor busy for about a second; later calls return the stored
    // result.
    static const int64_t ticks = i4_measure_clock_ticks(1000);
    return ticks;
}

void i4_sleep(int64_t seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void i4_sleep_ms(int64_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000));
}

uint32_t i4_seed_random(uint32_t seed)
{
    if (seed == 0) {
        seed = static_cast<uint32_t>(getpid()) * static_cast<uint32_t>(std::time(nullptr));
        // The product can wrap to 0, which is replaced so that the returned seed, passed in again,
        // repeats the sequence.
        if (seed == 0)
            seed = 1;
    }
    std::srand(seed);
    return seed;
}

int i4_random(int n)
{
    if (n <= 0)
        return 0;
    // Scale the generator's 31-bit value onto [0, n) rather than taking it
    // modulo n, so every value is (nearly) equally likely.
    const double scaled = static_cast<double>(std::rand()) * n / 2147483648.0;
    // With n = 6, a generator value of 1073741824 scales to 3.
    return static_cast<int>(scaled) % n;
}

bool i4_random_chance(double p)
{
    // The comparison is strict, so a p of 0 never succeeds.
    return static_cast<double>(std::rand()) / 2147483647.0 < p;
}
