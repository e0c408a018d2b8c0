/* Sleeping on a 32-bit word until another thread changes it: the wake-up underneath the packet
 * FIFO's waits, where many threads are woken at once and each must run on its own. Internal to
 * the core. */
#ifndef TESSAFORM_AFUTEX_H
#define TESSAFORM_AFUTEX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The deadline of a wait without one. */
#define aFUTEX_NO_DEADLINE UINT64_MAX

/* Sleeps while *word holds `expected`, until a wake on the word or the deadline (nanoseconds of
 * the monotonic clock, the one std::chrono::steady_clock reads): false only when the deadline
 * has passed. A wait may also end for nothing (a signal, a stale wake), so callers test their
 * state in a loop. */
bool aFutex_Wait(const uint32_t* word, uint32_t expected, uint64_t deadlineNs);

/* Wakes up to `count` threads asleep on the word; makes no memory access to it. */
void aFutex_Wake(const uint32_t* word, int count);

#ifdef __cplusplus
}
#endif

#endif
