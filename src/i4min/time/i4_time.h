#pragma once

#include <cstdint>

// Time stamps, sleeping and the process's random numbers.

// A point in time: seconds and microseconds (0 to 999999).
struct i4_time_stamp
{
    int64_t seconds = 0;
    int32_t microseconds = 0;
};

// Wall-clock time of day. Use it for times that are stored or shown.
void i4_get_time(i4_time_stamp& stamp);

// A monotonic clock (unaffected by clock changes), counted from an arbitrary
// start. Measure elapsed times and time-outs with it.
void i4_get_monotonic_time(i4_time_stamp& stamp);
// The same clock in whole milliseconds.
int64_t i4_monotonic_ms();

// a - b in milliseconds; the microsecond part is truncated toward zero.
int64_t i4_time_diff_ms(const i4_time_stamp& a, const i4_time_stamp& b);

// A stamp of `ms` milliseconds.
void i4_time_from_ms(i4_time_stamp& stamp, int64_t ms);

// Processor time used by the process, in clock ticks.
int64_t i4_clock();

// Moves the stamp `ms` milliseconds on (back, when negative); the
// microseconds stay in 0 to 999999.
void i4_time_add_ms(i4_time_stamp& stamp, int64_t ms);

// The four orderings of two stamps, by seconds and then microseconds.
bool i4_time_less(const i4_time_stamp& a, const i4_time_stamp& b);
bool i4_time_less_equal(const i4_time_stamp& a, const i4_time_stamp& b);
bool i4_time_greater(const i4_time_stamp& a, const i4_time_stamp& b);
bool i4_time_greater_equal(const i4_time_stamp& a, const i4_time_stamp& b);

// Processor clock ticks per second of wall time, measured once by spinning
// for a second and then cached.
int64_t i4_clock_ticks_per_second();
// One measurement over `ms` milliseconds of wall time (no caching): the
// ticks counted, scaled to a second; 0 when ms is not positive.
int64_t i4_measure_clock_ticks(int64_t ms);

// Sleep the calling thread; a negative duration does not sleep.
void i4_sleep(int64_t seconds);
void i4_sleep_ms(int64_t ms);

// Seeds the process-wide generator. Seed 0 means the process id times the
// current time in seconds (never 0). Returns the seed used.
uint32_t i4_seed_random(uint32_t seed);

// An integer in [0, n); 0 when n is not positive.
int i4_random(int n);

// True with probability p.
bool i4_random_chance(double p);
