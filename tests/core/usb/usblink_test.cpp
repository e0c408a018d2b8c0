// USB links end to end: the fake libusb carries the byte stream to a simulated module.
#include <unistd.h>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bounded.h"
#include "LinkFixture.h"
#include "ProgramSignals.h"
#include "Tessaform-C.h"
#include "aLinkManagerInternal.h"
#include "fakeusb.h"
#include "strictnode.h"
#include "tfsim/PtyEndpoint.h"

using namespace linktest;
namespace match = tfsim::match;

namespace {

std::string hex(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The reader waits up to a second for input. A new link's sync starts at its next not-ready
// read and a teardown joins it, so neither may sit that wait out.
void createAndDestroyDoNotWaitForTheRead(uint32_t serial, uint32_t& id) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto start = std::chrono::steady_clock::now();
        id = aLink_CreateUSB(serial);
        ASSERT_NE(id, 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms) << "create";
        EXPECT_TRUE(exchanges(id, 0x06, static_cast<uint8_t>(round)));
        std::this_thread::sleep_for(50ms); // the reader back in its wait
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "destroy";
    }
}

// Every USB link test runs over full-speed (64-byte) and high-speed (512-byte) endpoints.
class UsbLink : public testing::TestWithParam<uint16_t> {
  protected:
    void SetUp() override {
        fakeusb_reset();
        static uint32_t serials = 0x5C000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFu) << 8);
        serial = ++serials;
        serialText = hex(serial);
        sim.onRequest(match::prefix(0x06, {0x17}), echo());
        fakeusb_device_config config;
        fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100, serialText.c_str());
        config.backing_port = sim.port();
        config.in.max_packet_size = GetParam();
        config.out.max_packet_size = GetParam();
        device = fakeusb_add_device(&config);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        fakeusb_reset();
    }

    tfsim::Module sim{tfsim::Config{.address = 0x06}};
    uint32_t serial = 0;
    std::string serialText;
    fakeusb_device* device = nullptr;
    uint32_t id = 0;
};

} // namespace

TEST_P(UsbLink, ComesUpSyncedAndSharedBySerialNumber) {
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_GE(sim.journal().syncsReceived(), 6u) << "a new USB link syncs before it is handed out";
    EXPECT_EQ(aLink_GetPacket(id), nullptr) << "the sync answers were drained";
    EXPECT_TRUE(exchanges(id, 0x06, 1));

    uint32_t second = aLink_CreateUSB(serial);
    EXPECT_EQ(second, id);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING) << "one holder remains";
    uint32_t last = id;
    EXPECT_EQ(aLink_Destroy(&last), aErrNone);
    EXPECT_EQ(sLookupEntryByIdentifier(serial, USB), nullptr);
    uint32_t stale = id;
    EXPECT_EQ(aLink_Destroy(&stale), aErrParam);
    id = 0;
}

TEST_P(UsbLink, ModuleThatDoesNotAnswerTheSyncIsRefused) {
    sim.setSilent(true);
    EXPECT_EQ(aLink_CreateUSB(serial), 0u);
    EXPECT_EQ(sLookupEntryByIdentifier(serial, USB), nullptr) << "no entry left";
}

TEST_P(UsbLink, ModuleNotOnTheBusIsRefused) {
    EXPECT_EQ(aLink_CreateUSB(serial + 0x100), 0u);
    EXPECT_EQ(sLookupEntryByIdentifier(serial + 0x100, USB), nullptr);
}

// A module rebooting: it leaves the bus, the link reports the stream failure, and once it
// is back a fresh context finds it again.
TEST_P(UsbLink, ModuleThatVanishesAndReappears) {
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    fakeusb_unplug(device);
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_IO_ERROR; }));
    aLink_Destroy(&id);

    unsigned initsBefore = fakeusb_init_count();
    Tessaform_libusb_exit();
    fakeusb_plug(device);
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    EXPECT_GT(fakeusb_init_count(), initsBefore) << "the context was made anew";
    EXPECT_TRUE(exchanges(id, 0x06, 2));
}

// A failed stream's reader pauses before it reads again; a stop must not wait that out. Each
// round destroys the link as soon as it reports the failure, so a teardown that sits out the
// pause lasts it nearly whole every time.
TEST_P(UsbLink, DestroyOfAFailedLinkDoesNotWaitOutTheErrorPause) {
    std::vector<long long> destroys;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        fakeusb_plug(device);
        id = aLink_CreateUSB(serial);
        ASSERT_NE(id, 0u);
        fakeusb_unplug(device);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (aLink_GetStatus(id) != aLINK_STATUS_IO_ERROR &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200us);
        ASSERT_EQ(aLink_GetStatus(id), aLINK_STATUS_IO_ERROR);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        destroys.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
    }
    // One quick teardown is enough: a busy machine may slow the others.
    EXPECT_LT(*std::min_element(destroys.begin(), destroys.end()), 60)
        << "every destroy waited for the reader's pause after the failure";
}

// The libusb back end's IN transfer is cancelled by the stop and by the sync's wake.
TEST_P(UsbLink, CreateAndDestroyDoNotWaitOutTheReadTimeOut) {
    createAndDestroyDoNotWaitForTheRead(serial, id);
    EXPECT_EQ(fakeusb_live_transfers(), 0u) << "the reader's transfer went with the link";
    EXPECT_EQ(fakeusb_misuse_count(), 0u);
}

TEST_P(UsbLink, ResetReopensTheModule) {
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    uint32_t before = id;
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(id, before);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_TRUE(eventually([&] { return exchanges(id, 0x06, 3); }));
}

// Packets that fill whole endpoint packets, with no zero-length packet after them, reach
// the link without an IN transfer waiting out its time-out.
TEST_P(UsbLink, BurstThatFillsWholePacketsArrivesWithoutWaiting) {
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    fakeusb_clear_transfers(device);
    // Packets of at most 30 bytes on the wire, together exactly one endpoint packet.
    std::vector<tfsim::Packet> packets;
    for (size_t left = GetParam(); left > 0;) {
        size_t size = std::min<size_t>(left, 2 + tfsim::kMaxData);
        if (left - size == 1 || left - size == 2) size -= 2; // no packet shorter than 3
        tfsim::Packet p{0x06, tfsim::Bytes(size - 2, static_cast<uint8_t>(packets.size()))};
        p.data[0] = 0x40;
        packets.push_back(p);
        left -= size;
    }
    ASSERT_EQ(tfsim::wire(packets).size(), GetParam());
    ASSERT_TRUE(sim.sendRaw(tfsim::wire(packets)));
    for (size_t i = 0; i < packets.size(); i++) {
        PacketPtr got(aLink_AwaitPacket(id, 5000));
        ASSERT_NE(got, nullptr) << i;
        EXPECT_EQ(dataOf(got.get()), packets[i].data) << i;
    }
    std::vector<fakeusb_transfer> log(fakeusb_transfers(device, nullptr, 0) + 16);
    log.resize(std::min(log.size(), fakeusb_transfers(device, log.data(), log.size())));
    for (const auto& t : log)
        if (t.endpoint & 0x80) {
            EXPECT_FALSE(t.result == LIBUSB_ERROR_TIMEOUT && t.transferred > 0)
                << "bytes waited out the read time-out";
        }
}

// An IN endpoint that stalls again after every clear: the link ends failed after a few
// clear-halt requests, and its reader stops transferring instead of spinning.
TEST_P(UsbLink, EndpointThatStallsAfterEveryClearEndsFailed) {
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    fakeusb_script_transfer(device, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_PIPE, 0, 1000000);
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_IO_ERROR; }));
    const unsigned clears = fakeusb_call_count(device, FAKEUSB_OP_CLEAR_HALT);
    const unsigned reads = fakeusb_call_count(device, FAKEUSB_OP_BULK_IN);
    EXPECT_LE(clears, 6u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fakeusb_call_count(device, FAKEUSB_OP_CLEAR_HALT), clears);
    EXPECT_EQ(fakeusb_call_count(device, FAKEUSB_OP_BULK_IN), reads) << "the reader still spins";
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_IO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(PacketSizes, UsbLink, testing::Values(uint16_t{64}, uint16_t{512}),
                         [](const testing::TestParamInfo<uint16_t>& p) {
                             return "MaxPacket" + std::to_string(p.param);
                         });

// Several libusb links share the process's one context: each reader's IN transfer may be
// completed by another reader's event handling, and each must see its own end then. Every link
// comes up, and exchanges on all of them at once lose nothing.
TEST(UsbLinks, SeveralOnOneContextExchangeAtOnce) {
    constexpr int kLinks = 4;
    fakeusb_reset();
    static uint32_t serials = 0x5D000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFu) << 8);
    std::vector<std::unique_ptr<tfsim::Module>> sims;
    std::vector<std::string> serialTexts(kLinks);
    std::vector<uint32_t> ids(kLinks, 0);
    for (int i = 0; i < kLinks; i++) {
        sims.push_back(std::make_unique<tfsim::Module>(tfsim::Config{.address = 0x06}));
        sims.back()->onRequest(match::prefix(0x06, {0x17}), echo());
        const uint32_t serial = ++serials;
        serialTexts[static_cast<size_t>(i)] = hex(serial);
        fakeusb_device_config config;
        fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100,
                            serialTexts[static_cast<size_t>(i)].c_str());
        config.backing_port = sims.back()->port();
        ASSERT_NE(fakeusb_add_device(&config), nullptr);
        ids[static_cast<size_t>(i)] = aLink_CreateUSB(serial);
        EXPECT_NE(ids[static_cast<size_t>(i)], 0u) << "link " << i;
    }
    std::vector<int> done(kLinks, 0), lost(kLinks, 0);
    std::vector<std::thread> callers;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (int i = 0; i < kLinks; i++)
        callers.emplace_back([&, i] {
            const auto at = static_cast<size_t>(i);
            if (!ids[at]) return;
            for (uint8_t tag = 0; std::chrono::steady_clock::now() < until; tag++) {
                // The object layer's request waits a second for its reply.
                if (exchanges(ids[at], 0x06, tag, 1000))
                    done[at]++;
                else
                    lost[at]++;
            }
        });
    for (auto& caller : callers)
        caller.join();
    for (int i = 0; i < kLinks; i++) {
        const auto at = static_cast<size_t>(i);
        EXPECT_GT(done[at], 0) << "link " << i;
        EXPECT_EQ(lost[at], 0) << "link " << i;
        if (ids[at]) {
            EXPECT_EQ(aLink_Destroy(&ids[at]), aErrNone);
        }
    }
    EXPECT_EQ(fakeusb_misuse_count(), 0u);
    fakeusb_reset();
}

// The kernel driver's node, played by a raw pty with the simulator on its master; under the
// StrictNode.* registration held to the driver's promises (tests/fakes/node preloaded).
class UsbLinkKernelNode : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "creating /dev/tessaform.* needs root";
        if (strictnode_expected()) {
            ASSERT_NE(strictnode_find("strictnode_refused_reads"), nullptr)
                << "the strict node double is not loaded";
        }
        fakeusb_reset();
        static uint32_t serials = 0x5CF00000u | ((static_cast<uint32_t>(getpid()) & 0xFFFu) << 4);
        serial = ++serials;
        path = "/dev/tessaform." + hex(serial);
        sim.onRequest(match::prefix(0x06, {0x17}), echo());
        ::unlink(path.c_str());
        ASSERT_EQ(::symlink(sim.slavePath().c_str(), path.c_str()), 0) << path;
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        if (!path.empty()) ::unlink(path.c_str());
    }

    tfsim::Module sim{
        tfsim::Config{.address = 0x06},
        std::make_unique<tfsim::PtyEndpoint>(tfsim::PtyOptions{.framing = tfsim::PtyFraming::Raw})};
    uint32_t serial = 0;
    std::string path;
    uint32_t id = 0;
};

TEST_F(UsbLinkKernelNode, UsesTheDriversNodeAndNeverLibusb) {
    unsigned inits = fakeusb_init_count();
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_TRUE(exchanges(id, 0x06, 4));
    aLink_Destroy(&id);
    EXPECT_EQ(fakeusb_init_count(), inits) << "the node path never touches libusb";
}

// A module on the node that stops reading: the output thread's write must not hold the
// teardown for ever.
TEST_F(UsbLinkKernelNode, DestroyReturnsWhileTheModuleStopsReading) {
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    sim.stopReading();
    auto packet = makePacket(0x06, std::vector<uint8_t>(28, 0x40));
    for (int i = 0; i < 20000; i++)
        aLink_PutPacket(id, packet.get());
    std::this_thread::sleep_for(300ms); // the output thread fills the node
    auto destroyed = tftest::finishesWithin(
        10s, [&] { return aLink_Destroy(&id); }, [&] { sim.resumeReading(); });
    EXPECT_TRUE(destroyed) << "the teardown returned only once the module read again";
    EXPECT_EQ(destroyed.value_or(aErrUnknown), aErrNone);
}

// A module that leaves while its driver keeps answering reads with "nothing waiting": the
// link's next write fails on the node, and the link reports the failure for good.
TEST_F(UsbLinkKernelNode, ModuleThatLeavesASilentNodeFailsTheLink) {
    auto silent = strictnode_find_switch("strictnode_silent_when_gone");
    if (strictnode_expected()) {
        ASSERT_NE(silent, nullptr);
        silent(1);
    }
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(exchanges(id, 0x06, 5));
    ASSERT_TRUE(sim.reset(1s));
    std::this_thread::sleep_for(100ms);
    auto packet = makePacket(0x06, {0x17, 0x01});
    aLink_PutPacket(id, packet.get());
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == aLINK_STATUS_IO_ERROR; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_IO_ERROR) << "the failure was forgotten";
    if (silent) silent(0);
}

// The same under a driver that ignores O_NONBLOCK: the output thread's write blocks in the
// driver, and still must not hold the teardown for ever, whatever the program does with
// signals: blocks them all where it creates the link (its threads inherit that), reads them
// through a signalfd, or installs handlers that restart system calls once the link runs,
// under a driver whose wait restarts after a signal.
class UsbLinkKernelNodeHeldWrite : public UsbLinkKernelNode,
                                   public testing::WithParamInterface<tftest::SignalUse> {};

TEST_P(UsbLinkKernelNodeHeldWrite, DestroyReturnsWhileTheModuleStopsReading) {
    auto blocking = strictnode_find_switch("strictnode_blocking_writes");
    if (!blocking) GTEST_SKIP() << "needs the strict node double";
    const tftest::SignalUse use = GetParam();
    std::optional<tftest::ProgramSignals> program;
    if (use != tftest::SignalUse::OwnHandlers) program.emplace(use);
    id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(exchanges(id, 0x06, 1)) << "the node's first writes";
    if (use == tftest::SignalUse::OwnHandlers) program.emplace(use);
    blocking(use == tftest::SignalUse::OwnHandlers ? STRICTNODE_WRITES_BLOCK_RESTARTING
                                                   : STRICTNODE_WRITES_BLOCK);
    sim.stopReading();
    auto packet = makePacket(0x06, std::vector<uint8_t>(28, 0x40));
    for (int i = 0; i < 20000; i++)
        aLink_PutPacket(id, packet.get());
    std::this_thread::sleep_for(300ms); // the output thread fills the node and blocks
    auto destroyed = tftest::finishesWithin(
        10s, [&] { return aLink_Destroy(&id); }, [&] { sim.resumeReading(); });
    blocking(STRICTNODE_WRITES_NONBLOCKING);
    EXPECT_TRUE(destroyed) << "the teardown returned only once the module read again";
    EXPECT_EQ(destroyed.value_or(aErrUnknown), aErrNone);
    EXPECT_EQ(program->seen(), 0u) << "signals the program's handlers or signalfd saw";
}

INSTANTIATE_TEST_SUITE_P(Programs, UsbLinkKernelNodeHeldWrite,
                         testing::ValuesIn(tftest::kSignalUses),
                         [](const auto& param) { return tftest::nameOf(param.param); });

// The node's reader is woken through its eventfd.
TEST_F(UsbLinkKernelNode, CreateAndDestroyDoNotWaitForTheNodesReadTimeOut) {
    createAndDestroyDoNotWaitForTheRead(serial, id);
}
