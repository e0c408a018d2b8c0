// Packet FIFOs: ids, ownership of copies, the 1000-packet bound and its overflow policies,
// predicate searches, and waits with real threads (puts, time-outs, destruction, many producers and
// consumers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "Holders.h"
#include "packetfifo.h"
#include "packetfifoInternal.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using tftest::PacketPtr;

// A packet whose single data byte tells packets of the same address apart.
PacketPtr makePacket(uint8_t address, uint8_t tag = 0) {
    return PacketPtr(aPacket_CreateWithData(address, 1, &tag));
}

uint8_t tagOf(const aPacket* packet) {
    return packet->data[0];
}

// Records every packet offered; accepts the one whose tag is `accept` (none when negative)
// and fulfils `started` once `startAfter` packets have been offered.
struct Recorder {
    int accept = -1;
    size_t startAfter = 0;
    std::vector<uint8_t> seen;
    std::promise<void> started;
};

bool sRecord(const aPacket* packet, const void* ref) {
    auto* recorder = const_cast<Recorder*>(static_cast<const Recorder*>(ref));
    recorder->seen.push_back(tagOf(packet));
    if (recorder->startAfter && recorder->seen.size() == recorder->startAfter)
        recorder->started.set_value();
    return recorder->accept >= 0 && tagOf(packet) == recorder->accept;
}

bool sAcceptAll(const aPacket*, const void*) {
    return true;
}
bool sEvenAddress(const aPacket* packet, const void*) {
    return packet->address % 2 == 0;
}

std::vector<uint8_t> sequence(uint8_t first, uint8_t count) {
    std::vector<uint8_t> tags;
    for (uint8_t i = 0; i < count; i++)
        tags.push_back(static_cast<uint8_t>(first + i));
    return tags;
}

constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
// Never reached by a working FIFO; finite, so that a lost wake-up fails the test instead
// of hanging it.
constexpr uint64_t kPatient = 10'000;

class PacketFifoTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(fifo = aPacketFifo_Create(), 0u); }
    void TearDown() override {
        if (fifo) aPacketFifo_Destroy(&fifo);
    }
    void put(uint8_t address, uint8_t tag) {
        PacketPtr packet = makePacket(address, tag);
        ASSERT_EQ(aPacketFifo_Put(fifo, packet.get()), aErrNone);
    }
    // Takes every queued packet and returns their tags.
    std::vector<uint8_t> takeAll() {
        std::vector<uint8_t> tags;
        while (PacketPtr packet{aPacketFifo_Get(fifo)})
            tags.push_back(tagOf(packet.get()));
        return tags;
    }

    aPacketFifoId fifo = 0;
};

} // namespace

// The counter is process-wide, so the first ids are only visible in a fresh process.
TEST(PacketFifoIdsDeathTest, DrawnFromOneAndNeverReused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            aPacketFifoId first = aPacketFifo_Create();
            const aPacketFifoId firstValue = first;
            const aPacketFifoId second = aPacketFifo_Create();
            aPacketFifo_Destroy(&first);
            const aPacketFifoId third = aPacketFifo_Create();
            std::fprintf(stderr, "ids %llu %llu %llu\n", (unsigned long long)firstValue,
                         (unsigned long long)second, (unsigned long long)third);
            std::exit(firstValue == 1 && second == 2 && third == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PacketFifoIds, DestroyClearsTheIdAndRefusesBadAddresses) {
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    const aPacketFifoId kept = fifo;
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    EXPECT_EQ(fifo, 0u);

    aPacketFifoId stale = kept;
    EXPECT_EQ(aPacketFifo_Destroy(&stale), aErrNotFound);
    EXPECT_EQ(stale, kept);
    EXPECT_NE(aPacketFifo_Create(), kept);
}

TEST(PacketFifoIds, UnknownIdsAreRefusedByEveryOperation) {
    aPacketFifoId destroyed = aPacketFifo_Create();
    const aPacketFifoId destroyedValue = destroyed;
    {
        PacketPtr packet = makePacket(0x02);
        ASSERT_EQ(aPacketFifo_Put(destroyed, packet.get()), aErrNone);
    }
    ASSERT_EQ(aPacketFifo_Destroy(&destroyed), aErrNone);

    const aPacketFifoId unknown[] = {0, destroyedValue, std::numeric_limits<aPacketFifoId>::max()};
    PacketPtr packet = makePacket(0x02);
    for (aPacketFifoId id : unknown) {
        SCOPED_TRACE(id);
        EXPECT_EQ(aPacketFifo_Put(id, packet.get()), aErrParam);
        EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
        EXPECT_EQ(aPacketFifo_Get(id), nullptr);
        EXPECT_EQ(aPacketFifo_GetFirst(id, sAcceptAll, nullptr), nullptr);
        EXPECT_EQ(aPacketFifo_DrainPackets(id, sAcceptAll, nullptr), 0u);
        // Must not wait for a FIFO that does not exist.
        EXPECT_EQ(aPacketFifo_Await(id, kForever), nullptr);
        EXPECT_EQ(aPacketFifo_AwaitFirst(id, sAcceptAll, nullptr, kForever), nullptr);
        aPacketFifoId copy = id;
        EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
        EXPECT_EQ(copy, id);
    }
}

TEST_F(PacketFifoTest, HandsOutFreshCopiesInPutOrder) {
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
    PacketPtr a = makePacket(0x02, 'A'), b = makePacket(0x04, 'B'), c = makePacket(0x06, 'C');
    for (const PacketPtr& p : {std::cref(a), std::cref(b), std::cref(c)})
        ASSERT_EQ(aPacketFifo_Put(fifo, p.get()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);

    for (const PacketPtr& mine : {std::cref(a), std::cref(b), std::cref(c)}) {
        PacketPtr got{aPacketFifo_Get(fifo)};
        ASSERT_NE(got, nullptr);
        EXPECT_NE(got.get(), mine.get());
        EXPECT_TRUE(aPacket_IsComplete(got.get()));
        EXPECT_EQ(got->address, mine->address);
        EXPECT_EQ(tagOf(got.get()), tagOf(mine.get()));
        // The caller's packet stays valid and untouched.
        EXPECT_TRUE(aVALIDPACKET(mine.get()));
    }
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

TEST_F(PacketFifoTest, RefusesInvalidPackets) {
    PacketPtr wrongCheck = makePacket(0x02);
    wrongCheck->check = 0x1234;
    PacketPtr tooLong = makePacket(0x02);
    tooLong->length = aPACKET_MAX_DATA + 1;
    EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo, wrongCheck.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo, tooLong.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

// A full FIFO loses nothing silently: a plain put is refused and the queue stays whole,
// while the dropping put (for queues nobody may be reading) makes room at the old end.
TEST_F(PacketFifoTest, AFullFifoRefusesAPutAndKeepsItsPackets) {
    for (int i = 0; i < aPACKETFIFO_MAX_PACKETS; i++)
        put(0x02, static_cast<uint8_t>(i));
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
    PacketPtr extra = makePacket(0x02, 0xEE);
    EXPECT_EQ(aPacketFifo_Put(fifo, extra.get()), aErrOverrun);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);

    PacketPtr oldest{aPacketFifo_Get(fifo)};
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(tagOf(oldest.get()), 0) << "the refused put took nothing out";
    EXPECT_EQ(aPacketFifo_Put(fifo, extra.get()), aErrNone) << "room again after a take";
    std::vector<uint8_t> tags = takeAll();
    ASSERT_EQ(tags.size(), 1000u);
    EXPECT_EQ(tags.front(), 1);
    EXPECT_EQ(tags.back(), 0xEE);
}

TEST_F(PacketFifoTest, TheDroppingPutMakesRoomByDroppingTheOldest) {
    size_t dropped = 99;
    for (int i = 0; i < aPACKETFIFO_MAX_PACKETS; i++) {
        PacketPtr packet = makePacket(0x02, static_cast<uint8_t>(i));
        ASSERT_EQ(aPacketFifo_PutDroppingOldest(fifo, packet.get(), &dropped), aErrNone);
        EXPECT_EQ(dropped, 0u);
    }
    PacketPtr extra = makePacket(0x04, 0xEE);
    EXPECT_EQ(aPacketFifo_PutDroppingOldest(fifo, extra.get(), &dropped), aErrNone);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
    std::vector<uint8_t> tags = takeAll();
    ASSERT_EQ(tags.size(), 1000u);
    EXPECT_EQ(tags.front(), 1) << "packet 0 gave way";
    EXPECT_EQ(tags.back(), 0xEE);
}

TEST_F(PacketFifoTest, GetFirstTakesTheFirstAcceptedAndKeepsTheRestInOrder) {
    put(0x02, 'A');
    put(0x04, 'B');
    put(0x06, 'C');
    put(0x08, 'B');
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, nullptr, nullptr), nullptr);

    Recorder recorder;
    recorder.accept = 'B';
    PacketPtr got{aPacketFifo_GetFirst(fifo, sRecord, &recorder)};
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->address, 0x04);
    EXPECT_EQ(recorder.seen, (std::vector<uint8_t>{'A', 'B'}));

    recorder.accept = 'Z';
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, sRecord, &recorder), nullptr);
    EXPECT_EQ(takeAll(), (std::vector<uint8_t>{'A', 'C', 'B'}));
}

TEST_F(PacketFifoTest, DrainRemovesTheAcceptedOnesOfferingEachOnce) {
    const uint8_t addresses[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    for (uint8_t address : addresses)
        put(address, address);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, nullptr, nullptr), 0u);

    Recorder recorder; // accepts nothing: every packet is offered once and all stay
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sRecord, &recorder), 0u);
    EXPECT_EQ(recorder.seen, std::vector<uint8_t>(std::begin(addresses), std::end(addresses)));

    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sEvenAddress, nullptr), 3u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);
    put(0x09, 0x09); // the window follows the compacted queue
    EXPECT_EQ(takeAll(), (std::vector<uint8_t>{0x03, 0x05, 0x07, 0x09}));
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sAcceptAll, nullptr), 0u);
}

// Packets put while the call waits are offered as they come, none of them twice; a packet
// rejected by one call is offered again to the next.
TEST_F(PacketFifoTest, AwaitFirstOffersEachPacketOncePerCall) {
    for (uint8_t tag = 0; tag < 3; tag++)
        put(0x02, tag);
    Recorder recorder;
    recorder.accept = 5;
    recorder.startAfter = 3;
    std::future<void> started = recorder.started.get_future();
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(fifo, sRecord, &recorder, kPatient));
    });
    started.wait();
    put(0x02, 3);
    put(0x02, 4);
    put(0x02, 5);
    PacketPtr got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(tagOf(got.get()), 5);
    EXPECT_EQ(recorder.seen, sequence(0, 6));

    Recorder second;
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, sRecord, &second, 0), nullptr);
    EXPECT_EQ(second.seen, sequence(0, 5));

    Recorder timed;
    const auto begin = Clock::now();
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, sRecord, &timed, 100), nullptr);
    EXPECT_GE(Clock::now() - begin, 100ms);
    EXPECT_EQ(timed.seen, sequence(0, 5));
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 5u);
}

// Packets that the clearing removed before the waiter saw them are never offered; all others
// are offered in put order, none twice.
namespace {
struct Serials {
    std::vector<int> seen;
    std::promise<void> started;
};

bool sRecordSerial(const aPacket* packet, const void* ref) {
    auto* serials = const_cast<Serials*>(static_cast<const Serials*>(ref));
    if (serials->seen.empty()) serials->started.set_value();
    serials->seen.push_back(packet->data[0] << 8 | packet->data[1]);
    return packet->address == 0x04;
}
} // namespace

TEST_F(PacketFifoTest, AwaitFirstFollowsTheWindowAcrossAnOverflow) {
    auto putSerial = [this](uint8_t address, int serial) {
        const uint8_t data[2] = {static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
        PacketPtr packet{aPacket_CreateWithData(address, 2, data)};
        ASSERT_EQ(aPacketFifo_PutDroppingOldest(fifo, packet.get(), nullptr), aErrNone);
    };
    putSerial(0x02, 0);
    Serials serials;
    std::future<void> started = serials.started.get_future();
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(fifo, sRecordSerial, &serials, kPatient));
    });
    started.wait();
    // Past the bound: the oldest packets give way while the waiter walks the queue.
    for (int serial = 1; serial <= aPACKETFIFO_MAX_PACKETS + 50; serial++)
        putSerial(0x02, serial);
    putSerial(0x04, 5000);
    PacketPtr got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->address, 0x04);
    ASSERT_GE(serials.seen.size(), 2u);
    EXPECT_EQ(serials.seen.back(), 5000);
    for (size_t i = 1; i < serials.seen.size(); i++)
        EXPECT_GT(serials.seen[i], serials.seen[i - 1]) << "at " << i;
    // Queued (the oldest giving way) and then taken by the waiter.
    EXPECT_EQ(aPacketFifo_GetLength(fifo), size_t{aPACKETFIFO_MAX_PACKETS - 1});
}

// A packet that a waiter's predicate accepts (and so perhaps wrote the caller's record for) is
// taken by that waiter in the same hold of the lock: another caller racing for it either gets
// it before the predicate was offered it, or not at all. Never both, never neither.
namespace {
struct Claimant {
    std::atomic<bool> scanned{false};
    std::atomic<int> recorded{-1};
};

bool sClaim(const aPacket* packet, const void* ref) {
    auto* claimant = const_cast<Claimant*>(static_cast<const Claimant*>(ref));
    if (tagOf(packet) == 0) {
        claimant->scanned = true; // under the lock that the waiter holds until it waits
        return false;
    }
    claimant->recorded = tagOf(packet);
    return true;
}
} // namespace

TEST_F(PacketFifoTest, AnAcceptedPacketIsTheWaitersAlone) {
    const auto tagged = [](const aPacket* p, const void* ref) {
        return tagOf(p) == *static_cast<const uint8_t*>(ref);
    };
    struct Take {
        const char* name;
        bool (*tookIt)(aPacketFifoId, bool (*)(const aPacket*, const void*), const uint8_t*);
    };
    const Take takes[] = {
        {"GetFirst",
         [](aPacketFifoId f, bool (*pred)(const aPacket*, const void*), const uint8_t* tag) {
             PacketPtr got{aPacketFifo_GetFirst(f, pred, tag)};
             return got != nullptr;
         }},
        {"DrainPackets",
         [](aPacketFifoId f, bool (*pred)(const aPacket*, const void*), const uint8_t* tag) {
             return aPacketFifo_DrainPackets(f, pred, tag) != 0;
         }},
    };
    put(0x02, 0); // rejected by the waiter: its offer shows that the waiter is about to wait
    for (const Take& take : takes) {
        for (uint8_t tag = 1; tag <= 40; tag += 2) {
            SCOPED_TRACE(testing::Message() << take.name << " of " << +tag);
            Claimant claimant;
            auto waiter = std::async(std::launch::async, [&] {
                return PacketPtr(aPacketFifo_AwaitFirst(fifo, sClaim, &claimant, kPatient));
            });
            while (!claimant.scanned)
                std::this_thread::yield();
            put(0x02, tag);
            const bool raced = take.tookIt(fifo, tagged, &tag);
            if (raced) {
                EXPECT_EQ(claimant.recorded, -1) << "accepted, and yet another caller took it";
                put(0x02, static_cast<uint8_t>(tag + 1)); // the waiter's second chance
            }
            PacketPtr got = waiter.get();
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(tagOf(got.get()), claimant.recorded.load());
            EXPECT_EQ(claimant.recorded, raced ? tag + 1 : tag);
        }
    }
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1u);
}

// Every predicate runs on its caller's thread, as the header promises: a predicate may take a
// lock its caller holds (a recursive one, taken again) or read its thread's own state. Run on
// the putting thread instead, the first blocks the put with the FIFO's lock held for good,
// and the second never matches. Each packet is put by another thread while its caller waits,
// behind other waiters that decline it, or is queued before the caller comes.
namespace {
thread_local int tWanted = -1;

struct CallerState {
    bool takesLock = false;   // the predicate takes its caller's (recursive) lock again
    bool threadLocal = false; // it compares with its caller's thread-local state
    int wanted = -1;
    std::recursive_mutex* held = nullptr;
    std::thread::id caller;
    std::atomic<bool> foreignThread{false};
    std::atomic<bool> scanned{false};
};

bool sCallersOwn(const aPacket* packet, const void* ref) {
    auto* state = const_cast<CallerState*>(static_cast<const CallerState*>(ref));
    if (std::this_thread::get_id() != state->caller) state->foreignThread = true;
    std::unique_lock<std::recursive_mutex> again(*state->held, std::defer_lock);
    if (state->takesLock) again.lock();
    if (tagOf(packet) == 0) state->scanned = true;
    return tagOf(packet) == (state->threadLocal ? tWanted : state->wanted);
}
} // namespace

TEST(PacketFifoPredicates, RunOnTheirCallersThread) {
    static constexpr int kCallers = 4;
    static constexpr uint64_t kWait = 5'000;
    struct Case {
        const char* what;
        bool takesLock, threadLocal, queuedFirst;
    } cases[] = {
        {"the caller's lock, put during the wait", true, false, false},
        {"the caller's lock, queued before", true, false, true},
        {"thread-local state, put during the wait", false, true, false},
        {"thread-local state, queued before", false, true, true},
    };
    // Each case on its own: a held one fails, and the next still runs.
    const auto runCase = [&](const Case& c) {
        // Shared with detached threads: a regression leaves them blocked for good, and the
        // test must fail rather than hang.
        struct Run {
            aPacketFifoId fifo = aPacketFifo_Create();
            std::recursive_mutex locks[kCallers];
            CallerState states[kCallers];
            std::promise<int> got[kCallers];
            std::promise<void> putDone;
        };
        auto run = std::make_shared<Run>();
        ASSERT_NE(run->fifo, 0u);
        PacketPtr rejected = makePacket(0x02, 0);
        ASSERT_EQ(aPacketFifo_Put(run->fifo, rejected.get()), aErrNone);
        const int last = kCallers - 1; // its packet passes the others first
        if (c.queuedFirst) {
            PacketPtr packet = makePacket(0x02, static_cast<uint8_t>(10 + last));
            ASSERT_EQ(aPacketFifo_Put(run->fifo, packet.get()), aErrNone);
        }
        std::vector<std::future<int>> results;
        for (int w = 0; w < kCallers; w++) {
            results.push_back(run->got[w].get_future());
            CallerState& state = run->states[w];
            state.takesLock = c.takesLock;
            state.threadLocal = c.threadLocal;
            state.wanted = 10 + w;
            state.held = &run->locks[w];
            std::thread([run, w] {
                CallerState& mine = run->states[w];
                mine.caller = std::this_thread::get_id();
                tWanted = 10 + w;
                std::lock_guard<std::recursive_mutex> holding(*mine.held);
                PacketPtr packet{aPacketFifo_AwaitFirst(run->fifo, sCallersOwn, &mine, kWait)};
                run->got[w].set_value(packet ? tagOf(packet.get()) : -1);
            }).detach();
            // In wait order: each caller has been offered the rejected packet (and so is in
            // its wait) before the next starts.
            while (!state.scanned)
                std::this_thread::yield();
        }
        std::future<void> putDone = run->putDone.get_future();
        std::thread([run] {
            for (int w = 0; w < kCallers; w++) {
                PacketPtr packet = makePacket(0x02, static_cast<uint8_t>(10 + w));
                aPacketFifo_Put(run->fifo, packet.get());
            }
            run->putDone.set_value();
        }).detach();
        ASSERT_EQ(putDone.wait_for(30s), std::future_status::ready) << "a put is held";
        for (int w = 0; w < kCallers; w++) {
            std::future<int>& result = results[static_cast<size_t>(w)];
            ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "caller " << w;
            EXPECT_EQ(result.get(), 10 + w) << "caller " << w;
            EXPECT_FALSE(run->states[w].foreignThread) << "caller " << w;
        }
        aPacketFifo_Destroy(&run->fifo);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runCase(c);
    }
}

// Predicates run under the FIFO's lock: those of different callers (waiting, searching,
// draining) never run at the same time, so callers may share plain state between their filters.
namespace {
struct Shared {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int plainCount = 0; // a race here is what the sanitizer sees
};
struct OneOfMany {
    Shared* shared;
    uint8_t tag;
};
bool sAlone(const aPacket* packet, const void* ref) {
    const auto* mine = static_cast<const OneOfMany*>(ref);
    if (mine->shared->inside.fetch_add(1) != 0) mine->shared->overlapped = true;
    mine->shared->plainCount++;
    // Long enough that others woken by the same put would be caught inside.
    const auto until = Clock::now() + 20us;
    while (Clock::now() < until) {
    }
    mine->shared->inside.fetch_sub(1);
    return tagOf(packet) == mine->tag;
}
} // namespace

TEST(PacketFifoPredicates, ThoseOfDifferentCallersNeverRunAtTheSameTime) {
    constexpr int kWaiters = 16, kStrays = 40;
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    Shared shared;
    OneOfMany callers[kWaiters + 2];
    std::vector<std::future<bool>> got;
    for (int w = 0; w < kWaiters; w++) {
        callers[w] = {&shared, static_cast<uint8_t>(100 + w)};
        got.push_back(std::async(std::launch::async, [&, w] {
            PacketPtr packet{aPacketFifo_AwaitFirst(fifo, sAlone, &callers[w], kPatient)};
            return packet != nullptr && tagOf(packet.get()) == callers[w].tag;
        }));
    }
    callers[kWaiters] = {&shared, 0};     // searches
    callers[kWaiters + 1] = {&shared, 1}; // drains
    std::atomic<bool> done{false};
    std::thread searcher([&] {
        while (!done) {
            PacketPtr none{aPacketFifo_GetFirst(fifo, sAlone, &callers[kWaiters])};
            aPacketFifo_DrainPackets(fifo, sAlone, &callers[kWaiters + 1]);
            std::this_thread::sleep_for(200us); // a poll, not a spin that starves the waiters
        }
    });
    for (int i = 0; i < kStrays; i++) {
        PacketPtr stray = makePacket(0x02, static_cast<uint8_t>(10 + i % 50));
        ASSERT_EQ(aPacketFifo_Put(fifo, stray.get()), aErrNone);
        std::this_thread::sleep_for(1ms);
    }
    for (int w = kWaiters - 1; w >= 0; w--) {
        PacketPtr mine = makePacket(0x02, callers[w].tag);
        ASSERT_EQ(aPacketFifo_Put(fifo, mine.get()), aErrNone);
    }
    for (int w = 0; w < kWaiters; w++)
        EXPECT_TRUE(got[static_cast<size_t>(w)].get()) << "waiter " << w;
    done = true;
    searcher.join();
    EXPECT_FALSE(shared.overlapped);
    aPacketFifo_Destroy(&fifo);
}

// A predicate that throws rejects the packet it threw on, and only that one: a caller waiting
// finds the packet it wants when it comes, each packet offered once; a search passes over the
// packet, and a drain keeps it.
namespace {
struct Picky {
    std::atomic<int> calls{0};
    std::atomic<bool> scanned{false};
};
bool sThrowsOnStrays(const aPacket* packet, const void* ref) {
    auto* picky = const_cast<Picky*>(static_cast<const Picky*>(ref));
    picky->calls++;
    if (tagOf(packet) == 1) {
        picky->scanned = true;
        throw std::runtime_error("a stray packet");
    }
    return tagOf(packet) == 2;
}
} // namespace

TEST_F(PacketFifoTest, APredicateThatThrowsRejectsThatPacketOnly) {
    put(0x02, 1); // the stray, queued before the wait
    Picky picky;
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(fifo, sThrowsOnStrays, &picky, kPatient));
    });
    while (!picky.scanned)
        std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    put(0x02, 1); // another stray, put during the wait
    put(0x02, 2);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    PacketPtr got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(tagOf(got.get()), 2);
    EXPECT_EQ(picky.calls, 3);

    put(0x02, 2);
    Picky searching;
    PacketPtr found{aPacketFifo_GetFirst(fifo, sThrowsOnStrays, &searching)};
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(tagOf(found.get()), 2);
    put(0x02, 2);
    Picky draining;
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sThrowsOnStrays, &draining), 1u);
    EXPECT_EQ(takeAll(), (std::vector<uint8_t>{1, 1}));
}

// A put runs no predicate and never waits for a waiter: here the waiter's predicate holds the
// FIFO's lock until the put has returned (or, failing, for ten seconds).
namespace {
struct Gate {
    std::atomic<bool> scanned{false};
    std::atomic<bool> putReturned{false};
    std::atomic<bool> heldThePut{false};
};
bool sHoldsUntilThePutReturned(const aPacket* packet, const void* ref) {
    auto* gate = const_cast<Gate*>(static_cast<const Gate*>(ref));
    if (tagOf(packet) == 0) {
        gate->scanned = true;
        return false;
    }
    const auto until = Clock::now() + 10s;
    while (!gate->putReturned && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    if (!gate->putReturned) gate->heldThePut = true;
    return true;
}
} // namespace

TEST_F(PacketFifoTest, APutNeitherRunsNorAwaitsAPredicate) {
    put(0x02, 0);
    Gate gate;
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(fifo, sHoldsUntilThePutReturned, &gate, kPatient));
    });
    while (!gate.scanned)
        std::this_thread::yield();
    put(0x02, 1);
    gate.putReturned = true;
    PacketPtr got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(tagOf(got.get()), 1);
    EXPECT_FALSE(gate.heldThePut);
}

// A put, the link's own dropping put on a full FIFO among them, never waits for a predicate
// that runs: the putter is a link's input thread, and a caller's predicate may take its time
// (or its caller's locks). The predicate here holds its packet until the next put returned.
namespace {
struct Holder {
    std::atomic<bool> scanned{false};     // it judged what was queued when it came
    std::atomic<bool> holding{false};     // in its predicate, on the packet it wants
    std::atomic<bool> putReturned{false}; // the put after that one returned
    std::atomic<bool> heldThePut{false};
};
bool sHoldsUntilTheNextPutReturned(const aPacket* packet, const void* ref) {
    auto* holder = const_cast<Holder*>(static_cast<const Holder*>(ref));
    if (tagOf(packet) != 1) {
        holder->scanned = true;
        return false;
    }
    holder->holding = true;
    const auto until = Clock::now() + 10s;
    while (!holder->putReturned && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    if (!holder->putReturned) holder->heldThePut = true;
    return true;
}
} // namespace

TEST(PacketFifoPuts, NeverWaitForAPredicateThatRuns) {
    struct Case {
        const char* what;
        size_t queued; // packets (tag 0) queued before the caller comes
        aErr (*put)(aPacketFifoId, const aPacket*);
    } cases[] = {
        {"a put", 1, aPacketFifo_Put},
        {"a dropping put to a full FIFO", aPACKETFIFO_MAX_PACKETS,
         [](aPacketFifoId f, const aPacket* p) {
             return aPacketFifo_PutDroppingOldest(f, p, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aPacketFifoId fifo = aPacketFifo_Create();
        ASSERT_NE(fifo, 0u);
        for (size_t i = 0; i < c.queued; i++)
            ASSERT_EQ(c.put(fifo, makePacket(0x02, 0).get()), aErrNone);
        Holder holder;
        auto waiter = std::async(std::launch::async, [&] {
            return PacketPtr(
                aPacketFifo_AwaitFirst(fifo, sHoldsUntilTheNextPutReturned, &holder, kPatient));
        });
        while (!holder.scanned)
            std::this_thread::yield();
        EXPECT_EQ(c.put(fifo, makePacket(0x02, 1).get()), aErrNone);
        while (!holder.holding)
            std::this_thread::yield();
        EXPECT_EQ(c.put(fifo, makePacket(0x02, 2).get()), aErrNone);
        holder.putReturned = true;
        PacketPtr got = waiter.get();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(tagOf(got.get()), 1);
        EXPECT_FALSE(holder.heldThePut) << "the put waited for the predicate";
        EXPECT_EQ(aPacketFifo_GetLength(fifo), c.queued == 1 ? 2u : c.queued - 1); // less the taken
        aPacketFifo_Destroy(&fifo);
    }
}

// A put wakes every caller awaiting a match, and the packet goes to the caller whose predicate
// accepts it; every other caller is offered it at most once. A packet nobody takes is offered
// to each caller once.
namespace {
struct InLine {
    uint8_t tag = 0;
    std::atomic<int> offered{0};
};

bool sInLine(const aPacket* packet, const void* ref) {
    auto* w = const_cast<InLine*>(static_cast<const InLine*>(ref));
    w->offered++;
    return tagOf(packet) == w->tag;
}
} // namespace

TEST(PacketFifoConcurrency, EachWaiterJudgesEachPacketAtMostOnce) {
    constexpr int kWaiters = 8, kTaker = 5, kUnwanted = 50;
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    PacketPtr rejected = makePacket(0x02, 0);
    ASSERT_EQ(aPacketFifo_Put(fifo, rejected.get()), aErrNone);
    InLine waiters[kWaiters];
    std::vector<std::future<bool>> got;
    for (int w = 0; w < kWaiters; w++) {
        waiters[w].tag = static_cast<uint8_t>(100 + w);
        got.push_back(std::async(std::launch::async, [&, w] {
            PacketPtr packet{aPacketFifo_AwaitFirst(fifo, sInLine, &waiters[w], kPatient)};
            return packet != nullptr && tagOf(packet.get()) == waiters[w].tag;
        }));
        while (waiters[w].offered == 0) // offered the rejected packet: in its wait
            std::this_thread::yield();
    }
    PacketPtr taken = makePacket(0x02, waiters[kTaker].tag);
    ASSERT_EQ(aPacketFifo_Put(fifo, taken.get()), aErrNone);
    EXPECT_TRUE(got[kTaker].get());
    for (int w = 0; w < kWaiters; w++)
        EXPECT_LE(waiters[w].offered, 2) << "waiter " << w;
    for (int i = 0; i < kUnwanted; i++) {
        PacketPtr other = makePacket(0x02, static_cast<uint8_t>(1 + i));
        ASSERT_EQ(aPacketFifo_Put(fifo, other.get()), aErrNone);
    }
    for (int w = 0; w < kWaiters; w++) {
        if (w == kTaker) continue;
        PacketPtr mine = makePacket(0x02, waiters[w].tag);
        ASSERT_EQ(aPacketFifo_Put(fifo, mine.get()), aErrNone);
    }
    for (int w = 0; w < kWaiters; w++) {
        if (w == kTaker) continue;
        EXPECT_TRUE(got[static_cast<size_t>(w)].get()) << "waiter " << w;
        // Every unwanted packet once, and its own; the taken packets of those before it, once.
        EXPECT_LE(waiters[w].offered, 2 + kUnwanted + kWaiters) << "waiter " << w;
    }
    EXPECT_EQ(aPacketFifo_GetLength(fifo), size_t{kUnwanted + 1});
    aPacketFifo_Destroy(&fifo);
}

// Two packets put back to back, each for another waiter: the second must not sleep through its
// packet while the first takes its own.
TEST(PacketFifoConcurrency, BackToBackPacketsEachReachTheirWaiter) {
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    PacketPtr rejected = makePacket(0x02, 0);
    ASSERT_EQ(aPacketFifo_Put(fifo, rejected.get()), aErrNone);
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        InLine waiters[2];
        std::vector<std::future<bool>> got;
        for (int w = 0; w < 2; w++) {
            waiters[w].tag = static_cast<uint8_t>(100 + w);
            got.push_back(std::async(std::launch::async, [&, w] {
                PacketPtr packet{aPacketFifo_AwaitFirst(fifo, sInLine, &waiters[w], kPatient)};
                return packet != nullptr && tagOf(packet.get()) == waiters[w].tag;
            }));
            while (waiters[w].offered == 0)
                std::this_thread::yield();
        }
        for (InLine& w : waiters) {
            PacketPtr mine = makePacket(0x02, w.tag);
            ASSERT_EQ(aPacketFifo_Put(fifo, mine.get()), aErrNone);
        }
        // Long before the waiters' deadline, at which each would find its packet itself.
        for (int w = 0; w < 2; w++) {
            std::future<bool>& result = got[static_cast<size_t>(w)];
            ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "waiter " << w;
            ASSERT_TRUE(result.get()) << "waiter " << w;
        }
    }
    aPacketFifo_Destroy(&fifo);
}

// Callers awaiting matches, some of them leaving at deadlines of 0 or 1 ms, others taking from
// the same FIFO with GetFirst, four producers, and a drainer removing packets that nobody
// waits for: every packet goes to exactly one caller, each caller's packets in the order they
// were put, and no caller waiting with a long deadline misses a packet its predicate accepts
// (it would time out).
TEST(PacketFifoConcurrency, MatchingWaitersLoseNothingAndMissNothing) {
    constexpr int kWaiters = 12, kEach = 200, kProducers = 4;
    constexpr uint8_t kJunk = 0x7E;
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    std::counting_semaphore<600> room(600);
    const auto mine = [](const aPacket* p, const void* ref) {
        return p->address == *static_cast<const uint8_t*>(ref);
    };
    struct Outcome {
        std::vector<int> sequence;
        int longTimeouts = 0;
    };
    auto waiter = [&](int w) {
        const auto address = static_cast<uint8_t>(2 * (w + 1));
        Outcome out;
        for (int round = 0; static_cast<int>(out.sequence.size()) < kEach; round++) {
            PacketPtr packet;
            if (w % 3 == 2) {
                packet.reset(aPacketFifo_GetFirst(fifo, mine, &address));
                if (!packet) std::this_thread::yield();
            } else {
                // Every other wait of the short ones ends early, often with a claim pending.
                const bool brief = w % 3 == 1 && round % 2 == 0;
                const uint64_t wait =
                    brief ? static_cast<uint64_t>(round % 4 == 0 ? 0 : 1) : kPatient;
                packet.reset(aPacketFifo_AwaitFirst(fifo, mine, &address, wait));
                if (!packet && !brief) {
                    out.longTimeouts++;
                    break;
                }
            }
            if (!packet) continue;
            room.release();
            out.sequence.push_back(packet->data[0] << 8 | packet->data[1]);
        }
        return out;
    };
    std::vector<std::future<Outcome>> outcomes;
    for (int w = 0; w < kWaiters; w++)
        outcomes.push_back(std::async(std::launch::async, waiter, w));
    std::atomic<bool> producing{true};
    std::thread drainer([&] {
        const auto junk = [](const aPacket* p, const void*) { return p->address == kJunk; };
        while (producing) {
            aPacketFifo_DrainPackets(fifo, junk, nullptr);
            std::this_thread::yield();
        }
    });
    std::thread producers[kProducers];
    for (int p = 0; p < kProducers; p++) {
        producers[p] = std::thread([&, p] {
            // Producer p puts every kProducers-th sequence number of every waiter, interleaved,
            // and a packet for nobody after each round.
            for (int seq = p; seq < kEach; seq += kProducers) {
                for (int w = 0; w < kWaiters; w++) {
                    room.acquire();
                    const uint8_t data[2] = {static_cast<uint8_t>(seq >> 8),
                                             static_cast<uint8_t>(seq)};
                    PacketPtr packet{
                        aPacket_CreateWithData(static_cast<uint8_t>(2 * (w + 1)), 2, data)};
                    EXPECT_EQ(aPacketFifo_Put(fifo, packet.get()), aErrNone);
                }
                PacketPtr junk = makePacket(kJunk);
                aPacketFifo_Put(fifo, junk.get()); // may find the FIFO full: nobody's loss
            }
        });
    }
    for (std::thread& t : producers)
        t.join();
    for (int w = 0; w < kWaiters; w++) {
        Outcome out = outcomes[static_cast<size_t>(w)].get();
        EXPECT_EQ(out.longTimeouts, 0) << "waiter " << w << " slept through its packet";
        ASSERT_EQ(out.sequence.size(), size_t{kEach}) << "waiter " << w;
        // Each producer's packets in order, all of them exactly once.
        std::vector<int> last(kProducers, -1);
        for (int seq : out.sequence) {
            EXPECT_GT(seq, last[static_cast<size_t>(seq % kProducers)]) << "waiter " << w;
            last[static_cast<size_t>(seq % kProducers)] = seq;
        }
        std::set<int> distinct(out.sequence.begin(), out.sequence.end());
        EXPECT_EQ(distinct.size(), size_t{kEach}) << "waiter " << w;
    }
    producing = false;
    drainer.join();
    aPacketFifo_DrainPackets(fifo, sAcceptAll, nullptr);
    aPacketFifo_Destroy(&fifo);
}

// A caller's predicate that records whether the packet it was offered is its own; scanned once
// it was offered a packet (tag 0) that it rejects.
namespace {
struct Earlier {
    std::atomic<bool> scanned{false};
};
bool sEarlierWants(const aPacket* packet, const void* ref) {
    auto* e = const_cast<Earlier*>(static_cast<const Earlier*>(ref));
    if (tagOf(packet) == 0) e->scanned = true;
    return tagOf(packet) != 0;
}
} // namespace

// A packet a predicate accepts is its caller's: it is taken in the same hold of the lock and
// returned to that caller, never to another whose predicate accepted it too. Each of several
// callers accepts every packet and records the last one it accepted, as a filter that fills
// its caller's record when it accepts would.
namespace {
struct Acceptor {
    uint16_t lastAccepted = 0;
    int accepted = 0;
};

uint16_t numberOf(const aPacket* packet) {
    return static_cast<uint16_t>(packet->data[0] << 8 | packet->data[1]);
}

bool sAcceptsAndRecords(const aPacket* packet, const void* ref) {
    auto* acceptor = const_cast<Acceptor*>(static_cast<const Acceptor*>(ref));
    acceptor->lastAccepted = numberOf(packet);
    acceptor->accepted++;
    return true;
}
} // namespace

TEST(PacketFifoPredicates, APacketAPredicateAcceptsIsItsCallers) {
    constexpr int kCallers = 4, kPackets = 8000;
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    struct Result {
        int got = 0, notRecorded = 0, acceptedNotGot = 0;
    };
    std::vector<Result> results(kCallers);
    std::atomic<int> taken{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; c++)
        callers.emplace_back([&, c] {
            Result& r = results[static_cast<size_t>(c)];
            while (taken < kPackets) {
                Acceptor acceptor;
                PacketPtr got{aPacketFifo_AwaitFirst(fifo, sAcceptsAndRecords, &acceptor, 50)};
                if (!got) {
                    r.acceptedNotGot += acceptor.accepted;
                    continue;
                }
                taken++;
                r.got++;
                r.notRecorded += acceptor.lastAccepted != numberOf(got.get());
                r.acceptedNotGot += acceptor.accepted - 1;
            }
        });
    int refused = 0;
    for (int n = 0; n < kPackets; n++) {
        while (aPacketFifo_GetLength(fifo) > aPACKETFIFO_MAX_PACKETS / 2)
            std::this_thread::yield();
        const uint8_t number[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        PacketPtr packet{aPacket_CreateWithData(0x02, 2, number)};
        refused += aPacketFifo_Put(fifo, packet.get()) != aErrNone;
        if (n % 64 == 0) std::this_thread::yield(); // let the callers fall asleep now and then
    }
    if (refused) taken += refused; // so that the callers end
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(refused, 0);
    int got = 0;
    for (int c = 0; c < kCallers; c++) {
        const Result& r = results[static_cast<size_t>(c)];
        got += r.got;
        EXPECT_EQ(r.notRecorded, 0) << "caller " << c << " got a packet it did not accept last";
        EXPECT_EQ(r.acceptedNotGot, 0) << "caller " << c << " accepted packets it never got";
    }
    EXPECT_EQ(got, kPackets);
    aPacketFifo_Destroy(&fifo);
}

// A destroy wakes every caller waiting on the FIFO, in each kind of wait, and each returns
// with nothing, long before its deadline.
TEST(PacketFifoConcurrency, DestroyWakesEveryWaiterWithNothing) {
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    const aPacketFifoId id = fifo;
    PacketPtr rejected = makePacket(0x02, 0);
    ASSERT_EQ(aPacketFifo_Put(fifo, rejected.get()), aErrNone);
    constexpr int kMatchers = 8;
    Earlier scans[kMatchers];
    std::vector<std::future<bool>> woken;
    const auto never = [](const aPacket*, const void*) { return false; };
    for (int w = 0; w < kMatchers; w++) {
        woken.push_back(std::async(std::launch::async, [&, w] {
            const auto scanOnly = [](const aPacket* p, const void* ref) {
                return sEarlierWants(p, ref) && false;
            };
            return aPacketFifo_AwaitFirst(id, scanOnly, &scans[w], kForever) == nullptr;
        }));
        while (!scans[w].scanned)
            std::this_thread::yield();
    }
    // An untimed plain wait needs an empty queue.
    aPacketFifoId empty = aPacketFifo_Create();
    const aPacketFifoId emptyId = empty;
    std::promise<void> plainStarted;
    auto plain = std::async(std::launch::async, [&] {
        plainStarted.set_value();
        return aPacketFifo_Await(emptyId, kForever) == nullptr;
    });
    auto queued = std::async(std::launch::async, [&] {
        return !aPacketFifo_AwaitQueued(emptyId, kForever, nullptr, nullptr);
    });
    auto matcher = std::async(std::launch::async, [&] {
        return aPacketFifo_AwaitFirst(emptyId, never, nullptr, kForever) == nullptr;
    });
    plainStarted.get_future().wait();
    std::this_thread::sleep_for(50ms); // into their waits, most likely; a late one returns too
    ASSERT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    ASSERT_EQ(aPacketFifo_Destroy(&empty), aErrNone);
    for (auto* f : {&plain, &queued, &matcher}) {
        ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(f->get());
    }
    for (int w = 0; w < kMatchers; w++) {
        ASSERT_EQ(woken[static_cast<size_t>(w)].wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(woken[static_cast<size_t>(w)].get()) << "waiter " << w;
    }
}

// Nothing lost, nothing duplicated, and each producer's packets arrive at every consumer in
// the order they were put.
TEST(PacketFifoConcurrency, ProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
    constexpr uint8_t kStop = 0xFE;
    aPacketFifoId fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    // Keeps the queue well below the bound, whose overflow would empty it.
    std::counting_semaphore<800> room(800);

    auto producer = [&](int p) {
        for (int seq = 0; seq < kEach; seq++) {
            room.acquire();
            const uint8_t data[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
            PacketPtr packet{aPacket_CreateWithData(static_cast<uint8_t>(2 * (p + 1)), 2, data)};
            ASSERT_EQ(aPacketFifo_Put(fifo, packet.get()), aErrNone);
        }
    };
    using Received = std::vector<std::pair<int, int>>; // (producer, sequence)
    auto consumer = [&](int c) {
        Received received;
        for (;;) {
            PacketPtr packet{c % 2 ? aPacketFifo_AwaitFirst(fifo, sAcceptAll, nullptr, 10'000)
                                   : aPacketFifo_Await(fifo, 10'000)};
            if (!packet || packet->address == kStop) break;
            room.release();
            received.emplace_back(packet->address / 2 - 1, packet->data[0] << 8 | packet->data[1]);
        }
        return received;
    };

    std::vector<std::future<Received>> consumers;
    for (int c = 0; c < kConsumers; c++)
        consumers.push_back(std::async(std::launch::async, consumer, c));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back(producer, p);
    for (std::thread& t : producers)
        t.join();
    // Queued behind every data packet, so each consumer stops only once all are taken.
    for (int c = 0; c < kConsumers; c++) {
        PacketPtr stop = makePacket(kStop);
        ASSERT_EQ(aPacketFifo_Put(fifo, stop.get()), aErrNone);
    }

    std::set<std::pair<int, int>> all;
    size_t total = 0;
    for (std::future<Received>& f : consumers) {
        Received received = f.get();
        std::vector<int> last(kProducers, -1);
        for (auto [p, seq] : received) {
            ASSERT_GE(p, 0);
            ASSERT_LT(p, kProducers);
            EXPECT_GT(seq, last[static_cast<size_t>(p)]) << "producer " << p;
            last[static_cast<size_t>(p)] = seq;
            all.emplace(p, seq);
        }
        total += received.size();
    }
    EXPECT_EQ(total, size_t{kProducers * kEach});
    EXPECT_EQ(all.size(), size_t{kProducers * kEach});
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    aPacketFifo_Destroy(&fifo);
}
