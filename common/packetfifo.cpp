// Packet FIFOs: a process-wide table from id to shared queue, classes inside and a C
// interface outside, so that no exception and no pointer to a queue ever leaves this file.
#include "packetfifo.h"
#include "packetfifoInternal.h"

#include "aFutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <pthread.h>

namespace {

using Clock = std::chrono::steady_clock;

struct aPacketDeleter {
    void operator()(aPacket* packet) const noexcept { aPacket_Destroy(&packet); }
};
using PacketOwner = std::unique_ptr<aPacket, aPacketDeleter>;

// One queued packet and its serial id: ids grow by one per put, so a waiter that remembers
// the last id it offered offers each packet at most once, whatever leaves the queue meanwhile.
struct QueuedPacket {
    uint64_t id;
    PacketOwner packet;
};

// A caller awaiting the first packet its predicate accepts. Predicates run on their callers'
// threads (a predicate may take its caller's locks or read its thread's state), so a put
// cannot tell whom its packet is for: every waiter asleep is woken, and each offers its
// predicate what it has not seen yet. The first to begin waiting has the first claim: a
// waiter whose predicate accepts a packet that an earlier waiter has yet to judge holds it
// as its claim and sleeps until the earlier ones have judged it; it takes the packet if none
// of them took or claimed it, and otherwise goes on with the packets after it.
//
// Waking a sleeping thread costs its waker microseconds (more on a virtual machine), so a put
// wakes only the first kFanOut of the sleepers, and every waiter that wakes wakes the next
// kFanOut still asleep once it has looked at the queue, as it lets the lock go: all are awake
// after a few steps, the cost shared among them as a tree, none of it the putter's beyond its
// own few. A sleeper whose unseen packets have all been taken by the time its turn to be woken
// comes sleeps on.
constexpr size_t kFanOut = 3;

// The FIFO's lock. A put's waiters all want it at once, each briefly, so a thread that finds
// it taken spins a little before it sleeps: handing it to a sleeper would cost a wake-up each,
// in series, the very cost the waiters' wake-ups are spread out to avoid.
class FifoLock {
  public:
    FifoLock() {
        pthread_mutexattr_t kind;
        pthread_mutexattr_init(&kind);
        pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mMutex, &kind);
        pthread_mutexattr_destroy(&kind);
    }
    ~FifoLock() { pthread_mutex_destroy(&mMutex); }
    void lock() { pthread_mutex_lock(&mMutex); }
    bool try_lock() { return pthread_mutex_trylock(&mMutex) == 0; }
    void unlock() { pthread_mutex_unlock(&mMutex); }
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

  private:
    pthread_mutex_t mMutex;
};

// A waiter's wake-up, owned by the FIFO, so that one may be signalled after the FIFO's lock is
// let go even if its waiter has left meanwhile (a later user of the slot wakes for nothing).
// A futex word of its own rather than a condition variable on the FIFO's lock: a woken waiter
// does not queue for the lock merely to wake up, behind every other waiter woken with it.
struct WakeSlot {
    uint32_t word = 0; // bumped by every wake-up
    uint32_t current() const { return std::atomic_ref<const uint32_t>(word).load(); }
    void signal() {
        std::atomic_ref<uint32_t>(word).fetch_add(1);
        aFutex_Wake(&word, 1);
    }
};

struct MatchWaiter {
    uint64_t seen = 0;    // the id last offered to its predicate, or known to be gone
    uint64_t claim = 0;   // an accepted packet that earlier waiters have yet to judge
    bool decided = false; // its claim can be settled: the packet gone, or judged by all before
    bool asleep = false;  // in its wait and nobody has woken it yet
    bool queued = false;  // in the line of sleepers to wake
    WakeSlot* slot = nullptr;
};

// What a waiter whose predicate accepted a packet may do with it.
enum class Standing { Take, Wait, Lost };

// Sleepers taken from the line under the lock, signalled once it is let go.
struct Wakes {
    WakeSlot* slots[kFanOut] = {};
    size_t count = 0;
    void signal() const {
        for (size_t i = 0; i < count; i++)
            slots[i]->signal();
    }
};

class packetFifo {
  public:
    using Queue = std::deque<QueuedPacket>;
    using Position = Queue::iterator;

    Queue queue;
    std::condition_variable_any notEmpty;
    FifoLock lock;
    std::atomic<bool> open{true};
    uint64_t nextId = 1; // under lock: the id of the next put
    int waiters = 0;     // under lock: a put with nobody waiting makes no wake-up call
    std::vector<MatchWaiter*> matchWaiters;       // under lock, in the order they began to wait
    size_t claims = 0;                            // under lock: waiters holding a claim
    std::deque<MatchWaiter*> toWake;              // under lock: sleepers a put left to the woken
    std::vector<std::unique_ptr<WakeSlot>> slots; // under lock: every slot ever made
    std::vector<WakeSlot*> spareSlots;            // under lock: those no waiter holds

    uint64_t newest() const { return nextId - 1; }
    bool holds(uint64_t id) const {
        auto at = std::partition_point(queue.begin(), queue.end(),
                                       [id](const QueuedPacket& q) { return q.id < id; });
        return at != queue.end() && at->id == id;
    }
    // Under lock. An earlier waiter that claimed the packet too has it before `self`; one that
    // has not judged it yet may still take it.
    Standing standing(const MatchWaiter& self, uint64_t id) const {
        Standing result = Standing::Take;
        for (const MatchWaiter* w : matchWaiters) {
            if (w == &self) break;
            if (w->claim == id) return Standing::Lost;
            if (w->seen < id) result = Standing::Wait;
        }
        return result;
    }
    // Under lock, after anything that may settle a claim: a waiter judged more packets or
    // left, or a packet left the queue. Wakes each claimant whose packet is gone or has been
    // judged by every waiter before it (claims are few: the lock is held for that).
    void settleClaims() {
        if (claims == 0) return;
        uint64_t judgedBefore = UINT64_MAX; // every waiter so far has judged up to here
        for (MatchWaiter* w : matchWaiters) {
            if (w->claim != 0 && !w->decided && (judgedBefore >= w->claim || !holds(w->claim))) {
                w->decided = true;
                w->asleep = false;
                w->slot->signal();
            }
            judgedBefore = std::min(judgedBefore, w->seen);
        }
    }
    // Under lock, after a put: every waiter asleep without a claim has something new.
    void lineUpSleepers() {
        for (MatchWaiter* w : matchWaiters) {
            if (!w->asleep || w->queued || w->claim != 0) continue;
            w->queued = true;
            toWake.push_back(w);
        }
    }
    // Under lock: the next sleepers to wake, for the caller to signal once it lets go.
    Wakes takeSleepers() {
        Wakes wakes;
        while (wakes.count < kFanOut && !toWake.empty()) {
            MatchWaiter* w = toWake.front();
            toWake.pop_front();
            w->queued = false;
            if (!w->asleep) continue; // awake already: it wakes others itself
            // Whatever came since it last looked has been taken meanwhile: it sleeps on.
            if (queue.empty() || queue.back().id <= w->seen) continue;
            w->asleep = false;
            wakes.slots[wakes.count++] = w->slot;
        }
        return wakes;
    }
    void wakeMatchWaiters() {
        for (MatchWaiter* w : matchWaiters)
            w->slot->signal();
    }
};

using FifoRef = std::shared_ptr<packetFifo>;

// Process-wide and never destroyed: link threads may still use FIFOs while a returning main
// runs the static destructors. Reachable to the end, so no leak is reported.
struct FifoDictionary {
    std::map<aPacketFifoId, FifoRef> fifos;
    std::mutex lock;
    std::atomic<uint64_t> sequentialId{1};
};

FifoDictionary& sDictionary() {
    static FifoDictionary* const dictionary = new FifoDictionary;
    return *dictionary;
}

// Callers work on their own reference, so a FIFO destroyed meanwhile stays alive until they
// return. The dictionary mutex is released before any FIFO lock is taken: never nested.
FifoRef sGetFifo(aPacketFifoId id) {
    FifoDictionary& d = sDictionary();
    std::lock_guard<std::mutex> held(d.lock);
    auto found = d.fifos.find(id);
    return found == d.fifos.end() ? nullptr : found->second;
}

FifoRef sExtractFifo(aPacketFifoId id) {
    FifoDictionary& d = sDictionary();
    std::lock_guard<std::mutex> held(d.lock);
    auto found = d.fifos.find(id);
    if (found == d.fifos.end()) return nullptr;
    FifoRef fifo = std::move(found->second);
    d.fifos.erase(found);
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

// steady_clock is the monotonic clock, the one futex deadlines are read on.
uint64_t sFutexDeadline(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return aFUTEX_NO_DEADLINE;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

// At the deadline the condition is tested once more. Without a deadline the wait is untimed,
// so no conversion of the far-future time point to the OS clock can misbehave.
template <typename Condition>
bool sWaitOn(std::condition_variable_any& signal, std::unique_lock<FifoLock>& held,
             Clock::time_point deadline, Condition condition) {
    if (deadline == Clock::time_point::max()) {
        signal.wait(held, condition);
        return true;
    }
    return signal.wait_until(held, deadline, condition);
}

template <typename Condition>
void sWait(packetFifo& fifo, std::unique_lock<FifoLock>& held, Clock::time_point deadline,
           Condition condition) {
    if (condition()) return;
    ++fifo.waiters;
    sWaitOn(fifo.notEmpty, held, deadline, condition);
    --fifo.waiters;
}

void _waitUntilNotEmpty(std::unique_lock<FifoLock>& held, Clock::time_point deadline,
                        packetFifo& fifo) {
    sWait(fifo, held, deadline, [&fifo] { return !fifo.queue.empty() || !fifo.open.load(); });
}

// A packet that cannot be copied stays queued, so the caller may try again. A claim on the
// packet taken is settled at once.
aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Position at) {
    aPacket* copy = aPacket_Copy(at->packet.get());
    if (!copy) return nullptr;
    fifo.queue.erase(at);
    fifo.settleClaims();
    return copy;
}

// A caller's predicate that throws rejects that packet: the caller's wait goes on.
bool sAccepts(aPacketPredicate predicate, const aPacket* packet, const void* ref) {
    try {
        return predicate(packet, ref);
    } catch (...) {
        return false;
    }
}

// Under lock: offers the packets queued after `self.seen` to the predicate, oldest first,
// and returns the first accepted, or the end (everything up to the newest then counts as
// seen: what is not queued is gone).
packetFifo::Position sOfferUnseen(packetFifo& fifo, MatchWaiter& self, aPacketPredicate predicate,
                                  const void* ref) {
    auto at = std::partition_point(fifo.queue.begin(), fifo.queue.end(),
                                   [&self](const QueuedPacket& q) { return q.id <= self.seen; });
    for (; at != fifo.queue.end(); ++at) {
        self.seen = at->id;
        if (sAccepts(predicate, at->packet.get(), ref)) return at;
    }
    self.seen = fifo.newest();
    return at;
}

// The waiter's place in the wait order, from its first look at the queue until it returns,
// however it leaves: claims behind it no longer wait for it.
class WaitPlace {
  public:
    WaitPlace(packetFifo& fifo, MatchWaiter& self) : mFifo(fifo), mSelf(self) {
        if (fifo.spareSlots.empty()) {
            fifo.slots.push_back(std::make_unique<WakeSlot>());
            fifo.spareSlots.push_back(fifo.slots.back().get());
        }
        self.slot = fifo.spareSlots.back();
        fifo.spareSlots.pop_back();
        fifo.matchWaiters.push_back(&self);
    }
    ~WaitPlace() {
        if (mSelf.claim != 0) mFifo.claims--;
        if (mSelf.queued) std::erase(mFifo.toWake, &mSelf);
        std::erase(mFifo.matchWaiters, &mSelf);
        mFifo.spareSlots.push_back(mSelf.slot);
        mFifo.settleClaims();
    }
    void claim(uint64_t id) {
        mSelf.claim = id;
        mSelf.decided = false;
        mFifo.claims++;
    }
    void drop() {
        mSelf.claim = 0;
        mFifo.claims--;
    }
    // Wakes the next sleepers in line once the lock is let go, then sleeps until woken, or
    // until the deadline (false). It may also return for nothing: the caller looks again.
    bool sleep(std::unique_lock<FifoLock>& held, Clock::time_point deadline) {
        const Wakes wakes = mFifo.takeSleepers();
        mSelf.asleep = true;
        const uint32_t before = mSelf.slot->current();
        held.unlock();
        wakes.signal();
        const bool inTime = aFutex_Wait(&mSelf.slot->word, before, sFutexDeadline(deadline));
        held.lock();
        if (!mSelf.asleep) return true; // woken, if only just
        mSelf.asleep = false;
        return inTime;
    }
    WaitPlace(const WaitPlace&) = delete;
    WaitPlace& operator=(const WaitPlace&) = delete;

  private:
    packetFifo& mFifo;
    MatchWaiter& mSelf;
};

// Each packet is offered at most once per call, always on the caller's thread under the
// FIFO's lock, and a waiter takes a packet in the same hold of the lock as it learns that
// nobody before it wants it: nobody else can take a packet that a predicate has accepted
// while its waiter is first in line for it. A claim outlives the deadline: the waiters before
// it are awake and judging, and its packet came in time.
aPacket* _awaitAccepted(std::unique_lock<FifoLock>& held, Clock::time_point deadline,
                        packetFifo& fifo, aPacketPredicate predicate, const void* ref,
                        Wakes& after) {
    MatchWaiter self;
    WaitPlace place(fifo, self);
    // Whoever was woken wakes the next sleepers as it leaves too, once the lock is let go.
    const auto leave = [&](aPacket* packet) {
        after = fifo.takeSleepers();
        return packet;
    };
    bool expired = false;
    for (;;) {
        if (!fifo.open.load()) return nullptr;
        if (self.claim != 0) {
            if (!self.decided) {
                place.sleep(held, Clock::time_point::max());
                continue;
            }
            const uint64_t id = self.claim;
            self.decided = false;
            const Standing now = fifo.holds(id) ? fifo.standing(self, id) : Standing::Lost;
            if (now == Standing::Wait) continue;
            place.drop();
            if (now == Standing::Take) {
                const auto at =
                    std::partition_point(fifo.queue.begin(), fifo.queue.end(),
                                         [id](const QueuedPacket& q) { return q.id < id; });
                if (aPacket* packet = _stealPacketFromFifo(fifo, at)) return leave(packet);
            }
            continue; // the packets after the claim
        }
        const auto found = sOfferUnseen(fifo, self, predicate, ref);
        if (found != fifo.queue.end()) {
            switch (fifo.standing(self, found->id)) {
            case Standing::Take:
                if (aPacket* packet = _stealPacketFromFifo(fifo, found)) return leave(packet);
                break;
            case Standing::Wait:
                place.claim(found->id);
                break;
            case Standing::Lost:
                break;
            }
            fifo.settleClaims();
            continue;
        }
        fifo.settleClaims();
        // A packet that came with the deadline still counts: the loop offers it first.
        if (expired) return leave(nullptr);
        if (fifo.newest() > self.seen) continue;
        expired = !place.sleep(held, deadline);
    }
}

} // namespace

extern "C" {

aPacketFifoId aPacketFifo_Create(void) {
    try {
        FifoRef fifo = std::make_shared<packetFifo>();
        FifoDictionary& d = sDictionary();
        std::lock_guard<std::mutex> held(d.lock);
        for (;;) {
            const aPacketFifoId id = d.sequentialId.fetch_add(1);
            // 0 names no FIFO; after a wrap of the counter, skip ids still in use.
            if (id != 0 && d.fifos.emplace(id, fifo).second) return id;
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
            std::lock_guard<FifoLock> held(fifo->lock);
            fifo->queue.clear();
            fifo->open.store(false);
            fifo->wakeMatchWaiters();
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
        std::lock_guard<FifoLock> held(fifo->lock);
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
        std::unique_lock<FifoLock> held(fifo->lock);
        // Destroyed between the look-up and here: nobody could ever take the packet out.
        if (!fifo->open.load()) return aErrParam;
        PacketOwner copy(aPacket_Copy(packet));
        if (!copy) return aErrParam;
        // A full FIFO keeps what it holds: the caller learns that this packet was not queued
        // (or, for a queue nobody may be reading, the oldest packet gives way).
        const size_t bound = aPACKETFIFO_MAX_PACKETS +
                             (overflow == Overflow::Reserve ? aPACKETFIFO_RESERVED_PACKETS : 0);
        if (fifo->queue.size() >= bound) {
            if (overflow != Overflow::DropOldest) return aErrOverrun;
            fifo->queue.pop_front();
            fifo->settleClaims();
            if (dropped) ++*dropped;
        }
        try {
            fifo->queue.push_back({fifo->nextId, std::move(copy)});
        } catch (...) {
            return aErrResource;
        }
        ++fifo->nextId;
        const bool wake = fifo->waiters > 0;
        fifo->lineUpSleepers();
        const Wakes wakes = fifo->takeSleepers();
        held.unlock();
        if (wake) fifo->notEmpty.notify_all();
        wakes.signal();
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
        std::lock_guard<FifoLock> held(fifo->lock);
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
        std::unique_lock<FifoLock> held(fifo->lock);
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
        std::unique_lock<FifoLock> held(fifo->lock);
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
        { std::lock_guard<FifoLock> held(fifo->lock); }
        fifo->notEmpty.notify_all();
    } catch (...) {
    }
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketPredicate predicate, const void* ref) {
    if (!predicate) return nullptr;
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        std::lock_guard<FifoLock> held(fifo->lock);
        for (auto at = fifo->queue.begin(); at != fifo->queue.end(); ++at)
            if (sAccepts(predicate, at->packet.get(), ref)) return _stealPacketFromFifo(*fifo, at);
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
        Wakes after;
        aPacket* packet = nullptr;
        {
            std::unique_lock<FifoLock> held(fifo->lock);
            packet = _awaitAccepted(held, deadline, *fifo, predicate, ref, after);
        }
        after.signal();
        return packet;
    } catch (...) {
        return nullptr;
    }
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketPredicate predicate, const void* ref) {
    if (!predicate) return 0;
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return 0;
        std::lock_guard<FifoLock> held(fifo->lock);
        packetFifo::Queue& queue = fifo->queue;
        const size_t before = queue.size();
        std::vector<bool> accepted;
        accepted.reserve(before);
        for (const QueuedPacket& element : queue)
            accepted.push_back(sAccepts(predicate, element.packet.get(), ref));
        // Kept packets move forward in order; moving onto an accepted one frees it.
        auto kept = queue.begin();
        size_t index = 0;
        for (auto at = queue.begin(); at != queue.end(); ++at, ++index) {
            if (accepted[index]) continue;
            if (kept != at) *kept = std::move(*at);
            ++kept;
        }
        fifo->queue.erase(kept, queue.end());
        fifo->settleClaims();
        return before - queue.size();
    } catch (...) {
        return 0;
    }
}

} // extern "C"
