// Packet FIFOs: a process-wide table from id to shared queue, classes inside and a C
// interface outside, so that no exception and no pointer to a queue ever leaves this file.
#include "packetfifo.h"
#include "packetfifoInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "aFutex.h"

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
// predicate what it has not seen yet. They judge with the FIFO's lock held shared, side by
// side, so that no waiter's turn waits for another's wake-up; puts and takes hold it alone.
// The first to begin waiting has the first claim: a waiter whose predicate accepts a packet
// that an earlier waiter has yet to judge sleeps until they have (or until its own deadline),
// and takes the packet unless one before it accepted it too.
//
// Waking a sleeping thread costs its waker microseconds (more on a virtual machine), so a put
// wakes only the first kFanOut sleepers with news, and every sleeper woken wakes the next
// kFanOut before it looks at the queue: all are awake after a few steps, the cost shared. The
// sleepers are found by a cursor over the FIFO's list of them that the woken move on together,
// so that no lock is passed from one to the next.
constexpr size_t kFanOut = 3;

// A waiter's wake-up word, owned by the FIFO, so that a waker may signal it after letting go of
// the locks even if its waiter has left meanwhile (a later user of the slot wakes for nothing).
struct WakeSlot {
    std::atomic<uint32_t> word{0};
};

// The futex calls take the word's address; std::atomic<uint32_t> is the bare word.
const uint32_t* sWord(const std::atomic<uint32_t>& word) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<const uint32_t*>(&word);
}

// A thread in one of the FIFO's waits, with the slot it sleeps on. A waker reads its fields
// with the FIFO's lock held in either mode, so the thread cannot leave meanwhile.
struct Sleeper {
    WakeSlot* slot = nullptr;
    std::atomic<bool> asleep{false};  // from its last look until a waker takes it
    std::atomic<uint64_t> sleptAt{0}; // the FIFO's rings when it last looked
};

struct MatchWaiter : Sleeper {
    uint64_t ticket = 0;         // its place in the line: lower began waiting earlier
    uint64_t seen = 0;           // the id last offered to its predicate, or known to be gone
    uint64_t claim = 0;          // the packet its predicate accepted, until it takes it or loses it
    bool registered = false;     // among the claimants, asleep until those before it judged
    std::atomic<int> pending{0}; // while registered: waiters before it yet to judge its claim
};

// What a waiter whose predicate accepted a packet may do with it.
enum class Standing { Take, Wait, Lost };

// Slots taken to be signalled, by the caller once it has let go of the lock if it holds it alone.
struct Wakes {
    WakeSlot* slots[kFanOut] = {};
    size_t count = 0;
    void signal() const {
        for (size_t i = 0; i < count; i++)
            aFutex_Wake(sWord(slots[i]->word), 1);
    }
};

uint64_t sNanoseconds(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return aFUTEX_NO_DEADLINE;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

class packetFifo {
  public:
    using Queue = std::deque<QueuedPacket>;
    using Position = Queue::iterator;

    Queue queue;
    std::shared_mutex lock;
    std::atomic<bool> open{true};
    uint64_t nextId = 1;                          // under lock: the id of the next put
    uint64_t nextTicket = 1;                      // under lock: the place of the next waiter
    std::vector<MatchWaiter*> matchWaiters;       // changed under the lock alone, in line order
    std::vector<MatchWaiter*> claimants;          // changed under the lock alone
    std::vector<std::unique_ptr<WakeSlot>> slots; // under the lock alone: every slot ever made
    std::vector<WakeSlot*> spareSlots;            // under the lock alone: those no waiter holds
    std::vector<Sleeper*> sleepers; // changed under the lock alone, in the order they came
    uint64_t rings = 0; // under the lock alone: puts, wakes of the waiters and the end so far
    std::atomic<size_t> cursor{0}; // moved under the lock: the next sleeper to look at

    uint64_t newest() const { return nextId - 1; }
    bool holds(uint64_t id) const {
        auto at = std::partition_point(queue.begin(), queue.end(),
                                       [id](const QueuedPacket& q) { return q.id < id; });
        return at != queue.end() && at->id == id;
    }
    // Under the lock alone. A waiter before `self` that accepted the packet too has it first;
    // while one has yet to judge it (counted in *unjudged), `self` waits, unless its deadline
    // has passed: then it takes what nobody before it accepted.
    Standing standing(const MatchWaiter& self, uint64_t id, bool expired, int* unjudged) const {
        int before = 0;
        for (const MatchWaiter* w : matchWaiters) {
            if (w == &self) break;
            if (w->claim == id) return Standing::Lost;
            if (w->seen < id) before++;
        }
        *unjudged = before;
        return before == 0 || expired ? Standing::Take : Standing::Wait;
    }
    // Under the lock, shared or alone, by a waiter that has judged the packets after `from` up
    // to its `seen` (or left without judging them): the claimants behind it that were waiting
    // for that learn so, and the last one a claimant waited for wakes it.
    void judged(const MatchWaiter& self, uint64_t from) {
        for (MatchWaiter* c : claimants)
            if (c->ticket > self.ticket && from < c->claim && c->claim <= self.seen &&
                c->pending.fetch_sub(1) == 1)
                wakeNow(*c->slot);
    }
    // Under the lock alone. A packet that a waiting predicate has accepted is spoken for: other
    // takers pass it by, as if its waiter had taken it in the same hold of the lock as its
    // predicate accepted it (the predicate may have kept data of it).
    bool claimed(uint64_t id) const {
        return std::any_of(matchWaiters.begin(), matchWaiters.end(),
                           [id](const MatchWaiter* w) { return w->claim == id; });
    }
    Position oldestUnclaimed() {
        return std::find_if(queue.begin(), queue.end(),
                            [this](const QueuedPacket& q) { return !claimed(q.id); });
    }
    // Under the lock alone, after packets left the queue: claimants whose packet went.
    void wakeLostClaimants() {
        for (MatchWaiter* c : claimants)
            if (!holds(c->claim)) wakeNow(*c->slot);
    }
    // Under the lock, so that the sleeper cannot have left; the wake call makes no memory access.
    static void wakeNow(WakeSlot& slot) {
        slot.word.fetch_add(1);
        aFutex_Wake(sWord(slot.word), 1);
    }

    // Under the lock alone.
    WakeSlot* takeSlot() {
        if (spareSlots.empty()) {
            slots.push_back(std::make_unique<WakeSlot>());
            spareSlots.push_back(slots.back().get());
        }
        WakeSlot* slot = spareSlots.back();
        spareSlots.pop_back();
        return slot;
    }
    void giveSlot(WakeSlot* slot) { spareSlots.push_back(slot); }

    // Under the lock alone.
    void joinSleepers(Sleeper& s) { sleepers.push_back(&s); }
    // Under the lock alone. A leaver moves those after it one place forward: a round of wakes
    // under way starts over (those awake or with no news are passed by), the leaver taking the
    // first turn.
    Wakes leaveSleepers(Sleeper& s) {
        const bool roundUnderWay = cursor.load() < sleepers.size();
        std::erase(sleepers, &s);
        if (!roundUnderWay) return {};
        cursor = 0;
        return takeSleepers();
    }
    // Under the lock, shared or alone: the value its slot's word must keep for `s` to sleep;
    // the next ring wakes it.
    uint32_t goToSleep(Sleeper& s) {
        s.sleptAt = rings;
        const uint32_t word = s.slot->word.load();
        s.asleep = true;
        return word;
    }
    // Under the lock alone, after a put: every sleeper has news. The first few are taken to be
    // signalled by the caller; those woken take the next.
    Wakes ring() {
        rings++;
        cursor = 0;
        return takeSleepers();
    }
    // Under the lock, shared or alone, once awake however it woke: the next sleepers with news,
    // taken to be signalled by the caller.
    Wakes awoke(Sleeper& s) {
        s.asleep = false;
        return takeSleepers();
    }
    // Under the lock alone, at the FIFO's end: every sleeper, at once.
    void wakeEverySleeper() {
        for (Sleeper* s : sleepers)
            if (s->asleep.exchange(false)) wakeNow(*s->slot);
        for (MatchWaiter* c : claimants)
            wakeNow(*c->slot);
    }

  private:
    // Under the lock. The slot's word changes now, so that its sleeper cannot go to sleep
    // past it; the signal may wait until the lock is let go.
    Wakes takeSleepers() {
        Wakes wakes;
        while (wakes.count < kFanOut) {
            const size_t at = cursor.fetch_add(1);
            if (at >= sleepers.size()) break;
            Sleeper* s = sleepers[at];
            if (!s->asleep.load() || s->sleptAt.load() == rings || !s->asleep.exchange(false))
                continue;
            s->slot->word.fetch_add(1);
            wakes.slots[wakes.count++] = s->slot;
        }
        return wakes;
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

// The FIFO's lock as a waiter holds it: alone (to change the queue or the line) or shared (to
// judge packets beside other waiters), or not at all while asleep.
class FifoHold {
  public:
    explicit FifoHold(std::shared_mutex& lock) : mLock(lock) { alone(); }
    ~FifoHold() { release(); }
    void alone() {
        if (mMode == Mode::Alone) return;
        release();
        mLock.lock();
        mMode = Mode::Alone;
    }
    void shared() {
        release();
        mLock.lock_shared();
        mMode = Mode::Shared;
    }
    void release() {
        if (mMode == Mode::Alone) mLock.unlock();
        if (mMode == Mode::Shared) mLock.unlock_shared();
        mMode = Mode::None;
    }
    bool isAlone() const { return mMode == Mode::Alone; }
    FifoHold(const FifoHold&) = delete;
    FifoHold& operator=(const FifoHold&) = delete;

  private:
    enum class Mode { None, Shared, Alone };
    std::shared_mutex& mLock;
    Mode mMode = Mode::None;
};

// Held, the caller sleeps until the next put (or the FIFO's end, or a wake of its waiters) or
// the deadline (false), and wakes holding the lock again, alone or shared. At the deadline
// the caller's condition is tested once more.
bool sSleep(packetFifo& fifo, FifoHold& hold, Sleeper& self, Clock::time_point deadline,
            bool alone) {
    const uint32_t word = fifo.goToSleep(self);
    hold.release();
    const bool inTime = aFutex_Wait(sWord(self.slot->word), word, sNanoseconds(deadline));
    hold.shared();
    fifo.awoke(self).signal();
    if (alone) hold.alone();
    return inTime;
}

// A plain wait: the lock is held alone whenever the condition is tested.
template <typename Condition>
void sWait(packetFifo& fifo, FifoHold& hold, Clock::time_point deadline, Condition condition) {
    if (condition()) return;
    Sleeper self;
    self.slot = fifo.takeSlot();
    fifo.joinSleepers(self);
    while (!condition() && sSleep(fifo, hold, self, deadline, true)) {
    }
    fifo.leaveSleepers(self).signal();
    fifo.giveSlot(self.slot);
}

void _waitUntilNotEmpty(FifoHold& hold, Clock::time_point deadline, packetFifo& fifo) {
    sWait(fifo, hold, deadline,
          [&fifo] { return fifo.oldestUnclaimed() != fifo.queue.end() || !fifo.open.load(); });
}

// Under the lock alone. A packet that cannot be copied stays queued, so the caller may try
// again.
aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Position at) {
    aPacket* copy = aPacket_Copy(at->packet.get());
    if (!copy) return nullptr;
    fifo.queue.erase(at);
    fifo.wakeLostClaimants();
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

// Under the lock, shared or alone: offers the packets queued after `self.seen` to the
// predicate, oldest first, up to the first it accepts, which becomes the caller's claim (true).
// Without one, everything up to the newest counts as seen: what is not queued is gone. A
// claim is marked before the packet counts as seen, so whoever finds it judged finds it
// claimed.
bool sOfferUnseen(packetFifo& fifo, MatchWaiter& self, aPacketPredicate predicate,
                  const void* ref) {
    const uint64_t from = self.seen;
    auto at = std::partition_point(fifo.queue.begin(), fifo.queue.end(),
                                   [from](const QueuedPacket& q) { return q.id <= from; });
    bool accepted = false;
    for (; at != fifo.queue.end() && !accepted; ++at) {
        if (sAccepts(predicate, at->packet.get(), ref)) {
            self.claim = at->id;
            accepted = true;
        }
        self.seen = at->id;
    }
    if (!accepted) self.seen = fifo.newest();
    fifo.judged(self, from);
    return accepted;
}

// The waiter's place in the line, from its first look at the queue until it returns, however
// it leaves: claims behind it no longer wait for it.
class WaitPlace {
  public:
    WaitPlace(packetFifo& fifo, MatchWaiter& self, FifoHold& hold)
        : mFifo(fifo), mSelf(self), mHold(hold) {
        self.ticket = fifo.nextTicket++;
        self.slot = fifo.takeSlot();
        fifo.matchWaiters.push_back(&self);
        fifo.joinSleepers(self);
    }
    ~WaitPlace() {
        mHold.alone();
        unregister();
        std::erase(mFifo.matchWaiters, &mSelf);
        mFifo.leaveSleepers(mSelf).signal();
        // Left with a claim it did not take (the FIFO's end, no memory for the copy): plain
        // takers that passed the packet by may have it now.
        if (mSelf.claim != 0 && mFifo.holds(mSelf.claim) && !mFifo.claimed(mSelf.claim))
            mFifo.ring().signal();
        // What it never judged, it never will.
        const uint64_t judgedUpTo = mSelf.seen;
        mSelf.seen = UINT64_MAX;
        mFifo.judged(mSelf, judgedUpTo);
        mFifo.giveSlot(mSelf.slot);
    }
    // Under the lock alone: sleeps as a claimant until the waiters before it that are yet to
    // judge its claim have (or have left), its packet goes, or the deadline passes (false).
    // Returns with the lock held alone.
    bool awaitJudges(int unjudged, Clock::time_point deadline) {
        mSelf.pending = unjudged;
        mSelf.registered = true;
        mFifo.claimants.push_back(&mSelf);
        bool inTime = true;
        while (inTime && mSelf.pending.load() > 0 && mFifo.open.load() &&
               mFifo.holds(mSelf.claim)) {
            const uint32_t word = mSelf.slot->word.load();
            mHold.release();
            inTime = aFutex_Wait(sWord(mSelf.slot->word), word, sNanoseconds(deadline));
            mHold.alone();
        }
        unregister();
        return inTime;
    }
    WaitPlace(const WaitPlace&) = delete;
    WaitPlace& operator=(const WaitPlace&) = delete;

  private:
    void unregister() {
        if (!mSelf.registered) return;
        std::erase(mFifo.claimants, &mSelf);
        mSelf.registered = false;
    }
    packetFifo& mFifo;
    MatchWaiter& mSelf;
    FifoHold& mHold;
};

// Each packet is offered at most once per call, always on the caller's thread under the
// FIFO's lock, and a waiter takes a packet in the same hold of the lock as it learns that
// nobody before it wants it: nobody else can take a packet that a predicate has accepted
// while its waiter is first in line for it. The first look is made with the lock held alone,
// in the same hold as the waiter joins the line.
aPacket* _awaitAccepted(FifoHold& hold, Clock::time_point deadline, packetFifo& fifo,
                        aPacketPredicate predicate, const void* ref) {
    MatchWaiter self;
    WaitPlace place(fifo, self, hold);
    bool expired = false;
    for (;;) {
        if (!fifo.open.load()) return nullptr;
        if (self.claim == 0) {
            if (sOfferUnseen(fifo, self, predicate, ref)) {
                hold.alone(); // to take it, or to learn that it must wait
                continue;
            }
            // A packet that came with the deadline still counts: it was offered just now.
            if (expired) return nullptr;
            expired = !sSleep(fifo, hold, self, deadline, false);
            continue;
        }
        // A claim: settled with the lock held alone.
        const uint64_t id = self.claim;
        int unjudged = 0;
        const Standing now =
            fifo.holds(id) ? fifo.standing(self, id, expired, &unjudged) : Standing::Lost;
        if (now == Standing::Wait) {
            expired = !place.awaitJudges(unjudged, deadline);
            continue;
        }
        self.claim = 0;
        if (now == Standing::Take) {
            const auto at = std::partition_point(fifo.queue.begin(), fifo.queue.end(),
                                                 [id](const QueuedPacket& q) { return q.id < id; });
            if (aPacket* packet = _stealPacketFromFifo(fifo, at)) return packet;
        }
        // On with the packets after it; after the deadline, only those already queued.
        if (expired && fifo.newest() == self.seen) return nullptr;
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
            std::lock_guard<std::shared_mutex> held(fifo->lock);
            fifo->queue.clear();
            fifo->open.store(false);
            fifo->wakeEverySleeper();
        }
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
        std::shared_lock<std::shared_mutex> held(fifo->lock);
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
        std::unique_lock<std::shared_mutex> held(fifo->lock);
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
            fifo->wakeLostClaimants();
            if (dropped) ++*dropped;
        }
        try {
            fifo->queue.push_back({fifo->nextId, std::move(copy)});
        } catch (...) {
            return aErrResource;
        }
        ++fifo->nextId;
        const Wakes wakes = fifo->ring();
        held.unlock();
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
        std::lock_guard<std::shared_mutex> held(fifo->lock);
        const auto oldest = fifo->oldestUnclaimed();
        return oldest == fifo->queue.end() ? nullptr : _stealPacketFromFifo(*fifo, oldest);
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint64_t timeoutMs) {
    try {
        const Clock::time_point deadline = sDeadline(timeoutMs);
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        FifoHold hold(fifo->lock);
        _waitUntilNotEmpty(hold, deadline, *fifo);
        const auto oldest = fifo->oldestUnclaimed();
        return oldest == fifo->queue.end() ? nullptr : _stealPacketFromFifo(*fifo, oldest);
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
        FifoHold hold(fifo->lock);
        sWait(*fifo, hold, deadline, [&] {
            return fifo->oldestUnclaimed() != fifo->queue.end() || !fifo->open.load() ||
                   (cancelled && cancelled(ref));
        });
        return fifo->oldestUnclaimed() != fifo->queue.end();
    } catch (...) {
        return false;
    }
}

void aPacketFifo_WakeWaiters(aPacketFifoId id) {
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return;
        // Ringing under the lock orders the waker's change before a waiter's next test of it.
        // Callers awaiting a match wake for nothing new and sleep again.
        Wakes wakes;
        {
            std::lock_guard<std::shared_mutex> held(fifo->lock);
            wakes = fifo->ring();
        }
        wakes.signal();
    } catch (...) {
    }
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketPredicate predicate, const void* ref) {
    if (!predicate) return nullptr;
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::shared_mutex> held(fifo->lock);
        for (auto at = fifo->queue.begin(); at != fifo->queue.end(); ++at)
            if (!fifo->claimed(at->id) && sAccepts(predicate, at->packet.get(), ref))
                return _stealPacketFromFifo(*fifo, at);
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
        FifoHold hold(fifo->lock);
        return _awaitAccepted(hold, deadline, *fifo, predicate, ref);
    } catch (...) {
        return nullptr;
    }
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketPredicate predicate, const void* ref) {
    if (!predicate) return 0;
    try {
        FifoRef fifo = sGetFifo(id);
        if (!fifo) return 0;
        std::lock_guard<std::shared_mutex> held(fifo->lock);
        packetFifo::Queue& queue = fifo->queue;
        const size_t before = queue.size();
        std::vector<bool> accepted;
        accepted.reserve(before);
        for (const QueuedPacket& element : queue)
            accepted.push_back(!fifo->claimed(element.id) &&
                               sAccepts(predicate, element.packet.get(), ref));
        // Kept packets move forward in order; moving onto an accepted one frees it.
        auto kept = queue.begin();
        size_t index = 0;
        for (auto at = queue.begin(); at != queue.end(); ++at, ++index) {
            if (accepted[index]) continue;
            if (kept != at) *kept = std::move(*at);
            ++kept;
        }
        fifo->queue.erase(kept, queue.end());
        fifo->wakeLostClaimants();
        return before - queue.size();
    } catch (...) {
        return 0;
    }
}

} // extern "C"
