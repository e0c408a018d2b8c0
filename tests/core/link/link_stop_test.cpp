// Links that stop or leave their running state: the route command around a stop, and
// waits that must not sit out their time on a link that can deliver nothing.
#include <functional>
#include <thread>
#include <vector>

#include "LinkFixture.h"
#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"

using namespace linktest;
using tfsim::Packet;
namespace match = tfsim::match;

TEST_F(SimLink, RouteGoesOffBeforeEveryStopAndOnAfterEveryStart) {
    connect();
    auto routes = [&](size_t count) { return sim->waitForPackets(count, 3s, match::route()); };
    ASSERT_TRUE(routes(1));
    ASSERT_EQ(aLink_Stop(sGetLink(id)), aErrNone);
    ASSERT_TRUE(routes(2)) << "a stop writes the route off before its pipes end";
    ASSERT_EQ(aLink_Start(id), aErrNone);
    ASSERT_TRUE(routes(3));
    uint32_t last = id;
    id = 0;
    ASSERT_EQ(aLink_Destroy(&last), aErrNone);
    ASSERT_TRUE(routes(4)) << "so does the teardown";
    EXPECT_EQ(sim->journal().routeCommands(), (std::vector<uint8_t>{1, 0, 1, 0}));
    EXPECT_EQ(sim->received().back().packet, (Packet{0xAF, {0x00}})) << "the last thing written";
}

namespace {
bool acceptsNothing(const aPacket*, const void*) {
    return false;
}
} // namespace

// Only a link running in status 2 can deliver; any other state answers at once, however
// long the caller offered to wait (a caller that polls a broken link must not hang in it).
TEST_F(SimLink, AwaitFirstReturnsAtOnceUnlessTheLinkRunsInStatus2) {
    struct Case {
        const char* name;
        std::function<void()> leaveStatus2;
    };
    const Case cases[] = {
        {"stopped", [&] { ASSERT_EQ(aLink_Stop(sGetLink(id)), aErrNone); }},
        {"syncing with a module that never answers",
         [&] {
             sim->setSyncAnswer(tfsim::SyncAnswer::Ignore);
             ASSERT_TRUE(sim->send(Packet{0x07, {1}})) << "an odd address: framing lost";
             ASSERT_TRUE(eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_SYNCING; }));
         }},
        {"stream error",
         [&] {
             sim->setAccepting(false);
             ASSERT_TRUE(sim->close());
             ASSERT_TRUE(
                 eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_IO_ERROR; }, 10s));
         }},
    };
    const uint64_t waitMs = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (id) aLink_Destroy(&id);
        connect();
        // The simulator may not have taken the connection yet when the create returns.
        ASSERT_TRUE(sim->waitForConnection(1, 5s));
        c.leaveStatus2();
        if (HasFatalFailure()) return;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(aLink_AwaitFirst(id, acceptsNothing, nullptr, waitMs), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(waitMs / 2))
            << "returned only when the wait ran out";
    }
}

// Neither the socket reader's wait for input nor the output pipe's wait for packets holds
// the teardown of an idle link.
TEST_F(SimLink, DestroyOfAnIdleLinkEndsBothPipesAtOnce) {
    for (uint8_t round = 0; round < 10; round++) {
        SCOPED_TRACE(+round);
        connect();
        sim->onRequest(match::prefix(0x06, {0x17}), echo());
        ASSERT_TRUE(exchanges(id, 0x06, round));
        std::this_thread::sleep_for(20ms); // both pipes back in their waits
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    }
}

// Callers that write their own packets and the output pipe share the stream: each caller's
// packets reach the module in the order it sent them, none lost, heartbeat answers among them.
TEST_F(SimLink, ConcurrentCallersPacketsKeepEachCallersOrder) {
    connect();
    constexpr uint8_t kThreads = 4;
    constexpr uint8_t kPackets = 200;
    std::vector<std::thread> callers;
    for (uint8_t t = 0; t < kThreads; t++)
        callers.emplace_back([&, t] {
            for (uint8_t i = 0; i < kPackets; i++) {
                auto packet = makePacket(0x06, {0x42, t, i});
                while (aLink_PutPacket(id, packet.get()) != aErrNone)
                    std::this_thread::yield();
            }
        });
    for (uint8_t beat = 0; beat < 20; beat++)
        ASSERT_TRUE(sim->sendHeartbeat(beat & 1));
    for (auto& caller : callers)
        caller.join();
    ASSERT_TRUE(sim->waitForPackets(kThreads * kPackets, 5s, match::prefix(0x06, {0x42})));
    std::vector<int> next(kThreads, 0);
    for (const auto& got : sim->received()) {
        const auto& data = got.packet.data;
        if (got.packet.address != 0x06 || data.size() != 3 || data[0] != 0x42) continue;
        ASSERT_LT(data[1], kThreads);
        EXPECT_EQ(data[2], next[data[1]]) << "caller " << +data[1];
        next[data[1]] = data[2] + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kPackets));
    EXPECT_TRUE(sim->waitForHeartbeatAnswers(20, 3s));
}

// Callers that pause between their puts (as a paced driver does) meet the output pipe in every
// state: just taking a packet, writing one, idle. A packet the pipe has taken must be written
// before any caller can find the FIFO empty and write its own next packet itself.
TEST_F(SimLink, PacedCallersPacketsKeepEachCallersOrder) {
    connect();
    constexpr uint8_t kThreads = 4;
    constexpr int kPackets = 20000;
    std::vector<std::thread> callers;
    for (uint8_t t = 0; t < kThreads; t++)
        callers.emplace_back([&, t] {
            uint32_t seed = 0x9E3779B9u * (t + 1u);
            for (int i = 0; i < kPackets; i++) {
                auto packet = makePacket(
                    0x06, {0x43, t, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
                while (aLink_PutPacket(id, packet.get()) != aErrNone)
                    std::this_thread::yield();
                seed = seed * 1664525u + 1013904223u;
                const auto pause = std::chrono::nanoseconds((seed >> 16) % 8000);
                for (auto until = std::chrono::steady_clock::now() + pause;
                     std::chrono::steady_clock::now() < until;) {
                }
            }
        });
    for (auto& caller : callers)
        caller.join();
    ASSERT_TRUE(sim->waitForPackets(kThreads * kPackets, 30s, match::prefix(0x06, {0x43})));
    std::vector<int> next(kThreads, 0);
    int reordered = 0;
    for (const auto& got : sim->received()) {
        const auto& data = got.packet.data;
        if (got.packet.address != 0x06 || data.size() != 4 || data[0] != 0x43) continue;
        ASSERT_LT(data[1], kThreads);
        const int n = data[2] << 8 | data[3];
        reordered += n != next[data[1]] ? 1 : 0;
        next[data[1]] = n + 1;
    }
    EXPECT_EQ(reordered, 0);
}
