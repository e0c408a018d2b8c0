// The update road end to end over the fake libusb: the written image against the file's
// firmware with the serial number patched, the store's record, and the failures' exact lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ApiTest.h"
#include "BirdBuilder.h"
#include "RecordingDisplay.h"
#include "TempDir.h"
#include "Tessaform-C.h"
#include "Updater.h"
#include "aError.h"
#include "fakeusb.h"
#include "tfsim/SystemEntity.h"
#include "tfsim/UpgradeEntity.h"

using namespace apitest;
using tftest::Bytes;

namespace {

// Drives Updater::Update_Firmware end to end against a simulated module reached through the fake
// libusb, then checks what reached the module, what the display recorded and what the settings
// store holds. Each test gets a fresh UsbModule, a temporary directory holding the store and the
// bird file, a RecordingDisplay, and an Updater built on the loopback server address. A test
// writes a bird file through BirdImage, may make the upgrade entity misbehave or drop off the bus,
// runs one update, and then compares the image at kFirmwareAt, counts requests by option, and
// matches error and info lines exactly. Parameterised suites cover how the module comes back after
// LOAD, the model check, and each refusal's message.
constexpr uint32_t kFirmwareAt = 0x00010000;
// The serial-number place lies 0x100 = 256 bytes into the firmware block, inside the 3000-byte
// firmware, so patched() overwrites bytes 256 to 259.
constexpr uint32_t kSerialAt = 0x00010100;
constexpr const char* kNoServer = "http://127.0.0.1:9/cgi/u";

// The fake bus and the simulated module behind it; the fixture declares it first, so the bus is
// reset and the device plugged before the Updater is built, and it is destroyed last.
struct UsbModule {
    UsbModule() : serial(nextSerial()) {
        // Reset before adding anything, so devices from an earlier test cannot be found by this
        // one.
        fakeusb_reset();
        sim.add(std::make_shared<tfsim::SystemEntity>(
            tfsim::Identity{.module = 0x06, .model = 4, .serial = serial}));
        upgrade = sim.add(std::make_shared<tfsim::UpgradeEntity>());
        // The upgrade entity needs the module link, presumably to drop and rejoin it around LOAD
        // and reboot.
        upgrade->setLink(&sim);
        // Eight upper-case hex digits, for example serial 0x1A2B gives "00001A2B"; this string is
        // the USB serial number, the store's directory name and the {serial} in expected lines.
        std::snprintf(text, sizeof text, "%08X", serial);
        fakeusb_device_config config;
        fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100, text);
        // Ties the USB device to the simulated module, so traffic on the device reaches sim.
        config.backing_port = sim.port();
        device = fakeusb_add_device(&config);
    }
    // Leaves the bus empty for the next test even when an assertion ended this one early.
    ~UsbModule() { fakeusb_reset(); }

    uint32_t serial;
    // Sixteen bytes hold the eight digits and the terminator.
    char text[16] = "";
    // Member initialisers run before the constructor body, so sim.port() is already valid when the
    // device is configured.
    tfsim::Module sim{tfsim::Config{.address = 0x06}};
    std::shared_ptr<tfsim::UpgradeEntity> upgrade;
    fakeusb_device* device = nullptr;
};

// A file that cannot be opened gives an empty string, so the tests' find of a key returns npos
// instead of failing.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UpdateRoad : public testing::Test {
  protected:
    // The waits for a module that went away or stays: the product's, ten times shorter.
    void SetUp() override {
        // Attempt counts match the defaults; only the intervals shrink, so a lost module is given
        // up on after about 15 × 100 ms.
        updater.Set_Connect_Wait(15, 100);
        updater.Set_Reboot_Wait(40, 25);
    }

    // A file with a loader, a firmware block holding the serial-number place, and a descriptor.
    std::string writeBird(const std::string& model = "TF-Hub2", bool withLoader = true) {
        // Without a loader the file holds the firmware block alone, which the retry test uses so
        // that only the firmware's sums fail.
        tftest::BirdImage image;
        if (withLoader) image.loader(0x20000000, loader);
        image.firmware(kFirmwareAt, firmware)
            .serialOffsets(kSerialAt, 0)
            .descriptor("1234", "2.10.4", "00000000", model);
        return writeImage(image);
    }
    std::string writeImage(const tftest::BirdImage& image) {
        // Every call writes the same fw.bird, so a second file in one test replaces the first.
        const Bytes bytes = tftest::birdFile(image.image());
        return dir.write("fw.bird", std::string(bytes.begin(), bytes.end()));
    }
    std::string settingsPath() const {
        // The store keeps one directory per module, named by its serial text.
        return dir / (std::string("store/") + module.text + "/.settings");
    }

    // The firmware as the module must hold it: its serial number patched in.
    Bytes patched() const {
        Bytes expected = firmware;
        const size_t at = kSerialAt - kFirmwareAt;
        // Little-endian: byte i is serial >> 8i, for example serial 0x11223344 puts 44 33 22 11 at
        // offsets 256 to 259.
        for (size_t i = 0; i < 4; i++)
            expected[at + i] = static_cast<uint8_t>(module.serial >> (8 * i));
        return expected;
    }

    UsbModule module;
    tftest::TempDir dir;
    tftest::RecordingDisplay display;
    // Built after dir and display because it is declared after them, so the store path and the
    // display it refers to already exist.
    Updater updater{kNoServer, (dir / "store").c_str(), display};
    const Bytes loader = tftest::randomBytes(100, 1);
    // Must be longer than 260 bytes so the serial place at offset 256 to 259 falls inside it.
    const Bytes firmware = tftest::randomBytes(3000, 2);
};

TEST_F(UpdateRoad, WritesThePatchedFirmwareAndRecordsTheTransfer) {
    ASSERT_NE(module.device, nullptr);
    const std::string path = writeBird();
    ASSERT_TRUE(updater.Update_Firmware(module.serial, 0, path, 0, 0, false))
        << (display.errors.empty() ? "" : display.errors.back());
    EXPECT_EQ(module.upgrade->image(kFirmwareAt), patched());
    const auto blocks = module.upgrade->blocks();
    ASSERT_FALSE(blocks.empty());
    // The loader goes to the module first and unpatched; only the firmware carries the serial
    // number.
    EXPECT_EQ(blocks.front().received, loader);
    const std::string settings = readAll(settingsPath());
    // The record holds the file's path on its own line, and a transfer date key.
    EXPECT_NE(settings.find("LATEST_TRANSFER=" + path + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_TRANSFER_DATE="), std::string::npos) << settings;
}

// A module that answers LOAD and leaves the bus a moment later, coming back as itself or as a
// loader without an identity: the firmware goes to the loader, not to the module on its way
// out.
struct LoaderReturn {
    const char* name;
    // When true, the module comes back with the serial "DEADDEAD" instead of its own.
    bool asLoader;
    std::chrono::milliseconds lag;
};

// Lets gtest name the parameter in failure output instead of dumping its bytes.
void PrintTo(const LoaderReturn& c, std::ostream* os) {
    *os << c.name;
}

class UpdateRoadLoaderRestart : public UpdateRoad,
                                public testing::WithParamInterface<LoaderReturn> {};

TEST_P(UpdateRoadLoaderRestart, FirmwareGoesToTheReturnedLoader) {
    const LoaderReturn& c = GetParam();
    ASSERT_NE(module.device, nullptr);
    fakeusb_device_config config;
    fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100, module.text);
    config.backing_port = module.sim.port();
    // Captured by value in the return callback, so the c_str() pointer stays valid for as long as
    // that callback lives.
    const std::string returning = c.asLoader ? "DEADDEAD" : module.text;
    fakeusb_device* device = module.device;
    // The module answers LOAD, then restarts: the first callback runs when it leaves the bus, the
    // second when it comes back.
    module.upgrade->setLoad(tfsim::UpgradeEntity::Load::ReplyThenRestart,
                            std::chrono::milliseconds(800), c.lag);
    module.upgrade->onRestart([device] { fakeusb_unplug(device); },
                              [device, config, returning]() mutable {
                                  config.serial = returning.c_str();
                                  fakeusb_reconfigure(device, &config);
                                  fakeusb_plug(device);
                              });
    ASSERT_TRUE(updater.Update_Firmware(module.serial, 0, writeBird(), 0, 0, false))
        << (display.errors.empty() ? "" : display.errors.back());
    EXPECT_EQ(module.upgrade->image(kFirmwareAt), patched());
    // Exactly one LOAD: the returned loader is written to, not sent LOAD a second time.
    EXPECT_EQ(module.upgrade->requests(tfsim::upgrade::kLoad), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lags, UpdateRoadLoaderRestart,
    testing::Values(LoaderReturn{"AsItselfAtOnce", false, std::chrono::milliseconds(1)},
                    LoaderReturn{"AsItselfAfterAWhile", false, std::chrono::milliseconds(400)},
                    LoaderReturn{"AsTheLoaderAtOnce", true, std::chrono::milliseconds(1)},
                    LoaderReturn{"AsTheLoaderAfterAWhile", true, std::chrono::milliseconds(400)}),
    [](const testing::TestParamInfo<LoaderReturn>& p) { return std::string(p.param.name); });

// A loader that comes back, syncs and drops at once: the attempts after it try again
// (the dropped link lets go of its id and its USB handle), and libusb's context is never
// exited under an open handle.
TEST_F(UpdateRoad, LoaderThatDropsRightAfterSyncIsReachedAgain) {
    fakeusb_device_config config;
    fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100, module.text);
    config.backing_port = module.sim.port();
    fakeusb_device* device = module.device;
    // Captured by reference; the fixture owns sim and outlives the update call that runs the
    // callback.
    tfsim::Module& sim = module.sim;
    module.upgrade->setLoad(tfsim::UpgradeEntity::Load::ReplyThenRestart,
                            std::chrono::milliseconds(150), std::chrono::milliseconds(1));
    module.upgrade->onRestart(
        [device] { fakeusb_unplug(device); },
        [device, config, &sim] {
            // The link's six syncs answered, the last a moment late
            // (once the link has seen itself in sync), and then the
            // connection ends.
            const tfsim::Bytes answer{0x06, 0x00};
            sim.onRequest(tfsim::match::sync(), tfsim::replyRaw(answer), {.times = 5});
            sim.onRequest(
                tfsim::match::sync(), tfsim::replyRaw(answer),
                {.delay = std::chrono::milliseconds(50), .times = 1, .then = tfsim::Action::Close});
            fakeusb_reconfigure(device, &config);
            fakeusb_plug(device);
        });
    ASSERT_TRUE(updater.Update_Firmware(module.serial, 0, writeBird(), 0, 0, false))
        << (display.errors.empty() ? "" : display.errors.back());
    EXPECT_EQ(module.upgrade->image(kFirmwareAt), patched());
    // Counts how often libusb's context was exited while a device handle was still open.
    EXPECT_EQ(fakeusb_exits_with_open_handles(), 0u);
}

// A loader with a block missing is never started, and the road ends.
TEST_F(UpdateRoad, FailedLoaderBlockIsNotStarted) {
    // The upgrade entity never answers data blocks of the loader, so the loader's transfer cannot
    // complete.
    tfsim::Fault silent{.command = 0x5F, .option = tfsim::upgrade::kData, .silent = true};
    module.upgrade->addFault(silent);
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 0, writeBird(), 0, 0, false));
    // Neither LOAD nor REBOOT is sent after the loader failed, and the image stays empty.
    EXPECT_EQ(module.upgrade->requests(tfsim::upgrade::kLoad), 0u);
    EXPECT_EQ(module.upgrade->requests(tfsim::upgrade::kReboot), 0u);
    EXPECT_TRUE(module.upgrade->image(kFirmwareAt).empty());
}

struct FailureCase {
    const char* name;
    std::string model;
    // Passed as the last argument of Update_Firmware; the expected result equals it, so an
    // override turns a refusal into a success.
    bool override;
    // Null means no error line may be shown at all.
    const char* error; // the last error line shown
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateRoadFailures : public UpdateRoad, public testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateRoadFailures, EndWithTheirLine) {
    const FailureCase& c = GetParam();
    const std::string path = writeBird(c.model);
    EXPECT_EQ(updater.Update_Firmware(module.serial, 0, path, 0, 0, c.override), c.override);
    if (c.error == nullptr) {
        EXPECT_TRUE(display.errors.empty());
    } else {
        ASSERT_FALSE(display.errors.empty());
        EXPECT_EQ(display.errors.back(), c.error);
        // Only a refused update is checked for an empty image; the override case writes the
        // firmware.
        EXPECT_TRUE(module.upgrade->image(kFirmwareAt).empty()) << "nothing written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, UpdateRoadFailures,
    testing::Values(FailureCase{"OtherModel", "TF-Pico", false, "Birdfile failed validation"},
                    FailureCase{"OverrideSkipsTheCheck", "TF-Pico", true, nullptr}),
    [](const testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(UpdateRoad, RefusesWithoutSerialOrBuild) {
    // Serial 0 is refused before anything else is tried.
    EXPECT_FALSE(updater.Update_Firmware(0, 0, "", 0, 0, false));
    EXPECT_EQ(display.errors.back(), "Update command must specify the specific device");
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 0, "", 0, 0, false));
    EXPECT_EQ(display.errors.back(), "Could not find valid build for this device.");
    // With a nonzero second argument and no path the road reaches file loading and fails there.
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 55, "", 0, 0, false));
    EXPECT_EQ(display.errors.back(), "Failed to load bird file");
}

// The firmware is in the module; the record of it could not be written, and the user is told
// which file that is.
TEST_F(UpdateRoad, RecordThatCannotBeSavedIsReported) {
    // A directory at the settings file's path makes the record impossible to write while the
    // transfer itself still works.
    std::filesystem::create_directories(settingsPath());
    EXPECT_TRUE(updater.Update_Firmware(module.serial, 0, writeBird(), 0, 0, false));
    EXPECT_EQ(module.upgrade->image(kFirmwareAt), patched());
    // Exactly one error line: the transfer is a success and only the record failed.
    EXPECT_EQ(display.errors, std::vector<std::string>{"Could not save " + settingsPath()});
    EXPECT_TRUE(std::filesystem::is_directory(settingsPath()));
}

// A serial-number place that no firmware block holds leaves the firmware as built.
TEST_F(UpdateRoad, SerialNumberPlaceOutsideTheFirmwareIsPassedOver) {
    tftest::BirdImage image;
    image.loader(0x20000000, loader)
        .firmware(kFirmwareAt, firmware)
        .serialOffsets(0x00500000, 0)
        .descriptor("1234", "2.10.4", "00000000", "TF-Hub2");
    EXPECT_TRUE(updater.Update_Firmware(module.serial, 0, writeImage(image), 0, 0, false))
        << (display.errors.empty() ? "" : display.errors.back());
    EXPECT_EQ(module.upgrade->image(kFirmwareAt), firmware);
    EXPECT_TRUE(display.errors.empty());
}

// Every refusal of the road shows why; none ends on a status alone.
struct RefusalCase {
    const char* name;
    // Builds the bird file from the fixture's loader and firmware.
    std::function<void(tftest::BirdImage&, const Bytes& loader, const Bytes& firmware)> file;
    // Optional; a null function leaves the upgrade entity behaving normally.
    std::function<void(tfsim::UpgradeEntity&)> misbehave;
    // The error lines, {serial} and {path} standing for the module's serial number and the file.
    std::vector<std::string> errors;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// The same file that writeBird builds with its defaults, used where only the module misbehaves.
void standardFile(tftest::BirdImage& image, const Bytes& loader, const Bytes& firmware) {
    image.loader(0x20000000, loader)
        .firmware(kFirmwareAt, firmware)
        .serialOffsets(kSerialAt, 0)
        .descriptor("1234", "2.10.4", "00000000", "TF-Hub2");
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement containing the pattern is not
    // scanned again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class UpdateRoadRefusals : public UpdateRoad, public testing::WithParamInterface<RefusalCase> {};

TEST_P(UpdateRoadRefusals, ShowWhy) {
    const RefusalCase& c = GetParam();
    tftest::BirdImage image;
    c.file(image, loader, firmware);
    const std::string path = writeImage(image);
    if (c.misbehave) c.misbehave(*module.upgrade);
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 0, path, 0, 0, false));
    std::vector<std::string> expected;
    for (const std::string& line : c.errors)
        expected.push_back(replacedAll(replacedAll(line, "{serial}", module.text), "{path}", path));
    EXPECT_EQ(display.errors, expected);
    EXPECT_TRUE(module.upgrade->image(kFirmwareAt).empty());
    // No refusal may reach the reboot that would start a new firmware.
    EXPECT_EQ(module.upgrade->requests(tfsim::upgrade::kReboot), 0u);
}

// Defined before the instantiation below, so it is already initialised when the case strings are
// built at static initialisation.
const std::string kTimeoutText = aError_GetErrorText(aErrTimeout);

INSTANTIATE_TEST_SUITE_P(
    Files, UpdateRoadRefusals,
    testing::Values(
        RefusalCase{"NoPlaceForTheSerialNumber",
                    [](tftest::BirdImage& image, const Bytes& l, const Bytes& f) {
                        image.loader(0x20000000, l)
                            .firmware(kFirmwareAt, f)
                            .serialOffsets(0, 0x00500000)
                            .descriptor("1234", "2.10.4", "00000000", "TF-Hub2");
                    },
                    nullptr,
                    {"Unable to put serial number [{serial}] into the firmware of {path}"}},
        RefusalCase{"NoBlocks",
                    [](tftest::BirdImage&, const Bytes&, const Bytes&) {},
                    nullptr,
                    {"Bird file {path} holds no blocks", "Birdfile failed validation"}},
        RefusalCase{
            "DescriptorOfAnotherDevice",
            [](tftest::BirdImage& image, const Bytes& l, const Bytes& f) {
                image.loader(0x20000000, l)
                    .firmware(kFirmwareAt, f)
                    .descriptor("1234", "2.10.4", "0000BEEF", "TF-Hub2");
            },
            nullptr,
            {"Bird file is for device [0000BEEF], not [{serial}]", "Birdfile failed validation"}},
        RefusalCase{"LoaderSessionUnanswered",
                    standardFile,
                    [](tfsim::UpgradeEntity& u) {
                        // The loader session's opening request goes unanswered, which ends in a
                        // timeout.
                        u.addFault(
                            {.command = 0x5F, .option = tfsim::upgrade::kInit, .silent = true});
                    },
                    {"Update of device [{serial}] failed [18, " + kTimeoutText + "]"}},
        RefusalCase{"LoaderBlockUnanswered",
                    standardFile,
                    [](tfsim::UpgradeEntity& u) {
                        // The loader's data blocks go unanswered, which ends in a packet error
                        // rather than a timeout.
                        u.addFault(
                            {.command = 0x5F, .option = tfsim::upgrade::kData, .silent = true});
                    },
                    {"Update of device [{serial}] failed [24, " +
                     std::string(aError_GetErrorText(aErrPacket)) + "]"}}),
    [](const testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// A firmware block the module keeps refusing is tried five times, the road ends there, and
// nothing is recorded. The file has no loader block, so that only the firmware's sums fail.
TEST_F(UpdateRoad, FailedFirmwareBlockEndsTheRoadAfterItsRetries) {
    // Every sum the module reports is off by one, so each firmware block is refused.
    module.upgrade->setSumOffset(1);
    const std::string path = writeBird("TF-Hub2", false);
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 0, path, 0, 0, false));
    std::vector<std::string> expected;
    for (int t = 0; t < 5; t++) {
        // First attempt: one transfer line; attempts two to five add a retry line each, nine lines
        // in all before the summary.
        expected.push_back("Transferring firmware block 1 of 1, 3004 bytes");
        if (t > 0) expected.push_back("  Retry " + std::to_string(t));
    }
    expected.push_back("Transferred 0 blocks, 0 total bytes");
    // Earlier info lines are skipped: only the part from the first transfer line onward must match
    // exactly.
    const auto first = std::find(display.infos.begin(), display.infos.end(), expected.front());
    EXPECT_EQ(std::vector<std::string>(first, display.infos.end()), expected);
    // One PREPARE per attempt, five attempts.
    EXPECT_EQ(module.upgrade->requests(tfsim::upgrade::kPrepare), 5u);
    EXPECT_EQ(module.upgrade->requests(tfsim::upgrade::kReboot), 0u);
    EXPECT_TRUE(module.upgrade->image(kFirmwareAt).empty());
    EXPECT_EQ(readAll(settingsPath()).find("LATEST_TRANSFER"), std::string::npos);
    ASSERT_EQ(display.errors.size(), 1u);
    // A prefix check: rfind at position 0 finds the text only when the line starts with it.
    EXPECT_EQ(display.errors[0].rfind("Update of device [", 0), 0u) << display.errors[0];
}

// The firmware went in but the module never restarted into it: no success, no record.
TEST_F(UpdateRoad, ModuleThatDoesNotRestartIsNoUpdate) {
    // The reboot leaves the device on the bus, so the updater never sees the module go away and
    // come back.
    module.upgrade->setRebootDrops(false);
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 0, writeBird(), 0, 0, false));
    EXPECT_EQ(module.upgrade->image(kFirmwareAt), patched());
    EXPECT_EQ(display.errors,
              std::vector<std::string>{"The device did not restart after the update"});
    EXPECT_EQ(readAll(settingsPath()).find("LATEST_TRANSFER"), std::string::npos);
    // The spinner turned while the updater waited, and its line was erased afterwards.
    EXPECT_GT(display.spins, 0);
    EXPECT_FALSE(display.spinning) << "the spinner's line is erased";
}

// A started loader that never shows up again: every attempt made, the spinner turning while
// they last, and the firmware kept.
TEST_F(UpdateRoad, LoaderThatNeverComesBackEndsTheRoad) {
    fakeusb_device* device = module.device;
    // The module stays away for ten minutes, far longer than the wait, and the return callback
    // does nothing.
    module.upgrade->setLoad(tfsim::UpgradeEntity::Load::ReplyThenRestart, std::chrono::minutes(10),
                            std::chrono::milliseconds(1));
    module.upgrade->onRestart([device] { fakeusb_unplug(device); }, [] {});
    // Four attempts 50 ms apart, at least one spin each.
    updater.Set_Connect_Wait(4, 50);
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 0, writeBird(), 0, 0, false));
    char line[96];
    std::snprintf(line, sizeof line, "Module [%s] did not come back after its loader started",
                  module.text);
    EXPECT_EQ(display.errors, std::vector<std::string>{line});
    EXPECT_TRUE(module.upgrade->image(kFirmwareAt).empty());
    EXPECT_GE(display.spins, 4);
    EXPECT_FALSE(display.spinning);
}

TEST(UpdaterWaits, DefaultsAreTheProducts) {
    tftest::RecordingDisplay display;
    // Built without the fixture's SetUp, so the default waits are read unchanged.
    Updater updater(kNoServer, "/nonexistent", display);
    EXPECT_EQ(updater.ConnectAttempts(), 15u);
    EXPECT_EQ(updater.ConnectIntervalMs(), 1000u);
    EXPECT_EQ(updater.RebootRounds(), 40u);
    EXPECT_EQ(updater.RebootRoundMs(), 250u);
}

TEST_F(UpdateRoad, ModuleNotOnAnyLink) {
    // With the device unplugged no link finds the module, and the last error names its serial.
    fakeusb_unplug(module.device);
    EXPECT_FALSE(updater.Update_Firmware(module.serial, 0, writeBird(), 0, 0, false));
    char line[64];
    std::snprintf(line, sizeof line, "Failed to connect to module [%s]", module.text);
    EXPECT_EQ(display.errors.back(), line);
}

} // namespace
