// A bounded ring for exactly one producer thread and one consumer thread: the link's input
// thread hands stream callbacks to a Link's callback worker through it without a lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <utility>

namespace Keldoran {

template <typename T> class LocklessQueue_SPSC {
  public:
    // The indices count in 16 bits: a larger ring is cut to the most they reach, as one of
    // 65536 would wrap to 0 slots and hold nothing. Fewer than 2 slots could hold nothing.
    static constexpr unsigned int kMaxSlots = 65535;
    static constexpr unsigned int kMinSlots = 2;

    // Holds at most capacity - 1 elements: one slot stays free to tell full from empty.
    explicit LocklessQueue_SPSC(unsigned int slotCount)
        : slots(new T[usableSlots(slotCount)]), capacity(usableSlots(slotCount)) {}
    ~LocklessQueue_SPSC() { delete[] slots; }
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer only; false when full. The slot is filled before the index store publishes it.
    bool push(T item) {
        const unsigned short next = _increment(writeIndex.load());
        if (next == readSeen) {
            readSeen = readIndex.load();
            if (next == readSeen) return false;
        }
        slots[next] = std::move(item);
        writeIndex.store(next);
        return true;
    }

    // Consumer only; false when empty. The producer never writes the slot readIndex names,
    // so moving out after the store is safe.
    bool pop(T* out) {
        const unsigned short read = readIndex.load();
        if (read == writeSeen) {
            writeSeen = writeIndex.load();
            if (read == writeSeen) return false;
        }
        const unsigned short next = _increment(read);
        readIndex.store(next);
        *out = std::move(slots[next]);
        return true;
    }

    // Consumer only: whether a pop would find nothing.
    bool empty() const { return readIndex.load() == writeIndex.load(); }
    // The slots, one more than the elements it holds at most.
    unsigned short slotCount() const { return capacity; }

    unsigned short _increment(unsigned short i) const {
        return static_cast<unsigned short>(i + 1 >= capacity ? 0 : i + 1);
    }

  private:
    static unsigned short usableSlots(unsigned int slotCount) {
        return static_cast<unsigned short>(std::clamp(slotCount, kMinSlots, kMaxSlots));
    }

    T* slots;
    unsigned short capacity;
    // Each side's index on a cache line of its own, beside that side's last look at the
    // other's: the two threads then share a line only when one has to look again.
    alignas(64) std::atomic<unsigned short> writeIndex{0}; // the slot last filled
    unsigned short readSeen = 0;                           // the producer's
    alignas(64) std::atomic<unsigned short> readIndex{0};  // the slot last emptied
    unsigned short writeSeen = 0;                          // the consumer's
};

} // namespace Keldoran
