// The packet server in front of a TCP/IP link to the simulated module, driven by raw DEALER
// clients that send whatever frames a test wants and read what the server routes back.
#include <czmq.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LinkFixture.h"
#include "StreamBatches.h"
#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"
#include "aServer_ZeroMQ.h"
#include "zBeaconInterface.h"

using namespace linktest;
using tfsim::Bytes;
using tfsim::Packet;
namespace match = tfsim::match;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t MODULE = 0x06;
constexpr uint8_t ECHO = 0x17;    // a request the module echoes (not a UEI payload)
constexpr uint8_t UEI_CMD = 0x40; // a UEI bytes transfer

// A DEALER of the test's own, not the product's client stream.
class Client {
  public:
    explicit Client(uint16_t port, const char* host = "127.0.0.1")
        : socket_(zsock_new(ZMQ_DEALER)) {
        EXPECT_EQ(zsock_connect(socket_, "tcp://%s:%u", host, port), 0);
    }
    // A client that takes in little ahead of its reads: one message and a small socket buffer,
    // so that what it leaves unread soon backs up into the server.
    static std::unique_ptr<Client> holdingLittle(uint16_t port) {
        auto client = std::unique_ptr<Client>(new Client());
        zsock_set_rcvhwm(client->socket_, 1);
        zsock_set_rcvbuf(client->socket_, 4096);
        EXPECT_EQ(zsock_connect(client->socket_, "tcp://127.0.0.1:%u", port), 0);
        return client;
    }
    ~Client() { zsock_destroy(&socket_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const Bytes& frame) {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        ASSERT_EQ(zframe_send(&f, socket_, 0), 0);
    }
    std::optional<Bytes> receive(std::chrono::milliseconds wait = 3s) {
        zsock_set_rcvtimeo(socket_, static_cast<int>(wait.count()));
        zframe_t* f = zframe_recv(socket_);
        if (!f) return std::nullopt;
        Bytes bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return bytes;
    }

  private:
    Client() : socket_(zsock_new(ZMQ_DEALER)) {}
    zsock_t* socket_;
};

Bytes echoRequest(uint8_t tag, uint8_t more = 0) {
    return Packet{MODULE, {ECHO, tag, more}}.wire();
}

// A packet of a UEI bytes transfer: 28 data bytes with the continue bit, or a short last one.
Packet bytesPacket(uint8_t tag, uint8_t seq, bool more, uint8_t address = MODULE) {
    Bytes data(more ? 28 : 6, tag);
    data[0] = UEI_CMD;
    data.back() = static_cast<uint8_t>((more ? 0x80 : 0) | (seq & 0x7F));
    return Packet{address, data};
}

class ServerTest : public SimLink {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connect());
        // The link's start queues a route-on command; tests that count what the module
        // received from a mark on must not find it arriving late among theirs.
        ASSERT_TRUE(sim->waitForPacket(match::route(), 5s)) << "the start's route command";
        ASSERT_NO_FATAL_FAILURE(startServer());
    }
    void TearDown() override {
        if (server) {
            EXPECT_EQ(aServer_Destroy(&server), aErrNone);
        }
        SimLink::TearDown();
    }
    void startServer(uint32_t interfaceAddress = 0) {
        server = aServer_Create(id, interfaceAddress, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
        ASSERT_NE(port, 0);
    }
    // Answers every request to the module with its own bytes, heartbeat answers excepted
    // (echoed, they would come back as heartbeats); rules added before come first.
    void echoAll() {
        sim->onRequest(
            [](const Packet& p) {
                return p.address == MODULE && !(p.data.size() == 2 && p.data[0] == 0);
            },
            echo());
    }

    // The packets the module received since `since`.
    std::vector<Packet> receivedSince(uint64_t since) const {
        std::vector<Packet> packets;
        for (const auto& r : sim->received())
            if (r.seq >= since) packets.push_back(r.packet);
        return packets;
    }

    aServer* server = nullptr;
    uint16_t port = 0;
};

TEST(ServerCreate, RefusesUnknownIdsAndLinksOfOtherTypes) {
    EXPECT_EQ(aServer_Create(0x7FFFFFF0, 0, true), nullptr);
    uint32_t legacy = sCreate(0x1234, 0, LEGACY_LINK);
    ASSERT_NE(legacy, 0u);
    EXPECT_EQ(aServer_Create(legacy, 0, true), nullptr);
    sFreeEntry(sExtractEntry(legacy));

    aServer* none = nullptr;
    uint16_t port = 0;
    uint32_t address = 0;
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &address), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

TEST_F(ServerTest, LocalOnlyServesAndReportsLoopback) {
    aServer_Destroy(&server);
    ASSERT_NO_FATAL_FAILURE(startServer(htonl(0x0A4D0001))); // 10.77.0.1 asked for
    uint32_t served = 0;
    ASSERT_EQ(aServer_GetInterface(server, &served), aErrNone);
    EXPECT_EQ(served, loopback());
    EXPECT_EQ(aServer_GetPort(server, nullptr), aErrParam);
    EXPECT_EQ(aServer_GetInterface(server, nullptr), aErrParam);
    echoAll();
    Client client(port);
    client.send(echoRequest(1));
    EXPECT_EQ(client.receive(), echoRequest(1));
}

// An interface that is not this host's cannot be bound: the start fails, and the destroy
// releases what it had made.
TEST_F(ServerTest, StartFailsOnAForeignInterface) {
    aServer_Destroy(&server);
    server = aServer_Create(id, htonl(0xC0000201), false); // 192.0.2.1, a documentation net
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(aServer_Start(server), aErrResource);
    EXPECT_EQ(aServer_Start(server), aErrBusy) << "a failed start is not tried again";
}

// A second start would make a second set of sockets and actors over the first.
TEST_F(ServerTest, StartsOnce) {
    EXPECT_EQ(aServer_Start(server), aErrBusy);
    echoAll();
    Client client(port);
    client.send(echoRequest(1));
    EXPECT_EQ(client.receive(), echoRequest(1)) << "the first start still serves";
}

// Each frame is followed by a marker request: the module must have seen exactly the packets
// listed, then the marker, and the client the replies listed, then the marker's echo.
TEST_F(ServerTest, TakesOnlyTheFirstPacketOfWellFormedFramesAndBlocksRouting) {
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<Packet> reaches; // what the module sees; each is echoed back
    };
    Bytes longest{MODULE, 28};
    for (uint8_t i = 0; i < 28; i++)
        longest.push_back(i == 0 ? ECHO : i);
    Bytes tooLong = longest;
    tooLong.push_back(0);
    tooLong[1] = 29;
    Bytes packed = echoRequest(0x21);
    for (uint8_t b : echoRequest(0x22))
        packed.push_back(b);
    const std::vector<Case> cases = {
        {"empty frame", {}, {}},
        {"one byte", {MODULE}, {}},
        {"two bytes", {MODULE, 0}, {Packet{MODULE, {}}}},
        {"thirty bytes", longest, {Packet{MODULE, Bytes(longest.begin() + 2, longest.end())}}},
        {"thirty-one bytes", tooLong, {}},
        {"length beyond the frame", {MODULE, 5, ECHO, 1}, {}},
        {"two packets in one frame", packed, {Packet{MODULE, {ECHO, 0x21, 0}}}},
        {"one data byte, echoed as a three-byte reply",
         {MODULE, 1, 0x01},
         {Packet{MODULE, {0x01}}}},
        {"route command", {0xAF, 1, 1}, {}},
        {"longer packet to the route address", {0xAF, 2, ECHO, 1}, {}},
        {"packet to address 0", {0x00, 2, ECHO, 1}, {}},
    };
    echoAll();
    Client client(port);
    uint8_t tag = 0x40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t since = sim->mark();
        client.send(c.frame);
        client.send(echoRequest(++tag));
        for (const auto& p : c.reaches)
            EXPECT_EQ(client.receive(), p.wire());
        EXPECT_EQ(client.receive(), echoRequest(tag));
        std::vector<Packet> expected = c.reaches;
        expected.push_back(Packet{MODULE, {ECHO, tag, 0}});
        EXPECT_EQ(receivedSince(since), expected);
    }
}

TEST_F(ServerTest, ReplyGroupOfContinuedPacketsReachesTheClientWhole) {
    std::vector<Packet> group = {bytesPacket(0x61, 0, true), bytesPacket(0x62, 1, true),
                                 bytesPacket(0x63, 2, false)};
    sim->onRequest(match::prefix(MODULE, {UEI_CMD, 0x01}), tfsim::reply(group));
    Client client(port);
    client.send(Packet{MODULE, {UEI_CMD, 0x01}}.wire());
    for (const auto& p : group)
        EXPECT_EQ(client.receive(), p.wire());
    EXPECT_EQ(client.receive(500ms), std::nullopt);
}

TEST_F(ServerTest, InterleavedClientsEachGetTheirOwnReplies) {
    constexpr int CLIENTS = 4;
    constexpr int REQUESTS = 250;
    constexpr int BURST = 5;
    echoAll();
    std::atomic<int> misrouted{0}, lost{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < CLIENTS; c++)
        threads.emplace_back([&, c] {
            Client client(port);
            for (int n = 0; n < REQUESTS; n += BURST) {
                for (int b = 0; b < BURST; b++)
                    client.send(echoRequest(static_cast<uint8_t>(c), static_cast<uint8_t>(n + b)));
                for (int b = 0; b < BURST; b++) {
                    auto reply = client.receive(5s);
                    if (!reply)
                        ++lost;
                    else if (*reply !=
                             echoRequest(static_cast<uint8_t>(c), static_cast<uint8_t>(n + b)))
                        ++misrouted;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(misrouted, 0);
    EXPECT_EQ(lost, 0);
}

// A request the module answers too late costs its client the reply, and the late answer is
// never handed to the next request.
TEST_F(ServerTest, LateReplyReachesNobody) {
    sim->onRequest(match::prefix(MODULE, {ECHO, 0xEE}), echo(), {.delay = 2500ms, .times = 1});
    echoAll();
    Client slow(port), next(port);
    slow.send(echoRequest(0xEE));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0xEE}), 2s));
    std::this_thread::sleep_for(3200ms); // the late reply has come and sits in the in-FIFO
    next.send(echoRequest(0x01));
    EXPECT_EQ(next.receive(), echoRequest(0x01));
    EXPECT_EQ(slow.receive(300ms), std::nullopt);
    slow.send(echoRequest(0x02));
    EXPECT_EQ(slow.receive(), echoRequest(0x02));
}

TEST_F(ServerTest, FlushForgetsWaitingClients) {
    sim->onRequest(match::prefix(MODULE, {ECHO, 0xF1}), echo(), {.delay = 600ms, .times = 1});
    echoAll();
    Client client(port);
    client.send(echoRequest(0xF1));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0xF1}), 2s));
    ASSERT_EQ(aServer_FlushFIFO(server), aErrNone);
    EXPECT_EQ(client.receive(1500ms), std::nullopt);
    client.send(echoRequest(0x02));
    EXPECT_EQ(client.receive(), echoRequest(0x02));
}

TEST_F(ServerTest, WaitsTheProductsTimesUnlessTold) {
    EXPECT_EQ(aServer_GetReplyWait(server), 2000u);
    EXPECT_EQ(aServer_GetRequestExpiry(server), 4000u) << "the object layer's longest reply wait";
    EXPECT_EQ(aServer_SetReplyWait(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetRequestExpiry(nullptr, 1), aErrParam);
}

// Requests to a bus address where nobody answers: each takes a whole reply wait.
constexpr uint8_t SILENT = 0x0A;
Bytes silentRequest(uint8_t n) {
    return Packet{SILENT, {ECHO, n}}.wire();
}

// An echo the client waits for: the server has taken everything the client sent before it.
void roundTrip(Client& client, uint8_t tag) {
    client.send(echoRequest(tag));
    EXPECT_EQ(client.receive(), echoRequest(tag));
}

// One client's queue of unanswered requests holds another client's request up for one reply
// wait at most, not for the whole queue.
TEST_F(ServerTest, ClientsAreServedInTurn) {
    constexpr int QUEUED = 12;
    constexpr auto WAIT = 300ms; // serving the queue first would take QUEUED x WAIT = 3.6 s
    ASSERT_EQ(aServer_SetReplyWait(server, WAIT.count()), aErrNone);
    ASSERT_EQ(aServer_SetRequestExpiry(server, 60000), aErrNone); // only the turns count here
    echoAll();
    Client hog(port), other(port);
    for (uint8_t n = 0; n < QUEUED; n++)
        hog.send(silentRequest(n));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(SILENT), 2s));
    auto start = Clock::now();
    other.send(echoRequest(0x31));
    EXPECT_EQ(other.receive(5s), echoRequest(0x31));
    EXPECT_LT(Clock::now() - start, QUEUED * WAIT / 2);
}

// A client whose request is at the module takes its next turn when that request is done, so
// that a client that came meanwhile goes next, not behind its next request too.
TEST_F(ServerTest, ANewcomerWaitsForTheRequestAtTheModuleOnly) {
    struct Case {
        const char* name;
        bool queuedAhead; // the busy client's next request came with the first, or later
    };
    const std::vector<Case> cases = {
        {"next requests queued with the first", true},
        {"next request sent while the first is at the module", false},
    };
    ASSERT_EQ(aServer_SetReplyWait(server, 1500), aErrNone);
    ASSERT_EQ(aServer_SetRequestExpiry(server, 60000), aErrNone);
    echoAll();
    uint8_t tag = 0x34;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client busy(port), newcomer(port);
        uint64_t since = sim->mark();
        const uint8_t first = ++tag;
        busy.send(silentRequest(first));
        if (c.queuedAhead) {
            busy.send(silentRequest(++tag));
            busy.send(silentRequest(++tag));
        }
        ASSERT_TRUE(sim->waitForPacket(match::prefix(SILENT), 2s, since));
        if (!c.queuedAhead) {
            busy.send(silentRequest(++tag));
            std::this_thread::sleep_for(100ms); // the server has it before the newcomer's
        }
        newcomer.send(echoRequest(++tag));
        EXPECT_EQ(newcomer.receive(5s), echoRequest(tag));
        const std::vector<Packet> expected{Packet{SILENT, {ECHO, first}},
                                           Packet{MODULE, {ECHO, tag, 0}}};
        std::vector<Packet> received = receivedSince(since);
        received.resize(std::min<size_t>(received.size(), 2));
        EXPECT_EQ(received, expected) << "the newcomer waited behind two of the busy client's";
        busy.send(echoRequest(++tag)); // behind the rest of its silent ones
        EXPECT_EQ(busy.receive(10s), echoRequest(tag));
    }
}

// What nobody can use any more never reaches the module: requests that waited their turn
// longer than the request expiry, and the rest of a client's queue once it has gone.
TEST_F(ServerTest, DropsRequestsNobodyWaitsForUnsent) {
    struct Case {
        const char* name;
        std::chrono::milliseconds expiry;
        bool leaves; // the client goes once its first request is at the module
        Bytes (*request)(uint8_t);
        size_t mostReaching; // of QUEUED
    };
    constexpr uint8_t QUEUED = 10;
    constexpr auto WAIT = 300ms;
    const std::vector<Case> cases = {
        // Taken in turn up to about 1000 ms after they came: 4 or 5 of them.
        {"stale", 1000ms, false, silentRequest, 6},
        // Each answered 300 ms late; the first reply finds its client gone.
        {"client gone", 60000ms, true, [](uint8_t n) { return echoRequest(0xE0, n); }, 2},
    };
    sim->onRequest(match::prefix(MODULE, {ECHO, 0xE0}), echo(), {.delay = WAIT});
    echoAll();
    ASSERT_EQ(aServer_SetReplyWait(server, static_cast<uint32_t>(WAIT.count() * 2)), aErrNone);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(aServer_SetRequestExpiry(server, static_cast<uint32_t>(c.expiry.count())),
                  aErrNone);
        uint64_t since = sim->mark();
        auto client = std::make_unique<Client>(port);
        for (uint8_t n = 0; n < QUEUED; n++)
            client->send(c.request(n));
        ASSERT_TRUE(sim->waitForPacket(match::any(), 2s, since));
        if (c.leaves) client.reset();
        // By now every one of them was taken in turn or dropped; a request of another client
        // then comes next (it would come after all of them were they served in order).
        std::this_thread::sleep_for(c.leaves ? 1s : c.expiry + 2 * WAIT + 500ms);
        Client probe(port);
        probe.send(echoRequest(0x33));
        EXPECT_EQ(probe.receive(10s), echoRequest(0x33));
        size_t reaching = receivedSince(since).size() - 1;
        EXPECT_GE(reaching, 1u);
        EXPECT_LE(reaching, c.mostReaching);
    }
}

// A client whose connection has closed has its waiting requests dropped at once, though the
// server never sent it anything that could have failed; another client on a new connection
// (which may take the closed one's descriptor) is served as before.
TEST_F(ServerTest, RequestsOfAClientWhoseConnectionClosedAreDropped) {
    constexpr uint8_t QUEUED = 10;
    constexpr auto WAIT = 300ms;
    ASSERT_EQ(aServer_SetReplyWait(server, static_cast<uint32_t>(WAIT / 1ms)), aErrNone);
    ASSERT_EQ(aServer_SetRequestExpiry(server, 60000), aErrNone);
    echoAll();
    uint64_t since = sim->mark();
    {
        Client leaving(port);
        for (uint8_t n = 0; n < QUEUED; n++)
            leaving.send(silentRequest(n));
        ASSERT_TRUE(sim->waitForPacket(match::prefix(SILENT), 2s, since));
    }
    Client next(port);
    for (uint8_t n = 0; n < 3; n++)
        roundTrip(next, static_cast<uint8_t>(0x90 + n));
    std::this_thread::sleep_for(QUEUED * WAIT); // time enough for all of them to be made
    size_t silent = 0;
    for (const auto& p : receivedSince(since))
        silent += p.address == SILENT;
    EXPECT_LE(silent, 2u) << "of " << int{QUEUED} << " requests of a client that had gone";
}

// A request that waited behind another client's unanswered one is still of use to its client
// (the library's callers wait up to 4000 ms); one that waited longer than the expiry is not.
TEST_F(ServerTest, ARequestIsDroppedOnlyOnceItWaitedLongerThanTheExpiry) {
    struct Case {
        const char* name;
        std::optional<uint32_t> expiry; // empty: the default
        uint32_t replyWait;             // how long the request ahead holds the module
        bool answered;
    };
    const std::vector<Case> cases = {
        {"behind one reply wait, by default", std::nullopt, 2000, true},
        {"longer than the expiry, shorter than twice it", 1000, 1500, false},
    };
    echoAll();
    uint8_t tag = 0x50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expiry) {
            ASSERT_EQ(aServer_SetRequestExpiry(server, *c.expiry), aErrNone);
        }
        ASSERT_EQ(aServer_SetReplyWait(server, c.replyWait), aErrNone);
        Client ahead(port), behind(port);
        uint64_t since = sim->mark();
        ahead.send(silentRequest(++tag));
        ASSERT_TRUE(sim->waitForPacket(match::prefix(SILENT), 2s, since));
        behind.send(echoRequest(tag));
        const auto wait = std::chrono::milliseconds(c.replyWait) + 2s;
        if (c.answered) {
            EXPECT_EQ(behind.receive(wait), echoRequest(tag));
        } else {
            EXPECT_EQ(behind.receive(wait), std::nullopt);
            roundTrip(behind, ++tag);
            EXPECT_EQ(receivedSince(since),
                      (std::vector<Packet>{Packet{SILENT, {ECHO, static_cast<uint8_t>(tag - 1)}},
                                           Packet{MODULE, {ECHO, tag, 0}}}));
        }
    }
}

// A client may have a thousand requests waiting; what it sends beyond them is dropped.
TEST_F(ServerTest, AClientMayQueueAThousandRequests) {
    constexpr int SENT = 1200;
    constexpr size_t LIMIT = 1000;
    ASSERT_EQ(aServer_SetRequestExpiry(server, 60000), aErrNone);
    ASSERT_EQ(aServer_SetReplyWait(server, 10000), aErrNone);
    // The first request holds the module while the rest arrive.
    sim->onRequest(match::prefix(MODULE, {ECHO, 0x00, 0x00}), echo(),
                   {.delay = 1500ms, .times = 1});
    echoAll();
    Client client(port);
    client.send(echoRequest(0, 0));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0x00, 0x00}), 2s));
    for (int n = 1; n < SENT; n++)
        client.send(echoRequest(static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)));
    size_t answered = 0;
    while (client.receive(2s))
        answered++;
    EXPECT_EQ(answered, 1 + LIMIT);
}

// A request that came while another was at the module goes on as soon as that one is answered,
// not when the broker next wakes (which would be past its expiry here).
TEST_F(ServerTest, RequestQueuedDuringAReplyGoesOnceTheReplyCame) {
    ASSERT_EQ(aServer_SetReplyWait(server, 20000), aErrNone);
    ASSERT_EQ(aServer_SetRequestExpiry(server, 700), aErrNone);
    sim->onRequest(match::prefix(MODULE, {ECHO, 0xA1}), echo(), {.delay = 600ms, .times = 1});
    echoAll();
    Client first(port), second(port);
    first.send(echoRequest(0xA1));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0xA1}), 2s));
    // Well into the first's wait: the broker reads this one and, the reply wait being long,
    // sleeps a second.
    std::this_thread::sleep_for(300ms);
    second.send(echoRequest(0xA2));
    EXPECT_EQ(first.receive(), echoRequest(0xA1));
    EXPECT_EQ(second.receive(), echoRequest(0xA2));
}

// Each continued reply restarts the reply wait: a group longer than one wait arrives whole.
TEST_F(ServerTest, ContinuedRepliesExtendTheReplyWait) {
    constexpr auto WAIT = 600ms, GAP = 400ms; // four packets: 1200 ms in all
    ASSERT_EQ(aServer_SetReplyWait(server, WAIT.count()), aErrNone);
    sim->onRequest(match::prefix(MODULE, {UEI_CMD, 0x02}), tfsim::ignore());
    echoAll();
    std::vector<Packet> group = {bytesPacket(0x71, 0, true), bytesPacket(0x72, 1, true),
                                 bytesPacket(0x73, 2, true), bytesPacket(0x74, 3, false)};
    Client client(port);
    client.send(Packet{MODULE, {UEI_CMD, 0x02}}.wire());
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {UEI_CMD, 0x02}), 2s));
    for (size_t i = 0; i < group.size(); i++) {
        if (i) std::this_thread::sleep_for(GAP);
        ASSERT_TRUE(sim->send(group[i]));
    }
    for (const auto& p : group)
        EXPECT_EQ(client.receive(), p.wire());
    roundTrip(client, 0x75);
}

// A reset of the device link clears its filter (through which replies reach the clients);
// service resumes once the link runs again, for clients old and new.
TEST_F(ServerTest, ServiceResumesAfterAResetOfTheDeviceLink) {
    echoAll();
    std::atomic<bool> running{true};
    std::atomic<int> answeredAfter{0};
    std::atomic<bool> resetDone{false};
    std::thread traffic([&] {
        Client client(port);
        for (uint8_t n = 0; running; n++) {
            client.send(echoRequest(0xB0, n));
            auto reply = client.receive(1s);
            while (reply && *reply != echoRequest(0xB0, n)) // a late one
                reply = client.receive(1s);
            if (reply && resetDone) answeredAfter++;
        }
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    resetDone = true;
    EXPECT_TRUE(eventually([&] { return answeredAfter >= 5; }, 10s));
    running = false;
    traffic.join();
    Client fresh(port);
    roundTrip(fresh, 0xB1);
}

// A reset of the device link costs no reply wait: the request at the module is given up
// once the reset is seen (its reply can no longer come), and a request after the reset
// finds the filter back before it goes to the module.
TEST_F(ServerTest, AResetOfTheDeviceLinkCostsNoReplyWait) {
    struct Case {
        const char* name;
        bool requestAtModule; // one the module leaves unanswered
        bool continued;       // after a continued reply, which renews the reply wait
    };
    const std::vector<Case> cases = {
        {"idle server", false, false},
        {"a request at the module", true, false},
        {"a request at the module with a continued reply", true, true},
    };
    constexpr auto WAIT = 20s;
    ASSERT_EQ(aServer_SetReplyWait(server, static_cast<uint32_t>(WAIT / 1ms)), aErrNone);
    ASSERT_EQ(aServer_SetRequestExpiry(server, 60000), aErrNone);
    const Packet part = bytesPacket(0x69, 0, true); // the group's last never comes
    sim->onRequest(match::prefix(MODULE, {UEI_CMD, 0x03}), tfsim::reply({part}));
    echoAll();
    uint8_t tag = 0x60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client waiting(port), fresh(port);
        if (c.continued) {
            waiting.send(Packet{MODULE, {UEI_CMD, 0x03}}.wire());
            ASSERT_EQ(waiting.receive(), part.wire());
        } else if (c.requestAtModule) {
            uint64_t since = sim->mark();
            waiting.send(silentRequest(++tag));
            ASSERT_TRUE(sim->waitForPacket(match::prefix(SILENT), 2s, since));
        }
        ASSERT_EQ(aLink_Reset(id), aErrNone);
        fresh.send(echoRequest(++tag));
        EXPECT_EQ(fresh.receive(WAIT / 4), echoRequest(tag));
    }
}

// A client that floods the server loses its own excess; another client's requests are all
// answered meanwhile.
TEST_F(ServerTest, AFloodDropsOnlyTheFloodersExcess) {
    constexpr int FLOOD = 6000; // beyond what one client may queue
    constexpr int POLITE = 40;
    sim->onRequest(match::prefix(MODULE, {ECHO, 0xF0}), echo(), {.delay = 1ms});
    echoAll();
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        Client client(port);
        for (int n = 0; n < FLOOD; n++)
            client.send(echoRequest(0xF0, static_cast<uint8_t>(n)));
        while (flooding && client.receive(100ms)) {
        }
    });
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0xF0}), 5s));
    Client polite(port);
    int answered = 0;
    for (uint8_t n = 0; n < POLITE; n++) {
        polite.send(echoRequest(0x32, n));
        if (polite.receive(3s) == echoRequest(0x32, n)) answered++;
    }
    flooding = false;
    flooder.join();
    EXPECT_EQ(answered, POLITE);
}

TEST_F(ServerTest, DestroyWhileAClientWaitsReturnsPromptly) {
    sim->onRequest(match::prefix(MODULE, {ECHO, 0xF2}), tfsim::ignore());
    Client client(port);
    client.send(echoRequest(0xF2));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0xF2}), 2s));
    auto start = Clock::now();
    ASSERT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_EQ(server, nullptr);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ServerTest, CanBeMadeAgainOnTheSameLinkAndGoesWithIt) {
    ASSERT_EQ(aServer_Destroy(&server), aErrNone);
    ASSERT_NO_FATAL_FAILURE(startServer());
    echoAll();
    {
        Client client(port);
        client.send(echoRequest(3));
        EXPECT_EQ(client.receive(), echoRequest(3));
    }
    // Held by the link from here: its teardown destroys the server (the sanitizers judge).
    sLookupEntryByID(id)->server = server;
    server = nullptr;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// Sends the packets of a UEI bytes transfer of `count` packets (all but the last with the
// continue bit); `finish` false leaves the last one out.
void sendTransfer(Client& client, uint8_t tag, int count, bool finish = true) {
    for (int i = 0; i < (finish ? count : count - 1); i++)
        client.send(bytesPacket(tag, static_cast<uint8_t>(i), i + 1 < count).wire());
}

// The module answers the last packet of a transfer only.
tfsim::Responder answerLast() {
    return [](const Packet& request) {
        if (request.data.back() & 0x80) return Bytes{};
        return Packet{MODULE, {UEI_CMD, request.data[1], 0}}.wire();
    };
}

TEST_F(ServerTest, PooledTransferReachesTheModuleUnbroken) {
    sim->onRequest(match::prefix(MODULE, {UEI_CMD}), answerLast());
    echoAll();
    Client client(port), other(port);
    for (int count : {3, 200}) {
        SCOPED_TRACE(count);
        auto tag = static_cast<uint8_t>(count);
        uint64_t since = sim->mark();
        sendTransfer(client, tag, count, false);
        // Another client's request overtakes the unfinished transfer.
        other.send(echoRequest(tag));
        EXPECT_EQ(other.receive(), echoRequest(tag));
        EXPECT_EQ(receivedSince(since), (std::vector<Packet>{Packet{MODULE, {ECHO, tag, 0}}}));

        since = sim->mark();
        client.send(bytesPacket(tag, static_cast<uint8_t>(count - 1), false).wire());
        EXPECT_EQ(client.receive(), (Packet{MODULE, {UEI_CMD, tag, 0}}.wire()));
        std::vector<Packet> expected;
        for (int i = 0; i < count; i++)
            expected.push_back(bytesPacket(tag, static_cast<uint8_t>(i), i + 1 < count));
        EXPECT_EQ(receivedSince(since), expected);
    }
}

TEST_F(ServerTest, BrokenTransferIsDiscardedAndAFreshStartReplacesAPool) {
    sim->onRequest(match::prefix(MODULE, {UEI_CMD}), answerLast());
    Client client(port);

    // 0 then 2: the pool goes at once, and the next transfer starts afresh.
    uint64_t since = sim->mark();
    client.send(bytesPacket(0xB1, 0, true).wire());
    client.send(bytesPacket(0xB1, 2, false).wire());
    sendTransfer(client, 0xB2, 3);
    EXPECT_EQ(client.receive(), (Packet{MODULE, {UEI_CMD, 0xB2, 0}}.wire()));
    std::vector<Packet> expected;
    for (int i = 0; i < 3; i++)
        expected.push_back(bytesPacket(0xB2, static_cast<uint8_t>(i), i < 2));
    EXPECT_EQ(receivedSince(since), expected);

    // An unfinished transfer is replaced by a new one from its start.
    since = sim->mark();
    client.send(bytesPacket(0xB3, 0, true).wire());
    client.send(bytesPacket(0xB3, 1, true).wire());
    sendTransfer(client, 0xB4, 3);
    EXPECT_EQ(client.receive(), (Packet{MODULE, {UEI_CMD, 0xB4, 0}}.wire()));
    expected.clear();
    for (int i = 0; i < 3; i++)
        expected.push_back(bytesPacket(0xB4, static_cast<uint8_t>(i), i < 2));
    EXPECT_EQ(receivedSince(since), expected);
}

// The reply the module gives to the last packet of the transfer `tag` (answerLast).
Bytes lastAnswer(uint8_t tag) {
    return Packet{MODULE, {UEI_CMD, tag, 0}}.wire();
}

// Packets to address 0 (the host's own) or to the route address never reach the module,
// wherever they sit in a pooled transfer; a blocked packet leaves the client's pool as it was.
TEST_F(ServerTest, BlockedAddressesNeverReachTheModuleThroughAPool) {
    struct Case {
        const char* name;
        std::vector<Packet> sent;
        std::vector<Packet> reaches;
    };
    const Packet start = bytesPacket(0xC1, 0, true), last = bytesPacket(0xC1, 1, false);
    const std::vector<Case> cases = {
        {"start and final to address 0",
         {bytesPacket(0xC1, 0, true, 0x00), bytesPacket(0xC1, 1, false, 0x00)},
         {}},
        {"start and final to the route address",
         {bytesPacket(0xC1, 0, true, 0xAF), bytesPacket(0xC1, 1, false, 0xAF)},
         {}},
        {"a middle packet to address 0",
         {start, bytesPacket(0xC1, 1, true, 0x00), bytesPacket(0xC1, 2, false)},
         {}},
        {"the final packet to the route address", {start, bytesPacket(0xC1, 1, false, 0xAF)}, {}},
        {"a blocked final, then the client's own",
         {start, bytesPacket(0xC1, 1, false, 0x00), last},
         {start, last}},
    };
    sim->onRequest(match::prefix(MODULE, {UEI_CMD}), answerLast());
    echoAll();
    Client other(port);
    uint8_t tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port); // a pool of its own
        uint64_t since = sim->mark();
        for (const auto& p : c.sent)
            client.send(p.wire());
        if (!c.reaches.empty()) {
            EXPECT_EQ(client.receive(), lastAnswer(0xC1));
        }
        roundTrip(client, ++tag);
        roundTrip(other, ++tag);
        std::vector<Packet> expected = c.reaches;
        expected.push_back(Packet{MODULE, {ECHO, static_cast<uint8_t>(tag - 1), 0}});
        expected.push_back(Packet{MODULE, {ECHO, tag, 0}});
        EXPECT_EQ(receivedSince(since), expected);
    }
}

// Only a 28-byte packet opens a pool: a 27-byte one with the continue bit and sequence 0 goes
// to the module by itself (without a reply to wait for).
TEST_F(ServerTest, OnlyATwentyEightBytePacketStartsAPool) {
    sim->onRequest(match::prefix(MODULE, {UEI_CMD}), answerLast());
    echoAll();
    Client client(port);
    uint8_t tag = 0;
    for (size_t length : {27u, 28u}) {
        SCOPED_TRACE(length);
        Packet first = bytesPacket(static_cast<uint8_t>(length), 0, true);
        first.data.erase(first.data.begin() + 1,
                         first.data.begin() + 29 - static_cast<long>(length));
        ASSERT_EQ(first.data.size(), length);
        uint64_t since = sim->mark();
        client.send(first.wire());
        roundTrip(client, ++tag);
        std::vector<Packet> expected;
        if (length == 27) expected.push_back(first);
        expected.push_back(Packet{MODULE, {ECHO, tag, 0}});
        EXPECT_EQ(receivedSince(since), expected);
    }
    client.send(bytesPacket(28, 1, false).wire()); // the pool of 28 completes
    EXPECT_EQ(client.receive(), lastAnswer(28));
}

// Two clients' transfers interleave packet by packet; each is pooled under its own identity
// and reaches the module whole and in order.
TEST_F(ServerTest, InterleavedTransfersOfTwoClientsEachReachTheModuleWhole) {
    sim->onRequest(match::prefix(MODULE, {UEI_CMD}), answerLast());
    echoAll();
    Client a(port), b(port);
    const std::vector<std::pair<Client*, uint8_t>> clients = {{&a, 0xA0}, {&b, 0xB0}};
    uint64_t since = sim->mark();
    uint8_t tag = 0;
    for (uint8_t seq = 0; seq < 2; seq++)
        for (auto [client, transfer] : clients) {
            client->send(bytesPacket(transfer, seq, true).wire());
            roundTrip(*client, ++tag); // taken before the other client's next packet
        }
    std::vector<Packet> expected;
    for (auto [client, transfer] : clients) {
        client->send(bytesPacket(transfer, 2, false).wire());
        EXPECT_EQ(client->receive(), lastAnswer(transfer));
        for (uint8_t seq = 0; seq < 3; seq++)
            expected.push_back(bytesPacket(transfer, seq, seq < 2));
    }
    std::vector<Packet> transfers;
    for (const auto& p : receivedSince(since))
        if (p.data.at(0) == UEI_CMD) transfers.push_back(p);
    EXPECT_EQ(transfers, expected);
}

// Every UEI packet from any client ages every pool: an unfinished pool still takes its final
// packet as the 2000th UEI packet after its start, and is gone at the 2001st, so that final
// then goes on alone.
TEST_F(ServerTest, UnfinishedPoolAgesOutAtThe2001stUEIPacketAfterItsStart) {
    sim->onRequest(match::prefix(MODULE, {UEI_CMD}), answerLast());
    echoAll();
    uint8_t tag = 0;
    for (int between : {1999, 2000}) {
        SCOPED_TRACE(between);
        const Packet start = bytesPacket(0xE1, 0, true), last = bytesPacket(0xE1, 1, false);
        Client client(port), other(port);
        client.send(start.wire());
        roundTrip(client, ++tag);
        // The other client's fresh starts are UEI packets that never reach the module.
        for (int i = 0; i < between; i++)
            other.send(bytesPacket(0xE2, 0, true).wire());
        roundTrip(other, ++tag);
        uint64_t since = sim->mark();
        client.send(last.wire()); // the 2000th or the 2001st after the start
        EXPECT_EQ(client.receive(), lastAnswer(0xE1));
        const std::vector<Packet> whole{start, last}, alone{last};
        EXPECT_EQ(receivedSince(since), between == 1999 ? whole : alone);
    }
}

} // namespace

namespace {

// A client that speaks ZMTP 3.0 (NULL security, as a DEALER) over a plain TCP socket, so that
// a test can send what a DEALER would first have to hold itself: a frame header announcing
// any size, a message of very many frames.
class RawPeer {
  public:
    explicit RawPeer(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        Bytes greeting(64, 0);
        greeting[0] = 0xFF;
        greeting[9] = 0x7F;
        greeting[10] = 3; // version 3.0
        memcpy(&greeting[12], "NULL", 4);
        send(greeting);
        const std::string ready = std::string("\x05READY\x0BSocket-Type\0\0\0\x06", 22) + "DEALER";
        send(Bytes{0x04, static_cast<uint8_t>(ready.size())});
        send(Bytes(ready.begin(), ready.end()));
        // The server reads what comes before its own READY as handshake commands.
        Bytes theirs = take(64 + 2);
        EXPECT_EQ(theirs.size(), 66u);
        if (theirs.size() == 66) {
            EXPECT_EQ(take(theirs[65]).size(), theirs[65]);
        }
    }
    ~RawPeer() { close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // A frame's header: flags and its size, in one byte up to 255 as ZMTP has it, else in
    // 8 bytes, big-endian.
    void header(uint64_t size, bool more) {
        const bool large = size > 255;
        Bytes bytes{static_cast<uint8_t>((large ? 0x02 : 0) | (more ? 0x01 : 0))};
        for (int shift = large ? 56 : 0; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(size >> shift));
        send(bytes);
    }
    void frame(const Bytes& body, bool more = false) {
        header(body.size(), more);
        send(body);
    }
    // Whether the server has closed the connection within `wait`; what it sent is discarded.
    bool closedWithin(std::chrono::milliseconds wait) {
        auto end = Clock::now() + wait;
        timeval tv{0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buffer[256];
        while (Clock::now() < end) {
            ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
        return false;
    }
    void send(const Bytes& bytes) {
        // A server that has closed makes this fail, which is for the test to find out.
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

  private:
    Bytes take(size_t count) {
        timeval tv{3, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Bytes bytes(count, 0);
        size_t got = 0;
        while (got < count) {
            ssize_t n = recv(fd_, bytes.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }

    int fd_;
};

// A client frame holds wire packets; 4096 bytes, the batch of a pooled client link, is the
// largest a client link writes. A frame announced larger drops its sender's connection before
// the server takes its bytes; other clients are served on.
TEST_F(ServerTest, FrameLargerThanAClientWritesDropsItsConnection) {
    struct Case {
        const char* name;
        uint64_t announced;
        size_t sent; // bytes of the body that follow the header
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"4096 bytes", 4096, 4096, false},
        {"4097 bytes", 4097, 4097, true},
        {"512 MiB announced", 512u << 20, 1000, true},
    };
    echoAll();
    Client other(port);
    uint8_t tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(port);
        peer.header(c.announced, false);
        peer.send(Bytes(c.sent, 0x55));
        peer.frame(echoRequest(++tag));
        if (c.dropped)
            EXPECT_TRUE(peer.closedWithin(3s));
        else
            EXPECT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, tag}), 3s))
                << "the request behind the frame was not taken";
        roundTrip(other, ++tag);
    }
}

// The sanitizers' allocators report their heap through this; glibc's through mallinfo2.
extern "C" size_t __sanitizer_get_heap_size() __attribute__((weak));

// What the process's allocator has taken from the system; it keeps what was freed, so the
// growth over a test is the most the test's allocations took at once.
size_t heapBytes() {
    if (__sanitizer_get_heap_size) return __sanitizer_get_heap_size();
    struct mallinfo2 info = mallinfo2();
    return info.arena + info.hblkhd;
}

// A request followed by a million more frames in the same message: the server takes the
// request and lets go of the frames it does not read without copying them.
TEST_F(ServerTest, MessageOfVeryManyFramesIsServedByItsFirstFrames) {
    constexpr int FRAMES = 1000000;
    echoAll();
    RawPeer peer(port);
    {
        Client warm(port); // the server's first allocations are made
        roundTrip(warm, 1);
    }
    const size_t before = heapBytes();
    peer.frame(echoRequest(2), true);
    {
        Bytes frames;
        frames.reserve(FRAMES * 7);
        for (int i = 0; i < FRAMES; i++) // short frames: flags, size, five bytes
            frames.insert(frames.end(), {uint8_t(i + 1 < FRAMES ? 0x01 : 0x00), 5, 1, 2, 3, 4, 5});
        peer.send(frames);
    }
    EXPECT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 2}), 30s));
    Client other(port);
    roundTrip(other, 3);
    // libzmq holds a message whole until its last frame, 64 bytes a frame (a sanitizer's
    // allocator takes up to about twice that); copies of the frames took seven times as much.
    const size_t libzmqHolds = FRAMES * size_t(64);
    const size_t grown = heapBytes() - before;
    EXPECT_LT(grown, 4 * libzmqHolds) << "took " << (grown >> 20) << " MiB";
}

// The process's resident memory.
size_t residentBytes() {
    long pages = 0, resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The process's peak resident memory since resetPeak().
size_t peakResidentBytes() {
    FILE* status = fopen("/proc/self/status", "r");
    size_t kib = 0;
    char line[256];
    while (status && fgets(line, sizeof(line), status))
        if (sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
    if (status) fclose(status);
    return kib << 10;
}
bool resetPeak() {
    FILE* refs = fopen("/proc/self/clear_refs", "w");
    bool done = refs && fputs("5", refs) >= 0;
    if (refs) done = fclose(refs) == 0 && done;
    return done;
}

// What libzmq held of a message of very many frames goes back to the system once the message is
// released, while its sender stays connected, and the frames were never copied on the way (a
// sanitizer's allocator keeps what was freed: not judged).
TEST_F(ServerTest, MessageOfVeryManyFramesLeavesNoMemoryBehind) {
    if (__sanitizer_get_heap_size) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
    constexpr int FRAMES = 3000000;
    echoAll();
    RawPeer peer(port);
    Client other(port);
    roundTrip(other, 1); // the server's first allocations are made
    Bytes frames;
    frames.reserve(FRAMES * 7);
    for (int i = 0; i < FRAMES; i++)
        frames.insert(frames.end(), {uint8_t(i + 1 < FRAMES ? 0x01 : 0x00), 5, 1, 2, 3, 4, 5});
    const size_t before = residentBytes();
    ASSERT_TRUE(resetPeak());
    peer.frame(echoRequest(2), true);
    peer.send(frames);
    EXPECT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 2}), 30s));
    roundTrip(other, 3);
    // libzmq held 64 bytes a frame, 183 MiB; copies would have taken half as much again.
    const size_t libzmqHolds = FRAMES * size_t(64);
    const size_t peak = peakResidentBytes() - before;
    EXPECT_LT(peak, libzmqHolds + libzmqHolds / 4) << "took " << (peak >> 20) << " MiB at most";
    EXPECT_TRUE(eventually([&] { return residentBytes() < before + (16u << 20); }, 5s))
        << "still holds " << ((residentBytes() - before) >> 20) << " MiB";
}

} // namespace

namespace {

// The server's trace lines, switched on before any thread of the test's link or server starts
// (the switches are read without a lock) and captured from standard output.
class TracedServerTest : public ServerTest {
  protected:
    void SetUp() override {
        aTessaformDebuggingLevel = aDEBUG_SERVER;
        aTessaformDebuggingEnable = 1;
        ServerTest::SetUp();
    }
    void TearDown() override {
        ServerTest::TearDown();
        aTessaformDebuggingEnable = 0;
        aTessaformDebuggingLevel = 0;
    }
};

TEST_F(TracedServerTest, BlockedPacketIsTracedForWhatItIs) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"route command", {0xAF, 1, 1}, "Blocking cmdFORCEROUTE from remote client"},
        {"other packet to the route address",
         {0xAF, 2, ECHO, 1},
         "Blocking packet to address 175 from remote client\n"},
        {"packet to address 0",
         {0x00, 2, ECHO, 1},
         "Blocking packet to address 0 from remote client\n"},
    };
    echoAll();
    Client client(port);
    uint8_t tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        client.send(c.frame);
        roundTrip(client, ++tag);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
        EXPECT_EQ(trace.find("Blocking", trace.find("Blocking") + 1), std::string::npos) << trace;
    }
}

// A request the module leaves unanswered is dropped while the client's next one still waits.
TEST_F(TracedServerTest, DroppedRequestTracesTheRequestsStillWaiting) {
    sim->onRequest(match::prefix(MODULE, {ECHO, 0xD1}), tfsim::ignore());
    echoAll();
    // Shorter than the request expiry, so that the second request outlives the first's wait.
    ASSERT_EQ(aServer_SetReplyWait(server, 300), aErrNone);
    Client client(port);
    testing::internal::CaptureStdout();
    client.send(echoRequest(0xD1));
    client.send(echoRequest(0xD2));
    EXPECT_EQ(client.receive(5s), echoRequest(0xD2));
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_NE(trace.find("dropping id: fifo size: 1\n"), std::string::npos) << trace;
}

} // namespace

namespace {

Packet sample(uint8_t n, size_t size = 6) {
    return streambatches::sample(MODULE, n, size);
}

TEST_F(ServerTest, StreamBatchesReachEveryStreamingClientOnce) {
    echoAll();
    Client first(port), second(port), other(port);
    const Bytes enable = Packet{MODULE, {0x5D, 0x81, 0, 0, 0, 0, 0}}.wire();
    const Bytes notEnable = Packet{MODULE, {0x5D, 0x82, 0, 0, 0, 0, 0}}.wire();
    for (Client* c : {&first, &first, &second}) {
        c->send(enable); // answered like any request
        EXPECT_EQ(c->receive(), enable);
    }
    other.send(notEnable);
    EXPECT_EQ(other.receive(), notEnable);

    std::vector<Packet> samples = {sample(1), sample(2), sample(3)};
    for (const auto& p : samples)
        ASSERT_TRUE(sim->send(p));
    ASSERT_TRUE(sim->sendHeartbeat(0)); // the batch leaves at the heartbeat
    const Bytes batch = tfsim::wire(samples);
    EXPECT_EQ(first.receive(), batch);
    EXPECT_EQ(second.receive(), batch);
    EXPECT_EQ(first.receive(300ms), std::nullopt);
    EXPECT_EQ(other.receive(300ms), std::nullopt);

    // Without a heartbeat a batch leaves as soon as it holds more than 4065 bytes.
    samples.clear();
    for (int i = 0; i < 200; i++)
        samples.push_back(sample(static_cast<uint8_t>(i), 20));
    for (const auto& p : samples)
        ASSERT_TRUE(sim->send(p));
    constexpr size_t FIRST = 185; // 185 packets of 22 bytes pass 4065
    EXPECT_EQ(first.receive(), tfsim::wire({samples.begin(), samples.begin() + FIRST}));
    EXPECT_EQ(first.receive(300ms), std::nullopt);
    ASSERT_TRUE(sim->sendHeartbeat(0));
    EXPECT_EQ(first.receive(), tfsim::wire({samples.begin() + FIRST, samples.end()}));
    EXPECT_EQ(second.receive(), tfsim::wire({samples.begin(), samples.begin() + FIRST}));
}

const Bytes STREAM_ENABLE = Packet{MODULE, {0x5D, 0x81, 0, 0, 0, 0, 0}}.wire();

// The module streams about 1.1 MB/s, like a busy module, until stopped; never further ahead
// of what the streaming client has read (`taken`) than `window` bytes, as a real module's
// buffers allow. A host too slow to read the stream (a sanitizer's build) slows it down
// instead of having the simulator queue it without limit, every reply behind it.
class Streamer {
  public:
    Streamer(tfsim::Module& sim, const std::atomic<size_t>& taken, size_t window) {
        Bytes chunk;
        for (int i = 0; i < 200; i++) {
            Bytes one = sample(static_cast<uint8_t>(i), 20).wire();
            chunk.insert(chunk.end(), one.begin(), one.end());
        }
        thread_ = std::thread([this, &sim, &taken, window, chunk] {
            for (size_t sent = 0; running_; sent += chunk.size()) {
                while (running_ && sent > taken + window)
                    std::this_thread::sleep_for(1ms);
                if (!sim.sendRaw(chunk)) break;
                std::this_thread::sleep_for(4ms);
            }
        });
    }
    ~Streamer() { stop(); }
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

using streambatches::SAMPLE_BYTES;
using streambatches::SAMPLES_PER_BATCH;
void streamBatches(tfsim::Module& sim, int count) {
    streambatches::streamBatches(sim, MODULE, count);
}

// Reads batches until none came for `quiet`: the server has passed on all it had. Returns
// the bytes read.
size_t readStream(Client& client, std::chrono::milliseconds quiet = 500ms) {
    size_t got = 0;
    while (auto batch = client.receive(quiet))
        got += batch->size();
    return got;
}

void enableStreams(std::initializer_list<Client*> clients) {
    for (Client* c : clients) {
        c->send(STREAM_ENABLE);
        ASSERT_EQ(c->receive(), STREAM_ENABLE);
    }
}

// A streaming client whose queue at the server is full of batches it has not read still gets
// every reply: a reply waits for room, and the client's batches wait behind it. Once the
// replies are out, its batches come again.
TEST_F(ServerTest, RepliesOfAClientFullOfStreamBatchesAreNotLost) {
    constexpr int BATCHES = 2500, REQUESTS = 5;
    constexpr size_t BATCH_BYTES = SAMPLES_PER_BATCH * SAMPLE_BYTES;
    echoAll();
    auto slow = Client::holdingLittle(port);
    Client witness(port);
    ASSERT_NO_FATAL_FAILURE(enableStreams({slow.get(), &witness}));
    ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, BATCHES));
    // Once the witness has had the stream, the ROUTER has been offered it for the slow client
    // too: far more than it queues for one client and the sockets hold.
    EXPECT_GT(readStream(witness), 0u);
    for (uint8_t n = 0; n < REQUESTS; n++)
        slow->send(echoRequest(0x36, n));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0x36, REQUESTS - 1}), 5s));
    roundTrip(witness, 0x37);                         // taken after the last of them was answered
    ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, 50)); // more batches compete with the replies
    EXPECT_GT(readStream(witness), 0u);
    // Every reply once, in order, and nothing but the stream besides: a reply doubled, out of
    // order or another's shows as a short frame that is not the next one awaited.
    int replies = 0, wrong = 0;
    while (auto frame = slow->receive(replies < REQUESTS ? 3s : 500ms)) {
        if (frame->size() > echoRequest(0).size()) continue; // a batch
        if (replies < REQUESTS && *frame == echoRequest(0x36, static_cast<uint8_t>(replies)))
            replies++;
        else
            wrong++;
    }
    EXPECT_EQ(replies, REQUESTS);
    EXPECT_EQ(wrong, 0);
    ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, 1));
    EXPECT_EQ(readStream(*slow, 3s), BATCH_BYTES) << "no batch after the replies";
}

// What a streaming client missed is counted against it alone, exactly: a client that read
// nothing while the module streamed far more than the server keeps for it gets, once it reads,
// every batch the server counts as not missed; a client that kept up, reading all along on a
// thread of its own, missed none.
TEST_F(ServerTest, EachStreamingClientsLossIsCountedExactly) {
    constexpr int BATCHES = static_cast<int>(tfserver::STREAM_BACKLOG) + 2000;
    constexpr size_t BATCH_BYTES = SAMPLES_PER_BATCH * SAMPLE_BYTES;
    echoAll();
    auto slow = Client::holdingLittle(port);
    Client witness(port);
    ASSERT_NO_FATAL_FAILURE(enableStreams({slow.get(), &witness}));
    std::atomic<size_t> kept{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading || kept < BATCHES * BATCH_BYTES)
            if (auto batch = witness.receive(2s))
                kept += batch->size();
            else if (!reading)
                return;
    });
    ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, BATCHES));
    reading = false;
    reader.join();
    EXPECT_EQ(kept, BATCHES * BATCH_BYTES);
    const size_t got = readStream(*slow, 2s);
    ASSERT_EQ(got % BATCH_BYTES, 0u);
    const auto loss = tfserver::streamLoss(server);
    EXPECT_EQ(loss.unsent, 0u);
    ASSERT_EQ(loss.missed.size(), 2u);
    std::vector<uint64_t> missed;
    for (const auto& [identity, count] : loss.missed)
        missed.push_back(count);
    std::sort(missed.begin(), missed.end());
    EXPECT_EQ(missed[0], 0u) << "the client that kept up";
    EXPECT_GT(missed[1], 0u) << "the client that read nothing missed none";
    EXPECT_EQ(got / BATCH_BYTES + missed[1], size_t{BATCHES});
}

// TCP subscribers to the stream in a ZeroMQ context of their own, as another process would
// be (the test's own clients share the server's I/O thread), each read at full speed on a
// thread of its own.
class Subscribers {
  public:
    Subscribers(uint16_t port, int count) : context_(zmq_ctx_new()) {
        EXPECT_EQ(zmq_ctx_set(context_, ZMQ_IO_THREADS, 2), 0);
        received_ = std::vector<std::atomic<size_t>>(static_cast<size_t>(count));
        tallies_.resize(static_cast<size_t>(count));
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        for (int i = 0; i < count; i++) {
            void* socket = zmq_socket(context_, ZMQ_DEALER);
            const int wait = 100, linger = 0;
            zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof(wait));
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
            EXPECT_EQ(zmq_connect(socket, endpoint.c_str()), 0);
            sockets_.push_back(socket);
        }
        for (void* socket : sockets_) // in turn: the server answers them one by one
            EXPECT_TRUE(enable(socket));
        for (size_t i = 0; i < sockets_.size(); i++)
            threads_.emplace_back([this, i] { read(i); });
    }
    ~Subscribers() {
        stop();
        for (void* socket : sockets_)
            zmq_close(socket);
        zmq_ctx_term(context_);
    }
    Subscribers(const Subscribers&) = delete;
    Subscribers& operator=(const Subscribers&) = delete;

    // Whether every subscriber has had `bytes` of stream, waiting while any has made progress
    // in the last `quiet`.
    bool allHave(size_t bytes, std::chrono::milliseconds quiet = 3s) const {
        size_t before = total();
        for (auto last = Clock::now(); Clock::now() - last < quiet;
             std::this_thread::sleep_for(10ms)) {
            if (least() >= bytes) return true;
            if (size_t now = total(); now != before) before = now, last = Clock::now();
        }
        return least() >= bytes;
    }
    size_t least() const {
        size_t least = SIZE_MAX;
        for (const auto& got : received_)
            least = std::min(least, got.load());
        return least;
    }
    size_t most() const {
        size_t most = 0;
        for (const auto& got : received_)
            most = std::max(most, got.load());
        return most;
    }
    // Ends the reading; what each made of the numbered samples it read.
    const std::vector<numbered::Tally>& stop() {
        running_ = false;
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
        return tallies_;
    }

  private:
    bool enable(void* socket) {
        if (zmq_send(socket, STREAM_ENABLE.data(), STREAM_ENABLE.size(), 0) < 0) return false;
        for (auto until = Clock::now() + 10s; Clock::now() < until;) {
            zmq_msg_t reply;
            zmq_msg_init(&reply);
            const int size = zmq_msg_recv(&reply, socket, 0);
            zmq_msg_close(&reply);
            if (size >= 0) return size == static_cast<int>(STREAM_ENABLE.size());
        }
        return false;
    }
    void read(size_t i) {
        zmq_msg_t batch;
        zmq_msg_init(&batch);
        while (running_)
            if (zmq_msg_recv(&batch, sockets_[i], 0) >= 0) {
                tallies_[i].add(static_cast<const uint8_t*>(zmq_msg_data(&batch)),
                                zmq_msg_size(&batch));
                received_[i] += zmq_msg_size(&batch);
            }
        zmq_msg_close(&batch);
    }
    size_t total() const {
        size_t total = 0;
        for (const auto& got : received_)
            total += got.load();
        return total;
    }

    void* context_;
    std::vector<void*> sockets_;
    std::vector<std::atomic<size_t>> received_;
    std::vector<numbered::Tally> tallies_; // each its reader's alone until stop()
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

// Subscribers that read as fast as they can lose no batch of a burst, short or long, and get
// every batch once and in order: the server keeps the burst in its backlog and offers each
// subscriber more as soon as its window has room. What a client missed is counted by the server.
struct Burst {
    int subscribers;
    int batches; // per burst, three bursts
};

class BurstSubscribers : public ServerTest, public testing::WithParamInterface<Burst> {};

TEST_P(BurstSubscribers, LoseNoBatch) {
    constexpr size_t BURSTS = 3;
    constexpr size_t BATCH_BYTES = SAMPLES_PER_BATCH * SAMPLE_BYTES;
    const auto [count, batches] = GetParam();
    echoAll();
    Subscribers subscribers(port, count);
    numbered::Batches stream(MODULE);
    for (size_t burst = 1; burst <= BURSTS; burst++) {
        ASSERT_NO_FATAL_FAILURE(streambatches::sendNumbered(*sim, stream, batches));
        EXPECT_TRUE(subscribers.allHave(burst * size_t(batches) * BATCH_BYTES))
            << "burst " << burst << ": a subscriber had " << subscribers.least() << " bytes";
    }
    EXPECT_EQ(subscribers.most(), BURSTS * size_t(batches) * BATCH_BYTES);
    const auto& tallies = subscribers.stop();
    for (size_t i = 0; i < tallies.size(); i++) {
        EXPECT_EQ(tallies[i].samples, stream.batchesSent() * SAMPLES_PER_BATCH)
            << "subscriber " << i << " skipped " << tallies[i].batchesSkipped() << " batches";
        EXPECT_EQ(tallies[i].backwards, 0u) << "subscriber " << i << ": doubled or reordered";
    }
    const auto loss = tfserver::streamLoss(server);
    EXPECT_EQ(loss.unsent, 0u);
    EXPECT_EQ(loss.missed.size(), static_cast<size_t>(count));
    for (const auto& [identity, missed] : loss.missed)
        EXPECT_EQ(missed, 0u);
}

INSTANTIATE_TEST_SUITE_P(ServerTest, BurstSubscribers,
                         testing::Values(Burst{1, 256}, Burst{16, 256}, Burst{64, 256},
                                         Burst{128, 256}, Burst{1, 2500}, Burst{16, 2500}),
                         [](const testing::TestParamInfo<Burst>& row) {
                             return std::to_string(row.param.subscribers) + "Of" +
                                    std::to_string(row.param.batches);
                         });

// A reader that takes in little ahead of its reads (one message, a small socket buffer) pauses
// while the module streams on at a steady rate, then reads at full speed again, three times. While
// it is behind by less than the backlog it loses nothing: the server offers it the backlog as soon
// as it reads again, however long it paused. A build that carries the stream slower than twice
// the rate (a sanitizer's) streams slower and pauses longer, so that the reader still falls as
// far behind and can catch up.
struct Pause {
    int batchesPerSecond;
    std::chrono::milliseconds pause;
};

// A TCP reader of the stream in a ZeroMQ context of its own, reading at full speed on a thread
// of its own unless paused; it tallies the numbered samples.
class PausableReader {
  public:
    explicit PausableReader(uint16_t port)
        : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_DEALER)) {
        const int ahead = 1, buffer = 4096, linger = 0, wait = 100;
        zmq_setsockopt(socket_, ZMQ_RCVHWM, &ahead, sizeof(ahead));
        zmq_setsockopt(socket_, ZMQ_RCVBUF, &buffer, sizeof(buffer));
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &wait, sizeof(wait));
        EXPECT_EQ(zmq_connect(socket_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    }
    ~PausableReader() {
        stop();
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    PausableReader(const PausableReader&) = delete;
    PausableReader& operator=(const PausableReader&) = delete;

    // Enables the stream and, once it is answered, starts reading.
    bool start() {
        if (zmq_send(socket_, STREAM_ENABLE.data(), STREAM_ENABLE.size(), 0) < 0) return false;
        uint8_t answer[16];
        for (int tries = 0; zmq_recv(socket_, answer, sizeof(answer), 0) < 0; tries++)
            if (tries == 100) return false;
        thread_ = std::thread([this] { read(); });
        return true;
    }
    void pause(bool on) { paused_ = on; }
    // The batches it has read or that were lost on the way, up to the newest it read.
    uint64_t reached() const { return reached_ / SAMPLES_PER_BATCH; }
    // Waits until it reached `batches` or none came for `quiet`.
    void await(uint64_t batches, std::chrono::milliseconds quiet) const {
        for (auto last = Clock::now(); reached() < batches && Clock::now() - last < quiet;) {
            const uint64_t seen = reached_;
            std::this_thread::sleep_for(5ms);
            if (reached_ != seen) last = Clock::now();
        }
    }
    const numbered::Tally& stop() {
        reading_ = false;
        if (thread_.joinable()) thread_.join();
        return tally_;
    }

  private:
    void read() {
        zmq_msg_t message;
        zmq_msg_init(&message);
        while (reading_)
            if (paused_)
                std::this_thread::sleep_for(1ms);
            else if (zmq_msg_recv(&message, socket_, 0) >= 0) {
                tally_.add(static_cast<const uint8_t*>(zmq_msg_data(&message)),
                           zmq_msg_size(&message));
                reached_ = tally_.next;
            }
        zmq_msg_close(&message);
    }

    void* context_;
    void* socket_;
    std::atomic<bool> paused_{false}, reading_{true};
    numbered::Tally tally_; // the reading thread's until stop()
    std::atomic<uint64_t> reached_{0};
    std::thread thread_;
};

class PausingReader : public ServerTest, public testing::WithParamInterface<Pause> {};

TEST_P(PausingReader, LosesNothingWhenItResumesWithinTheBacklog) {
    constexpr int PROBE = 200;
    const Pause row = GetParam();
    echoAll();
    PausableReader reader(port);
    ASSERT_TRUE(reader.start()) << "the stream enable was not answered";
    numbered::Batches stream(MODULE);
    // What this build carries from the module to a reader at full speed.
    const auto probed = Clock::now();
    ASSERT_NO_FATAL_FAILURE(streambatches::sendNumbered(*sim, stream, PROBE));
    reader.await(PROBE, 10s);
    ASSERT_EQ(reader.reached(), uint64_t{PROBE});
    const double carried = PROBE / std::chrono::duration<double>(Clock::now() - probed).count();
    const double rate = std::min<double>(row.batchesPerSecond, carried / 2);
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
        row.pause * (row.batchesPerSecond / rate));
    // The module streams at the rate, on a grid of 10 ms, until `span` passed and `until` holds.
    auto streamFor = [&](std::chrono::milliseconds span, auto until) {
        const auto start = Clock::now();
        const uint64_t base = stream.batchesSent();
        for (auto tick = start; tick < start + span || !until(); tick += 10ms) {
            std::this_thread::sleep_until(tick);
            const auto due =
                base + static_cast<uint64_t>(
                           std::chrono::duration<double>(tick - start + 10ms).count() * rate);
            const uint64_t sent = stream.batchesSent();
            ASSERT_NO_FATAL_FAILURE(streambatches::sendNumbered(
                *sim, stream, static_cast<int>(due - std::min(due, sent))));
            ASSERT_LT(tick - start, span + 60s) << "the reader never caught up";
        }
    };
    const auto caughtUp = [&] { return stream.batchesSent() - reader.reached() < 64; };
    ASSERT_NO_FATAL_FAILURE(streamFor(500ms, caughtUp));
    for (int cycle = 0; cycle < 3; cycle++) {
        reader.pause(true);
        ASSERT_NO_FATAL_FAILURE(streamFor(pause, [] { return true; }));
        reader.pause(false);
        // Further behind than the backlog holds, the test would not show what it means to.
        ASSERT_LT(stream.batchesSent() - reader.reached(), tfserver::STREAM_BACKLOG);
        ASSERT_NO_FATAL_FAILURE(streamFor(1000ms, caughtUp));
    }
    reader.await(stream.batchesSent(), 3s);
    const numbered::Tally& tally = reader.stop();
    EXPECT_EQ(tally.samples, stream.batchesSent() * SAMPLES_PER_BATCH)
        << "skipped " << tally.batchesSkipped() << " batches of " << stream.batchesSent() << " at "
        << rate << " batches a second";
    EXPECT_EQ(tally.backwards, 0u);
    for (const auto& [identity, missed] : tfserver::streamLoss(server).missed)
        EXPECT_EQ(missed, 0u);
}

INSTANTIATE_TEST_SUITE_P(ServerTest, PausingReader,
                         testing::Values(Pause{600, 1400ms}, Pause{400, 2200ms},
                                         Pause{270, 3300ms}),
                         [](const testing::TestParamInfo<Pause>& row) {
                             return std::to_string(row.param.batchesPerSecond) + "PerSecondFor" +
                                    std::to_string(row.param.pause.count()) + "ms";
                         });

// Replies held for a client that reads nothing go once they are older than a client waits for
// one: when it reads again it finds none of them, and its stream batches come again.
TEST_F(ServerTest, HeldRepliesOfAClientThatReadsNothingExpire) {
    constexpr int BATCHES = 2500, REQUESTS = 5;
    constexpr uint8_t TAG = 0x38;
    echoAll();
    auto slow = Client::holdingLittle(port);
    Client witness(port);
    ASSERT_NO_FATAL_FAILURE(enableStreams({slow.get(), &witness}));
    ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, BATCHES));
    EXPECT_GT(readStream(witness), 0u); // the slow client's queue at the server is full
    for (uint8_t n = 0; n < REQUESTS; n++)
        slow->send(echoRequest(TAG, n));
    ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, TAG, REQUESTS - 1}), 5s));
    roundTrip(witness, 0x39); // taken after the last of them was answered: all are held
    ASSERT_EQ(aServer_SetRequestExpiry(server, 50), aErrNone);
    std::this_thread::sleep_for(200ms);   // every try from here on finds them expired
    const Bytes reply = echoRequest(TAG); // the tag's replies differ in their last byte only
    int stale = 0;
    while (auto frame = slow->receive(1s))
        stale += frame->size() == reply.size() &&
                 std::equal(reply.begin(), reply.end() - 1, frame->begin());
    EXPECT_EQ(stale, 0);
    EXPECT_TRUE(eventually(
        [&] {
            streamBatches(*sim, 1);
            return slow->receive(200ms).has_value();
        },
        10s))
        << "no batch once the held replies went";
}

// A client that reads the stream slower than the module sends it, in a ZeroMQ context of its
// own, taking in one message ahead of its reads and its kernel buffer capped: what it holds
// itself the server cannot see. Every `every` it asks for an echo, reads nothing until
// `settle` returns (the reply has reached the server by then), and counts the batches that
// reached it between each request and its reply.
class SlowReader {
  public:
    SlowReader(uint16_t port, std::chrono::microseconds perBatch)
        : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_DEALER)), perBatch_(perBatch) {
        const int one = 1, linger = 0, wait = 10, buffer = 64 * 1024;
        zmq_setsockopt(socket_, ZMQ_RCVHWM, &one, sizeof(one));
        zmq_setsockopt(socket_, ZMQ_RCVBUF, &buffer, sizeof(buffer));
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &wait, sizeof(wait));
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(zmq_connect(socket_, endpoint.c_str()), 0);
    }
    ~SlowReader() {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    bool enable() {
        send(STREAM_ENABLE);
        for (auto until = Clock::now() + 10s; Clock::now() < until;)
            if (auto frame = receive(); frame && frame->size() <= STREAM_ENABLE.size())
                return *frame == STREAM_ENABLE;
        return false;
    }
    // Reads at its pace for `lead`, then asks `requests` echoes `every` apart while it reads
    // on, and reads until every reply came or `limit` passed since the last request. The
    // batches ahead of each reply, in request order; a reply that never came is missing.
    std::vector<size_t> run(std::chrono::milliseconds lead, int requests,
                            std::chrono::milliseconds every, std::chrono::seconds limit,
                            const std::function<void(uint8_t)>& settle) {
        std::vector<Clock::time_point> asked;
        std::vector<size_t> batchesAsked, ahead;
        const auto start = Clock::now();
        auto nextAsk = start + lead;
        auto nextRead = start;
        for (;;) {
            const auto now = Clock::now();
            if (static_cast<int>(asked.size()) < requests && now >= nextAsk) {
                const auto n = static_cast<uint8_t>(asked.size());
                send(echoRequest(0x3A, n));
                asked.push_back(now);
                batchesAsked.push_back(batches);
                settle(n);
                nextAsk = std::max(nextAsk + every, Clock::now());
            }
            if (ahead.size() == asked.size() && static_cast<int>(asked.size()) == requests) break;
            if (static_cast<int>(asked.size()) == requests && now - asked.back() > limit) break;
            if (now < nextRead) {
                const bool asking = static_cast<int>(asked.size()) < requests;
                std::this_thread::sleep_until(asking ? std::min(nextRead, nextAsk) : nextRead);
                continue;
            }
            auto frame = receive();
            if (!frame) continue;
            if (frame->size() > 8) { // a batch: the pace is the reader's
                nextRead = std::max(nextRead + perBatch_, Clock::now() - 10 * perBatch_);
                batches++;
            } else if (*frame == echoRequest(0x3A, static_cast<uint8_t>(ahead.size())) &&
                       ahead.size() < asked.size()) {
                ahead.push_back(batches - batchesAsked[ahead.size()]);
            } else {
                wrong++;
            }
        }
        return ahead;
    }

    size_t batches = 0;
    int wrong = 0; // replies out of order, doubled or not its own

  private:
    void send(const Bytes& frame) { zmq_send(socket_, frame.data(), frame.size(), 0); }
    std::optional<Bytes> receive() {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        std::optional<Bytes> bytes;
        if (zmq_msg_recv(&frame, socket_, 0) >= 0) {
            const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&frame));
            bytes = Bytes(data, data + zmq_msg_size(&frame));
        }
        zmq_msg_close(&frame);
        return bytes;
    }

    void* context_;
    void* socket_;
    std::chrono::microseconds perBatch_;
};

// A client that reads slower than the module streams gets each reply ahead of its stream
// backlog, which waits at the server: only a small window of batches is ever between a
// request and its reply, however far behind the client is (it falls behind by megabytes
// before it asks). Counted in batches once the reply is at the server, not in time, so that
// a loaded host changes nothing; every reply comes, in order, once.
TEST_F(ServerTest, AClientSlowerThanTheStreamGetsEveryReplyAheadOfItsBacklog) {
    constexpr int REQUESTS = 16;
    // The server's window and socket buffer, the reader's kernel buffer and what is in flight
    // come to a few dozen batches; a backlog ahead of the replies would be a thousand.
    constexpr size_t WINDOW_BOUND = 128;
    echoAll();
    Client witness(port); // reads at full speed, and paces the module as a real one would be
    witness.send(STREAM_ENABLE);
    ASSERT_EQ(witness.receive(), STREAM_ENABLE);
    SlowReader slow(port, 10ms); // about 400 KB/s against the module's 1.1 MB/s
    ASSERT_TRUE(slow.enable());
    std::atomic<size_t> streamed{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading)
            if (auto batch = witness.receive(100ms)) streamed += batch->size();
    });
    // Little of the stream ahead on the device link, so that the module's replies come within
    // the reply wait on a loaded host too.
    Streamer streamer(*sim, streamed, 64u << 10);
    // The module answers in order, so once another client's later request came back, the
    // slow client's reply was handed to the ROUTER or held for it.
    Client asker(port);
    auto settle = [&](uint8_t n) {
        ASSERT_TRUE(sim->waitForPacket(match::prefix(MODULE, {ECHO, 0x3A, n}), 60s));
        asker.send(echoRequest(0x3B, n));
        ASSERT_EQ(asker.receive(60s), echoRequest(0x3B, n));
    };
    auto ahead = slow.run(4s, REQUESTS, 500ms, 30s, settle);
    streamer.stop();
    reading = false;
    reader.join();
    EXPECT_GT(slow.batches, 0u);
    EXPECT_EQ(slow.wrong, 0);
    ASSERT_EQ(ahead.size(), size_t{REQUESTS}) << "replies lost";
    for (size_t n = 0; n < ahead.size(); n++)
        EXPECT_LT(ahead[n], WINDOW_BOUND) << "reply " << n << " came behind the stream backlog";
}

// A wave of clients of czmq's context, closed when the wave goes. ZeroMQ frees a closed socket
// on its reaper thread, which on a busy host may lag a few waves behind: the context refuses a
// socket past its limit meanwhile, so a socket is asked for again until the reaper caught up.
struct ChurnWave {
    std::vector<void*> sockets;
    void* add() {
        for (auto until = Clock::now() + 60s; Clock::now() < until;
             std::this_thread::sleep_for(1ms))
            if (void* socket = zmq_socket(zsys_init(), ZMQ_DEALER)) {
                const int linger = 0;
                zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
                sockets.push_back(socket);
                return socket;
            }
        return nullptr;
    }
    ~ChurnWave() {
        for (void* socket : sockets)
            zmq_close(socket);
    }
};

// Clients that enabled streaming and went are forgotten: while the module streams, another
// client is answered, a streaming client gets the stream, and a destroy returns promptly.
TEST_F(ServerTest, ChurnedStreamingClientsCostNothing) {
    constexpr int CHURNED = 20000, WAVE = 250;
    echoAll();
    // A wave's requests wait their turns behind each other: slow builds take long for them.
    ASSERT_EQ(aServer_SetRequestExpiry(server, 60000), aErrNone);
    char local[128] = "";
    ASSERT_TRUE(aServer_LocalEndpoint(loopback(), port, local, sizeof(local)));
    for (int done = 0; done < CHURNED; done += WAVE) {
        ChurnWave wave;
        for (int i = 0; i < WAVE; i++) {
            void* socket = wave.add();
            ASSERT_NE(socket, nullptr) << "no socket: the closed ones were never reaped";
            ASSERT_EQ(zmq_connect(socket, local), 0);
            ASSERT_EQ(zmq_send(socket, STREAM_ENABLE.data(), STREAM_ENABLE.size(), 0),
                      static_cast<int>(STREAM_ENABLE.size()));
        }
        for (void* socket : wave.sockets) { // answered: the server has taken it
            const int wait = 10000;
            zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof(wait));
            uint8_t reply[64];
            ASSERT_GE(zmq_recv(socket, reply, sizeof(reply), 0), 0);
        }
    }
    Client streaming(port);
    streaming.send(STREAM_ENABLE);
    ASSERT_EQ(streaming.receive(), STREAM_ENABLE);
    // The streaming client reads all along, on a thread of its own, until it has had 1 MiB.
    constexpr size_t STREAM_BYTES = 1u << 20;
    std::atomic<size_t> streamed{0};
    std::thread reader([&] {
        while (streamed < STREAM_BYTES)
            if (auto batch = streaming.receive(10s))
                streamed += batch->size();
            else
                return;
    });
    Streamer streamer(*sim, streamed, 64u << 10);
    Client polite(port);
    int answered = 0;
    for (uint8_t n = 0; n < 40; n++) {
        polite.send(echoRequest(0x34, n));
        if (polite.receive(3s) == echoRequest(0x34, n)) answered++;
    }
    EXPECT_EQ(answered, 40);
    reader.join();
    EXPECT_GE(streamed, STREAM_BYTES) << "the streaming client fell short";
    for (const auto& [identity, missed] : tfserver::streamLoss(server).missed)
        EXPECT_EQ(missed, 0u) << "a streaming client that kept up missed batches";
    auto start = Clock::now();
    ASSERT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_LT(Clock::now() - start, 5s);
    streamer.stop();
}

} // namespace

namespace {

// A streaming client that has gone is forgotten at the first batch it cannot take; the others
// still get every batch.
TEST_F(TracedServerTest, StreamingClientThatVanishedIsForgotten) {
    echoAll();
    Client stays(port);
    stays.send(STREAM_ENABLE);
    ASSERT_EQ(stays.receive(), STREAM_ENABLE);
    for (int i = 0; i < 3; i++) {
        Client leaves(port);
        leaves.send(STREAM_ENABLE);
        ASSERT_EQ(leaves.receive(), STREAM_ENABLE);
    }
    std::this_thread::sleep_for(200ms); // the ROUTER has seen them go
    testing::internal::CaptureStdout();
    for (uint8_t round = 0; round < 2; round++) {
        const std::vector<Packet> samples = {sample(round)};
        ASSERT_TRUE(sim->send(samples[0]));
        ASSERT_TRUE(sim->sendHeartbeat(0));
        EXPECT_EQ(stays.receive(), tfsim::wire(samples));
    }
    const std::string trace = testing::internal::GetCapturedStdout();
    size_t gone = 0;
    for (size_t at = trace.find("streaming client gone"); at != std::string::npos;
         at = trace.find("streaming client gone", at + 1))
        gone++;
    EXPECT_EQ(gone, 3u) << trace;
}

} // namespace

namespace {

// A loopback discovery query of the test's own: the magic to 224.0.0.7 port 9850+k, the
// answer awaited on 9950+k.
class LoopbackQuery {
  public:
    explicit LoopbackQuery(int k) : k_(k) {
        const in_addr lo{htonl(INADDR_LOOPBACK)};
        receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(receiver_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(9950 + k));
        EXPECT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        ip_mreq join{};
        join.imr_multiaddr.s_addr = htonl(0xE0000007);
        join.imr_interface = lo;
        EXPECT_EQ(setsockopt(receiver_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0);
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
        unsigned char loop = 1;
        setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    }
    ~LoopbackQuery() {
        close(receiver_);
        close(sender_);
    }
    LoopbackQuery(const LoopbackQuery&) = delete;
    LoopbackQuery& operator=(const LoopbackQuery&) = delete;

    // The answer to one query, or nothing within `wait`.
    std::optional<linkSpec> ask(std::chrono::milliseconds wait = 1500ms) {
        const uint8_t magic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(9850 + k_));
        to.sin_addr.s_addr = htonl(0xE0000007);
        EXPECT_EQ(
            sendto(sender_, magic, sizeof(magic), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            4);
        timeval tv{static_cast<time_t>(wait.count() / 1000),
                   static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        linkSpec spec{};
        if (recv(receiver_, &spec, sizeof(spec), 0) != static_cast<ssize_t>(sizeof(spec)))
            return std::nullopt;
        return spec;
    }

  private:
    int k_;
    int receiver_ = -1;
    int sender_ = -1;
};

// A local-only server is reached on 127.0.0.1 whatever interface it was asked for, and says so.
TEST_F(ServerTest, LocalServerAnswersLoopbackDiscoveryOnceItHasAModel) {
    for (uint32_t asked : {0u, htonl(0x0A4D0001)}) { // 0, and the test network's 10.77.0.1
        SCOPED_TRACE(asked);
        aServer_Destroy(&server);
        ASSERT_NO_FATAL_FAILURE(startServer(asked));
        LoopbackQuery query(0);
        EXPECT_EQ(query.ask(), std::nullopt);
        ASSERT_EQ(aServer_SetModuleAddress(server, MODULE), aErrNone);
        ASSERT_EQ(aServer_SetModel(server, 0x13), aErrNone);
        auto spec = query.ask();
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->type, AWEAVE_TCPIP);
        EXPECT_EQ(spec->serialNumber, serial);
        EXPECT_EQ(spec->moduleAddress, MODULE);
        EXPECT_EQ(spec->model, 0x13u);
        EXPECT_EQ(spec->t.ip.ipAddress, loopback());
        EXPECT_EQ(spec->t.ip.ipPort, port);
    }
}

TEST_F(ServerTest, SecondLocalServerTakesTheNextDiscoveryPort) {
    aServer* second = aServer_Create(id, 0, true);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(aServer_Start(second), aErrNone);
    uint16_t secondPort = 0;
    aServer_GetPort(second, &secondPort);
    aServer_SetModel(server, 1);
    aServer_SetModel(second, 2);
    LoopbackQuery first(0), next(1);
    auto a = first.ask(), b = next.ask();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->t.ip.ipPort, port);
    EXPECT_EQ(b->t.ip.ipPort, secondPort);
    EXPECT_EQ(aServer_Destroy(&second), aErrNone);
}

} // namespace

namespace {

bool hostHas(const char* address) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address, &at.sin_addr);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
    close(s);
    return ok;
}

// A discovery search of the test's own: a czmq beacon on the far end of the test network's
// veth pair that sends the discovery text and collects every 128-byte answer.
class BeaconSearch {
  public:
    BeaconSearch() {
        EXPECT_TRUE(zBeaconInterface_setAndLock("10.77.0.2"));
        beacon_ = zactor_new(zbeacon, nullptr);
        zsock_send(beacon_, "si", "CONFIGURE", 8585);
        char* host = zstr_recv(beacon_);
        zBeaconInterface_unlock();
        EXPECT_STREQ(host, "10.77.0.2");
        zstr_free(&host);
        zsock_send(beacon_, "sb", "SUBSCRIBE", "", 0);
    }
    ~BeaconSearch() { zactor_destroy(&beacon_); }
    BeaconSearch(const BeaconSearch&) = delete;
    BeaconSearch& operator=(const BeaconSearch&) = delete;

    void sendDiscovery() {
        zsock_send(beacon_, "sbi", "PUBLISH", "Tessaform2-Discovery", size_t(20), 100);
    }
    void silence() { zstr_send(beacon_, "SILENCE"); }
    // The answers heard within `wait`.
    std::vector<linkSpec> listen(std::chrono::milliseconds wait) {
        std::vector<linkSpec> answers;
        auto end = Clock::now() + wait;
        zsock_set_rcvtimeo(beacon_, 100);
        while (Clock::now() < end) {
            char* sender = zstr_recv(beacon_);
            if (!sender) continue;
            zframe_t* content = zframe_recv(beacon_);
            if (content && zframe_size(content) == sizeof(linkSpec)) {
                linkSpec spec;
                memcpy(&spec, zframe_data(content), sizeof(spec));
                answers.push_back(spec);
            }
            zframe_destroy(&content);
            zstr_free(&sender);
        }
        return answers;
    }

  private:
    zactor_t* beacon_ = nullptr;
};

TEST_F(ServerTest, NetworkServerPublishesItsSpecWhenABeaconSearchIsHeard) {
    if (!hostHas("10.77.0.1") || !hostHas("10.77.0.2"))
        GTEST_SKIP() << "needs the test network (scripts/netns)";
    aServer_Destroy(&server);
    server = aServer_Create(id, 0, false);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint32_t served = 0;
    ASSERT_EQ(aServer_GetInterface(server, &served), aErrNone);
    char text[16] = "";
    inet_ntop(AF_INET, &served, text, sizeof(text));
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);

    BeaconSearch search;
    search.sendDiscovery();
    EXPECT_TRUE(search.listen(1s).empty()) << "answered before it had a model";
    aServer_SetModuleAddress(server, MODULE);
    aServer_SetModel(server, 0x13);
    auto answers = search.listen(1500ms);
    search.silence();
    ASSERT_FALSE(answers.empty());
    EXPECT_GE(answers.size(), 5u); // published every 100 ms
    const linkSpec& spec = answers.front();
    EXPECT_EQ(spec.type, AWEAVE_TCPIP);
    EXPECT_EQ(spec.serialNumber, serial);
    EXPECT_EQ(spec.model, 0x13u);
    EXPECT_EQ(spec.t.ip.ipAddress, served) << text;
    EXPECT_EQ(spec.t.ip.ipPort, port);
    echoAll();
    Client client(port, text);
    client.send(echoRequest(9));
    EXPECT_EQ(client.receive(), echoRequest(9));

    // The window opened by the first search heard lasts two to three seconds, and searches
    // heard within it do not lengthen it.
    EXPECT_FALSE(search.listen(3500ms).empty()) << "still publishing after the search stopped";
    EXPECT_TRUE(search.listen(1s).empty()) << "the publishing window never closed";
}

} // namespace

namespace {

// The frontend lock goes, between the bursts of a long job, to the threads waiting for it: the
// job starts no second burst while a thread waits (a std::mutex lets its holder take it
// straight back, and the waiter gets in only when the holder happens to let go long enough).
TEST(FrontendLock, AWaiterGetsInBetweenTheBurstsOfALongJob) {
    constexpr int TRIES = 20;
    tfserver::FrontendLock lock;
    std::atomic<int> aheadOfWaiters{0}; // bursts the job began while another thread waited
    std::atomic<bool> stop{false};
    std::thread job([&] {
        while (!stop) {
            if (lock.waiters() > 0) aheadOfWaiters.fetch_add(1);
            { std::lock_guard hold(lock); }
            lock.letWaitersIn();
        }
    });
    int worst = 0;
    for (int i = 0; i < TRIES; i++) {
        std::this_thread::sleep_for(1ms);
        const int before = aheadOfWaiters.load();
        std::lock_guard hold(lock);
        worst = std::max(worst, aheadOfWaiters.load() - before);
    }
    stop = true;
    job.join();
    // One burst may begin as a waiter arrives, after the job looked.
    EXPECT_LE(worst, 1) << "the job began " << worst << " bursts while a thread waited";
}

} // namespace
