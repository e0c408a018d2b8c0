// Packet FIFOs: a process-wide table from id to shared queue, classes inside and a C
// interface outside, so that no exception and no pointer to a queue ever leaves this file.
#include "packetfifo.h"
#include "packetfifoInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct aPacketDeleter {
    void operator()(aPacket* packet) const noexcept { aPacket_Destroy(&packet); }
};
using PacketOwner = std::unique_ptr<aPacket, aPacketDeleter>;

// A caller waiting for the first packet its predicate accepts. Every put offers its packet
// to the waiters in the order they began to wait, on the putting thread, and hands it to the
// first that accepts, never queueing it: nobody else can take a packet whose predicate has
// accepted it (and perhaps written the caller's record), and only that waiter wakes.
struct FirstWaiter {
    std::function<bool(const aPacket*)> accepts;
    PacketOwner handed;
    std::condition_variable wake;
};

class packetFifo {
  public:
    using Queue = std::deque<PacketOwner>;
    using Position = Queue::iterator;

    Queue queue;
    std::condition_variable notEmpty;
    std::mutex lock;
    std::atomic<bool> open{true};
    int waiters = 0; // under lock: a put with nobody waiting makes no wake-up call
    std::deque<FirstWaiter*> firstWaiters; // under lock, oldest first

    // Under lock: true when a waiter accepted the packet, which is then that waiter's.
    bool handToFirstWaiter(PacketOwner& packet) {
        for (auto at = firstWaiters.begin(); at != firstWaiters.end(); ++at) {
            FirstWaiter* w = *at;
            bool accepted = false;
            try {
                accepted = w->accepts(packet.get());
            } catch (...) {
            }
            if (!accepted) continue;
            w->handed = std::move(packet);
            firstWaiters.erase(at);
            w->wake.notify_one();
            return true;
        }
        return false;
    }
    void wakeFirstWaiters() {
        for (FirstWaiter* w : firstWaiters)
            w->wake.notify_one();
    }
};

using FifoRef = std::shared_ptr<packetFifo>;

std::map<aPacketFifoId, FifoRef> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;
std::atomic<uint64_t> gpSequentialId{1};

// Callers work on their own reference, so a FIFO destroyed meanwhile stays alive until they
// return. The dictionary mutex is released before any FIFO lock is taken: never nested.
FifoRef sGetFifo(aPacketFifoId id) {
    std::lock_guard<std::mutex> held(gpPacketFifoDictionaryMutex);
    auto found = gpPacketFifoDictionary.find(id);
    return found == gpPacketFifoDictionary.end() ? nullptr : found->second;
}

FifoRef sExtractFifo(aPacketFifoId id) {
    std::lock_guard<std::mutex> held(gpPacketFifoDictionaryMutex);
    auto found = gpPacketFifoDictionary.find(id);
    if (found == gpPacketFifoDictionary.end()) return nullptr;
    FifoRef fifo = std::move(found->second);
    gpPacketFifoDictionary.erase(found);
    return fifo;
}

// A time-out so large that the deadline would overflow the clock means "no deadline".
Clock::time_point sDeadline(uint64_t timeoutMs) {
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (room.count() <= 0 || timeoutMs >= static_cast<uint64_t>(room.count()))
        return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeoutMs));
}

// At the deadline the condition is tested once more. Without a deadline the wait is untimed,
// so no conversion of the far-future time point to the OS clock can misbehave.
template <typename Condition>
void sWait(packetFifo& fifo, std::unique_lock<std::mutex>& held, Clock::time_point deadline,
           Condition condition) {
    if (condition()) return;
    ++fifo.waiters;
    if (deadline == Clock::time_point::max())
        fifo.notEmpty.wait(held, condition);
    else
        fifo.notEmpty.wait_until(held, deadline, condition);
    --fifo.waiters;
}

void _waitUntilNotEmpty(std::unique_lock<std::mutex>& held, Clock::time_point deadline,
                        packetFifo& fifo) {
    sWait(fifo, held, deadline, [&fifo] { return !fifo.queue.empty() || !fifo.open.load(); });
}

// A packet that cannot be copied stays queued, so the caller may try again.
aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Position at) {
    aPacket* copy = aPacket_Copy(at->get());
    if (copy) fifo.queue.erase(at);
    return copy;
}

// What is queued already the caller offers itself, in order; what comes later its put
// offers and, once accepted, hands over. Each packet is thus offered at most once per call.
aPacket* _awaitAccepted(std::unique_lock<std::mutex>& held, Clock::time_point deadline,
                        packetFifo& fifo, const std::function<bool(const aPacket*)>& accepts) {
    for (auto at = fifo.queue.begin(); at != fifo.queue.end(); ++at)
        if (accepts(at->get())) return _stealPacketFromFifo(fifo, at);
    if (!fifo.open.load()) return nullptr;
    FirstWaiter self;
    self.accepts = accepts;
    fifo.firstWaiters.push_back(&self);
    const auto ready = [&] { return self.handed != nullptr || !fifo.open.load(); };
    try {
        if (deadline == Clock::time_point::max())
            self.wake.wait(held, ready);
        else
            self.wake.wait_until(held, deadline, ready);
    } catch (...) {
        std::erase(fifo.firstWaiters, &self);
        throw;
    }
    // A put that handed over a packet took this waiter off the list; a packet that came with
    // the deadline still counts.
    std::erase(fifo.firstWaiters, &self);
    return self.handed.release();
}

} // namespace

extern "C" {

aPacketFifoId aPacketFifo_Create(void) {
    try {
        FifoRef fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::mutex> held(gpPacketFifoDictionaryMutex);
        for (;;) {
            const aPacketFifoId id = gpSequentialId.fetch_add(1);
            // 0 names no FIFO; after a wrap of the counter, skip ids still in use.
            if (id != 0 && gpPacketFifoDictionary.emplace(id, fifo).second) return id;
        }
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoId* id) {
    if (!id) return aErrParam;
    try {
        FifoRef fifo = sExtractFifo(*id);
        if (!fifo) return aErrNotFound;
        {
            std::lock_guard<std::mutex> held(fifo->lock);
            fifo->queue.clear();
            fifo->open.store(false);
            fifo->wakeFirstWaiters();
        }
        fifo->notEmpty.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> held(fifo->lock);
        return fifo->queue.size();
    } catch (...) {
        return 0;
    }
}

namespace {

enum class Overflow { Refuse, Reserve, DropOldest };

aErr sPut(aPacketFifoId id, const aPacket* packet, Overflow overflow, size_t* dropped) {
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo || !aVALIDPACKET(packet)) return aErrParam;
        std::unique_lock<std::mutex> held(fifo->lock);
        // Destroyed between the look-up and here: nobody could ever take the packet out.
        if (!fifo->open.load()) return aErrParam;
        PacketOwner copy(aPacket_Copy(packet));
        if (!copy) return aErrParam;
        // A packet handed to a waiter takes no place, so even a full FIFO can hand one over.
        if (fifo->handToFirstWaiter(copy)) return aErrNone;
        // A full FIFO keeps what it holds: the caller learns that this packet was not queued
        // (or, for a queue nobody may be reading, the oldest packet gives way).
        const size_t bound = aPACKETFIFO_MAX_PACKETS +
                             (overflow == Overflow::Reserve ? aPACKETFIFO_RESERVED_PACKETS : 0);
        if (fifo->queue.size() >= bound) {
            if (overflow != Overflow::DropOldest) return aErrOverrun;
            fifo->queue.pop_front();
            if (dropped) ++*dropped;
        }
        try {
            fifo->queue.emplace_back(std::move(copy));
        } catch (...) {
            return aErrResource;
        }
        const bool wake = fifo->waiters > 0;
        held.unlock();
        if (wake) fifo->notEmpty.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrResource;
    }
}

} // namespace

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet) {
    return sPut(id, packet, Overflow::Refuse, nullptr);
}

aErr aPacketFifo_PutReserved(aPacketFifoId id, const aPacket* packet) {
    return sPut(id, packet, Overflow::Reserve, nullptr);
}

aErr aPacketFifo_PutDroppingOldest(aPacketFifoId id, const aPacket* packet, size_t* dropped) {
    if (dropped) *dropped = 0;
    return sPut(id, packet, Overflow::DropOldest, dropped);
}

aPacket* aPacketFifo_Get(aPacketFifoId id) {
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::mutex> held(fifo->lock);
        if (fifo->queue.empty()) return nullptr;
        return _stealPacketFromFifo(*fifo, fifo->queue.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint64_t timeoutMs) {
    try {
        const Clock::time_point deadline = sDeadline(timeoutMs);
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        std::unique_lock<std::mutex> held(fifo->lock);
        _waitUntilNotEmpty(held, deadline, *fifo);
        if (fifo->queue.empty()) return nullptr;
        return _stealPacketFromFifo(*fifo, fifo->queue.begin());
    } catch (...) {
        return nullptr;
    }
}

bool aPacketFifo_AwaitQueued(aPacketFifoId id, uint64_t timeoutMs, bool (*cancelled)(const void*),
                             const void* ref) {
    try {
        const Clock::time_point deadline = sDeadline(timeoutMs);
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return false;
        std::unique_lock<std::mutex> held(fifo->lock);
        sWait(*fifo, held, deadline, [&] {
            return !fifo->queue.empty() || !fifo->open.load() || (cancelled && cancelled(ref));
        });
        return !fifo->queue.empty();
    } catch (...) {
        return false;
    }
}

void aPacketFifo_WakeWaiters(aPacketFifoId id) {
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return;
        // Taking the lock orders the waker's change before a waiter's next test of it. Callers
        // awaiting a match test nothing a waker changes: only a put or the FIFO's end wakes them.
        { std::lock_guard<std::mutex> held(fifo->lock); }
        fifo->notEmpty.notify_all();
    } catch (...) {
    }
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketPredicate predicate, const void* ref) {
    if (!predicate) return nullptr;
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::mutex> held(fifo->lock);
        for (auto at = fifo->queue.begin(); at != fifo->queue.end(); ++at)
            if (predicate(at->get(), ref)) return _stealPacketFromFifo(*fifo, at);
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketPredicate predicate, const void* ref,
                                uint64_t timeoutMs) {
    if (!predicate) return nullptr;
    try {
        const Clock::time_point deadline = sDeadline(timeoutMs);
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        const std::function<bool(const aPacket*)> accepts = [predicate, ref](const aPacket* p) {
            return predicate(p, ref);
        };
        std::unique_lock<std::mutex> held(fifo->lock);
        return _awaitAccepted(held, deadline, *fifo, accepts);
    } catch (...) {
        return nullptr;
    }
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketPredicate predicate, const void* ref) {
    if (!predicate) return 0;
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> held(fifo->lock);
        packetFifo::Queue& queue = fifo->queue;
        const size_t before = queue.size();
        // Every verdict first, so a predicate that throws leaves the queue untouched.
        std::vector<bool> accepted;
        accepted.reserve(before);
        for (const PacketOwner& element : queue)
            accepted.push_back(predicate(element.get(), ref));
        // Kept packets move forward in order; moving onto an accepted one frees it.
        auto kept = queue.begin();
        size_t index = 0;
        for (auto at = queue.begin(); at != queue.end(); ++at, ++index) {
            if (accepted[index]) continue;
            if (kept != at) *kept = std::move(*at);
            ++kept;
        }
        fifo->queue.erase(kept, queue.end());
        return before - queue.size();
    } catch (...) {
        return 0;
    }
}

} // extern "C"
