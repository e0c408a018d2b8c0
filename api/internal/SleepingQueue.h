// The ring between one producer thread and one consumer thread that sleeps when the ring runs
// dry: the producer wakes it with one system call per sleep, not one per element.
#pragma once

#include <atomic>
#include <utility>

#include "LocklessQueue_SPSC.h"

namespace Keldoran {

// Flag is the word the consumer sleeps on: a std::atomic<int>, waited on as a futex, or any
// type with its load, store, exchange, wait and notify_one.
template <typename T, typename Flag = std::atomic<int>> class SleepingQueue {
  public:
    explicit SleepingQueue(unsigned int slotCount) : ring(slotCount) {}

    // Producer only; false when full. Only the first push that finds the consumer asleep
    // wakes it.
    bool push(T item) {
        if (!ring.push(std::move(item))) return false;
        if (sleeping.exchange(0) == 1) sleeping.notify_one();
        return true;
    }

    // Consumer only.
    bool pop(T* out) { return ring.pop(out); }
    bool empty() const { return ring.empty(); }

    // Consumer only: returns once something is queued, or stopping() holds after a wake.
    template <typename Stopping> void sleepUntilQueued(Stopping stopping) {
        // Raised before the look at the ring: a push the look misses sees the flag and wakes
        // the wait, and a push before the raise is seen by the look.
        sleeping.store(1);
        while (sleeping.load() == 1 && ring.empty() && !stopping())
            sleeping.wait(1);
        sleeping.store(0);
    }

    // Any thread, once stopping() holds: ends the consumer's sleep.
    void wake() {
        sleeping.store(0);
        sleeping.notify_one();
    }

  private:
    LocklessQueue_SPSC<T> ring;
    // 1 while the consumer sleeps or is about to; lowered by whoever wakes it.
    Flag sleeping{0};
};

} // namespace Keldoran
