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
// predicate what it has not seen yet; the first whose predicate accepts a packet takes it in
// the same hold of the lock, so a packet a predicate accepted is its caller's. Waiters are not
// ordered among themselves.
//
// A put never takes the lock under which predicates run: it appends its packet to an inbox
// under a lock of its own that no caller code runs under, and the judging side moves the inbox
// into the queue when it looks. So a put costs the same beside many waiters as beside none, and
// a caller whose packet is queued takes it on its first look, whoever else waits.
//
// Waking a sleeping thread costs its waker microseconds (more on a virtual machine), so a put
// wakes only the first sleeper, and every waiter that wakes wakes the next kFanOut as it sleeps
// again or leaves, once it has looked at the queue: all are awake after a few steps, the cost
// shared among them as a tree, none of it the putter's beyond one wake-up, as a put with a
// single waiter costs.
constexpr size_t kFanOut = 3;
constexpr size_t kPutWakes = 1;

// The FIFO's locks. A put's waiters all want the judging lock at once, each briefly, so a
// thread that finds it taken spins a little before it sleeps: handing it to a sleeper would
// cost a wake-up each, in series, the very cost the waiters' wake-ups are spread out to avoid.
// The inbox's lock is held for a few instructions only.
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

// A waiter's wake-up, owned by the FIFO, so that one may be signalled after the inbox's lock is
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
    uint64_t seen = 0;   // under the judging lock: the id last offered, or known to be gone
    bool asleep = false; // under the inbox lock: in the line of sleepers, not yet woken
    WakeSlot* slot = nullptr;
};

// Sleepers taken from the line under the inbox lock, signalled once it is let go.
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

    // The judging side, under `lock`: the queue in id order and what waiters need.
    FifoLock lock;
    Queue queue;
    uint64_t takenIn = 0;                         // the newest id moved into the queue
    std::condition_variable_any notEmpty;         // plain waits, with `lock`
    std::vector<std::unique_ptr<WakeSlot>> slots; // every slot ever made
    std::vector<WakeSlot*> spareSlots;            // those no waiter holds

    // The putting side, under `inLock`, taken after `lock` when both are held.
    FifoLock inLock;
    std::vector<QueuedPacket> inbox;
    uint64_t nextId = 1;               // the id of the next put
    std::deque<MatchWaiter*> sleepers; // in the order they fell asleep
    size_t due = 0;                    // the first `due` sleepers have a put to judge
    size_t pendingDrops = 0;           // oldest packets that dropping puts gave up, not yet gone

    std::atomic<bool> open{true};   // cleared under both locks
    std::atomic<size_t> count{0};   // queued and in the inbox, less the pending drops
    std::atomic<int> plainWaits{0}; // callers in a plain wait: a put must take `lock` to wake them

    // Under `lock`: the inbox's packets join the queue.
    void takeIn() {
        std::lock_guard<FifoLock> held(inLock);
        takeInHeld();
    }
    // Under both locks. The oldest packets that dropping puts gave up go first, so that nobody
    // judges them: the queue's front, then the inbox's (whatever was taken meanwhile, the
    // count of packets left is right).
    void takeInHeld() {
        for (; pendingDrops > 0 && !queue.empty(); pendingDrops--)
            queue.pop_front();
        const size_t skip = std::min(pendingDrops, inbox.size());
        pendingDrops -= skip;
        for (size_t i = skip; i < inbox.size(); i++)
            queue.push_back(std::move(inbox[i]));
        inbox.clear();
        takenIn = nextId - 1;
    }
    // Under `inLock`: the next sleepers to wake, for the caller to signal once it lets go.
    Wakes takeSleepers(size_t most = kFanOut) {
        Wakes wakes;
        while (wakes.count < most && due > 0) {
            MatchWaiter* w = sleepers.front();
            sleepers.pop_front();
            due--;
            w->asleep = false;
            wakes.slots[wakes.count++] = w->slot;
        }
        return wakes;
    }
    // Under `inLock`: a waiter that left its sleep by itself (deadline, a stray wake-up).
    void leaveLine(MatchWaiter& w) {
        if (!w.asleep) return;
        w.asleep = false;
        auto at = std::find(sleepers.begin(), sleepers.end(), &w);
        if (at == sleepers.end()) return;
        if (static_cast<size_t>(at - sleepers.begin()) < due) due--;
        sleepers.erase(at);
    }
    // Under `lock`: a packet left the queue.
    void removed(Position at) {
        queue.erase(at);
        count--;
    }
    void wakeMatchWaiters() {
        for (const auto& slot : slots)
            slot->signal();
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

// A plain wait: a put that finds one under way takes the judging lock to wake it, so that
// it cannot miss a packet between its test and its sleep.
template <typename Condition>
void sWait(packetFifo& fifo, std::unique_lock<FifoLock>& held, Clock::time_point deadline,
           Condition condition) {
    ++fifo.plainWaits;
    if (!condition()) sWaitOn(fifo.notEmpty, held, deadline, condition);
    --fifo.plainWaits;
}

void _waitUntilNotEmpty(std::unique_lock<FifoLock>& held, Clock::time_point deadline,
                        packetFifo& fifo) {
    sWait(fifo, held, deadline, [&fifo] { return fifo.count.load() > 0 || !fifo.open.load(); });
    fifo.takeIn();
}

// The queued copy itself goes to the caller: nothing is allocated, nothing can fail, under the
// lock.
aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Position at) {
    aPacket* packet = at->packet.release();
    fifo.removed(at);
    return packet;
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
    self.seen = fifo.takenIn;
    return at;
}

// The waiter's wake-up slot, from its first look at the queue until it returns, however it
// leaves.
class WaitPlace {
  public:
    WaitPlace(packetFifo& fifo, MatchWaiter& self) : mFifo(fifo), mSelf(self) {
        if (fifo.spareSlots.empty()) {
            fifo.slots.push_back(std::make_unique<WakeSlot>());
            fifo.spareSlots.push_back(fifo.slots.back().get());
        }
        self.slot = fifo.spareSlots.back();
        fifo.spareSlots.pop_back();
    }
    ~WaitPlace() { mFifo.spareSlots.push_back(mSelf.slot); }
    // Sleeps until a put wakes it or until the deadline (false), unless packets came after
    // those it judged; passes the wake-ups on to the next sleepers first, once the locks are
    // let go. It may also return for nothing: the caller looks again.
    bool sleep(std::unique_lock<FifoLock>& held, Clock::time_point deadline) {
        const uint32_t before = mSelf.slot->current();
        Wakes wakes;
        bool fresh = false;
        {
            std::lock_guard<FifoLock> in(mFifo.inLock);
            fresh = mFifo.nextId - 1 > mSelf.seen || !mFifo.open.load();
            if (!fresh) {
                mSelf.asleep = true;
                mFifo.sleepers.push_back(&mSelf);
            }
            wakes = mFifo.takeSleepers();
        }
        held.unlock();
        wakes.signal();
        const bool inTime =
            fresh || aFutex_Wait(&mSelf.slot->word, before, sFutexDeadline(deadline));
        held.lock();
        std::lock_guard<FifoLock> in(mFifo.inLock);
        mFifo.leaveLine(mSelf);
        return inTime;
    }
    WaitPlace(const WaitPlace&) = delete;
    WaitPlace& operator=(const WaitPlace&) = delete;

  private:
    packetFifo& mFifo;
    MatchWaiter& mSelf;
};

// Each packet is offered at most once per call, always on the caller's thread under the
// judging lock, and a packet the predicate accepts is taken in the same hold of the lock.
aPacket* _awaitAccepted(std::unique_lock<FifoLock>& held, Clock::time_point deadline,
                        packetFifo& fifo, aPacketPredicate predicate, const void* ref,
                        Wakes& after) {
    MatchWaiter self;
    WaitPlace place(fifo, self);
    // Whoever was woken wakes the next sleepers as it leaves too, once the lock is let go.
    const auto leave = [&](aPacket* packet) {
        std::lock_guard<FifoLock> in(fifo.inLock);
        after = fifo.takeSleepers();
        return packet;
    };
    bool expired = false;
    for (;;) {
        if (!fifo.open.load()) return leave(nullptr);
        fifo.takeIn();
        const auto found = sOfferUnseen(fifo, self, predicate, ref);
        if (found != fifo.queue.end()) {
            return leave(_stealPacketFromFifo(fifo, found));
        }
        // A packet that came with the deadline still counts: the loop offers it first.
        if (expired) return leave(nullptr);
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
            std::lock_guard<FifoLock> in(fifo->inLock);
            fifo->queue.clear();
            fifo->inbox.clear();
            fifo->pendingDrops = 0;
            fifo->count = 0;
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
        return fifo->count.load();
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
        PacketOwner copy(aPacket_Copy(packet));
        if (!copy) return aErrParam;
        const size_t bound = aPACKETFIFO_MAX_PACKETS +
                             (overflow == Overflow::Reserve ? aPACKETFIFO_RESERVED_PACKETS : 0);
        Wakes wakes;
        {
            std::lock_guard<FifoLock> in(fifo->inLock);
            // Destroyed between the look-up and here: nobody could ever take the packet out.
            if (!fifo->open.load()) return aErrParam;
            // A full FIFO keeps what it holds: the caller learns that this packet was not queued
            // (or, for a queue nobody may be reading, the oldest packet gives way: it goes at
            // the judging side's next look, so that this put need not wait for predicates).
            const bool full = fifo->count.load() >= bound;
            if (full && overflow != Overflow::DropOldest) return aErrOverrun;
            try {
                fifo->inbox.push_back({fifo->nextId, std::move(copy)});
            } catch (...) {
                return aErrResource;
            }
            if (full) {
                fifo->pendingDrops++;
                --fifo->count;
                if (dropped) ++*dropped;
            }
            ++fifo->nextId;
            ++fifo->count;
            fifo->due = fifo->sleepers.size(); // every sleeper has this packet to judge
            wakes = fifo->takeSleepers(kPutWakes);
        }
        // A plain wait tests the count under the judging lock: taking it orders this put
        // before the waiter's test or after its sleep began.
        if (fifo->plainWaits.load() > 0) {
            { std::lock_guard<FifoLock> held(fifo->lock); }
            fifo->notEmpty.notify_all();
        }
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
        fifo->takeIn();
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
            return fifo->count.load() > 0 || !fifo->open.load() || (cancelled && cancelled(ref));
        });
        return fifo->count.load() > 0;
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
        fifo->takeIn();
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
        fifo->takeIn();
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
        fifo->count -= before - queue.size();
        return before - queue.size();
    } catch (...) {
        return 0;
    }
}

} // extern "C"
