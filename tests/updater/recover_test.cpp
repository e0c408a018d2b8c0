// Recovery and fingerprints against the simulated boot ROMs: an LPC chip on a pty, and an i.MX
// chip over the fake hidapi or on a pty whose recovery loader then appears on the fake libusb;
// the fixture update server names the module and build of a fingerprint.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FixtureUpdateServer.h"
#include "LogCapture.h"
#include "RecordingDisplay.h"
#include "PtyPair.h"
#include "RecoveryFixtures.h"
#include "Tessaform-C.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "fakehid.h"
#include "fakeusb.h"

namespace {

using namespace tftest;

Words idOf(const Fingerprint& f) {
    return {f.id[0], f.id[1], f.id[2], f.id[3]};
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// An updater over a store of its own and a fixture server that holds `builds`.
class RecoveryTest : public testing::Test {
  protected:
    void SetUp() override {
        fakeusb_reset();
        fakehid_reset();
    }
    void TearDown() override {
        updater.reset();
        fakeusb_reset();
        fakehid_reset();
    }
    void serve(const std::vector<ServedBuild>& builds, const std::vector<ServedFix>& fixes = {}) {
        server = std::make_unique<tftest::FixtureUpdateServer>(
            tftest::FixtureServerOptions{.builds = serverBuilds(builds, fixes)});
        updater = std::make_unique<Updater>(server->url().c_str(), store.c_str(), display);
    }
    std::string file(const std::string& name, const BirdImage& image) {
        return dir.write(name, tftest::asText(tftest::birdFile(image.image())));
    }
    // Recovery loads its firmware through the update road's loader; without it the flashing
    // cases have nothing to test.
    bool updateRoadBuilt() {
        const std::string probe = file("probe.bird", BirdImage().firmware(0, {1, 2, 3, 4}));
        try {
            return updater->load_bird("probe", probe, 1, 0, false).BlockCount() > 0;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    bool askedFor(const std::string& text) const { return contains(server->requests(), text); }

    tftest::TempDir dir;
    std::string store = dir / "store";
    tftest::RecordingDisplay display;
    std::unique_ptr<tftest::FixtureUpdateServer> server;
    std::unique_ptr<Updater> updater;
};

// ---- LPC ------------------------------------------------------------------------------------

class LpcRates : public RecoveryTest, public testing::WithParamInterface<unsigned> {};

// The chip on a line that carries bytes at the rate the port was set to, both ways.
constexpr lpcsim::PtyOptions kAtLineRate{.lineRate = true};

TEST_P(LpcRates, FingerprintIsTheSerialNumberInReadingOrder) {
    serve({});
    lpcsim::LpcPty chip({}, {}, kAtLineRate);
    Fingerprint out;
    ASSERT_TRUE(
        updater->Get_Fingerprint(out, chip.slavePath(), kLoaderSerial, "", GetParam(), true));
    EXPECT_EQ(idOf(out), kLpcId);
    EXPECT_EQ(updater->ChipFamily(), 2);
    EXPECT_EQ(chip.withChip([](lpcsim::Chip& c) { return c.lockedRate(); }), GetParam());
    EXPECT_TRUE(server->requests().empty()) << "an LPC fingerprint needs no server";
}

// The server names the module and build of the fingerprint; the chip is flashed at the rate
// it was synced at, whatever that rate is (at 9600 baud the line takes half a minute).
TEST_P(LpcRates, RecoversWhatTheServerNames) {
    const LpcFirmware firmware;
    serve({{kModuleSerial, "42", tftest::birdFile(firmware.image().image())}},
          {{kLpcId, "000012AB", "42"}});
    if (!updateRoadBuilt()) GTEST_SKIP() << "the update road is not in this build";
    lpcsim::LpcPty chip({}, {}, kAtLineRate);
    ASSERT_TRUE(updater->Recover_Firmware(chip.slavePath(), 0, GetParam(), 0, "", false))
        << testing::PrintToString(display.errors);
    EXPECT_EQ(flashAt(chip, 0x0000, firmware.first.size()), firmware.first);
    EXPECT_EQ(flashAt(chip, 0x8000, firmware.second.size()), firmware.second);
    chip.withChip([&](lpcsim::Chip& c) {
        EXPECT_EQ(c.lockedRate(), GetParam());
        EXPECT_EQ(c.garbledBytes(), 0u);
        EXPECT_TRUE(c.running());
        EXPECT_EQ(c.startAddress(), 0u);
        EXPECT_EQ(c.syncCount(), 1) << "one handshake per reset";
    });
    EXPECT_TRUE(askedFor("op=fix"));
    EXPECT_TRUE(askedFor("sn=000012AB"));
    EXPECT_TRUE(contains(display.infos, "Update time: "));
    EXPECT_TRUE(display.errors.empty()) << display.errors.front();
}

INSTANTIATE_TEST_SUITE_P(Rates, LpcRates, testing::Values(115200u, 57600u, 9600u),
                         [](const testing::TestParamInfo<unsigned>& p) {
                             return std::to_string(p.param);
                         });

TEST_F(RecoveryTest, LpcRecoveryFromAFileAsksTheServerNothing) {
    serve({});
    if (!updateRoadBuilt()) GTEST_SKIP() << "the update road is not in this build";
    const LpcFirmware firmware;
    lpcsim::LpcPty chip;
    ASSERT_TRUE(updater->Recover_Firmware(chip.slavePath(), 0, 115200, 0,
                                          file("given.bird", firmware.image()), false));
    EXPECT_EQ(flashAt(chip, 0x8000, firmware.second.size()), firmware.second);
    EXPECT_TRUE(server->requests().empty());
}

// A signal that comes once the last command before the start is under way, the firmware
// written and verified: the chip is started and runs it, and the recovery says so.
TEST_F(RecoveryTest, ASignalDuringTheLastCommandLeavesASuccess) {
    const LpcFirmware firmware;
    serve({{kModuleSerial, "42", tftest::birdFile(firmware.image().image())}},
          {{kLpcId, "000012AB", "42"}});
    if (!updateRoadBuilt()) GTEST_SKIP() << "the update road is not in this build";
    // The echo is switched back on last; its answer comes late, after the signal.
    lpcsim::LpcPty chip(lpcsim::Faults{.answerMs = {{'A', 500}}});
    // A signal that came after the road ended would otherwise end the test.
    struct sigaction quiet {
    }, saved{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &quiet, &saved), 0);
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done && !chip.withChip([](lpcsim::Chip& c) {
            return !c.commands().empty() && c.commands().back() == "A 1";
        }))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!done) kill(getpid(), SIGINT);
    });
    const bool recovered = updater->Recover_Firmware(chip.slavePath(), 0, 115200, 0, "", false);
    done = true;
    signaller.join();
    sigaction(SIGINT, &saved, nullptr);
    EXPECT_TRUE(recovered);
    EXPECT_TRUE(display.errors.empty()) << display.errors.front();
    EXPECT_TRUE(chip.withChip([](lpcsim::Chip& c) { return c.running(); }));
    EXPECT_EQ(flashAt(chip, 0x8000, firmware.second.size()), firmware.second);
}

// A chip that does not answer keeps the probe waiting for seconds: the spinner turns all the
// while, and is gone when the read ends.
TEST_F(RecoveryTest, ASilentChipKeepsTheSpinnerTurning) {
    serve({});
    lpcsim::LpcPty chip(lpcsim::Faults{.silent = true});
    Fingerprint out;
    EXPECT_FALSE(updater->Get_Fingerprint(out, chip.slavePath(), kLoaderSerial, "", 115200, true));
    EXPECT_GE(display.spins, 3);
    EXPECT_FALSE(display.spinning);
}

// Every way recovery can fail on the LPC road ends with its error line, nothing written where
// it says so, and no hang.
struct LpcFailure {
    const char* name;
    std::vector<ServedFix> fixes;
    bool withFile;       // -f with a file of serial-number offsets
    const char* missing; // -f naming a file that does not exist
    char refused;        // a command the chip answers with an error
    const char* error;
    bool flashTouched;
    bool pastTheLoad; // the file was loaded before the failure
};

void PrintTo(const LpcFailure& c, std::ostream* os) {
    *os << c.name;
}

class LpcFailures : public RecoveryTest, public testing::WithParamInterface<LpcFailure> {};

TEST_P(LpcFailures, EndWithAnErrorLine) {
    const LpcFailure& c = GetParam();
    const LpcFirmware firmware;
    serve({{kModuleSerial, "42", tftest::birdFile(firmware.image().image())}}, c.fixes);
    if (c.pastTheLoad && !updateRoadBuilt()) GTEST_SKIP() << "the update road is not in this build";
    lpcsim::Faults faults;
    if (c.refused) faults.returnCode[c.refused] = 9;
    lpcsim::LpcPty chip(faults);
    std::string given;
    if (c.withFile) given = file("offsets.bird", firmware.image().serialOffsets(16, 20));
    if (c.missing) given = c.missing;

    EXPECT_FALSE(updater->Recover_Firmware(chip.slavePath(), 0, 115200, 0, given, false));
    EXPECT_TRUE(contains(display.errors, c.error)) << testing::PrintToString(display.errors);
    const auto commands = chip.withChip([](lpcsim::Chip& rom) { return rom.commands(); });
    EXPECT_EQ(contains(commands, "E 0 29"), c.flashTouched);
    EXPECT_FALSE(askedFor("sn=00000000")) << "the server is never asked for module 0";
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, LpcFailures,
    testing::Values(LpcFailure{"UnknownFingerprint",
                               {},
                               false,
                               nullptr,
                               0,
                               "Failed to retrieve recovery information from Keldoran server",
                               false,
                               false},
                    LpcFailure{"ServerNamesModuleZero",
                               {{kLpcId, "00000000", "42"}},
                               false,
                               nullptr,
                               0,
                               "Failed to retrieve recovery information from Keldoran server",
                               false,
                               false},
                    LpcFailure{"FileWithSerialOffsets",
                               {},
                               true,
                               nullptr,
                               0,
                               "Updater does not support offline recovery",
                               false,
                               true},
                    LpcFailure{"MissingFile",
                               {},
                               false,
                               "/nonexistent/x.bird",
                               0,
                               "Failed to load bird file",
                               false,
                               false},
                    LpcFailure{"EraseRefused",
                               {{kLpcId, "000012AB", "42"}},
                               false,
                               nullptr,
                               'E',
                               "could not erase",
                               true,
                               true}),
    [](const testing::TestParamInfo<LpcFailure>& p) { return p.param.name; });

// ---- ports that cannot be used as asked ------------------------------------------------------

// A port that keeps another rate than the one asked (the tty layer's lock, as a driver does
// with a rate its adapter cannot make) is named in an error line, and no chip hears a byte
// at a rate it was not meant to.
TEST_F(RecoveryTest, APortThatKeepsAnotherRateIsNamed) {
    serve({});
    lpcsim::LpcPty chip;
    if (!tftest::lockSpeed(chip.slavePath(), B9600))
        GTEST_SKIP() << "locking a tty's speed needs CAP_SYS_ADMIN";
    const std::string refused =
        "Recovery Error: could not connect to " + chip.slavePath() + " ==> [17, aErrConfiguration]";

    // The i.MX road opens the port at this same rate: it is not tried.
    EXPECT_FALSE(updater->Recover_Firmware(chip.slavePath(), 0, 115200, 0, "", false));
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{refused, "Could not get Device Identifier"}));
    EXPECT_TRUE(chip.withChip([](lpcsim::Chip& c) { return c.commands(); }).empty());
    EXPECT_EQ(chip.withChip([](lpcsim::Chip& c) { return c.syncCount(); }), 0);
    EXPECT_TRUE(server->requests().empty());
}

// An LPC rate the port refuses leaves the i.MX road, at its own rate, to try; a port that
// refuses that rate too says so again.
TEST_F(RecoveryTest, AnImxPortThatKeepsAnotherRateIsNamed) {
    serve({});
    ImxBootSim chip(ImxPort::Serial, dir);
    if (!tftest::lockSpeed(chip.port, B9600))
        GTEST_SKIP() << "locking a tty's speed needs CAP_SYS_ADMIN";
    const std::string refused =
        "Recovery Error: could not connect to " + chip.port + " ==> [17, aErrConfiguration]";
    Fingerprint out;
    EXPECT_FALSE(updater->Get_Fingerprint(out, chip.port, kModuleSerial,
                                          file("loader.bird", loaderImage()), 57600, false));
    EXPECT_EQ(display.errors, (std::vector<std::string>{refused, refused}));
    EXPECT_EQ(updater->ChipFamily(), 1);
    EXPECT_TRUE(chip.serial->received().empty()) << "bytes went out at the wrong rate";
    EXPECT_TRUE(chip.rom.jumps().empty());
}

// ---- i.MX -----------------------------------------------------------------------------------

// The boot ROM and its loader, with the loader on this process's fake libusb (as 0xDEADDEAD,
// or as the module it was built for) from the ROM's jump on, and the ROM behind its fake hidapi.
struct ImxChip : ImxBootSim {
    explicit ImxChip(ImxPort kind, const TempDir& dir, const char* usbSerial = "DEADDEAD",
                     sdpsim::SerialOptions serialOptions =
                         {.commandTimeout = std::chrono::milliseconds(50), .lineRate = true})
        : ImxBootSim(kind, dir, {}, serialOptions) {
        if (hid) fakehid_add_device(kImxVendor, kImxProduct, hid->path().c_str());
        fakeusb_device_config config;
        fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100, usbSerial);
        config.backing_port = loader.port();
        usb = fakeusb_add_device(&config);
        fakeusb_unplug(usb);
        rom.onJump([this](uint32_t) { fakeusb_plug(usb); });
    }
    fakeusb_device* usb = nullptr;
};

// How the loader reaches the store, where it starts, and over which port.
struct ImxRead {
    const char* name;
    ImxPort port;
    bool stored;    // in the store as 0xDEADDEAD's LATEST_DOWNLOAD; else downloaded
    uint32_t entry; // 0: the file has no entry block
    uint32_t jump;
};

void PrintTo(const ImxRead& c, std::ostream* os) {
    *os << c.name;
}

class ImxReads : public RecoveryTest, public testing::WithParamInterface<ImxRead> {};

TEST_P(ImxReads, BootTheLoaderAndReadItsIdentity) {
    const ImxRead& c = GetParam();
    BirdImage image = loaderImage();
    if (c.entry) image.entry(c.entry);
    const Bytes bird = tftest::birdFile(image.image());
    serve(c.stored ? std::vector<ServedBuild>{}
                   : std::vector<ServedBuild>{{kLoaderSerial, "3", bird}});
    if (c.stored) {
        UpdaterStore opened(store.c_str());
        UpdaterStoreItem item = opened.AddDevice(kLoaderSerial);
        ASSERT_EQ(item.WriteFile("3.bird", bird.data(), bird.size()), aErrNone);
        item.Attributes().Add("LATEST_DOWNLOAD", "3.bird");
        ASSERT_TRUE(item.SaveAttributes());
    }
    ImxChip chip(c.port, dir);

    Fingerprint out;
    ASSERT_TRUE(updater->Get_Fingerprint(out, chip.port, kLoaderSerial, "", 115200, true));
    EXPECT_EQ(idOf(out), kImxId);
    EXPECT_EQ(updater->ChipFamily(), 1);
    EXPECT_EQ(chip.rom.memory(kLoaderAddress, kLoaderCode.size()), kLoaderCode);
    EXPECT_EQ(chip.rom.jumps(), std::vector<uint32_t>{c.jump});
    EXPECT_EQ(chip.system->resets(), 1u) << "-N reboots the loader";
    // The download runs muted, and the display speaks again afterwards.
    EXPECT_TRUE(display.infos.empty()) << display.infos.front();
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "after");
    EXPECT_EQ(display.infos, std::vector<std::string>{"after"});
}

INSTANTIATE_TEST_SUITE_P(
    Imx, ImxReads,
    testing::Values(ImxRead{"StoredOverHid", ImxPort::Hid, true, 0, 0x20000400},
                    ImxRead{"DownloadedOverHid", ImxPort::Hid, false, 0x20000800, 0x20000800},
                    ImxRead{"StoredOverSerial", ImxPort::Serial, true, 0x20000100, 0x20000100}),
    [](const testing::TestParamInfo<ImxRead>& p) { return p.param.name; });

class ImxPorts : public RecoveryTest, public testing::WithParamInterface<ImxPort> {};

// The server names the module and build of the loader's identity; the firmware goes to the
// loader through the upgrade protocol.
TEST_P(ImxPorts, RecoversWhatTheServerNames) {
    const Bytes loaderBird = tftest::birdFile(loaderImage().image());
    const Bytes firmwareBird =
        tftest::birdFile(BirdImage().firmware(kFirmwareAddress, kFirmwareCode).image());
    serve({{kLoaderSerial, "3", loaderBird}, {kModuleSerial, "42", firmwareBird}},
          {{kImxId, "000012AB", "42"}});
    if (!updateRoadBuilt()) GTEST_SKIP() << "the update road is not in this build";
    ImxChip chip(GetParam(), dir);
    ASSERT_TRUE(updater->Recover_Firmware(chip.port, 0, 115200, 0, "", false))
        << testing::PrintToString(display.errors);
    EXPECT_EQ(chip.upgrade->image(kFirmwareAddress), kFirmwareCode);
    EXPECT_EQ(chip.system->resets(), 0u) << "recovery keeps the loader running for the firmware";
    EXPECT_TRUE(askedFor("op=fix"));
    EXPECT_TRUE(askedFor("sn=000012AB"));
    EXPECT_TRUE(contains(display.infos, "Update time: "));
}

INSTANTIATE_TEST_SUITE_P(Imx, ImxPorts, testing::Values(ImxPort::Hid, ImxPort::Serial),
                         [](const testing::TestParamInfo<ImxPort>& p) {
                             return p.param == ImxPort::Hid ? "Hid" : "Serial";
                         });

// With a file and a serial number, the file is both the loader and the firmware, and the
// server is not asked.
TEST_F(RecoveryTest, ImxRecoveryFromAFileAsksTheServerNothing) {
    serve({});
    if (!updateRoadBuilt()) GTEST_SKIP() << "the update road is not in this build";
    ImxChip chip(ImxPort::Hid, dir, "00004321");
    const std::string given =
        file("both.bird", loaderImage().firmware(kFirmwareAddress, kFirmwareCode));
    ASSERT_TRUE(updater->Recover_Firmware(chip.port, 0, 115200, 0x4321, given, false))
        << testing::PrintToString(display.errors);
    EXPECT_EQ(chip.upgrade->image(kFirmwareAddress), kFirmwareCode);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(RecoveryTest, ImxFingerprintWithAFileNeedsASerialNumber) {
    serve({});
    ImxChip chip(ImxPort::Hid, dir);
    Fingerprint out;
    EXPECT_FALSE(updater->Get_Fingerprint(out, "USB", kLoaderSerial, file("l.bird", loaderImage()),
                                          115200, true));
    EXPECT_EQ(display.errors,
              std::vector<std::string>{"Add serial number or remove the bird "
                                       "filename to use a default recovery image."});
    EXPECT_TRUE(chip.rom.commands().empty());
}

// A loader that cannot be had fails the read with nothing booted; the display is never left
// muted, and a name with format directives is logged as it is.
TEST_F(RecoveryTest, ImxLoaderThatCannotBeLoaded) {
    serve({});
    ImxChip chip(ImxPort::Hid, dir);
    {
        tftest::LogCapture log(DEBUG_APP);
        EXPECT_FALSE(updater->Recover_Firmware("USB", 0, 115200, 0, "", false));
        EXPECT_NE(log.text().find("Existing loader device not found. Downloading."),
                  std::string::npos);
    }
    EXPECT_EQ(display.errors, std::vector<std::string>{"Could not get Device Identifier"})
        << "the error after the muted download must be shown";
    EXPECT_FALSE(askedFor("sn=00000000"));

    UpdaterStore opened(store.c_str());
    UpdaterStoreItem item = opened.AddDevice(kLoaderSerial);
    item.Attributes().Add("LATEST_DOWNLOAD", "100%n%s%s.bird");
    ASSERT_TRUE(item.SaveAttributes());
    tftest::LogCapture log(DEBUG_APP);
    Fingerprint out;
    EXPECT_FALSE(updater->Get_Fingerprint(out, "USB", 0, "", 115200, true));
    EXPECT_NE(log.text().find("100%n%s%s.bird"), std::string::npos) << log.text();
    EXPECT_TRUE(chip.rom.commands().empty());
}

// A loader file that is damaged, or whose loader cannot be written, is named with what is
// wrong with it, before a command reaches the chip.
TEST_F(RecoveryTest, ImxLoaderFileFaultsAreNamed) {
    struct Case {
        const char* name;
        Bytes bird;
        std::string problem;
    };
    Bytes whole = tftest::birdFile(loaderImage().image());
    const Bytes truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    const std::vector<Case> cases = {
        {"truncated", truncated, "its compressed image is cut short or damaged"},
        {"loader shorter than its address",
         tftest::birdFile(loaderImage().block(tftest::Loader, {0x20, 0}).image()),
         "block 1 (type 0) holds 2 bytes, fewer than its 4-byte address"},
        {"loader without bytes", tftest::birdFile(loaderImage().loader(0x20008000, {}).image()),
         "loader block 1 holds an address and no bytes"},
        {"no loader", tftest::birdFile(BirdImage().firmware(0x60002000, {1, 2, 3, 4}).image()),
         "it holds no loader block"},
    };
    serve({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display.errors.clear();
        {
            ImxChip chip(ImxPort::Hid, dir, "00004321");
            const std::string given = dir.write("loader.bird", tftest::asText(c.bird));
            EXPECT_FALSE(updater->Recover_Firmware(chip.port, 0, 115200, 0x4321, given, false));
            EXPECT_EQ(display.errors,
                      (std::vector<std::string>{"Recovery loader " + given +
                                                    " cannot be used: " + c.problem,
                                                "Could not get Device Identifier"}));
            EXPECT_TRUE(chip.rom.commands().empty());
        }
        fakehid_reset();
        fakeusb_reset();
    }
}

// A ROM on a serial port that an earlier run left inside a file longer than the recovery feeds
// it ends the run with a line that says the chip must be reset.
TEST_F(RecoveryTest, AnImxChipInsideAFileIsNamed) {
    serve({});
    ImxChip chip(ImxPort::Serial, dir, "00004321");
    {
        int fd = ::open(chip.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        // WRITE_FILE of 1,000,000 bytes to 0x20000000.
        const uint8_t header[16] = {0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0x0F, 0x42, 0x40};
        EXPECT_EQ(::write(fd, header, sizeof header), 16);
        ::close(fd);
    }
    ASSERT_TRUE(tftest::eventually([&] { return chip.rom.awaitedData() == 1000000u; }));
    const std::string given = file("loader.bird", loaderImage());
    EXPECT_FALSE(updater->Recover_Firmware(chip.port, 0, 115200, 0x4321, given, false));
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"The boot ROM on " + chip.port +
                                            " does not answer in step: the chip is busy or out "
                                            "of step and must be reset",
                                        "Could not get Device Identifier"}));
    EXPECT_TRUE(chip.rom.jumps().empty());
}

// An adapter pulled out while the recovery runs is named as a lost port, not as a chip out of
// step or one that refused the loader: while the ROM is brought in step, and in the middle of
// the loader.
TEST_F(RecoveryTest, APortThatGoesAwayIsNamed) {
    serve({});
    const std::string given = file("loader.bird", loaderImage());
    enum class When { Realigning, StatusRequest, Loader };
    struct Case {
        const char* name;
        When when;
        const char* message;
    };
    for (const Case& c :
         {Case{"while bringing in step", When::Realigning, ": it went away before the transfer"},
          Case{"while the engine asks for the status before the loader", When::StatusRequest,
               ": it went away before the transfer"},
          Case{"in the middle of the loader", When::Loader,
               ": it went away during the transfer"}}) {
        SCOPED_TRACE(c.name);
        display.errors.clear();
        // Answers 300 ms late, so that the port goes before the engine's request is answered.
        sdpsim::SerialOptions options{.commandTimeout = std::chrono::milliseconds(50),
                                      .lineRate = true};
        if (c.when == When::StatusRequest) options.answerLatency = std::chrono::milliseconds(300);
        ImxChip chip(ImxPort::Serial, dir, "00004321", options);
        // A silent ROM keeps the realignment going until the adapter goes.
        if (c.when == When::Realigning) chip.rom.setFaults({.silent = true});
        std::atomic<bool> done{false};
        std::thread adapter([&] {
            const auto due = [&] {
                if (c.when == When::Loader) return chip.rom.dataBytes() > 2048;
                if (c.when == When::StatusRequest) {
                    // Init's timing and proof ask twice; the engine's request is the third.
                    const auto commands = chip.rom.commands();
                    return std::count_if(commands.begin(), commands.end(), [](const auto& k) {
                               return k.type == sdpsim::kErrorStatus;
                           }) >= 3;
                }
                // The i.MX road begins with sixteen zeros; the LPC probe before it sends none.
                const auto bytes = chip.serial->received();
                return std::count(bytes.begin(), bytes.end(), 0) >= 16;
            };
            while (!done && !due())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!done) chip.serial->unplug();
        });
        EXPECT_FALSE(updater->Recover_Firmware(chip.port, 0, 115200, 0x4321, given, false));
        done = true;
        adapter.join();
        EXPECT_EQ(display.errors, (std::vector<std::string>{"Recovery Error: lost the port " +
                                                                chip.port + c.message,
                                                            "Could not get Device Identifier"}));
        EXPECT_TRUE(chip.rom.jumps().empty());
        if (c.when != When::Loader) {
            EXPECT_EQ(chip.rom.dataBytes(), 0u);
        }
    }
}

// A loader block the ROM did not take is named by its place among the loader's blocks,
// counted from 1 as every other line counts blocks: here the second of two, which goes outside
// the chip's RAM.
TEST_F(RecoveryTest, AnUnacknowledgedLoaderBlockIsNamedByItsPlace) {
    serve({});
    ImxChip chip(ImxPort::Hid, dir, "00004321");
    const std::string given =
        file("loader.bird", loaderImage().loader(0x10000000, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(updater->Recover_Firmware(chip.port, 0, 115200, 0x4321, given, false));
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"The boot ROM on " + chip.port +
                                            " did not acknowledge the loader (block 2 of 2)",
                                        "Could not get Device Identifier"}));
    EXPECT_TRUE(chip.rom.jumps().empty());
}

// Ctrl-C while the engine awaits a file's completion word (which this ROM never sends) is an
// interruption, not a loader the ROM refused: only the interruption is said.
TEST_F(RecoveryTest, ASignalDuringTheCompletionWaitIsOnlyAnInterruption) {
    serve({});
    ImxChip chip(ImxPort::Serial, dir, "00004321");
    chip.rom.setFaults({.silentOn = sdpsim::kWriteFile});
    const std::string given = file("loader.bird", loaderImage());
    std::thread user([&] {
        // The file's bytes have all arrived: the engine awaits its completion word.
        while (chip.rom.dataBytes() < kLoaderCode.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGINT);
    });
    EXPECT_FALSE(updater->Recover_Firmware(chip.port, 0, 115200, 0x4321, given, false));
    user.join();
    EXPECT_EQ(display.errors, std::vector<std::string>{"Recovery interrupted by SIGINT"});
    EXPECT_TRUE(chip.rom.jumps().empty());
}

// Ctrl-C while a build arrives, however slowly, ends the road within moments and names the
// signal: the firmware's download of a recovery, and the loader's of a fingerprint read. The
// chip is left as it was, and nothing is stored.
TEST_F(RecoveryTest, ASignalDuringADownloadEndsTheRoad) {
    const LpcFirmware firmware;
    server = std::make_unique<tftest::FixtureUpdateServer>(tftest::FixtureServerOptions{
        .fault = "trickle-bird",
        .builds = serverBuilds({{kModuleSerial, "42", tftest::birdFile(firmware.image().image())},
                                {kLoaderSerial, "3", tftest::birdFile(loaderImage().image())}},
                               {{kLpcId, "000012AB", "42"}})});
    updater = std::make_unique<Updater>(server->url().c_str(), store.c_str(), display);
    // Once a build has been asked for, the signal comes as from the terminal.
    const auto interruptTheDownload = [this] {
        return std::thread([this] {
            while (!askedFor("op=bird"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(getpid(), SIGINT);
        });
    };
    {
        lpcsim::LpcPty chip;
        std::thread user = interruptTheDownload();
        EXPECT_FALSE(updater->Recover_Firmware(chip.slavePath(), 0, 115200, 0, "", false));
        user.join();
        EXPECT_EQ(display.errors, std::vector<std::string>{"Recovery interrupted by SIGINT"});
        EXPECT_FALSE(
            contains(chip.withChip([](lpcsim::Chip& rom) { return rom.commands(); }), "E 0 29"));
    }
    display.errors.clear();
    {
        ImxChip chip(ImxPort::Hid, dir);
        std::thread user = interruptTheDownload();
        Fingerprint out;
        EXPECT_FALSE(updater->Get_Fingerprint(out, "USB", 0, "", 115200, true));
        user.join();
        EXPECT_EQ(display.errors,
                  std::vector<std::string>{"Fingerprint read interrupted by SIGINT"});
        EXPECT_TRUE(chip.rom.commands().empty());
    }
    std::vector<UpdaterStoreItem> stored;
    UpdaterStore opened(store.c_str());
    for (uint32_t serial : {kModuleSerial, kLoaderSerial}) {
        ASSERT_TRUE(opened.FindLocalBuilds(serial, stored));
        EXPECT_TRUE(stored.empty()) << stored.front().Name();
    }
}

} // namespace
