// The upgrade entity against the simulated module's upgrade entity: the loader and firmware
// roads over TCP, a serial line and a routing module, the byte-buffer variant, and what every
// misbehaving answer gives (always an error, never a hang).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ApiTest.h"
#include "BirdBuilder.h"
#include "LogCapture.h"
#include "Module.h"
#include "RecordingDisplay.h"
#include "Tessaform-C.h"
#include "UpdaterEntity.h"
#include "fakeusb.h"
#include "tfsim/SystemEntity.h"
#include "tfsim/UpgradeEntity.h"

using namespace apitest;
using namespace std::chrono_literals;
using Keldoran::Tessaform::Module;
using tfsim::Fault;
using tfsim::UpgradeEntity;
namespace up = tfsim::upgrade;

namespace {

// The load address of every test block. The prepare request below shows it sent as 0x20, 0x00,
// 0x04, 0x00.
constexpr uint32_t kAddress = 0x20000400;

// A block as the firmware file holds it: its load address, then its data.
Bytes blockOf(const Bytes& data, uint32_t address = kAddress) {
    // Four address bytes come ahead of the data, so a 5000-byte image makes a 5004-byte block.
    Bytes block;
    tftest::putBig(block, address);
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

// The requests of one sub-command the module got, in order.
std::vector<Bytes> upgradeRequests(const std::vector<Bytes>& requests, uint8_t sub) {
    std::vector<Bytes> out;
    for (const Bytes& r : requests)
        if (r.size() >= 2 && r[0] == 0x5F && r[1] == sub) out.push_back(r);
    return out;
}

enum class Transport { Tcp, Serial, Routed };

// Gives test names and printed parameters; any value other than Tcp or Serial reads as "Routed".
const char* nameOf(Transport transport) {
    switch (transport) {
    case Transport::Tcp:
        return "Tcp";
    case Transport::Serial:
        return "Serial";
    default:
        return "Routed";
    }
}

// Makes gtest print a transport by its name in failure messages.
void PrintTo(Transport transport, std::ostream* os) {
    *os << nameOf(transport);
}

// The simulated module with its upgrade entity and the host's Module bound to it: directly over
// TCP or a serial line, or behind a routing module on the router's TCP link.
struct Rig {
    // Builds the simulated side first, then connects the host Module to it.
    explicit Rig(Transport kind) : transport(kind) {
        const uint32_t serial = nextSerial();
        // Over serial, the simulated module talks through a pseudo-terminal endpoint, whose slave
        // path the host opens below.
        if (transport == Transport::Serial)
            sim = std::make_unique<tfsim::Module>(tfsim::Config{.address = 0x06},
                                                  std::make_unique<tfsim::PtyEndpoint>());
        else
            sim = std::make_unique<tfsim::Module>(tfsim::Config{
                .address = transport == Transport::Routed ? uint8_t{0x02} : uint8_t{0x06}});
        // at is where the entities live: either the simulated module itself or, when routed, the
        // module attached behind it at 0x04, while the router keeps 0x02 and its own SystemEntity.
        tfsim::BusModule* at = &sim->self();
        if (transport == Transport::Routed) {
            sim->add(std::make_shared<tfsim::SystemEntity>(
                tfsim::Identity{.module = 0x02, .serial = serial}));
            at = &sim->attach(0x04);
        }
        // The target's system entity takes serial + 1, so when routed, the router and the module
        // behind it report different serial numbers. The host connects with serial.
        system = at->add(std::make_shared<tfsim::SystemEntity>(tfsim::Identity{
            .module = at->address(), .router = sim->address(), .serial = serial + 1}));
        upgrade = at->add(std::make_shared<UpgradeEntity>());
        if (transport == Transport::Routed) {
            // The shared link stays when the module behind the router restarts.
            system->setResetAction(tfsim::Action::None);
            upgrade->setRebootDrops(false);
        }
        // The address whose requests requests() reads.
        address = at->address();
        // Only over TCP is the upgrade entity handed the simulated module itself.
        if (transport == Transport::Tcp) upgrade->setLink(sim.get());

        // tcpSpec names the simulated module's port, serial and address. For serial, the spec is
        // rebuilt from scratch, and snprintf cuts the pty path to the size of the field.
        linkSpec spec = tcpSpec(sim->port(), serial, sim->address());
        if (transport == Transport::Serial) {
            spec = linkSpec{};
            spec.type = SERIAL;
            spec.serialNumber = serial;
            spec.t.serial.baudRate = 115200;
            std::snprintf(spec.t.serial.portName, sizeof spec.t.serial.portName, "%s",
                          sim->slavePath().c_str());
        }
        // When routed, the router gets the link and the module behind it then connects through the
        // router.
        Module* direct = transport == Transport::Routed ? &router : &module;
        EXPECT_EQ(direct->setConfig(unshared()), aErrNone);
        EXPECT_EQ(direct->connectFromSpec(spec), aErrNone);
        if (transport == Transport::Routed) {
            EXPECT_EQ(module.connectThroughLinkModule(&router), aErrNone);
        }
    }

    // The requests received at the target address, optionally from since onwards.
    std::vector<Bytes> requests(uint64_t since = 0) const {
        return requestsTo(*sim, address, since);
    }

    Transport transport;
    std::unique_ptr<tfsim::Module> sim;
    std::shared_ptr<tfsim::SystemEntity> system;
    std::shared_ptr<UpgradeEntity> upgrade;
    uint8_t address = 0;
    Module router{0x02};
    // Members are initialised in declaration order, so transport is already set when module reads
    // it. Both router and module exist before the constructor body connects them.
    Module module{transport == Transport::Routed ? uint8_t{0x04} : uint8_t{0x06}};
};

class UpgradeRoad : public testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rig.module.isConnected());
        // The last argument is true only when routed. As NoWaitOnRebootReturnsAfterOneRound shows,
        // it makes the reboot wait a single round, which suits a router whose link stays up.
        entity.init(&rig.module, 0, true, rig.transport == Transport::Routed);
    }

    // Built for each test from the parameter, so every test gets its own simulated module and
    // connection.
    Rig rig{GetParam()};
    UpdaterEntity entity;
    tftest::RecordingDisplay display;
};

TEST_P(UpgradeRoad, LoaderGoesInAsOnePieceWithOneSum) {
    // 60 bytes from seed 7, so every run sends the same loader.
    const Bytes loader = tftest::randomBytes(60, 7);
    const Bytes block = blockOf(loader);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    // Flags 1 is the value the simulated entity records as the block's flags below; a loader is
    // sent with it.
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 1, blockSize), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(block.data(), uint32_t(block.size())), aErrNone);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);

    const auto requests = rig.requests();
    // The prepare request carries the flags, then the load address, high byte first.
    EXPECT_EQ(upgradeRequests(requests, up::kPrepare),
              (std::vector<Bytes>{{0x5F, 0x03, 0x01, 0x20, 0x00, 0x04, 0x00}}));
    std::vector<size_t> sizes;
    for (const Bytes& data : upgradeRequests(requests, up::kData))
        sizes.push_back(data.size() - 2);
    // The 60 loader bytes go in data requests of at most 26 bytes after the two-byte header: 26 +
    // 26 + 8.
    EXPECT_EQ(sizes, (std::vector<size_t>{26, 26, 8}));
    EXPECT_EQ(upgradeRequests(requests, up::kWrite).size(), 0u) << "a loader is not written";
    const auto blocks = rig.upgrade->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].flags, 1);
    EXPECT_EQ(blocks[0].address, kAddress);
    EXPECT_EQ(blocks[0].received, loader);
    // One sum covers the whole loader, not one per piece.
    EXPECT_EQ(blocks[0].sums, 1u);
}

TEST_P(UpgradeRoad, FirmwareGoesInPiecesOfTheBlockSizeEachWritten) {
    const Bytes firmware = tftest::randomBytes(5000, 11);
    const Bytes block = blockOf(firmware);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize), aErrNone);
    // 2048 is the simulated entity's block size when no other has been set.
    EXPECT_EQ(blockSize, 2048);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display),
              aErrNone);

    EXPECT_EQ(rig.upgrade->image(kAddress), firmware);
    // Each write request carries its piece's length, high byte first: 2048, 2048 and 0x0388 = 904,
    // which add up to the 5000 image bytes.
    EXPECT_EQ(upgradeRequests(rig.requests(), up::kWrite),
              (std::vector<Bytes>{
                  {0x5F, 0x05, 0x08, 0x00}, {0x5F, 0x05, 0x08, 0x00}, {0x5F, 0x05, 0x03, 0x88}}));
    // One sum per written piece.
    EXPECT_EQ(rig.upgrade->blocks().at(0).sums, 3u);
    ASSERT_EQ(display.fractions.size(), 3u);
    // Progress counts the four address bytes as sent from the start: (4 + 2048) / 5004 after the
    // first piece, (4 + 4096) / 5004 after the second, then 1.
    EXPECT_DOUBLE_EQ(display.fractions[0], (4.0 + 2048) / 5004);
    EXPECT_DOUBLE_EQ(display.fractions[1], (4.0 + 4096) / 5004);
    EXPECT_DOUBLE_EQ(display.fractions[2], 1.0);
    EXPECT_EQ(display.barsStarted, 1);
    EXPECT_EQ(display.barsEnded, 1);
}

// One byte-buffer set per piece once the module says it takes them.
TEST_P(UpgradeRoad, ByteBufferPiecesWhenTheModuleTakesThem) {
    // Announces the byte-buffer data option in the system entity, so CheckUEIDataSupport succeeds.
    rig.system->setHasUei(0x5F, up::kDataOption, 0, 0x80, 0);
    rig.upgrade->setBlockSize(1000);
    ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    const Bytes firmware = tftest::randomBytes(2500, 13);
    const Bytes block = blockOf(firmware);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize), aErrNone);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display),
              aErrNone);
    EXPECT_EQ(rig.upgrade->image(kAddress), firmware);
    // 2500 bytes in 1000-byte pieces make three pieces (1000, 1000 and 500), each sent as one
    // byte-buffer set, with no plain data packets at all.
    EXPECT_EQ(rig.upgrade->requests(up::kDataOption), 3u);
    EXPECT_EQ(rig.upgrade->requests(up::kData), 0u);
}

// The rounds of the reboot wait, one trace each.
size_t roundsIn(const std::string& trace) {
    // Counts every occurrence; searching again from at + 1 moves past the match just found.
    size_t rounds = 0;
    for (size_t at = trace.find("Waiting for link to drop.\n"); at != std::string::npos;
         at = trace.find("Waiting for link to drop.\n", at + 1))
        rounds++;
    return rounds;
}

TEST_P(UpgradeRoad, RebootEndsOnceTheLinkDrops) {
    tftest::LogCapture log(DEBUG_Network_FIRM);
    ASSERT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_EQ(upgradeRequests(rig.requests(), up::kReboot).size(), 1u);
    if (rig.transport == Transport::Routed) {
        EXPECT_TRUE(rig.module.isConnected()) << "behind a router the link stays";
        EXPECT_EQ(roundsIn(log.text()), 1u) << "and the wait is one round";
    } else {
        // Over a direct link, the reboot ends with the link dropped.
        EXPECT_FALSE(rig.module.isConnected());
    }
    EXPECT_EQ(display.spinnerStops, 1);
    EXPECT_TRUE(display.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Links, UpgradeRoad,
                         testing::Values(Transport::Tcp, Transport::Serial, Transport::Routed),
                         [](const testing::TestParamInfo<Transport>& p) {
                             return std::string(nameOf(p.param));
                         });

class UpgradeFaults : public testing::Test {
  protected:
    // Like UpgradeRoad but always over TCP, and init is called with false as its last argument, so
    // the reboot wait keeps its full rounds.
    void SetUp() override {
        ASSERT_TRUE(rig.module.isConnected());
        entity.init(&rig.module, 0, true, false);
    }

    // prepare and transfer always send the whole firmware block, so each test varies only the
    // module's behaviour.
    aErr prepare(uint16_t& blockSize) {
        return entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize);
    }
    aErr transfer(uint16_t blockSize) {
        return entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display);
    }

    Rig rig{Transport::Tcp};
    UpdaterEntity entity;
    tftest::RecordingDisplay display;
    // 3000 bytes at the default block size of 2048 make two pieces.
    const Bytes firmware = tftest::randomBytes(3000, 5);
    const Bytes block = blockOf(firmware);
};

// Aims a fault at one upgrade sub-command. Only the command and option are overwritten; the rest
// of the fault is kept.
Fault on(uint8_t sub, Fault fault) {
    fault.command = 0x5F;
    fault.option = sub;
    return fault;
}

// Each case: what goes wrong in the module, the exchange that meets it, and its result.
struct FaultCase {
    const char* name;
    std::function<void(UpgradeEntity&)> misbehave;
    // The step that meets the fault and whose result is compared: init, prepare, or the whole
    // transfer after a prepare that succeeded.
    enum { Init, Prepare, Transfer } step;
    aErr expected;
    // Pieces sent (each one SUM and one WRITE) before the transfer stopped; -1: not looked at.
    // A write that failed must stop the block there, not a later step that fails the same way.
    int pieces = -1;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class UpgradeFaultTable : public UpgradeFaults, public testing::WithParamInterface<FaultCase> {};

TEST_P(UpgradeFaultTable, GivesItsError) {
    const FaultCase& c = GetParam();
    c.misbehave(*rig.upgrade);
    // Starts at 1, so a prepare that fails can be seen to have left it alone.
    uint16_t blockSize = 1;
    aErr result = aErrNone;
    switch (c.step) {
    case FaultCase::Init:
        result = entity.LoaderInit();
        break;
    case FaultCase::Prepare:
        result = prepare(blockSize);
        if (result != aErrNone) {
            EXPECT_EQ(blockSize, 1) << "left as it was";
        }
        break;
    case FaultCase::Transfer:
        // The fault must not touch prepare, so the transfer is the step that meets it.
        ASSERT_EQ(prepare(blockSize), aErrNone);
        result = transfer(blockSize);
        break;
    }
    EXPECT_EQ(result, c.expected);
    if (c.step == FaultCase::Transfer) {
        // A failed transfer must not leave a complete image in the module.
        EXPECT_NE(rig.upgrade->image(kAddress), firmware);
    }
    if (c.pieces >= 0) {
        // Sums and writes are both compared with pieces, since each piece gets one of each.
        EXPECT_EQ(rig.upgrade->requests(up::kSum), static_cast<unsigned>(c.pieces));
        EXPECT_EQ(rig.upgrade->requests(up::kWrite), static_cast<unsigned>(c.pieces));
    }
}

// Silent or late replies give aErrTimeout at init and prepare, but aErrPacket during data and sum.
// Short replies give aErrPacket except for write. Refusals, bad statuses, a sum mismatch, a zero
// block size and every write fault give aErrInvalidOption. A write fault stops the transfer after
// the first of the two pieces, so pieces is 1.
const FaultCase kFaultCases[] = {
    {"InitSilent", [](UpgradeEntity& u) { u.addFault(on(up::kInit, {.silent = true})); },
     FaultCase::Init, aErrTimeout},
    {"InitWithoutLoadBase", [](UpgradeEntity& u) { u.addFault(on(up::kInit, {.length = 5})); },
     FaultCase::Init, aErrPacket},
    {"PrepareSilent", [](UpgradeEntity& u) { u.addFault(on(up::kPrepare, {.silent = true})); },
     FaultCase::Prepare, aErrTimeout},
    {"PrepareLate", [](UpgradeEntity& u) { u.addFault(on(up::kPrepare, {.delay = 1300ms})); },
     FaultCase::Prepare, aErrTimeout},
    {"PrepareRefused", [](UpgradeEntity& u) { u.setStatus(up::kPrepare, 2); }, FaultCase::Prepare,
     aErrInvalidOption},
    {"PrepareWithoutBlockSize",
     [](UpgradeEntity& u) { u.addFault(on(up::kPrepare, {.length = 4})); }, FaultCase::Prepare,
     aErrPacket},
    {"BlockSizeZero", [](UpgradeEntity& u) { u.setBlockSize(0); }, FaultCase::Transfer,
     aErrInvalidOption},
    {"DataSilent", [](UpgradeEntity& u) { u.addFault(on(up::kData, {.silent = true})); },
     FaultCase::Transfer, aErrPacket},
    {"DataLate", [](UpgradeEntity& u) { u.addFault(on(up::kData, {.delay = 1300ms})); },
     FaultCase::Transfer, aErrPacket},
    {"DataEchoAlwaysWrong",
     [](UpgradeEntity& u) { u.addFault(on(up::kData, {.echoIndex = 0x19})); }, FaultCase::Transfer,
     aErrPacket},
    {"DataEchoMissing", [](UpgradeEntity& u) { u.addFault(on(up::kData, {.length = 2})); },
     FaultCase::Transfer, aErrPacket},
    {"SumSilent", [](UpgradeEntity& u) { u.addFault(on(up::kSum, {.silent = true})); },
     FaultCase::Transfer, aErrPacket},
    {"SumLate", [](UpgradeEntity& u) { u.addFault(on(up::kSum, {.delay = 1300ms})); },
     FaultCase::Transfer, aErrPacket},
    {"SumMismatch", [](UpgradeEntity& u) { u.setSumOffset(1); }, FaultCase::Transfer,
     aErrInvalidOption},
    {"SumBadStatus", [](UpgradeEntity& u) { u.setStatus(up::kSum, 3); }, FaultCase::Transfer,
     aErrInvalidOption},
    {"SumWithoutTheSum", [](UpgradeEntity& u) { u.addFault(on(up::kSum, {.length = 3})); },
     FaultCase::Transfer, aErrPacket},
    {"WriteSilent", [](UpgradeEntity& u) { u.addFault(on(up::kWrite, {.silent = true})); },
     FaultCase::Transfer, aErrInvalidOption, 1},
    {"WriteWithoutStatus", [](UpgradeEntity& u) { u.addFault(on(up::kWrite, {.length = 2})); },
     FaultCase::Transfer, aErrInvalidOption, 1},
    {"WriteRefused", [](UpgradeEntity& u) { u.setStatus(up::kWrite, 1); }, FaultCase::Transfer,
     aErrInvalidOption, 1},
    {"LinkClosedInMidBlock", [](UpgradeEntity& u) { u.closeAfterData(30); }, FaultCase::Transfer,
     aErrPacket},
};

// Each test is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Module, UpgradeFaultTable, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

TEST_F(UpgradeFaults, WrongDataEchoSendsTheSameBytesAgain) {
    // times = 1 limits the wrong echo to the first data reply, so the transfer succeeds after one
    // resend.
    rig.upgrade->addFault(on(up::kData, {.times = 1, .echoIndex = 0x19}));
    uint16_t blockSize = 0;
    ASSERT_EQ(prepare(blockSize), aErrNone);
    ASSERT_EQ(transfer(blockSize), aErrNone);
    const auto data = upgradeRequests(rig.requests(), up::kData);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0], data[1]);
    // 28 bytes: the two header bytes and a full 26-byte piece, sent twice over.
    EXPECT_EQ(data[0].size(), 28u);
    EXPECT_EQ(rig.upgrade->image(kAddress), firmware) << "no byte twice, none missing";
}

TEST_F(UpgradeFaults, DataResendsAreBounded) {
    // Without times, every data reply echoes wrongly, so the resends run out.
    rig.upgrade->addFault(on(up::kData, {.echoIndex = 0x19}));
    uint16_t blockSize = 0;
    ASSERT_EQ(prepare(blockSize), aErrNone);
    ASSERT_EQ(transfer(blockSize), aErrPacket);
    // Exactly DATA_TRIES data requests, counting the first send.
    EXPECT_EQ(rig.upgrade->requests(up::kData), UpdaterEntity::DATA_TRIES);
    EXPECT_EQ(rig.upgrade->requests(up::kSum), 0u) << "a failed piece has no sum check";
}

TEST_F(UpgradeFaults, SumMismatchIsLoggedWhateverPackagesAreOn) {
    // Mask 0 turns no debug package on, yet both lines must still appear.
    tftest::LogCapture log(0);
    rig.upgrade->setSumOffset(1);
    uint16_t blockSize = 0;
    ASSERT_EQ(prepare(blockSize), aErrNone);
    ASSERT_EQ(transfer(blockSize), aErrInvalidOption);
    EXPECT_NE(log.text().find("NETWORK: Unable to validate transfer [00]"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("NETWORK: Failed to transfer firmware\n"), std::string::npos);
}

// A reply that came after its wait gave up must not pass for the next request's: the stale
// sum reply (5F 07 00 S3 S2 S1 S0) would read as an accepted prepare with a block size from
// the sum's bytes.
TEST_F(UpgradeFaults, LateSumReplyIsNotTakenForTheRetrysPrepare) {
    // Only the first sum reply is delayed, by 1200 ms, which is long enough for the transfer's
    // wait to give up on it.
    rig.upgrade->addFault(on(up::kSum, {.times = 1, .delay = 1200ms}));
    uint16_t blockSize = 0;
    ASSERT_EQ(prepare(blockSize), aErrNone);
    ASSERT_EQ(transfer(blockSize), aErrPacket);
    std::this_thread::sleep_for(600ms); // the late reply is in by now
    // A block size unlike the default, so a prepare that took the stale sum reply would show up in
    // blockSize.
    rig.upgrade->setBlockSize(512);
    ASSERT_EQ(prepare(blockSize), aErrNone);
    EXPECT_EQ(blockSize, 512);
    // The 3000 bytes now go in 512-byte pieces, and the image arrives whole.
    ASSERT_EQ(transfer(blockSize), aErrNone);
    EXPECT_EQ(rig.upgrade->image(kAddress), firmware);
}

TEST_F(UpgradeFaults, RequestsWithoutALinkGiveTheSendError) {
    // The entity stays bound to a module whose link is closed. Each request gives aErrConnection,
    // and blockSize keeps its 7.
    ASSERT_EQ(rig.module.disconnect(), aErrNone);
    uint16_t blockSize = 7;
    EXPECT_EQ(entity.LoaderInit(), aErrConnection);
    EXPECT_EQ(prepare(blockSize), aErrConnection);
    EXPECT_EQ(blockSize, 7);
    EXPECT_EQ(entity.LoaderStart(), aErrConnection);
    EXPECT_EQ(entity.FirmwareWrite(10), aErrConnection);
    // Never given a module by init. LoaderInit and LoaderReboot give aErrResource, while
    // CheckUEIDataSupport gives aErrConnection.
    UpdaterEntity unbound;
    EXPECT_EQ(unbound.LoaderInit(), aErrResource);
    EXPECT_EQ(unbound.LoaderReboot(display), aErrResource);
    EXPECT_EQ(unbound.CheckUEIDataSupport(), aErrConnection);
}

TEST_F(UpgradeFaults, ModuleWithoutByteBufferPiecesKeepsDataPackets) {
    // The module was not told that it has the byte-buffer option, so the check fails and the
    // transfer keeps to plain data packets.
    EXPECT_NE(entity.CheckUEIDataSupport(), aErrNone);
    uint16_t blockSize = 0;
    ASSERT_EQ(prepare(blockSize), aErrNone);
    ASSERT_EQ(transfer(blockSize), aErrNone);
    EXPECT_EQ(rig.upgrade->requests(up::kDataOption), 0u);
    EXPECT_EQ(rig.upgrade->image(kAddress), firmware);
}

TEST_F(UpgradeFaults, RefusedByteBufferPieceGivesTheModulesCode) {
    rig.system->setHasUei(0x5F, up::kDataOption, 0, 0x80, 0);
    ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    // Every byte-buffer request is answered with module code 14, which comes back as aErrSize
    // before any sum is asked for.
    rig.upgrade->addFault(on(up::kDataOption, {.error = Fault::Error::WithCode, .code = 14}));
    uint16_t blockSize = 0;
    ASSERT_EQ(prepare(blockSize), aErrNone);
    EXPECT_EQ(transfer(blockSize), aErrSize);
    EXPECT_EQ(rig.upgrade->requests(up::kSum), 0u);
}

TEST_F(UpgradeFaults, PooledPacketsFollowTheProtocolFeatures) {
    // Two feature words, one with the top bit set and one without; the check must succeed for
    // both.
    for (uint32_t features : {0x80000001u, 0x00000001u}) {
        rig.system->set({.command = 3, .option = tfsim::system_option::kProtocolFeatures},
                        features);
        EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone) << std::hex << features;
    }
    // The link still carries whole pieces with pooled writes.
    uint16_t blockSize = 0;
    ASSERT_EQ(prepare(blockSize), aErrNone);
    ASSERT_EQ(transfer(blockSize), aErrNone);
    EXPECT_EQ(rig.upgrade->image(kAddress), firmware);
}

TEST(UpgradeWaits, RebootWaitDefaultsToFortyRoundsOfAQuarterSecond) {
    UpdaterEntity entity;
    // 40 rounds of 250 ms make ten seconds in all.
    EXPECT_EQ(entity.RebootRounds(), 40u);
    EXPECT_EQ(entity.RebootRoundMs(), 250u);
    // A wait of 3 rounds of 20 ms, which the later init must not reset.
    entity.SetRebootWait(3, 20);
    entity.init(nullptr, 0, true, false);
    EXPECT_EQ(entity.RebootRounds(), 3u) << "init leaves the wait as set";
}

TEST_F(UpgradeFaults, RebootThatNeverDropsEndsWithAMessage) {
    tftest::LogCapture log(DEBUG_Network_FIRM);
    rig.upgrade->setRebootDrops(false);
    // Four rounds of 50 ms. The link never drops, so every round runs.
    entity.SetRebootWait(4, 50);
    EXPECT_EQ(entity.LoaderReboot(display), aErrTimeout);
    EXPECT_TRUE(rig.module.isConnected());
    EXPECT_EQ(roundsIn(log.text()), 4u);
    EXPECT_GE(display.spins, 4) << "a frame at least every round";
    EXPECT_EQ(display.errors,
              std::vector<std::string>{"The device did not restart after the update"});
    EXPECT_EQ(display.spinnerStops, 1);
    EXPECT_FALSE(display.spinning);
}

// A module whose link drops a while after the reboot request: within the wait the reboot is
// done, after it the module is taken as one that did not restart.
TEST_F(UpgradeFaults, RebootWaitIsItsRoundsOfItsLength) {
    struct Case {
        std::chrono::milliseconds dropsAfter;
        aErr expected;
    };
    // 5 rounds of 100 ms give a 500 ms wait. A drop at 150 ms falls inside it and succeeds; a drop
    // at 1500 ms falls after it and times out.
    for (const Case& c : {Case{150ms, aErrNone}, Case{1500ms, aErrTimeout}}) {
        SCOPED_TRACE(c.dropsAfter.count());
        // A fresh rig for each case, so one case's reboot cannot affect the next.
        Rig other(Transport::Tcp);
        ASSERT_TRUE(other.module.isConnected());
        other.upgrade->setRebootDrops(true, c.dropsAfter);
        UpdaterEntity rebooting;
        rebooting.init(&other.module, 0, true, false);
        rebooting.SetRebootWait(5, 100);
        tftest::RecordingDisplay shown;
        EXPECT_EQ(rebooting.LoaderReboot(shown), c.expected);
        EXPECT_GT(shown.spins, 0);
        EXPECT_FALSE(shown.spinning);
    }
}

TEST_F(UpgradeFaults, NoWaitOnRebootReturnsAfterOneRound) {
    tftest::LogCapture log(DEBUG_Network_FIRM);
    rig.upgrade->setRebootDrops(false);
    // Called again with true as its last argument, so the wait is one round and succeeds even
    // though the link never drops.
    entity.init(&rig.module, 0, true, true);
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_EQ(roundsIn(log.text()), 1u);
    EXPECT_GT(display.spins, 0);
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(UpgradeFaults, SilentLoadOnALinkThatStays) {
    rig.upgrade->setLoad(UpgradeEntity::Load::Silent);
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    EXPECT_TRUE(rig.module.isConnected()) << "the one reconnection went through";
    // The first connection plus the one reconnection.
    EXPECT_EQ(connections(*rig.sim), 2u);
}

TEST_F(UpgradeFaults, SilentLoadThatDropsAndNeverComesBack) {
    tftest::LogCapture log(DEBUG_Network);
    rig.upgrade->setLoad(UpgradeEntity::Load::Drop);
    // The simulated module takes no new connections, so every reconnection attempt fails.
    rig.sim->setAccepting(false);
    EXPECT_EQ(entity.LoaderStart(&display), aErrTimeout);
    EXPECT_FALSE(rig.module.isConnected());
    EXPECT_GE(display.spins, 10) << "the spinner turns through the seconds of attempts";
    EXPECT_FALSE(display.spinning);
    const std::string text = log.text();
    // Both the reconnection to the serial number and the one to the default serial run all five
    // attempts.
    EXPECT_NE(text.find("Attempt: 5 of 5"), std::string::npos) << text;
    EXPECT_NE(text.find("reconnect DEFAULT sn. Attempt: 5 of 5"), std::string::npos) << text;
}

TEST_F(UpgradeFaults, LoaderThatRestartsIsReachedAgain) {
    tftest::LogCapture log(DEBUG_Network | DEBUG_Network_FIRM);
    // The loader comes back after 1800 ms, and no reconnection to the default serial number is
    // made.
    rig.upgrade->setLoad(UpgradeEntity::Load::Restart, 1800ms);
    EXPECT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_TRUE(rig.module.isConnected());
    const std::string text = log.text();
    EXPECT_NE(text.find("Loader validated start (Reconnect)"), std::string::npos) << text;
    EXPECT_EQ(text.find("DEFAULT sn"), std::string::npos) << text;
}

// Over the fake libusb the started loader leaves the bus and comes back after a while, as
// the module itself or as a loader without an identity (serial number 0xDEADDEAD), and is
// reached where it is.
struct UsbReturn {
    const char* name;
    bool asLoader;
    // How long the device stays unplugged after the loader starts.
    std::chrono::milliseconds absence;
};

void PrintTo(const UsbReturn& c, std::ostream* os) {
    *os << c.name;
}

class LoaderOverUsb : public testing::TestWithParam<UsbReturn> {
  protected:
    // Resets the fake USB state before and after each case, so devices from one case do not remain
    // for the next.
    void SetUp() override { fakeusb_reset(); }
    void TearDown() override { fakeusb_reset(); }
};

TEST_P(LoaderOverUsb, IsReachedWhereItComesBack) {
    const UsbReturn& c = GetParam();
    const uint32_t serial = nextSerial();
    tfsim::Module sim{tfsim::Config{.address = 0x06}};
    sim.add(
        std::make_shared<tfsim::SystemEntity>(tfsim::Identity{.module = 0x06, .serial = serial}));
    auto upgrade = sim.add(std::make_shared<UpgradeEntity>());
    char text[16];
    // The serial number as eight upper-case hex digits, the text the fake device is given as its
    // serial.
    std::snprintf(text, sizeof text, "%08X", serial);
    fakeusb_device_config config;
    fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100, text);
    // The fake device's traffic goes to the simulated module's port.
    config.backing_port = sim.port();
    fakeusb_device* device = fakeusb_add_device(&config);
    ASSERT_NE(device, nullptr);
    const std::string returning = c.asLoader ? "DEADDEAD" : text;
    upgrade->setLink(&sim);
    upgrade->setLoad(UpgradeEntity::Load::Restart, c.absence);
    // The first callback unplugs the device when it restarts, and the second plugs it back.
    // returning is captured by value in a mutable lambda, so config.serial points into the
    // lambda's own copy, which lives as long as the callback does.
    upgrade->onRestart([device] { fakeusb_unplug(device); },
                       [device, config, returning]() mutable {
                           config.serial = returning.c_str();
                           fakeusb_reconfigure(device, &config);
                           fakeusb_plug(device);
                       });
    {
        // In an inner scope, so that the Module and entities are destroyed before the open-handle
        // count is checked.
        Module module(0x06);
        ASSERT_EQ(module.setConfig(unshared()), aErrNone);
        ASSERT_EQ(module.connect(USB, serial), aErrNone);
        UpdaterEntity entity;
        entity.init(&module, 0, true, false);
        tftest::LogCapture log(DEBUG_Network | DEBUG_Network_FIRM);
        EXPECT_EQ(entity.LoaderStart(), aErrNone);
        ASSERT_TRUE(module.isConnected());
        const std::string trace = log.text();
        EXPECT_NE(trace.find("Loader validated start (Reconnect)"), std::string::npos) << trace;
        // A reconnection to the default serial number shows up only when the device came back as
        // the loader.
        EXPECT_EQ(trace.find("DEFAULT sn") != std::string::npos, c.asLoader) << trace;

        // The loader takes the firmware on the new link.
        UpdaterEntity firmware;
        // A fresh entity on the same Module shows that the new link carries a full transfer.
        firmware.init(&module, 0, true, false);
        const Bytes data = tftest::randomBytes(3000, 3);
        const Bytes block = blockOf(data);
        uint16_t blockSize = 0;
        tftest::RecordingDisplay display;
        ASSERT_EQ(firmware.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize),
                  aErrNone);
        ASSERT_EQ(
            firmware.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display),
            aErrNone);
        EXPECT_EQ(upgrade->image(kAddress), data);
    }
    // Every fake USB handle is closed once the Module is gone.
    EXPECT_EQ(fakeusb_open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Returns, LoaderOverUsb,
                         testing::Values(UsbReturn{"AsItself", false, 1800ms},
                                         UsbReturn{"AsTheLoader", true, 1200ms}),
                         [](const testing::TestParamInfo<UsbReturn>& p) { return p.param.name; });

} // namespace
