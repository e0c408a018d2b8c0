// The TCP/IP query against the simulator's discovery responder on tf1 (10.77.0.2), asked
// through tf0 (10.77.0.1) unless a case says otherwise, and a link to what it found.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "DiscoveryCollect.h"
#include "Eventually.h"
#include "TestNetwork.h"
#include "aLink.h"
#include "discover.h"
#include "tfsim/DiscoveryResponder.h"
#include "tfsim/Module.h"

namespace {

using namespace std::chrono_literals;
using disctest::collect;
using disctest::ipv4;
using disctest::Seen;

class TcpipDiscovery : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TEST_NAMESPACE();
        responder = std::make_unique<tfsim::DiscoveryResponder>("10.77.0.2");
    }

    // Runs one TCP/IP enumeration from the given interface address, tf0's by default, and hands
    // back the returned count through count when that is not null.
    Seen search(uint32_t networkInterface = ipv4("10.77.0.1"), uint8_t* count = nullptr) {
        Seen seen;
        uint8_t n = aDiscovery_EnumerateModules(TCPIP, collect, &seen, networkInterface);
        if (count) *count = n;
        // Ties the returned count to the number of records the collector saw, so every search also
        // checks that each reported module was counted.
        EXPECT_EQ(n, seen.specs.size());
        return seen;
    }

    // A canned answer with fixed address 0x0C, port 8016 and model 0x12, so tests only choose the
    // serial and how many bytes of it are sent.
    static tfsim::DiscoveryAnswer answer(uint32_t serial, size_t length = 16) {
        tfsim::DiscoveryAnswer a;
        a.address = 0x0C;
        a.port = 8016;
        a.serial = serial;
        a.model = 0x12;
        a.length = length;
        return a;
    }

    static std::vector<uint32_t> serials(const Seen& seen) {
        std::vector<uint32_t> s;
        for (const auto& spec : seen.specs)
            s.push_back(spec.serialNumber);
        // Sorting makes comparisons independent of the order answers arrive in; duplicates stay,
        // so three copies of one serial show as three entries.
        std::sort(s.begin(), s.end());
        return s;
    }

    // The responder's I/O thread follows the modules it relays to, so they outlive it.
    tfsim::Module& module(uint8_t address) {
        // A deque's emplace_back leaves existing elements in place, so the reference handed out
        // for an earlier module stays valid when more are added.
        return modules.emplace_back(tfsim::Config{.address = address});
    }

    std::deque<tfsim::Module> modules;
    // Declared after modules, so it is destroyed first: members go in reverse order of
    // declaration, which is what lets the modules outlive the responder's thread.
    std::unique_ptr<tfsim::DiscoveryResponder> responder;
};

TEST_F(TcpipDiscovery, FindsAModuleAndLinksToIt) {
    tfsim::Module& sim = module(0x06);
    auto a = responder->answerFor(sim, 0x40F5849A, 0x12);
    responder->add(a);

    Seen seen = search();
    EXPECT_EQ(responder->queries(), 1u) << "one query through the one interface asked for";
    ASSERT_EQ(seen.specs.size(), 1u);
    // Zero-initialised first, so the whole-record memcmp below also requires every field the
    // search should leave unset to be zero.
    linkSpec expected{};
    expected.type = TCPIP;
    expected.serialNumber = 0x40F5849A;
    expected.moduleAddress = 0x06;
    expected.routerAddress = 0x06;
    expected.routerSerialNumber = 0x40F5849A;
    expected.model = 0x12;
    expected.t.ip.ipAddress = ipv4("10.77.0.2");
    expected.t.ip.ipPort = a.port;
    EXPECT_EQ(std::memcmp(&seen.specs[0], &expected, sizeof(linkSpec)), 0);

    const linkSpec& found = seen.specs[0];
    // The port field is four bytes wide, so only its low 16 bits are passed on as the TCP port.
    uint32_t id = aLink_CreateTCPIP(found.serialNumber, found.t.ip.ipAddress,
                                    static_cast<uint16_t>(found.t.ip.ipPort & 0xFFFFu));
    ASSERT_NE(id, 0u);
    // Polls the link's status until it reports running or the helper gives up.
    EXPECT_TRUE(tftest::eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_RUNNING; }));
    EXPECT_TRUE(sim.waitForConnection(1, 5s)) << "the link reached the simulated module";
    aLink_Destroy(&id);
}

// While its module is away the relay refuses the host's connects, as the module itself does,
// and keeps its port, which the host was told about, so that nothing else on the machine takes
// it before the module comes back.
TEST_F(TcpipDiscovery, ARelayFollowsItsModuleAwayAndBackOnItsPort) {
    tfsim::Module& sim = module(0x06);
    const auto a = responder->answerFor(sim, 0x40F5849B, 0x12);
    // The relay is reached at the responder's address on the port the answer names, put into
    // network order with htons.
    const sockaddr_in relay = [&] {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = ipv4("10.77.0.2");
        at.sin_port = htons(static_cast<uint16_t>(a.port));
        return at;
    }();
    // Each probe uses a new socket, closed at once, and reports only whether the TCP connect was
    // accepted.
    auto connects = [&relay] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == 0;
        ::close(fd);
        return ok;
    };
    ASSERT_TRUE(connects());

    // Once the module stops accepting, the relay is expected to refuse too; eventually allows time
    // for the change to reach it.
    sim.setAccepting(false);
    EXPECT_TRUE(tftest::eventually([&] { return !connects(); })) << "refused while away";
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&relay), sizeof relay), 0);
    // errno is read straight after the failed bind, before close can change it.
    EXPECT_EQ(errno, EADDRINUSE) << "the port stays the relay's";
    ::close(other);

    sim.setAccepting(true);
    EXPECT_TRUE(tftest::eventually([&] { return connects(); })) << "back on the same port";
}

// Addresses 2, 4 and 6 carry models 1, 2 and 3 and serials 0x1001 to 0x1003, so the loop pairs
// each record with its own module: serial 0x1002 must have model 2 and address 4.
TEST_F(TcpipDiscovery, FindsSeveralModulesAndFindModulePicksOne) {
    tfsim::Module& first = module(0x02);
    tfsim::Module& second = module(0x04);
    tfsim::Module& third = module(0x06);
    responder->add(responder->answerFor(first, 0x1001, 1));
    responder->add(responder->answerFor(second, 0x1002, 2));
    responder->add(responder->answerFor(third, 0x1003, 3));

    Seen seen = search();
    EXPECT_EQ(serials(seen), (std::vector<uint32_t>{0x1001, 0x1002, 0x1003}));
    for (const auto& spec : seen.specs) {
        EXPECT_EQ(spec.model, spec.serialNumber - 0x1000);
        EXPECT_EQ(spec.moduleAddress, 2 * spec.model);
    }

    // FindModule returns a record the caller frees with aLinkSpec_Destroy; serial 0x1004 was never
    // added, so that search returns null.
    linkSpec* found = aDiscovery_FindModule(TCPIP, 0x1002, ipv4("10.77.0.1"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, TCPIP);
    EXPECT_EQ(found->moduleAddress, 0x04u);
    EXPECT_EQ(found->t.ip.ipAddress, ipv4("10.77.0.2"));
    aLinkSpec_Destroy(&found);
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x1004, ipv4("10.77.0.1")), nullptr);
}

TEST_F(TcpipDiscovery, ShortAnswers) {
    struct Case {
        size_t length;
        bool reported;
        uint32_t model;
    };
    // 16 and 13 bytes keep model 0x12, 12 and 8 bytes are reported with model 0xFF, and 7 or 1
    // bytes are dropped, which leaves four records.
    const Case cases[] = {{16, true, 0x12}, {13, true, 0x12}, {12, true, 0xFF},
                          {8, true, 0xFF},  {7, false, 0},    {1, false, 0}};
    // The 16-byte answer goes first, so a later short one would show its leftovers.
    for (const auto& c : cases) {
        // The serial is 0x2000 plus the length, so each record can be found again below, e.g.
        // 0x200D for the 13-byte answer.
        auto a = answer(0x2000 + static_cast<uint32_t>(c.length), c.length);
        responder->add(a);
    }
    Seen seen = search();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto it = std::find_if(seen.specs.begin(), seen.specs.end(), [&](const linkSpec& s) {
            return s.serialNumber == 0x2000 + c.length;
        });
        ASSERT_EQ(it != seen.specs.end(), c.reported);
        if (!c.reported) continue;
        EXPECT_EQ(it->model, c.model);
        EXPECT_EQ(it->t.ip.ipPort, 8016u) << "bytes 2 and 3 are 0x50 0x1F";
        EXPECT_EQ(it->moduleAddress, 0x0Cu);
    }
    EXPECT_EQ(seen.specs.size(), 4u);
}

TEST_F(TcpipDiscovery, DuplicatesAreReportedAsTheyCome) {
    auto a = answer(0x3001);
    // The same answer is sent three times, and each copy is reported rather than merged.
    a.copies = 3;
    responder->add(a);
    responder->add(answer(0x3002));
    Seen seen = search();
    EXPECT_EQ(serials(seen), (std::vector<uint32_t>{0x3001, 0x3001, 0x3001, 0x3002}));
}

TEST_F(TcpipDiscovery, AnAnswerAfterTheQuietTimeIsNotWaitedFor) {
    responder->add(answer(0x4001));
    auto late = answer(0x4002);
    // The first answer comes at once, so the quiet time ends the search before the answer due at
    // 2600 ms; the 1900 ms lower bound shows it still waited that quiet time out.
    late.delay = 2600ms;
    responder->add(late);

    auto start = std::chrono::steady_clock::now();
    Seen seen = search();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(serials(seen), (std::vector<uint32_t>{0x4001}));
    EXPECT_GE(took, 1900ms) << "the search waits out its quiet time";
    std::this_thread::sleep_for(1s); // the late answer goes out, to a closed socket
}

TEST_F(TcpipDiscovery, AnswersWithinTheQuietTimeKeepTheSearchGoing) {
    for (int i = 0; i < 3; i++) {
        auto a = answer(0x5000 + static_cast<uint32_t>(i));
        // Delays of 0, 1200 and 2400 ms leave 1200 ms between answers, so the last is heard
        // although it comes more than 2 s after the start.
        a.delay = std::chrono::milliseconds(1200 * i); // each within 2 s of the one before
        responder->add(a);
    }
    EXPECT_EQ(serials(search()), (std::vector<uint32_t>{0x5000, 0x5001, 0x5002}));
}

TEST_F(TcpipDiscovery, EndsAfter255AnswersWhenAnswersKeepComing) {
    auto a = answer(0x6001);
    // 300 copies 1 ms apart never let the quiet time run out; the count is a uint8_t and the
    // search ends at 255 records.
    a.copies = 300;
    a.interval = 1ms;
    responder->add(a);
    uint8_t count = 0;
    Seen seen = search(ipv4("10.77.0.1"), &count);
    EXPECT_EQ(count, 255);
    EXPECT_EQ(seen.specs.size(), 255u);
}

TEST_F(TcpipDiscovery, StopsWhenTheCallbackSaysSo) {
    for (uint32_t s = 0x7001; s <= 0x7004; s++)
        responder->add(answer(s));
    Seen seen;
    // The collector asks to stop once it holds two records, so only two of the four queued answers
    // are reported and counted.
    seen.stopAfter = 2;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &seen, ipv4("10.77.0.1")), 2);
    EXPECT_EQ(seen.specs.size(), 2u);
}

TEST_F(TcpipDiscovery, EveryInterfaceIsAskedForZeroAndLoopback) {
    responder->add(answer(0x8001));
    for (uint32_t iface : {0u, ipv4("127.0.0.1")}) {
        SCOPED_TRACE(iface);
        unsigned before = responder->queries();
        Seen seen = search(iface);
        // Sent through tf0 and tf1; the responder on tf1 hears both (the second looped back),
        // and the module answers each.
        EXPECT_EQ(responder->queries() - before, 2u);
        EXPECT_EQ(serials(seen), (std::vector<uint32_t>{0x8001, 0x8001}));
    }
    EXPECT_EQ(responder->ignored(), 0u) << "every query was 16 bytes starting with 1";
}

TEST_F(TcpipDiscovery, NothingWithoutTheAnswerSocket) {
    responder->add(answer(0x9001));
    struct Case {
        const char* name;
        uint32_t iface;
        bool holdPort;
    };
    const Case cases[] = {
        {"port 9889 held without address reuse", ipv4("10.77.0.1"), true},
        {"an address that is not the host's", ipv4("10.77.0.9"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int holder = -1;
        if (c.holdPort) {
            // The holder binds UDP port 9889 on every address, sin_addr being left zero, without
            // SO_REUSEADDR, so the search's own bind to that port fails.
            holder = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(9889);
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        }
        EXPECT_TRUE(search(c.iface).specs.empty());
        // Closed after each case so the port is free for the next case and later tests.
        if (holder >= 0) ::close(holder);
    }
}

} // namespace
