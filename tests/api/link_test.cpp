// The Link without sharing: its states and settings, connecting over TCP/IP to the
// simulated module, and the UEI and raw exchange as the module sees it on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ApiTest.h"
#include "Eventually.h"
#include "Link.h"
#include "aLink.h"

using namespace apitest;
using namespace Keldoran::Tessaform;
namespace match = tfsim::match;

namespace {

// A default aWeaveConfig has sharing and fallback on, is local only and has no assigned port. The
// Link below has a name but no specifier, so each call that needs a core link reports an error,
// while disconnect and reset succeed with nothing to end.
TEST(LinkHandle, DefaultsAndStatesWithoutALink) {
    aWeaveConfig config;
    EXPECT_EQ(config.enabled, 1);
    EXPECT_EQ(config.fallback, 1);
    EXPECT_EQ(config.localOnly, 1);
    EXPECT_EQ(config.assignedPort, 0);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    // memcmp compares the four bytes as they lie in memory, so the interface must be stored as
    // 127, 0, 0, 1 in that order on any host: network byte order, not a host-order integer.
    EXPECT_EQ(std::memcmp(&config.networkInterface, loopback, 4), 0) << "network byte order";

    Link link("name");
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    EXPECT_EQ(link.connect(), aErrConfiguration) << "no specifier";
    EXPECT_EQ(link.getStatus(), 8u);
    EXPECT_FALSE(link.isConnected());
    linkSpec spec;
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.reset(), aErrNone);
    unsigned char address = 9;
    // The address starts at 9 so the check after this one shows that a failed probe still writes 0
    // to its out value.
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
    EXPECT_EQ(link.getModuleAddress(nullptr), aErrParam);
}

// What a connect makes of the status of the core link it got, once any polling is over.
TEST(LinkHandle, ConnectResultOfEachStatus) {
    // Only a running core link counts as connected. A stopping one gives aErrBusy, each other
    // listed status gives aErrConnection, and the unlisted value 7 gives aErrDuplicate.
    const struct {
        uint32_t status;
        aErr expected;
    } cases[] = {
        {aLINK_STATUS_RUNNING, aErrNone},
        {aLINK_STATUS_STOPPING, aErrBusy},
        {aLINK_STATUS_STOPPED, aErrConnection},
        {aLINK_STATUS_STARTING, aErrConnection},
        {aLINK_STATUS_SYNCING, aErrConnection},
        {aLINK_STATUS_NO_STREAM, aErrConnection},
        {aLINK_STATUS_IO_ERROR, aErrConnection},
        {aLINK_STATUS_NOT_QUEUED, aErrConnection},
        {7, aErrDuplicate},
    };
    // connectResult is static, so each status maps to a result without a module or a socket.
    for (const auto& c : cases)
        EXPECT_EQ(Link::connectResult(c.status), c.expected) << "status " << c.status;
}

// A name longer than 1024 characters keeps only its first 1024. A null name stays null from
// getName rather than becoming an empty string.
TEST(LinkHandle, NameIsCutAt1024Characters) {
    std::string longName(2000, 'n');
    Link link(longName.c_str());
    EXPECT_EQ(std::string(link.getName()), longName.substr(0, 1024));
    Link unnamed(nullptr);
    EXPECT_EQ(unnamed.getName(), nullptr);
}

// Types 0 and 8 give aErrMode. The AWEAVE types with sharing off give aErrConfiguration. In every
// case getStatus stays at 8, the same value a Link without a specifier reports.
TEST(LinkHandle, RefusesTypesItCannotMake) {
    struct Case {
        linkType type;
        uint8_t enabled;
        aErr expected;
    } cases[] = {
        {0, 0, aErrMode},
        {8, 1, aErrMode},
        {AWEAVE, 0, aErrConfiguration},
        {AWEAVE_USB, 0, aErrConfiguration},
        {AWEAVE_SERIAL, 0, aErrConfiguration},
    };
    for (const Case& c : cases) {
        linkSpec spec{};
        spec.type = c.type;
        Link link(spec, "refused");
        // The config starts from the helper's unshared one, and each case then sets sharing on or
        // off itself.
        aWeaveConfig config = unshared();
        config.enabled = c.enabled;
        ASSERT_EQ(link.setConfig(config), aErrNone);
        EXPECT_EQ(link.connect(), c.expected) << "type " << c.type;
        EXPECT_EQ(link.getStatus(), 8u) << "nothing was created for type " << c.type;
    }
}

// Each test gets its own simulated module at 0x06 and a fresh serial. SetUp only stores the
// specifier and an unshared config, so a test connects when it chooses, through connect().
class LinkOverTcp : public testing::Test {
  protected:
    void SetUp() override {
        serial = nextSerial();
        link.setLinkSpecifier(tcpSpec(sim.port(), serial));
        ASSERT_EQ(link.setConfig(unshared()), aErrNone);
    }
    // After the Link reports success, connect waits until the simulator has counted a connection,
    // so later wire checks start once the module side has accepted the link.
    void connect() {
        ASSERT_EQ(link.connect(), aErrNone);
        ASSERT_TRUE(link.isConnected());
        ASSERT_TRUE(tftest::eventually([&] { return connections(sim) > 0; }));
    }

    // sim is declared before link, so members are destroyed in reverse order and the Link is
    // destroyed while the simulator still exists.
    tfsim::Module sim{tfsim::Config{.address = 0x06}};
    uint32_t serial = 0;
    Link link{"tcp"};
};

// While linked, a second connect, a new specifier and a new config are all refused, and the first
// link stays. After disconnect, connect builds a new link from the stored specifier, so the
// simulator counts 2 connections.
TEST_F(LinkOverTcp, ConnectsHoldsOneLinkAndReconnects) {
    connect();
    EXPECT_EQ(link.getStatus(), aLINK_STATUS_RUNNING);
    EXPECT_EQ(link.connect(), aErrConnection) << "a second connect while linked";
    EXPECT_TRUE(link.isConnected()) << "the first link is untouched";
    EXPECT_EQ(connections(sim), 1u);

    // Port 1 and serial + 1 make a specifier that differs from the stored one. It is refused while
    // connected, so its values never matter.
    linkSpec other = tcpSpec(1, serial + 1);
    EXPECT_EQ(link.setLinkSpecifier(other), aErrBusy);
    EXPECT_EQ(link.setConfig(aWeaveConfig{}), aErrMode);
    aWeaveConfig config;
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_EQ(config.enabled, 0) << "unchanged while connected";

    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.getStatus(), 8u);
    EXPECT_TRUE(tftest::eventually([&] { return hostClosed(sim) == 1; }));
    connect();
    EXPECT_EQ(connections(sim), 2u) << "a new link from the stored specifier";
}

// A second Link that gets a core link out of sync polls it until it runs again, within its
// limit: the module answers the syncs again just inside the limit, or only after it.
TEST_F(LinkOverTcp, ConnectWaitsForASyncingLinkWithinItsPolls) {
    connect();
    Link::Waits waits;
    // 80 polls are taken as 800 ms, so the 150 ms answer falls inside the limit and the 1800 ms
    // one falls after it.
    waits.connectPolls = 80; // 800 ms
    const struct {
        std::chrono::milliseconds answerAfter;
        aErr expected;
    } cases[] = {{150ms, aErrNone}, {1800ms, aErrConnection}};
    for (const auto& c : cases) {
        SCOPED_TRACE("syncs answered after " + std::to_string(c.answerAfter.count()) + " ms");
        // Syncs go unanswered and a lone 0x07 byte throws the running link out of sync. The test
        // waits for SYNCING before the second Link connects, so that connect gets a core link that
        // is still syncing.
        sim.setSyncAnswer(tfsim::SyncAnswer::Ignore);
        ASSERT_TRUE(sim.sendRaw({0x07})); // an odd address: the link syncs again
        ASSERT_TRUE(tftest::eventually([&] { return link.getStatus() == aLINK_STATUS_SYNCING; }));
        Link second(tcpSpec(sim.port(), serial), "second");
        ASSERT_EQ(second.setConfig(unshared()), aErrNone);
        second.setWaits(waits);
        // The sync answer comes back after answerAfter. join keeps this thread from outliving the
        // case, so the 1800 ms answer cannot land while the next case is ignoring syncs.
        std::thread answer([&] {
            std::this_thread::sleep_for(c.answerAfter);
            sim.setSyncAnswer(tfsim::SyncAnswer::Echo);
        });
        EXPECT_EQ(second.connect(), c.expected);
        answer.join();
        // Even when connect fails after its polls, the second Link keeps the core link's id, so
        // its status is not 8.
        EXPECT_NE(second.getStatus(), 8u) << "the id is held either way";
        // In the late case the link resyncs only after the 1800 ms answer, so the check allows up
        // to 5 s.
        ASSERT_TRUE(tftest::eventually([&] { return link.isConnected(); }, 5s));
        EXPECT_TRUE(second.isConnected());
    }
}

// disconnect lets the id go while another thread still exchanges over the Link.
TEST_F(LinkOverTcp, DisconnectWhileAnotherThreadExchanges) {
    // The exchanger alternates sendUEI and sendPacket and calls getStatus between them. The main
    // thread disconnects once more than 20 sends have gone out, so the disconnect lands
    // mid-traffic.
    connect();
    std::atomic<int> sent{0};
    aErr last = aErrNone;
    std::thread exchanger([&] {
        const unsigned char byte = 1;
        uei u{};
        u.module = 0x06;
        u.command = 3;
        u.option = 0x48;
        u.index = 0x20;
        // The loop stops at the first aErrConnection, so last holds that error only if the
        // disconnect was seen within 100000 sends. It is read after join.
        for (int i = 0; i < 100000 && last != aErrConnection; i++) {
            last = (i % 2) ? link.sendUEI(u) : link.sendPacket(0x06, 0x17, 1, &byte);
            link.getStatus();
            sent++;
        }
    });
    ASSERT_TRUE(tftest::eventually([&] { return sent.load() > 20; }));
    EXPECT_EQ(link.disconnect(), aErrNone);
    exchanger.join();
    EXPECT_EQ(last, aErrConnection) << "the exchange sees the link gone";
    EXPECT_FALSE(link.isConnected());
}

TEST_F(LinkOverTcp, ModuleThatIsNotThereGivesConnection) {
    link.setLinkSpecifier(tcpSpec(1, serial)); // nothing listens on port 1
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_EQ(link.getStatus(), 8u);
}

// The wire form is command, option, index, then the subindex if one is given, then the value most
// significant byte first. For example, 16-bit 0x1234 with subindex 7 goes out as 3, 0x85, 0x20, 7,
// 0x12, 0x34.
TEST_F(LinkOverTcp, RequestsOnTheWire) {
    connect();
    struct Case {
        const char* what;
        int type;
        uint32_t value;
        int subindex; // -1: none
        Bytes wire;
    } cases[] = {
        {"32-bit set", ueiTypeInt, 0x01020304, -1, {3, 0x85, 0x20, 1, 2, 3, 4}},
        {"16-bit", ueiTypeShort, 0x1234, -1, {3, 0x85, 0x20, 0x12, 0x34}},
        {"8-bit", ueiTypeByte, 0xAB, -1, {3, 0x85, 0x20, 0xAB}},
        {"void", ueiTypeVoid, 0, -1, {3, 0x85, 0x20}},
        {"void, subindex", ueiTypeVoid, 0, 7, {3, 0x85, 0x20, 7}},
        {"8-bit, subindex", ueiTypeByte, 0xAB, 7, {3, 0x85, 0x20, 7, 0xAB}},
        {"16-bit, subindex", ueiTypeShort, 0x1234, 7, {3, 0x85, 0x20, 7, 0x12, 0x34}},
        {"32-bit, subindex", ueiTypeInt, 0xA1B2C3D4, 7, {3, 0x85, 0x20, 7, 0xA1, 0xB2, 0xC3, 0xD4}},
    };
    for (const Case& c : cases) {
        uei u{};
        u.module = 0x06;
        u.command = 3;
        u.option = 0x85;
        u.index = 0x20;
        u.type = c.type;
        if (c.type == ueiTypeByte) u.v.byteVal = static_cast<uint8_t>(c.value);
        if (c.type == ueiTypeShort) u.v.shortVal = static_cast<uint16_t>(c.value);
        if (c.type == ueiTypeInt) u.v.intVal = c.value;
        // The mark is taken before each send, so waitForPacket ignores packets from earlier cases.
        uint64_t since = sim.mark();
        aErr sent = c.subindex < 0 ? link.sendUEI(u)
                                   : link.sendUEI(u, static_cast<unsigned char>(c.subindex));
        ASSERT_EQ(sent, aErrNone) << c.what;
        auto got = sim.waitForPacket(match::prefix(0x06), 2s, since);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->packet.data, c.wire) << c.what;
    }
}

// A byte buffer goes out in packets of up to 24 data bytes, and an empty one still takes one
// packet. For example, 50 bytes make (50 + 23) / 24 = 3 packets, and 3096 bytes make 129.
TEST_F(LinkOverTcp, ByteBufferSequences) {
    connect();
    for (size_t size : {0u, 1u, 24u, 25u, 50u, 2000u, 3072u + 24u}) {
        Bytes data = pattern(size);
        uei u{};
        u.module = 0x06;
        u.command = 3;
        u.option = 0xA0;
        u.index = 0x20;
        u.type = ueiTypeBytes;
        u.v.bufPtr = data.data();
        u.bufferSize = data.size();
        const size_t packets = size == 0 ? 1 : (size + 23) / 24;
        uint64_t since = sim.mark();
        ASSERT_EQ(link.sendUEI(u), aErrNone) << size;
        ASSERT_TRUE(sim.waitForPackets(packets, 5s, match::prefix(0x06), since)) << size;
        auto sent = requestsTo(sim, 0x06, since);
        ASSERT_EQ(sent.size(), packets) << size;
        for (const Bytes& p : sent)
            EXPECT_EQ(Bytes(p.begin(), p.begin() + 3), (Bytes{3, 0xA0, 0x20}));
        EXPECT_EQ(joinBytesRequests(sent), data) << size;
        // For 50 bytes the trailing bytes of the three packets are 0x80, 0x81 and 0x02: they count
        // 0, 1, 2, and only the last one lacks 0x80.
        if (size == 50) {
            EXPECT_EQ(sent[0].back(), 0x80);
            EXPECT_EQ(sent[1].back(), 0x81);
            EXPECT_EQ(sent[2].back(), 0x02);
        }
        // A full 24-byte packet is 28 bytes long: 3 header bytes, 24 data bytes and the trailing
        // byte.
        if (size == 24) {
            EXPECT_EQ(sent[0].size(), 28u);
        }
        if (size == 0) {
            EXPECT_EQ(sent[0], (Bytes{3, 0xA0, 0x20, 0x00}));
        }
    }
}

// Before connect, every request and receive gives aErrConnection. After connect, addresses 0x00
// and 0x03 give aErrPacket, and bad arguments give aErrParam. None of these puts anything on the
// wire.
TEST_F(LinkOverTcp, RefusedRequestsSendNothing) {
    uei u{};
    u.module = 0x06;
    u.command = 3;
    EXPECT_EQ(link.sendUEI(u), aErrConnection) << "not connected yet";
    EXPECT_EQ(link.sendPacket(0x06, 0x17, 0, nullptr), aErrConnection);
    unsigned char length = 0;
    unsigned char out[28];
    EXPECT_EQ(link.receivePacket(0x06, nullptr, &length, out), aErrConnection);
    EXPECT_EQ(link.receiveUEI(0x06, 3, 0, 0, &u), aErrConnection);
    EXPECT_EQ(link.dropMatchingUEIPackets(0x06, 3, 0, 0), aErrConnection);
    connect();
    // The mark comes before all the refused calls, so the final count of one request covers every
    // one of them.
    uint64_t since = sim.mark();

    for (uint8_t bad : {uint8_t{0x00}, uint8_t{0x03}}) {
        u.module = bad;
        EXPECT_EQ(link.sendUEI(u), aErrPacket);
        EXPECT_EQ(link.sendUEI(u, 1), aErrPacket);
        EXPECT_EQ(link.receiveUEI(bad, 3, 0, 0, &u), aErrPacket);
        EXPECT_EQ(link.sendPacket(bad, 0x17, 0, nullptr), aErrPacket);
        EXPECT_EQ(link.receivePacket(bad, nullptr, &length, out), aErrPacket);
    }
    u.module = 0x06;
    u.type = 3; // no request form
    EXPECT_EQ(link.sendUEI(u), aErrParam);
    u.type = ueiTypeBytes;
    EXPECT_EQ(link.sendUEI(u, 1), aErrParam) << "a byte buffer has no subindex form";
    u.bufferSize = 10;
    u.v.bufPtr = nullptr;
    EXPECT_EQ(link.sendUEI(u), aErrParam);
    EXPECT_EQ(link.receiveUEI(0x06, 3, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link.sendPacket(0x06, 0x17, 1, nullptr), aErrParam);
    EXPECT_EQ(link.receivePacket(0x06, nullptr, nullptr, out), aErrParam);
    // A non-zero pattern length with a null pattern is refused. Only a count of 0 may go with
    // nullptr.
    length = 1;
    EXPECT_EQ(link.receivePacket(0x06, nullptr, &length, out), aErrParam);

    Bytes bytes = pattern(28);
    // 27 data bytes plus the command byte fill the 28 bytes the simulator receives, so 28 data
    // bytes are one too many.
    EXPECT_EQ(link.sendPacket(0x06, 0x17, 28, bytes.data()), aErrParam);
    ASSERT_EQ(link.sendPacket(0x06, 0x17, 27, bytes.data()), aErrNone);
    auto got = sim.waitForPacket(match::prefix(0x06), 2s, since);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet.data.size(), 28u) << "only the 27-byte packet went out";
    EXPECT_EQ(requestsTo(sim, 0x06, since).size(), 1u);
}

// A module that stops reading: once the out-FIFO is full the request is not queued, and
// the caller learns it.
TEST_F(LinkOverTcp, FullQueueIsReported) {
    // With the module no longer reading, each kind of request is sent until one is refused, up to
    // 200000 tries. Both kinds must end with aErrOverrun, and once reading resumes a send succeeds
    // again within 10 s.
    connect();
    sim.stopReading();
    const Bytes bytes = pattern(27);
    uei u{};
    u.module = 0x06;
    u.command = 3;
    // The output pipe may still free a slot now and then, so each kind sends until refused.
    auto untilRefused = [](auto send) {
        aErr result = aErrNone;
        for (int i = 0; i < 200000 && result == aErrNone; i++)
            result = send();
        return result;
    };
    EXPECT_EQ(untilRefused([&] { return link.sendPacket(0x06, 0x17, 27, bytes.data()); }),
              aErrOverrun);
    EXPECT_EQ(untilRefused([&] { return link.sendUEI(u); }), aErrOverrun);
    sim.resumeReading();
    EXPECT_TRUE(tftest::eventually(
        [&] { return link.sendPacket(0x06, 0x17, 27, bytes.data()) == aErrNone; }, 10s));
}

// Replies the module sends to a waiting receiveUEI, and what the wait makes of them.
TEST_F(LinkOverTcp, ReplyFilterDecodesAndRejects) {
    // Index bit 0x80 marks an error reply, whose code is read as a byte. A missing code or a code
    // of 0 becomes aErrUnknown. Rejected replies leave the wait to end in aErrTimeout.
    connect();
    struct Case {
        const char* what;
        uint8_t option; // the reply awaited
        tfsim::Packet reply;
        bool accepted;
        int type;
        uint32_t value;
        uint8_t index;
    } cases[] = {
        {"16-bit get reply", 5, {0x06, {3, 5, 0, 0x12, 0x34}}, true, ueiTypeShort, 0x1234, 0},
        {"8-bit", 5, {0x06, {3, 5, 0, 0x7F}}, true, ueiTypeByte, 0x7F, 0},
        {"32-bit", 5, {0x06, {3, 5, 0x20, 1, 2, 3, 4}}, true, ueiTypeInt, 0x01020304, 0},
        {"no value", 5, {0x06, {3, 5, 0}}, true, ueiTypeVoid, 0, 0},
        {"6 bytes: taken, nothing decoded", 5, {0x06, {3, 5, 0, 1, 2, 3}}, true, 99, 0, 0},
        {"error with its code", 0xC5, {0x06, {3, 0xC5, 0x80, 21}}, true, 99, 21, 0x80},
        {"error without a code", 0xC5, {0x06, {3, 0xC5, 0x80}}, true, 99, aErrUnknown, 0x80},
        {"error whose code is 0", 0xC5, {0x06, {3, 0xC5, 0x80, 0}}, true, 99, aErrUnknown, 0x80},
        {"another module", 5, {0x04, {3, 5, 0, 0x12, 0x34}}, false, 0, 0, 0},
        {"another option", 5, {0x06, {3, 6, 0, 0x12}}, false, 0, 0, 0},
        {"the request's option flags", 5, {0x06, {3, 0x45, 0, 0x12}}, false, 0, 0, 0},
        {"another index", 5, {0x06, {3, 5, 1, 0x12}}, false, 0, 0, 0},
        {"a stream sample", 5, {0x06, {3, 5, 0x40, 1, 2, 3, 4}}, false, 0, 0, 0},
        {"too short", 5, {0x06, {3, 5}}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Earlier cases may leave rejected replies of the same option in the in-FIFO, so they are
        // dropped before each case's reply is sent.
        link.dropMatchingUEIPackets(0x06, 3, c.option, 0);
        ASSERT_TRUE(sim.send(c.reply));
        uei u{};
        u.module = 0x06;
        u.command = 3;
        u.option = c.option;
        u.index = 0;
        u.type = 99; // shows whether the filter decoded a type
        aErr result = link.receiveUEI(0x06, 3, c.option, 0, &u);
        if (!c.accepted) {
            EXPECT_EQ(result, aErrTimeout) << c.what;
            continue;
        }
        ASSERT_EQ(result, aErrNone) << c.what;
        EXPECT_EQ(u.type, c.type) << c.what;
        EXPECT_EQ(u.index, c.index) << c.what;
        // Error replies and 8-bit values are read from byteVal and 16-bit values from shortVal.
        // Void or undecoded replies count as 0 unless they are errors. For example, the code-21
        // error keeps type 99, and its index 0x80 makes value byteVal, which is 21.
        uint32_t value = u.v.intVal;
        if ((c.index & 0x80) || c.type == ueiTypeByte) value = u.v.byteVal;
        if (c.type == ueiTypeShort) value = u.v.shortVal;
        if (c.type == ueiTypeVoid || c.type == 99) value = c.index & 0x80 ? value : 0;
        EXPECT_EQ(value, c.value) << c.what;
    }
}

// A reply filter runs on its caller's thread: it may take a lock its caller holds while it
// waits (a recursive one, taken again) or compare with its thread's own state. Run on the
// link's input thread instead, the first stops the link's input for good with the reply
// wait never ending, and the second never matches. The Link and the simulator are the
// test's own and left behind when the wait is held, so that the test fails instead of
// hanging in their teardown.
namespace {
// The test and the filter share this state through gFilterCaller. held is taken by the caller
// thread around receiveUEI. foreignThread records any filter call made on another thread. sawOther
// turns true once the filter has seen a reply of another option.
struct FilterCaller {
    bool takesLock = false;
    bool threadLocal = false;
    std::recursive_mutex held;
    std::thread::id caller;
    std::atomic<bool> foreignThread{false};
    std::atomic<bool> sawOther{false};
};
FilterCaller* gFilterCaller = nullptr;
// Each thread has its own copy. Only the caller thread sets it to 5, so a filter run on any other
// thread reads 0 and never matches.
thread_local uint8_t tAwaitedOption = 0;

// sCallersFilter wraps sUEIFilter. A recursive_mutex lets the thread that holds held lock it
// again, while any other thread would block on it for good.
bool sCallersFilter(const aPacket* packet, const void* ref) {
    FilterCaller& c = *gFilterCaller;
    if (std::this_thread::get_id() != c.caller) c.foreignThread = true;
    std::unique_lock<std::recursive_mutex> again(c.held, std::defer_lock);
    if (c.takesLock) again.lock();
    auto* u = static_cast<uei*>(const_cast<void*>(ref));
    if (c.threadLocal) u->option = tAwaitedOption;
    // This comparison comes after the thread-local option is filled in, so in that case a reply
    // counts as another option only against the caller thread's value.
    if (packet->length >= 2 && packet->data[1] != u->option) c.sawOther = true;
    return Link::sUEIFilter(packet, ref);
}
} // namespace

// A waiter's filter may accept a reply that a waiter before it then takes, and its wait goes
// on: an error reply it accepted so must not keep it from the next reply of its transaction.
TEST(LinkReplyFilter, StillMatchesAfterAcceptingAnErrorReply) {
    // The filter accepts the error reply for index 2 (0x82), rejects index 3, and still accepts
    // the later value reply. At the end byteVal is 42 and the index is 2.
    uei u{};
    u.module = 0x06;
    u.command = 3;
    u.option = 5;
    u.index = 2;
    const uint8_t error[] = {3, 5, static_cast<uint8_t>(0x80 | 2), 7};
    const uint8_t value[] = {3, 5, 2, 42};
    const uint8_t other[] = {3, 5, 3, 1};
    aPacket* errorReply = aPacket_CreateWithData(0x06, sizeof error, error);
    aPacket* valueReply = aPacket_CreateWithData(0x06, sizeof value, value);
    aPacket* otherIndex = aPacket_CreateWithData(0x06, sizeof other, other);
    EXPECT_TRUE(Link::sUEIFilter(errorReply, &u));
    EXPECT_FALSE(Link::sUEIFilter(otherIndex, &u));
    EXPECT_TRUE(Link::sUEIFilter(valueReply, &u));
    EXPECT_EQ(u.v.byteVal, 42);
    EXPECT_EQ(u.index, 2) << "read as an error";
    aPacket_Destroy(&errorReply);
    aPacket_Destroy(&valueReply);
    aPacket_Destroy(&otherIndex);
}

TEST(LinkReplyFilter, RunsOnTheCallersThread) {
    struct Case {
        const char* what;
        bool takesLock, threadLocal;
    } cases[] = {
        {"takes the caller's lock", true, false},
        {"reads the caller's thread-local state", false, true},
    };
    // Each case on its own: a held one fails, and the next still runs.
    const auto runCase = [&](const Case& c) {
        struct Run {
            tfsim::Module sim{tfsim::Config{.address = 0x06}};
            Link link{"filter"};
            FilterCaller caller;
            std::promise<aErr> result;
            std::promise<uint8_t> value;
        };
        // Shared with the caller thread, which a held wait keeps (and the Link with it).
        auto run = std::make_shared<Run>();
        run->caller.takesLock = c.takesLock;
        run->caller.threadLocal = c.threadLocal;
        gFilterCaller = &run->caller;
        run->link.setLinkSpecifier(tcpSpec(run->sim.port(), nextSerial()));
        ASSERT_EQ(run->link.setConfig(unshared()), aErrNone);
        ASSERT_EQ(run->link.connect(), aErrNone);
        ASSERT_TRUE(tftest::eventually([&] { return connections(run->sim) > 0; }));
        std::future<aErr> result = run->result.get_future();
        std::future<uint8_t> value = run->value.get_future();
        std::thread([run] {
            run->caller.caller = std::this_thread::get_id();
            tAwaitedOption = 5;
            uei u{};
            u.module = 0x06;
            u.command = 3;
            // With the thread-local case the option starts at 0, so only the filter's fill from
            // tAwaitedOption lets the option-5 reply match.
            u.option = run->caller.threadLocal ? 0 : 5; // the filter's own to fill in
            u.index = 0;
            aErr got;
            {
                std::lock_guard<std::recursive_mutex> holding(run->caller.held);
                got = run->link.receiveUEI(0x06, 3, 5, 0, &u, sCallersFilter);
            }
            run->value.set_value(u.v.byteVal);
            run->result.set_value(got);
        }).detach();
        // Another option's reply first: once the filter has declined it, the caller waits.
        ASSERT_TRUE(run->sim.send({0x06, {3, 6, 0, 1}}));
        // sawOther shows the filter has already run and declined the option-6 reply, so the caller
        // is inside its wait before the awaited reply is sent.
        ASSERT_TRUE(tftest::eventually([&] { return run->caller.sawOther.load(); }, 30s));
        ASSERT_TRUE(run->sim.send({0x06, {3, 5, 0, 0x42}}));
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the reply wait is held";
        EXPECT_EQ(result.get(), aErrNone);
        EXPECT_EQ(value.get(), 0x42);
        EXPECT_FALSE(run->caller.foreignThread);
        // The link's input goes on for everybody.
        ASSERT_TRUE(run->sim.send({0x06, {3, 7, 0, 0x43}}));
        // A plain receiveUEI for option 7 shows that the link's input still delivers after the
        // filtered wait.
        uei u{};
        u.module = 0x06;
        u.command = 3;
        u.option = 7;
        EXPECT_EQ(run->link.receiveUEI(0x06, 3, 7, 0, &u), aErrNone);
        // The caller thread lets go of the Link before the next case.
        EXPECT_TRUE(tftest::eventually([&] { return run.use_count() == 1; }));
        // gFilterCaller is cleared only after the caller thread has released Run, so the filter
        // never sees a pointer to a destroyed Run.
        gFilterCaller = nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runCase(c);
    }
}

// Only the option-5 reply is dropped: a later wait for it times out, while the option-6 reply
// stays and keeps its value 2.
TEST_F(LinkOverTcp, DropRemovesStaleRepliesOnly) {
    connect();
    ASSERT_TRUE(sim.send({0x06, {3, 5, 0, 1}}));
    ASSERT_TRUE(sim.send({0x06, {3, 6, 0, 2}}));
    ASSERT_TRUE(sim.send({0x06, {0x17, 1}}));
    // Packets arrive in order: once the marker is here, both replies wait in the in-FIFO.
    unsigned char length = 1;
    unsigned char out[28];
    const unsigned char marker[1] = {0x17};
    ASSERT_EQ(link.receivePacket(0x06, marker, &length, out), aErrNone);
    EXPECT_EQ(link.dropMatchingUEIPackets(0x06, 3, 5, 0), aErrNone);
    uei u{};
    u.module = 0x06;
    u.command = 3;
    u.option = 5;
    EXPECT_EQ(link.receiveUEI(0x06, 3, 5, 0, &u), aErrTimeout) << "the stale reply was dropped";
    u.option = 6;
    ASSERT_EQ(link.receiveUEI(0x06, 3, 6, 0, &u), aErrNone) << "another option's reply stays";
    EXPECT_EQ(u.v.byteVal, 2);
}

// Pattern 0x49 with count 1 accepts only a packet from module 0x06 whose first byte is 0x49. An
// accepted reply is copied whole, and length becomes its size. A count of 0 with no pattern
// accepts any packet.
TEST_F(LinkOverTcp, RawReplyByPatternFromTheModuleAsked) {
    connect();
    unsigned char out[28];
    const unsigned char info[1] = {0x49};
    struct Case {
        const char* what;
        tfsim::Packet reply;
        bool accepted;
    } cases[] = {
        {"matching", {0x06, {0x49, 0xFF, 0, 0, 1, 2}}, true},
        {"another module", {0x04, {0x49, 0xFF, 0, 0, 1, 2}}, false},
        {"another command", {0x06, {0x48, 0xFF}}, false},
        {"shorter than the pattern", {0x06, {}}, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(sim.send(c.reply));
        unsigned char length = 1;
        aErr result = link.receivePacket(0x06, info, &length, out);
        if (!c.accepted) {
            EXPECT_EQ(result, aErrTimeout) << c.what;
            continue;
        }
        ASSERT_EQ(result, aErrNone) << c.what;
        ASSERT_EQ(length, c.reply.data.size()) << c.what;
        EXPECT_EQ(Bytes(out, out + length), c.reply.data) << c.what;
    }
    ASSERT_TRUE(sim.send({0x06, {0x23, 1}}));
    unsigned char length = 0;
    EXPECT_EQ(link.receivePacket(0x06, nullptr, &length, out), aErrNone) << "count 0: any";
}

// The probe's answer is the module's address, 0x06, and a sync packet goes out on the wire. With
// syncs ignored the probe fails with aErrNotReady and clears the address to 0.
TEST_F(LinkOverTcp, AddressProbe) {
    connect();
    unsigned char address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 0x06);
    EXPECT_TRUE(sim.waitForPacket(match::sync(), 1s));
    sim.setSyncAnswer(tfsim::SyncAnswer::Ignore);
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
}

} // namespace
