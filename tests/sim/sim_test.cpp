// The module simulator, driven over a plain loopback socket as a host would.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tfsim/FrameParser.h"
#include "tfsim/Module.h"
#include "sim_tcp_client.h"
#include "sim_test_support.h"

using namespace simtest;

// Each case feeds its chunks in order to a fresh parser, then checks which packets and faults came
// out. The wire form is address, length, then that many data bytes: {0x06, 0x03, 1, 2, 3} is
// address 0x06 with data 1, 2, 3.
TEST(FrameParser, ReassemblesPacketsWhateverTheReadBoundaries) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Packet> packets;
        std::vector<tfsim::FramingFault> faults;
    };
    using F = tfsim::FramingFault;
    // 28 data bytes is the longest length these cases accept; the last case shows that 29 is
    // rejected.
    Bytes full(28, 0x5A);
    Bytes fullWire = tfsim::wire(0x06, 28, full);
    // Every byte of the 30-byte wire form becomes its own chunk, so the parser has to keep its
    // state across 30 feeds.
    std::vector<Bytes> bytewise;
    for (uint8_t b : fullWire)
        bytewise.push_back({b});
    // In "zero address skipped", each 0x00 is reported and skipped as a single byte. It is not
    // taken as an address with a length, so the two zero bytes give two faults before packet 0x06.
    // In "length 29", the address and the bad length are both dropped, so 0x08, 0x00 starts a
    // fresh empty packet.
    const std::vector<Case> cases = {
        {"one packet, one read", {{0x06, 0x03, 1, 2, 3}}, {{0x06, {1, 2, 3}}}, {}},
        {"split inside the data", {{0x06, 0x03, 1}, {2, 3}}, {{0x06, {1, 2, 3}}}, {}},
        {"split after the address", {{0x06}, {0x01, 9}}, {{0x06, {9}}}, {}},
        {"28 bytes a byte at a time", bytewise, {{0x06, full}}, {}},
        {"many in one read, link-level odd addresses",
         {{0xAD, 0x00, 0xAF, 0x01, 0x01, 0x06, 0x02, 0x00, 0x02}},
         {{0xAD, {}}, {0xAF, {1}}, {0x06, {0, 2}}},
         {}},
        {"zero address skipped",
         {{0x00, 0x00, 0x06, 0x00}},
         {{0x06, {}}},
         {F::ZeroAddress, F::ZeroAddress}},
        {"length 29 dropped with its address",
         {{0x06, 29, 0x08, 0x00}},
         {{0x08, {}}},
         {F::BadLength}},
    };
    for (const Case& c : cases) {
        tfsim::FrameParser parser;
        std::vector<Packet> packets;
        std::vector<tfsim::FramingFault> faults;
        // The first callback collects whole packets. The second collects faults and ignores the
        // byte passed with each one.
        tfsim::FrameParser::Sink sink{[&](const Packet& p) { packets.push_back(p); },
                                      [&](tfsim::FramingFault f, uint8_t) { faults.push_back(f); }};
        for (const Bytes& chunk : c.chunks)
            parser.feed(chunk, sink);
        EXPECT_EQ(packets, c.packets) << c.name;
        EXPECT_EQ(faults, c.faults) << c.name;
        // Every case ends on a packet boundary, so no partial packet may be left pending.
        EXPECT_FALSE(parser.midPacket()) << c.name;
    }
}

// 0xAD, 0x00 is the sync, and 0x06, 0x03, 0x11, 0x22, 0x33 is a packet. Both are split across
// three writes. The module answers the sync with its configured address 0x0A and no data.
TEST(ModuleSim, AnswersSyncSentInPiecesAndRecordsWholePackets) {
    tfsim::Module sim({.address = 0x0A});
    Client host(sim.port());
    connectAndWait(sim, host);

    host.write(Bytes{0xAD});
    // The pauses make the pieces likely to reach the module as separate reads.
    std::this_thread::sleep_for(50ms);
    host.write(Bytes{0x00, 0x06, 0x03, 0x11});
    std::this_thread::sleep_for(50ms);
    // The time is taken before the last two bytes go out. The packet's recorded time must not be
    // earlier, so a packet is stamped when it completes, not when its first byte arrives.
    const auto beforeLast = Clock::now();
    host.write(Bytes{0x22, 0x33});

    EXPECT_EQ(host.readPacket(), (Packet{0x0A, {}}));
    auto r = sim.waitForPacket(match::prefix(0x06), kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packet, (Packet{0x06, {0x11, 0x22, 0x33}}));
    EXPECT_GE(r->at, beforeLast);
    // Connections are numbered from 1.
    EXPECT_EQ(r->connection, 1u);
    EXPECT_EQ(sim.journal().syncsReceived(), 1u);
    auto all = sim.received();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].packet, kSync);
    EXPECT_LE(all[0].at, all[1].at);
    EXPECT_TRUE(sim.journal().framingErrors().empty());
}

// Each mode is checked by its answer to two syncs sent in one write, followed by a short quiet
// read. Echo answers with the default address 0x06. Alternate switches between 0x06 and 0x08.
// NonZeroLength, OddAddress and ZeroAddress each break the answer in the way their names give.
// Ignore sends nothing.
TEST(ModuleSim, SyncAnswerFaults) {
    using S = tfsim::SyncAnswer;
    struct Case {
        S mode;
        Bytes answers; // to two syncs
    };
    const std::vector<Case> cases = {
        {S::Echo, {0x06, 0x00, 0x06, 0x00}},
        {S::Alternate, {0x06, 0x00, 0x08, 0x00}},
        {S::NonZeroLength, {0x06, 0x01, 0x00, 0x06, 0x01, 0x00}},
        {S::OddAddress, {0x07, 0x00, 0x07, 0x00}},
        {S::ZeroAddress, {0x00, 0x00, 0x00, 0x00}},
        {S::Ignore, {}},
    };
    for (const Case& c : cases) {
        tfsim::Module sim;
        sim.setSyncAnswer(c.mode);
        Client host(sim.port());
        connectAndWait(sim, host);
        // Both syncs are joined into one buffer, so they arrive together.
        host.write(tfsim::wire({kSync, kSync}));
        EXPECT_EQ(host.read(c.answers.size(), kWait), c.answers) << static_cast<int>(c.mode);
        // One more byte is asked for within kQuiet. An empty result shows the mode sent nothing
        // beyond the expected answers.
        EXPECT_EQ(host.read(1, kQuiet), Bytes{}) << static_cast<int>(c.mode);
    }
}

// Packets to 0xAF are kept in the journal as route commands, holding their data byte. They are not
// heartbeat answers and get no reply.
TEST(ModuleSim, RecordsRouteCommandsApartFromHeartbeatAnswers) {
    tfsim::Module sim;
    Client host(sim.port());
    connectAndWait(sim, host);
    host.write(tfsim::wire({{0xAF, {0x01}}, {0xAF, {0x00}}}));
    ASSERT_TRUE(sim.waitForPackets(2, kWait, match::route()));
    EXPECT_EQ(sim.journal().routeCommands(), (std::vector<uint8_t>{1, 0}));
    EXPECT_TRUE(sim.heartbeatAnswers().empty());
    EXPECT_EQ(host.read(1, kQuiet), Bytes{}); // nothing is said back
}

// The module sends {0x06, {0x00, counter}}. A right answer, by these cases, has address 0x06,
// exactly two bytes, 0x00 first, then counter plus 2 modulo 256: 0x00 gives 0x02, 0x01 gives 0x03,
// and 0xFF gives 0x01.
TEST(ModuleSim, ChecksEachHeartbeatAnswer) {
    struct Case {
        const char* name;
        uint8_t counter;
        Packet answer;
        bool right;
    };
    const std::vector<Case> cases = {
        {"up", 0x00, {0x06, {0x00, 0x02}}, true},
        {"down", 0x01, {0x06, {0x00, 0x03}}, true},
        {"counter wraps", 0xFF, {0x06, {0x00, 0x01}}, true},
        {"echoed unchanged", 0x00, {0x06, {0x00, 0x00}}, false},
        {"wrong address", 0x00, {0x08, {0x00, 0x02}}, false},
        {"extra byte", 0x01, {0x06, {0x00, 0x03, 0x00}}, false},
    };
    tfsim::Module sim;
    Client host(sim.port());
    connectAndWait(sim, host);
    // All cases share one connection in order, so the count waited for grows by one each time.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(sim.sendHeartbeat(c.counter)) << c.name;
        EXPECT_EQ(host.readPacket(), (Packet{0x06, {0x00, c.counter}})) << c.name;
        // One heartbeat is pending until an answer arrives. Any answer, right or wrong, clears it,
        // as the later check for zero shows.
        EXPECT_EQ(sim.outstandingHeartbeats(), 1u) << c.name;
        host.write(c.answer);
        ASSERT_TRUE(sim.waitForHeartbeatAnswers(i + 1, kWait)) << c.name;
        auto a = sim.heartbeatAnswers().back();
        EXPECT_EQ(a.answer, c.answer) << c.name;
        ASSERT_TRUE(a.heartbeat) << c.name;
        EXPECT_EQ(a.heartbeat->counter, c.counter) << c.name;
        EXPECT_EQ(a.right, c.right) << c.name;
        EXPECT_EQ(sim.outstandingHeartbeats(), 0u) << c.name;
    }

    // An answer to a heartbeat never sent is wrong whatever it says.
    host.write(Packet{0x06, {0x00, 0x02}});
    // With nothing pending, the answer is recorded without a heartbeat and marked wrong.
    ASSERT_TRUE(sim.waitForHeartbeatAnswers(cases.size() + 1, kWait));
    auto stray = sim.heartbeatAnswers().back();
    EXPECT_FALSE(stray.heartbeat);
    EXPECT_FALSE(stray.right);
}

// With a 20 ms period, heartbeats start on connect with counter 0. Silence and stopHeartbeats are
// each checked to halt them. After silence is lifted, heartbeats must resume, at least two more.
TEST(ModuleSim, PeriodicHeartbeatsStopWhenAskedAndWhenSilent) {
    tfsim::Module sim({.heartbeatPeriod = 20ms});
    const tfsim::Journal& journal = sim.journal();
    Client host(sim.port());
    connectAndWait(sim, host);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(host.readPacket(), (Packet{0x06, {0x00, 0x00}}));

    // Once either call has returned no further heartbeat leaves.
    for (bool silence : {true, false}) {
        if (silence)
            sim.setSilent(true);
        else
            sim.stopHeartbeats();
        // The count is taken only after the call has returned. It is compared again after kQuiet,
        // so even one late heartbeat fails the check.
        const size_t sent = journal.heartbeats().size();
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(journal.heartbeats().size(), sent) << silence;
        if (silence) {
            sim.setSilent(false);
            EXPECT_TRUE(journal.waitForHeartbeats(sent + 2, kWait));
        }
    }

    // Restarting with counter 1 makes the new heartbeats carry 0x00, 0x01. The loop skips
    // counter-0 heartbeats still in transit until the first new one arrives.
    sim.startHeartbeats(20ms, 1);
    // Up heartbeats sent before the stop may still be on their way.
    for (bool down = false; !down;) {
        auto p = host.readPacket();
        ASSERT_TRUE(p.has_value());
        down = p->data == Bytes{0x00, 0x01};
        if (!down) {
            EXPECT_EQ(p->data, (Bytes{0x00, 0x00}));
        }
    }
}

// Rules are tried in the order added. `first` matches only once, so the first 0x49 0xFF request
// gets `busy` and the second falls through to `later`. The sync rule silences just one sync, after
// which the built-in answer returns. The echo rule replies 150 ms late.
TEST(ModuleSim, ScriptedRepliesInOrderOnceAndLate) {
    tfsim::Module sim;
    const Packet build{0x06, {0x49, 0xFF, 0x00, 0x00, 0x01, 0x02}};
    const Packet busy{0x06, {0x49, 0xEE}};
    // The returned handle is what hits() counts against.
    auto first = sim.onRequest(match::prefix(0x06, {0x49, 0xFF}), tfsim::reply(busy), {.times = 1});
    auto later = sim.onRequest(match::prefix(0x06, {0x49}), tfsim::reply(build));
    // Rules come before the built-in answer, so a script can silence a sync.
    sim.onRequest(match::sync(), tfsim::ignore(), {.times = 1});
    auto late = sim.onRequest(match::prefix(0x06, {0x17}),
                              [](const Packet& req) { return req.wire(); }, // echo
                              {.delay = 150ms});
    Client host(sim.port());
    connectAndWait(sim, host);

    host.write(Packet{0x06, {0x49, 0xFF}});
    EXPECT_EQ(host.readPacket(), busy);
    host.write(Packet{0x06, {0x49, 0xFF}});
    EXPECT_EQ(host.readPacket(), build);
    EXPECT_EQ(sim.hits(first), 1u);
    EXPECT_EQ(sim.hits(later), 1u);

    host.write(kSync);
    EXPECT_EQ(host.read(1, kQuiet), Bytes{});
    host.write(kSync);
    EXPECT_EQ(host.readPacket(), (Packet{0x06, {}}));

    const Packet echo{0x06, {0x17, 1, 2}};
    const auto sent = Clock::now();
    host.write(echo);
    // Other traffic is not held up behind a late reply.
    host.write(kSync);
    EXPECT_EQ(host.readPacket(), (Packet{0x06, {}}));
    EXPECT_EQ(host.readPacket(), echo);
    // The whole exchange must take at least the rule's 150 ms delay.
    EXPECT_GE(Clock::now() - sent, 150ms);
    EXPECT_EQ(sim.hits(late), 1u);
}

// A reply delayed 200 ms is pending when the host resets. The new connection is watched for 400
// ms, which covers the delay, and must receive nothing.
TEST(ModuleSim, LateReplyIsNotDeliveredToTheNextConnection) {
    tfsim::Module sim;
    sim.onRequest(match::prefix(0x06, {0x17}), tfsim::reply(Packet{0x06, {0x17}}),
                  {.delay = 200ms});
    auto host = std::make_unique<Client>(sim.port());
    connectAndWait(sim, *host);
    host->write(Packet{0x06, {0x17}});
    // The wait is for the request to be recorded, so the late reply is already scheduled when the
    // reset happens.
    ASSERT_TRUE(sim.waitForPacket(match::prefix(0x06, {0x17}), kWait));
    host->resetHere();

    Client again(sim.port());
    // The third argument waits for the module's second connection.
    connectAndWait(sim, again, 2);
    EXPECT_EQ(again.read(1, 400ms), Bytes{});
}

// A silent module still records both packets but writes nothing, even with a rule that matches any
// packet. Once speaking again, the sync is answered by that rule ({0x06, {0x01}}) and not by the
// built-in answer, because rules come first.
TEST(ModuleSim, SilentModuleRecordsButAnswersNothing) {
    tfsim::Module sim;
    sim.onRequest(match::any(), tfsim::reply(Packet{0x06, {0x01}}));
    sim.setSilent(true);
    Client host(sim.port());
    connectAndWait(sim, host);
    host.write(tfsim::wire({kSync, {0x06, {0x03}}}));
    ASSERT_TRUE(sim.waitForPackets(2, kWait));
    EXPECT_EQ(host.read(1, kQuiet), Bytes{});
    sim.setSilent(false);
    host.write(kSync);
    EXPECT_EQ(host.readPacket(), (Packet{0x06, {0x01}}));
}

// sendRaw writes bytes exactly as given, even where the parser would report a fault.
TEST(ModuleSim, SendsRawBytesAsGivenWithPauses) {
    tfsim::Module sim;
    Client host(sim.port());
    connectAndWait(sim, host);

    // Nothing is checked on the way out: these are the faults a test injects.
    const std::vector<Bytes> faults = {
        Packet{0x07, {0x01}}.wire(),            // odd address
        Packet{0x00, {0x01}}.wire(),            // zero address
        tfsim::wire(0x06, 29, Bytes(29, 0xEE)), // length 29
    };
    for (const Bytes& b : faults) {
        ASSERT_TRUE(sim.sendRaw(b));
        EXPECT_EQ(host.read(b.size(), kWait), b);
    }

    const Bytes packet = Packet{0x06, {1, 2, 3, 4}}.wire();
    // Each pair is a byte offset and a pause taken before that byte. The wire 06 04 01 02 03 04
    // goes out as 06, then after 120 ms 04 01 02, then after another 120 ms 03 04.
    ASSERT_TRUE(sim.sendRaw(packet, {{1, 120ms}, {4, 120ms}}));
    // A packet queued meanwhile waits for the split one to finish.
    ASSERT_TRUE(sim.send(Packet{0x08, {}}));
    EXPECT_EQ(host.read(1, kWait), Bytes{0x06});
    auto t = Clock::now();
    EXPECT_EQ(host.read(3, kWait), (Bytes{0x04, 1, 2}));
    // The 100 ms bound sits below the 120 ms pause to allow for timer slack.
    EXPECT_GE(Clock::now() - t, 100ms);
    t = Clock::now();
    // 0x08, 0x00 follows 3, 4 directly, so the queued packet was held until the split one
    // finished.
    EXPECT_EQ(host.read(4, kWait), (Bytes{3, 4, 0x08, 0x00}));
    EXPECT_GE(Clock::now() - t, 100ms);
}

// A module reset reaches the host as a reset, and a close as an orderly end. The journal records
// which one the module did. Sending fails while no connection is open, and a second connection is
// then taken and served normally.
TEST(ModuleSim, ResetAndCloseAreSeenByTheHostAndANewConnectionIsTaken) {
    struct Case {
        const char* name;
        bool reset;
        Client::End seen;
        tfsim::LinkEventKind recorded;
    };
    const std::vector<Case> cases = {
        {"reset", true, Client::End::Reset, tfsim::LinkEventKind::ResetHere},
        {"close", false, Client::End::Fin, tfsim::LinkEventKind::ClosedHere},
    };
    for (const Case& c : cases) {
        tfsim::Module sim;
        Client first(sim.port());
        connectAndWait(sim, first);
        ASSERT_TRUE(c.reset ? sim.reset() : sim.close()) << c.name;
        EXPECT_EQ(first.waitForEnd(), c.seen) << c.name;
        ASSERT_TRUE(sim.journal().waitForLinkEvent(c.recorded, kWait)) << c.name;
        EXPECT_FALSE(sim.send(Packet{0x06, {}})) << c.name;

        Client second(sim.port());
        connectAndWait(sim, second, 2);
        second.write(kSync);
        EXPECT_EQ(second.readPacket(), (Packet{0x06, {}})) << c.name;
    }
}

// The rule's reply must reach the host before the orderly end that follows it.
TEST(ModuleSim, CloseWritesQueuedOutputFirst) {
    tfsim::Module sim;
    // A rule may end the link right after its reply.
    sim.onRequest(match::prefix(0x06, {0x5F}), tfsim::reply(Packet{0x06, {0x5F, 0x00}}),
                  {.then = tfsim::Action::Close});
    Client host(sim.port());
    connectAndWait(sim, host);
    host.write(Packet{0x06, {0x5F}});
    EXPECT_EQ(host.readPacket(), (Packet{0x06, {0x5F, 0x00}}));
    EXPECT_EQ(host.waitForEnd(), Client::End::Fin);
}

// The host's close and reset are recorded as PeerClosed and PeerReset. When connection 4 arrives
// while 3 is still open, 3 is ended with a reset and 4 is served.
TEST(ModuleSim, RecordsHowTheHostEndedTheConnection) {
    tfsim::Module sim;
    auto a = std::make_unique<Client>(sim.port());
    connectAndWait(sim, *a);
    a->closeHere();
    EXPECT_TRUE(sim.journal().waitForLinkEvent(tfsim::LinkEventKind::PeerClosed, kWait));

    auto b = std::make_unique<Client>(sim.port());
    connectAndWait(sim, *b, 2);
    b->resetHere();
    EXPECT_TRUE(sim.journal().waitForLinkEvent(tfsim::LinkEventKind::PeerReset, kWait));

    // A host that reconnects without closing: the newer connection wins.
    Client c(sim.port());
    connectAndWait(sim, c, 3);
    Client d(sim.port());
    connectAndWait(sim, d, 4);
    EXPECT_TRUE(sim.journal().waitForLinkEvent(tfsim::LinkEventKind::Replaced, kWait));
    EXPECT_EQ(c.waitForEnd(), Client::End::Reset);
    d.write(kSync);
    EXPECT_EQ(d.readPacket(), (Packet{0x06, {}}));
}

// While not accepting, connects are refused with ECONNREFUSED, but the port stays bound. A bind to
// it fails with EADDRINUSE, and accepting resumes on the same port.
TEST(ModuleSim, RefusesConnectsWhileNotAccepting) {
    tfsim::Module sim;
    const uint16_t port = sim.port();
    sim.setAccepting(false);
    Client refused(port);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.connectErrno(), ECONNREFUSED);
    // Meanwhile the port stays the module's: no other socket (a parallel test's) takes it.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);

    sim.setAccepting(true);
    EXPECT_EQ(sim.port(), port);
    Client host(port);
    connectAndWait(sim, host);
    host.write(kSync);
    EXPECT_EQ(host.readPacket(), (Packet{0x06, {}}));
}

// With reading stopped, the host's non-blocking sends fill the socket buffers until EAGAIN. The
// check then requires this to happen within 1 MiB. After reading resumes, every byte sent must
// arrive as a whole packet with no framing errors. The earlier sync must be answered as well.
TEST(ModuleSim, StoppedReaderMakesTheHostsSendsBlock) {
    tfsim::Module sim; // its default receive buffer is already small
    Client host(sim.port(), 4096);
    connectAndWait(sim, host);
    sim.stopReading();
    host.write(kSync);
    EXPECT_EQ(host.read(1, kQuiet), Bytes{}); // the sync lies unread

    // 28 data bytes give a 30-byte wire form.
    const Bytes packet = Packet{0x06, Bytes(28, 0x42)}.wire();
    size_t sent = 0; // bytes
    bool blocked = false;
    while (!blocked && sent < 16 * 1024 * 1024) {
        // sent modulo 30 is the position inside the current packet. After 65 bytes, the next send
        // starts at byte 5 and offers the remaining 25.
        ssize_t n = ::send(host.fd(), packet.data() + sent % packet.size(),
                           packet.size() - sent % packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            blocked = true;
        else
            FAIL() << std::strerror(errno);
    }
    ASSERT_TRUE(blocked) << sent << " bytes went without blocking";
    EXPECT_LT(sent, 1024u * 1024u);

    sim.resumeReading();
    // The rest of a partly sent packet is written, so the stream ends on a packet boundary.
    const Bytes rest(packet.begin() + static_cast<long>(sent % packet.size()), packet.end());
    if (sent % packet.size() != 0) host.write(rest);
    // This is sent divided by 30, rounded up: 65 bytes count as 3 packets once the last one is
    // completed.
    const size_t packets = (sent + packet.size() - 1) / packet.size();
    EXPECT_TRUE(sim.waitForPackets(packets, kWait, match::prefix(0x06)));
    EXPECT_EQ(host.readPacket(), (Packet{0x06, {}}));
    EXPECT_TRUE(sim.journal().framingErrors().empty());
}

// With a limit of 10, the 25 packets keep only the newest 10. Sequence numbers start at 0, so seq
// 15 to 24 remain, while mark() still counts all 25.
TEST(ModuleSim, ForgetsTheOldestPacketsBeyondItsLimit) {
    tfsim::Module sim({.maxRecorded = 10});
    sim.setSilent(true);
    Client host(sim.port());
    connectAndWait(sim, host);
    for (uint8_t i = 0; i < 25; ++i)
        host.write(Packet{0x06, {i}});
    ASSERT_TRUE(sim.waitForPackets(1, kWait, match::equal(Packet{0x06, {24}})));
    auto kept = sim.received();
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front().seq, 15u);
    EXPECT_EQ(kept.front().packet, (Packet{0x06, {15}}));
    EXPECT_EQ(sim.mark(), 25u);
    EXPECT_TRUE(sim.waitForPacket(match::any(), kWait, 3)); // 3 is gone; 15 is the first left
}

// Zero and 0x07 are refused both as a module's own address and for attach. Attaching an address
// already on the bus is refused too, including the router's 0x02. Asking at() for an address never
// attached throws out_of_range.
TEST(ModuleSim, RejectsAnAddressNoModuleCanHave) {
    tfsim::Module router({.address = 0x02});
    router.attach(0x04);
    for (uint8_t a : {uint8_t{0x00}, uint8_t{0x07}}) {
        EXPECT_THROW(tfsim::Module({.address = a}), std::invalid_argument) << int{a};
        EXPECT_THROW(router.attach(a), std::invalid_argument) << int{a};
    }
    // One module an address on a bus, the router's own included.
    for (uint8_t taken : {uint8_t{0x02}, uint8_t{0x04}})
        EXPECT_THROW(router.attach(taken), std::invalid_argument) << int{taken};
    EXPECT_THROW(router.at(0x06), std::out_of_range);
}

// The kernel completes the connect and holds the sync in the socket buffer. The module accepts
// only after acceptDelay, so the first link event is at least 300 ms after the connect.
TEST(ModuleSim, LateAcceptTakesTheConnectionAfterTheHostHasConnected) {
    tfsim::Module sim({.acceptDelay = 300ms});
    const auto before = Clock::now();
    Client host(sim.port());
    ASSERT_TRUE(host.connected()) << "the kernel completes the connect at once";
    host.write(kSync); // waits in the socket until the module takes the connection
    ASSERT_TRUE(sim.waitForConnection(1, kWait));
    EXPECT_GE(sim.journal().linkEvents().front().at - before, 300ms);
    EXPECT_EQ(host.readPacket(), (Packet{0x06, {}}));

    // Each connection is taken late, not just the first.
    const auto reconnected = Clock::now();
    Client again(sim.port());
    connectAndWait(sim, again, 2);
    // The second connection is delayed in the same way, measured from its own connect.
    EXPECT_GE(sim.journal().linkEvents().back().at - reconnected, 300ms);
}

// Port 0 lets the program pick its port, which it prints as "port N". The connect is skipped if
// nothing was parsed. The sync answer carries the address given on the command line.
TEST(TfsimProgram, PrintsItsPortAndPlaysTheModuleUntilKilled) {
    SimProgram program;
    ASSERT_NO_FATAL_FAILURE(startSimProgram({"--tcp", "0", "--address", "0x0C"}, program));
    unsigned port = 0;
    EXPECT_EQ(std::fscanf(program.out, "port %u", &port), 1);
    std::fclose(program.out);
    if (port != 0) {
        Client host(static_cast<uint16_t>(port));
        ASSERT_TRUE(host.connected());
        host.write(kSync);
        EXPECT_EQ(host.readPacket(), (Packet{0x0C, {}}));
    }
    stopSimProgram(program);
}
