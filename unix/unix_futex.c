/* Futex waits and wakes. Process-private: the words live in this process's memory. */
#include "aFutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

bool aFutex_Wait(const uint32_t* word, uint32_t expected, uint64_t deadlineNs) {
    struct timespec at;
    struct timespec* deadline = NULL;
    if (deadlineNs != aFUTEX_NO_DEADLINE) {
        at.tv_sec = (time_t)(deadlineNs / 1000000000u);
        at.tv_nsec = (long)(deadlineNs % 1000000000u);
        deadline = &at;
    }
    /* The bitset form takes an absolute time on CLOCK_MONOTONIC, so a wait that ends early
     * and sleeps again keeps its deadline. */
    const long result = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                                deadline, NULL, FUTEX_BITSET_MATCH_ANY);
    return !(result == -1 && errno == ETIMEDOUT);
}

void aFutex_Wake(const uint32_t* word, int count) {
    syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, NULL, NULL, 0);
}
