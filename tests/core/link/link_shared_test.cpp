// One link in many hands: resets, by-id calls and teardowns from several threads at once,
// and FIFO bounds that must not lose packets silently. The sanitizer builds are the real
// judges here; the plain build catches hangs (CTest's time-out) and lost packets.
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "LinkFixture.h"
#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"

using namespace linktest;
using tfsim::Packet;
namespace match = tfsim::match;
using Clock = std::chrono::steady_clock;

namespace {

uint8_t consumeAll(const aPacket*, void*) {
    return 1;
}

// The by-id operations that another holder may call at any time, in groups that each
// thread runs in a tight loop, with the results each may give while a reset or teardown runs
// beside it (the link may be between streams).
void callGroup(uint32_t id, int group) {
    static const std::set<aErr> logResults = {aErrNone, aErrParam,    aErrNotReady,
                                              aErrBusy, aErrNotFound, aErrOverrun};
    uint8_t bytes[8] = {1, 2, 3};
    uint32_t type = 0, length = sizeof(bytes);
    switch (group % 4) {
    case 0:
        EXPECT_TRUE(logResults.count(aLink_PacketDebug_Enable(id)));
        EXPECT_TRUE(logResults.count(aLink_PacketDebug_Write(id, 3, 3, bytes)));
        EXPECT_TRUE(logResults.count(aLink_PacketDebug_Read(id, &type, &length, bytes)));
        EXPECT_TRUE(logResults.count(aLink_PacketDebug_SetLogSize(id, 1024)));
        EXPECT_TRUE(logResults.count(aLink_PacketDebug_Disable(id)));
        break;
    case 1:
        aLink_InstallUserPacketFilter(id, consumeAll, nullptr);
        aLink_InstallUserPacketFilter(id, nullptr, nullptr);
        aLink_EnablePooledPackets(id, 1);
        aLink_EnablePooledPackets(id, 0);
        break;
    case 2: {
        auto packet = makePacket(0x06, {0x17, 0x01});
        aLink_PutPacket(id, packet.get());
        aLink_GetStatus(id);
        aLink_ForceRoute(id, 1);
        aLink_DrainPackets(id, anyPacket, nullptr);
        PacketPtr got(aLink_GetPacket(id));
        break;
    }
    default: {
        PacketPtr got(aLink_AwaitFirst(id, anyPacket, nullptr, 2));
        got.reset(aLink_AwaitPacket(id, 1));
        break;
    }
    }
}

// Runs the call groups on `threads` threads until stopped.
class Hammer {
  public:
    Hammer(uint32_t id, int threads) {
        for (int i = 0; i < threads; i++)
            workers_.emplace_back([this, id, i] {
                while (!stop_) {
                    callGroup(id, i);
                    ++rounds_;
                }
            });
    }
    ~Hammer() { join(); }
    void join() {
        stop_ = true;
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
    }
    bool waitForRounds(long count) {
        return eventually([&] { return rounds_ >= count; }, 10s);
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::vector<std::thread> workers_;
};

} // namespace

TEST_F(SimLink, ConcurrentResetsRunOneAfterAnother) {
    connect();
    sim->onRequest(match::prefix(0x06, {0x17}), echo());
    constexpr int RESETS = 8;
    std::barrier start(2);
    auto resetter = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < RESETS; i++)
            EXPECT_EQ(aLink_Reset(id), aErrNone);
    };
    std::thread other(resetter);
    resetter();
    other.join();
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_TRUE(exchanges(id, 0x06, 0x42, 2000)) << "one stream, one pair of pipes after all";
}

TEST_F(SimLink, ByIdCallsAreSafeWhileAnotherHolderResets) {
    connect();
    sim->onRequest(match::prefix(0x06, {0x17}), echo());
    {
        Hammer hammer(id, 4);
        for (int i = 0; i < 10; i++) {
            // The hammer may fill the new out-FIFO before the start's route command goes in.
            aErr result = aLink_Reset(id);
            EXPECT_TRUE(result == aErrNone || result == aErrOverrun) << result;
        }
        EXPECT_TRUE(hammer.waitForRounds(50));
    }
    aLink_InstallUserPacketFilter(id, nullptr, nullptr);
    // On a busy host the hammer's requests may still fill the out-FIFO (aErrOverrun): the
    // link is sound once a request goes in again and is answered behind them.
    EXPECT_TRUE(eventually([&] { return exchanges(id, 0x06, 0x43, 2000); }, 10s));
}

TEST_F(SimLink, ByIdCallsAreSafeWhileTheLastHolderTearsDown) {
    for (int round = 0; round < 10; round++) {
        connect();
        Hammer hammer(id, 4);
        EXPECT_TRUE(hammer.waitForRounds(20));
        const uint32_t gone = id;
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        hammer.join();
        EXPECT_EQ(aLink_PacketDebug_Enable(gone), aErrParam) << "nothing left of the link";
    }
}

TEST_F(SimLink, ConcurrentLogEnablesMakeOneRing) {
    connect();
    // Every round races the first enable; a second ring would leak (the leak checker's
    // part) or swallow the record written into the first.
    for (int round = 0; round < 20; round++) {
        ASSERT_EQ(aLink_Reset(id), aErrNone); // no ring again
        constexpr int THREADS = 6;
        std::barrier start(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; i++)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                EXPECT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
            });
        for (auto& thread : threads)
            thread.join();
        aLink_PacketDebug_Disable(id); // the pipes stop adding records
        const uint8_t text[3] = {'a', 'b', 'c'};
        ASSERT_EQ(aLink_PacketDebug_Write(id, 3, 3, text), aErrNone);
        uint32_t type = 0;
        uint8_t bytes[64];
        bool found = false;
        for (;;) {
            uint32_t length = sizeof(bytes);
            if (aLink_PacketDebug_Read(id, &type, &length, bytes) != aErrNone) break;
            found = found || (type == 3 && length == 3);
        }
        EXPECT_TRUE(found) << "round " << round;
    }
}

TEST_F(SimLink, AwaitFirstWithoutPredicateReturnsAtOnce) {
    connect();
    const auto begin = Clock::now();
    EXPECT_EQ(aLink_AwaitFirst(id, nullptr, nullptr, 5000), nullptr);
    EXPECT_LT(Clock::now() - begin, 2500ms) << "nothing can match: there is nothing to wait for";
}

// A burst far beyond the out-FIFO's bound: every put that reported success must reach the
// module, and the others must have said that they did not queue.
TEST_F(SimLink, OutFifoRefusesWhatItCannotHoldAndLosesNothingItAccepted) {
    connect();
    const uint64_t since = sim->mark();
    size_t accepted = 0, refused = 0;
    for (int i = 0; i < 20000; i++) {
        auto packet =
            makePacket(0x06, {0x30, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        aErr result = aLink_PutPacket(id, packet.get());
        ASSERT_TRUE(result == aErrNone || result == aErrOverrun) << result;
        (result == aErrNone ? accepted : refused)++;
    }
    // Queueing outruns the socket (the simulator's receive buffer is small), so some puts
    // usually meet a full FIFO; whether or not they did, nothing accepted may go missing.
    RecordProperty("refused", static_cast<int>(refused));
    EXPECT_TRUE(sim->waitForPackets(accepted, 20s, match::prefix(0x06, {0x30}), since))
        << accepted << " accepted";
    EXPECT_EQ(sim->journal().packets().size() - 1, accepted) << "route-on plus the accepted ones";
}

// Nobody reads the in-FIFO: it keeps the newest 1000 packets, in order, and the link runs on.
TEST_F(SimLink, FullInFifoDropsTheOldestAndKeepsRunning) {
    connect();
    constexpr int SENT = 1500;
    tfsim::Bytes burst;
    for (int i = 0; i < SENT; i++) {
        tfsim::Bytes wire =
            Packet{0x06, {0x31, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}}.wire();
        burst.insert(burst.end(), wire.begin(), wire.end());
    }
    ASSERT_TRUE(sim->sendRaw(burst));
    aLink* link = sGetLink(id);
    ASSERT_TRUE(eventually([&] {
        // The last one queued is the sign that the whole burst has been received.
        return aPacketFifo_GetLength(link->inFifo) == aPACKETFIFO_MAX_PACKETS &&
               aLink_GetStatus(id) == aLINK_STATUS_RUNNING;
    }));
    ASSERT_TRUE(eventually([&] {
        PacketPtr probe(aLink_GetFirst(
            id,
            [](const aPacket* p, const void*) {
                return p->length == 3 && p->data[1] == (SENT - 1) >> 8 &&
                       p->data[2] == ((SENT - 1) & 0xFF);
            },
            nullptr));
        return probe != nullptr;
    }));
    std::vector<int> serials;
    while (PacketPtr packet{aLink_GetPacket(id)})
        serials.push_back(packet->data[1] << 8 | packet->data[2]);
    ASSERT_EQ(serials.size(), static_cast<size_t>(aPACKETFIFO_MAX_PACKETS - 1));
    EXPECT_EQ(serials.front(), SENT - aPACKETFIFO_MAX_PACKETS) << "the oldest gave way";
    EXPECT_EQ(serials.back(), SENT - 2);
    for (size_t i = 1; i < serials.size(); i++)
        ASSERT_EQ(serials[i], serials[i - 1] + 1) << "at " << i;
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    sim->onRequest(match::prefix(0x06, {0x17}), echo());
    EXPECT_TRUE(exchanges(id, 0x06, 0x44, 2000));
}
