// The link engine against a simulated module over loopback TCP.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "LinkFixture.h"
#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"
#include "packetfifoInternal.h"

using namespace linktest;
using tfsim::Packet;
namespace match = tfsim::match;

// The link comes up running without any sync: the first packet the module sees is 0xAF with data
// 0x01, and the module's journal records no sync at all.
TEST_F(SimLink, RunsWithoutSyncAndSendsRouteOnFirst) {
    connect();
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    ASSERT_TRUE(sim->waitForPackets(1, 2s));
    EXPECT_EQ(sim->received().front().packet, (Packet{0xAF, {0x01}}));
    EXPECT_EQ(sim->journal().syncsReceived(), 0u);
}

// The host's connect completes in the kernel before the module takes the connection; the
// fixture must wait for the module, or its first sends go nowhere.
TEST_F(SimLink, ConnectWaitsForAModuleThatAcceptsLate) {
    const auto before = std::chrono::steady_clock::now();
    // acceptDelay makes the simulated module take the connection 300 ms after the host's connect
    // has already returned from the kernel. connect must still return only once the module holds
    // the connection, or the heartbeat and packet below would go nowhere.
    connect({.acceptDelay = 300ms});
    ASSERT_TRUE(sim->sendHeartbeat(0)) << "the module has no connection yet";
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 1}}));
    // Measured from before connect, the first link event proves the accept really came at least
    // 300 ms late, so this test did exercise the late case.
    EXPECT_GE(sim->journal().linkEvents().front().at - before, 300ms) << "the accept was late";
    ASSERT_TRUE(sim->waitForHeartbeatAnswers(1, 3s));
    EXPECT_TRUE(sim->heartbeatAnswers().front().right);
    PacketPtr packet(aLink_AwaitPacket(id, 2000));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(dataOf(packet.get()), (std::vector<uint8_t>{0x30, 1}));
}

TEST_F(SimLink, AnswersHeartbeatsWithCounterPlusTwo) {
    connect({.address = 0x10});
    // These counters cover zero, the signed-byte edge and the top of the byte. With the answer
    // being the counter plus two, 0xFF wraps to 0x01, which the last answer below must carry.
    for (int counter : {0x00, 0x01, 0x7F, 0xFF})
        ASSERT_TRUE(sim->sendHeartbeat(static_cast<uint8_t>(counter))) << counter;
    ASSERT_TRUE(sim->waitForHeartbeatAnswers(4, 3s));
    for (const auto& answer : sim->heartbeatAnswers())
        EXPECT_TRUE(answer.right) << answer.answer;
    EXPECT_EQ(sim->heartbeatAnswers().back().answer, (Packet{0x10, {0x00, 0x01}}));
    // Heartbeats are answered inside the link and never queued for callers, so a 100 ms wait finds
    // nothing.
    EXPECT_EQ(aLink_AwaitPacket(id, 100), nullptr) << "heartbeats do not reach the callers";
}

namespace {

// Holds the link's send lock: neither the output pipe nor a caller writes, so the out-FIFO
// fills as behind a module that stopped reading, yet no write ever waits out its retries
// (which would cut a packet short on the wire, however long the machine makes the wait).
class HeldOutput {
  public:
    // The pin keeps the link record alive while it is held, and it must be filled before pin.link
    // is used. The send lock is then taken for the holder's lifetime, or until release.
    explicit HeldOutput(uint32_t id) {
        EXPECT_TRUE(sPinLink(id, &pin));
        sending = std::unique_lock<std::mutex>(pin.link->sendLock);
    }
    // Exposes the out-FIFO so tests can count what is queued while nothing drains it.
    aPacketFifoId fifo() const { return pin.link->outFifo; }
    // Lets writes resume partway through a test; the unique_lock would otherwise unlock only when
    // the holder is destroyed.
    void release() { sending.unlock(); }

  private:
    aLinkPin pin;
    std::unique_lock<std::mutex> sending;
};

// Puts callers' packets until the out-FIFO refuses one; true when it did.
bool fillOutFifo(uint32_t id) {
    // Each put carries 28 bytes of 0xEE. Twice aPACKETFIFO_MAX_PACKETS tries is far more than the
    // FIFO holds, so false means no put was ever refused.
    auto big = makePacket(0x10, std::vector<uint8_t>(28, 0xEE));
    for (int i = 0; i < 2 * aPACKETFIFO_MAX_PACKETS; i++)
        if (aLink_PutPacket(id, big.get()) == aErrOverrun) return true;
    return false;
}

} // namespace

// Callers that fill the out-FIFO are refused, a caller's route command as well; the link's
// own heartbeat answers still get a place and go out once the pipe writes again.
TEST_F(SimLink, HeartbeatAnswersAndRoutePacketsGetOutOfAFullOutFifo) {
    connect({.address = 0x10});
    HeldOutput held(id);
    ASSERT_TRUE(fillOutFifo(id)) << "the out-FIFO never filled";
    int taken = 0;
    // All 100 caller route commands must come back aErrOverrun, so none of them may land in the
    // places kept beyond the caller limit.
    for (int i = 0; i < 100; i++)
        if (aLink_ForceRoute(id, 0) != aErrOverrun) taken++;
    EXPECT_EQ(taken, 0) << "a caller's route commands in the link's reserve";
    auto big = makePacket(0x10, std::vector<uint8_t>(28, 0xEE));
    EXPECT_EQ(aLink_PutPacket(id, big.get()), aErrOverrun) << "a caller's put is still refused";
    constexpr int kBeats = 20;
    // Each heartbeat answer is the link's own packet, so it should find a place past the caller
    // limit.
    for (int counter = 0; counter < kBeats; counter++)
        ASSERT_TRUE(sim->sendHeartbeat(static_cast<uint8_t>(2 + counter))) << counter;
    EXPECT_TRUE(eventually([&] {
        // Only reserve places can hold the 20 answers on top of the callers' full FIFO, so a
        // length of max plus 20 proves each answer was queued there.
        return aPacketFifo_GetLength(held.fifo()) == aPACKETFIFO_MAX_PACKETS + kBeats;
    })) << "every answer queued";
    // The route commands are the link's own again at its stop, which queues its route-off
    // while the output is still held and then waits for the send lock.
    const uint64_t since = sim->mark();
    const Packet routeOff{0xAF, {0x00}};
    aLinkPin pin;
    ASSERT_TRUE(sPinLink(id, &pin));
    std::atomic<aErr> stopped{aErrUnknown};
    // aLink_Stop runs on its own thread because it blocks on the held send lock; this thread must
    // first see the route-off queued and only then release the lock.
    std::thread stopper([&] { stopped = aLink_Stop(pin.link.get()); });
    // The result is checked only after the join, so a failed wait still releases the lock and lets
    // the stopper finish.
    const bool routeOffQueued = eventually(
        [&] { return aPacketFifo_GetLength(held.fifo()) == aPACKETFIFO_MAX_PACKETS + kBeats + 1; });
    held.release();
    stopper.join();
    EXPECT_TRUE(routeOffQueued) << "the stop's route-off not queued in the reserve";
    EXPECT_EQ(stopped.load(), aErrNone);
    ASSERT_TRUE(sim->waitForHeartbeatAnswers(kBeats, 20s))
        << sim->heartbeatAnswers().size() << " of " << kBeats << " answered";
    for (const auto& answer : sim->heartbeatAnswers())
        EXPECT_TRUE(answer.right) << answer.answer;
    // Zero refused shows that each answer and the route-off found a place.
    EXPECT_EQ(aLink_GetOutRefused(id), 0u);
    EXPECT_TRUE(sim->waitForPackets(1, 10s, match::equal(routeOff), since));
}

// Past the reserve the link's own packets are refused: counted, none lost unseen.
TEST_F(SimLink, LinkPacketsRefusedPastTheOutFifoReserveAreCounted) {
    connect({.address = 0x10});
    HeldOutput held(id);
    ASSERT_TRUE(fillOutFifo(id));
    // Six more beats than the reserve holds: the reserve fills first, and exactly the last six
    // answers must be refused and counted.
    constexpr int kBeats = aPACKETFIFO_RESERVED_PACKETS + 6;
    for (int counter = 0; counter < kBeats; counter++)
        ASSERT_TRUE(sim->sendHeartbeat(static_cast<uint8_t>(counter))) << counter;
    EXPECT_TRUE(eventually([&] { return aLink_GetOutRefused(id) == 6; }))
        << aLink_GetOutRefused(id) << " refused";
    // Callers' full share plus a full reserve, and nothing beyond it.
    EXPECT_EQ(aPacketFifo_GetLength(held.fifo()),
              size_t{aPACKETFIFO_MAX_PACKETS + aPACKETFIFO_RESERVED_PACKETS});
    held.release();
    // Only the answers that found a reserve place reach the module; the six refused ones are never
    // sent.
    EXPECT_TRUE(sim->waitForHeartbeatAnswers(aPACKETFIFO_RESERVED_PACKETS, 20s))
        << sim->heartbeatAnswers().size() << " answered";
}

TEST_F(SimLink, DeliversRepliesAndKeepsOrder) {
    connect();
    // Each request to 0x06 whose data starts 0x17 is answered with the same data.
    sim->onRequest(match::prefix(0x06, {0x17}), [](const Packet& request) {
        return Packet{0x06, request.data}.wire();
    });
    // All 50 requests are queued before any reply is read, so the order check covers a backlog,
    // not single round trips.
    for (uint8_t i = 0; i < 50; i++) {
        auto request = makePacket(0x06, {0x17, i});
        ASSERT_EQ(aLink_PutPacket(id, request.get()), aErrNone);
    }
    for (uint8_t i = 0; i < 50; i++) {
        PacketPtr reply(aLink_AwaitPacket(id, 2000));
        // The unary plus prints i as a number instead of a character.
        ASSERT_NE(reply, nullptr) << +i;
        EXPECT_EQ(dataOf(reply.get()), (std::vector<uint8_t>{0x17, i}));
    }
}

TEST_F(SimLink, ReassemblesPacketsSplitAcrossPauses) {
    connect();
    // The seven wire bytes (address, length, five data bytes) arrive in pieces separated by
    // pauses, so the reader must keep a partial packet across reads.
    ASSERT_TRUE(sim->sendRaw(Packet{0x06, {1, 2, 3, 4, 5}}.wire(), tfsim::splitEvery(7, 1, 20ms)));
    PacketPtr packet(aLink_AwaitPacket(id, 2000));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(dataOf(packet.get()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// Each framing fault must start a sync; the link recovers once the module echoes it.
TEST_F(SimLink, FramingLossStartsASyncAndRecovers) {
    struct Case {
        const char* name;
        tfsim::Bytes bytes;
    } cases[] = {
        {"odd address", Packet{0x07, {1}}.wire()},
        {"length 29", tfsim::wire(0x06, 29, tfsim::Bytes(29, 0x55))},
    };
    connect();
    sim->onRequest(match::prefix(0x06, {0x17}), echo());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mark for each case, so the six syncs counted belong to this fault and not to the
        // one before.
        uint64_t since = sim->mark();
        ASSERT_TRUE(sim->sendRaw(c.bytes));
        ASSERT_TRUE(sim->waitForPackets(6, 3s, match::sync(), since)) << "six sync packets";
        EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_RUNNING; }));
        // A completed exchange shows data flows again after the sync, not just that the status
        // reads running.
        EXPECT_TRUE(eventually([&] { return exchanges(id, 0x06, 0x42); }));
    }
}

TEST_F(SimLink, MismatchedSyncAnswersNeverCompleteASync) {
    connect();
    // With Alternate, the module's sync answers do not match, so no sync can complete and
    // aLink_Sync gives aErrNotReady.
    sim->setSyncAnswer(tfsim::SyncAnswer::Alternate);
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    // The failed syncs leave a backlog of sync packets behind; once the module answers
    // right again the link gets back in step.
    sim->setSyncAnswer(tfsim::SyncAnswer::Echo);
    // The failed syncs leave old sync packets queued, so the link needs repeated tries, allowed up
    // to 30 s, before one sync lines up.
    EXPECT_TRUE(eventually([&] { return aLink_Sync(id) == aErrNone; }, 30s));
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
}

TEST_F(SimLink, SyncWithASilentModuleFailsAndEmptiesBothFifos) {
    connect();
    sim->setSilent(true);
    ASSERT_TRUE(sim->send(Packet{0x06, {1}})); // silent means no answers; nothing queued either way
    auto queued = makePacket(0x06, {0x17, 1});
    // The result is ignored: whether the put was queued does not matter, since the sync must leave
    // nothing either way.
    aLink_PutPacket(id, queued.get());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    // At least 1900 ms shows the sync waited out its limit instead of failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    // Both lookups come back empty: neither a plain get nor a filtered wait hands out anything
    // queued before the sync.
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(id, anyPacket, nullptr, 100), nullptr)
        << "a syncing link hands out nothing";
}

namespace {
// Atomic because the link's thread calls the filter while the test thread reads the count.
std::atomic<int> gFiltered{0};
uint8_t consumeAll(const aPacket*, void* ref) {
    gFiltered++;
    // Returns the byte behind ref; per the test below, only a value of exactly 1 consumes the
    // packet.
    return *static_cast<uint8_t*>(ref);
}
} // namespace

TEST_F(SimLink, UserFilterSeesEveryPacketFirst) {
    connect();
    // Static so the pointers passed as ref stay valid for as long as the filter is installed.
    static const uint8_t consume = 1, keep = 2; // anything but exactly 1 consumes nothing
    gFiltered = 0;
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, consumeAll, const_cast<uint8_t*>(&consume)),
              aErrNone);
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 1}}));
    ASSERT_TRUE(sim->sendHeartbeat(0));
    // Two calls, one for the data packet and one for the heartbeat, show that the filter sees
    // heartbeats before the link answers them.
    ASSERT_TRUE(eventually([] { return gFiltered == 2; }));
    EXPECT_EQ(aLink_AwaitPacket(id, 100), nullptr) << "consumed";
    EXPECT_TRUE(sim->heartbeatAnswers().empty()) << "a consumed heartbeat is not answered";

    // Installing again replaces the consuming filter; the same function now lets packets through
    // via keep.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, consumeAll, const_cast<uint8_t*>(&keep)), aErrNone);
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 2}}));
    PacketPtr packet(aLink_AwaitPacket(id, 2000));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[1], 2);

    // A null filter uninstalls the current one.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
    int before = gFiltered;
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 3}}));
    PacketPtr unfiltered(aLink_AwaitPacket(id, 2000));
    ASSERT_NE(unfiltered, nullptr);
    EXPECT_EQ(gFiltered, before) << "a removed filter is never called again";
}

// Two users of one link: each may take away only the filter it put there itself.
TEST_F(SimLink, RemovingAFilterTakesOnlyTheOneNamed) {
    connect();
    // Same value, different objects: removal must match the ref pointer itself, not the byte it
    // points to.
    static const uint8_t consume = 1, other = 1;
    // A captureless lambda converts to a distinct function pointer that behaves like consumeAll
    // yet must not match it.
    auto consumeOther = [](const aPacket*, void*) -> uint8_t { return 1; };
    gFiltered = 0;
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, consumeAll, const_cast<uint8_t*>(&consume)),
              aErrNone);
    struct Attempt {
        const char* name;
        aUserPacketFilter filter;
        const uint8_t* ref;
    } others[] = {
        {"another filter", consumeOther, &consume},
        {"another reference", consumeAll, &other},
        {"none", nullptr, nullptr},
    };
    // Each mismatched pair is refused with aErrNotFound and leaves the installed filter untouched.
    for (const auto& a : others)
        EXPECT_EQ(aLink_RemoveUserPacketFilter(id, a.filter, const_cast<uint8_t*>(a.ref)),
                  aErrNotFound)
            << a.name;
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 1}}));
    ASSERT_TRUE(eventually([] { return gFiltered == 1; }));
    EXPECT_EQ(aLink_AwaitPacket(id, 100), nullptr) << "the filter is still in place";

    ASSERT_EQ(aLink_RemoveUserPacketFilter(id, consumeAll, const_cast<uint8_t*>(&consume)),
              aErrNone);
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 2}}));
    PacketPtr packet(aLink_AwaitPacket(id, 2000));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(gFiltered, 1) << "a removed filter is never called again";
    // The filter is already gone, so a second removal of the same pair is not found.
    EXPECT_EQ(aLink_RemoveUserPacketFilter(id, consumeAll, const_cast<uint8_t*>(&consume)),
              aErrNotFound);
    // An unknown link id is a parameter error, distinct from a filter that is not found.
    EXPECT_EQ(aLink_RemoveUserPacketFilter(0x7FFFFFF0u, consumeAll, nullptr), aErrParam);
}

TEST_F(SimLink, AwaitFirstTakesTheMatchingPacketAndLeavesTheRest) {
    connect();
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 1}}));
    ASSERT_TRUE(sim->send(Packet{0x06, {0x31, 2}}));
    auto is31 = [](const aPacket* p, const void*) { return p->length > 0 && p->data[0] == 0x31; };
    // The packet starting 0x31 was queued second, yet AwaitFirst takes it and leaves the earlier
    // 0x30 packet queued.
    PacketPtr found(aLink_AwaitFirst(id, is31, nullptr, 2000));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->data[1], 2);
    PacketPtr rest(aLink_AwaitPacket(id, 1000));
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->data[0], 0x30);
}

// A reply filter that throws on a stray packet has rejected it: the reply that comes later is
// still found, with a filter call for each packet, not a new look at the stray after each
// throw until the deadline.
namespace {
std::atomic<int> sFilterCalls{0};
// Throws on the stray 0x30 packet and accepts only 0x31; each call is counted.
bool sThrowsOnTheStray(const aPacket* p, const void*) {
    sFilterCalls++;
    if (p->length > 0 && p->data[0] == 0x30) throw std::runtime_error("not a reply");
    return p->length > 0 && p->data[0] == 0x31;
}
} // namespace

TEST_F(SimLink, AFilterThatThrowsRejectsTheStrayAndTheReplyIsFound) {
    connect();
    sFilterCalls = 0;
    ASSERT_TRUE(sim->send(Packet{0x06, {0x30, 1}}));
    aLink* link = sGetLink(id);
    // Waiting until the stray sits in the in-FIFO makes sure AwaitFirst meets it before the reply
    // exists.
    ASSERT_TRUE(eventually([&] { return aPacketFifo_GetLength(link->inFifo) == 1; }))
        << "the stray is queued before the wait begins";
    // The reply comes 100 ms later from another thread, so it arrives while AwaitFirst is already
    // waiting.
    std::thread reply([this] {
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(sim->send(Packet{0x06, {0x31, 2}}));
    });
    PacketPtr found(aLink_AwaitFirst(id, sThrowsOnTheStray, nullptr, 5000));
    reply.join();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->data[1], 2);
    // The stray once, the reply once, plus slack; offering the stray again on each wake for up to
    // 5 s would far exceed four calls.
    EXPECT_LE(sFilterCalls, 4) << "offered the stray again and again";
}

TEST_F(SimLink, ProbesModuleAddressAndModel) {
    connect({.address = 0x0A});
    sim->onRequest(match::prefix(0x0A, {0x03, 0x48, 0x20}),
                   tfsim::reply(Packet{0x0A, {0x03, 0x48, 0x20, 17}}));
    uint8_t address = 0, model = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(id, &address), aErrNone);
    EXPECT_EQ(address, 0x0A);
    EXPECT_EQ(_aLink_GetModel(id, 0x0A, &model), aErrNone);
    EXPECT_EQ(model, 17);
    sim->setSilent(true);
    EXPECT_EQ(_aLink_GetModuleAddress(id, &address), aErrTimeout);
    // An unknown id also ends in aErrTimeout here, not in a parameter error.
    EXPECT_EQ(_aLink_GetModuleAddress(0xFFFFFF, &address), aErrTimeout);
}

TEST_F(SimLink, PacketLogRecordsSentAndReceivedPackets) {
    connect();
    EXPECT_EQ(aLink_PacketDebug_Read(id, nullptr, nullptr, nullptr), aErrNotReady);
    // A negative size is accepted while logging is off; once logging is on, changing the size
    // gives aErrBusy.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, -5), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 100), aErrBusy);
    sim->onRequest(match::prefix(0x06, {0x17}), echo());
    ASSERT_TRUE(exchanges(id, 0x06, 9));

    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
    // Reads until the log reports anything but aErrNone; length goes in as the 64-byte buffer size
    // and comes back as the record's length.
    for (;;) {
        uint32_t type = 0, length = 64;
        uint8_t bytes[64];
        if (aLink_PacketDebug_Read(id, &type, &length, bytes) != aErrNone) break;
        records.emplace_back(type, std::vector<uint8_t>(bytes, bytes + length));
    }
    // Wire form of the echoed exchange: address 0x06, length 2, then data 0x17, 9.
    const std::vector<uint8_t> wire = {0x06, 2, 0x17, 9};
    // Records of both type 1 and type 2 hold these bytes, the request going out and the echo
    // coming in.
    EXPECT_NE(std::find(records.begin(), records.end(), std::make_pair(1u, wire)), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), std::make_pair(2u, wire)), records.end());

    ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    ASSERT_TRUE(exchanges(id, 0x06, 10));
    const uint8_t text[3] = {'a', 'b', 'c'};
    // A caller's own record of type 3 is accepted at 3 bytes but refused at 256.
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 3, text), aErrNone);
    uint8_t big[256] = {};
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 256, big), aErrParam);
    uint32_t type = 0, length = 64;
    uint8_t bytes[64];
    // The only record left after disabling is the caller's write; the exchange that followed added
    // nothing, and a second read finds the log empty.
    ASSERT_EQ(aLink_PacketDebug_Read(id, &type, &length, bytes), aErrNone);
    EXPECT_EQ(type, 3u) << "the pipes add nothing while disabled";
    EXPECT_EQ(aLink_PacketDebug_Read(id, &type, &length, bytes), aErrNotFound);
    // 0x4000001 is refused as a log size.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000001), aErrParam);
}

TEST_F(SimLink, PeerResetIsReconnectedTransparently) {
    connect();
    sim->onRequest(match::prefix(0x06, {0x17}), echo());
    ASSERT_TRUE(exchanges(id, 0x06, 1));
    ASSERT_TRUE(sim->reset());
    // A second connection shows the stream reconnected by itself; the exchange that follows proves
    // it carries data.
    EXPECT_TRUE(sim->waitForConnection(2, 5s)) << "the stream connects again";
    EXPECT_TRUE(eventually([&] { return exchanges(id, 0x06, 2); }));
}

TEST_F(SimLink, PeerThatClosesAndStaysAwayEndsInAStreamError) {
    connect();
    sim->setAccepting(false);
    ASSERT_TRUE(sim->close());
    // With the peer gone and accepting nothing, the link ends in aLINK_STATUS_IO_ERROR within 10
    // s, and a wait for any packet then returns null.
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_IO_ERROR; }, 10s));
    EXPECT_EQ(aLink_AwaitFirst(id, anyPacket, nullptr, 5000), nullptr);
}

TEST_F(SimLink, PeerThatStopsReadingNeitherHangsTheLinkNorItsDestroy) {
    connect();
    sim->stopReading();
    auto big = makePacket(0x06, std::vector<uint8_t>(28, 0xEE));
    // Results are ignored: once the peer stops reading, most of these 1000 puts are expected to be
    // refused.
    for (int i = 0; i < 1000; i++)
        aLink_PutPacket(id, big.get());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(sim->sendHeartbeat(0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    // Destroy must finish well within 15 s even though the peer never drains the writes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(id, 0u);
}

TEST_F(SimLink, DestroyWakesACallerWaitingForAPacket) {
    connect();
    std::atomic<bool> returned{false};
    // Preset to a non-null marker, so a null afterwards proves the call returned null and did not
    // just leave the value unset.
    aPacket* got = reinterpret_cast<aPacket*>(1);
    std::thread waiter([&] {
        got = aLink_AwaitPacket(id, 60000);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    // Destroy zeroes the variable it is given, so it gets a copy while the waiter thread may still
    // be reading id.
    uint32_t copy = id;
    EXPECT_EQ(aLink_Destroy(&copy), aErrNone);
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(got, nullptr);
    id = 0;
}

TEST_F(SimLink, DestroyWakesACallerInAwaitFirst) {
    connect();
    aPacket* got = reinterpret_cast<aPacket*>(1);
    std::thread waiter([&] { got = aLink_AwaitFirst(id, anyPacket, nullptr, 60000); });
    std::this_thread::sleep_for(100ms);
    uint32_t copy = id;
    EXPECT_EQ(aLink_Destroy(&copy), aErrNone);
    waiter.join();
    EXPECT_EQ(got, nullptr);
    id = 0;
}
