// Recovery through a chip's boot ROM, and the chip's fingerprint: LPC chips are read and
// flashed over In-System Programming, i.MX chips boot a recovery loader over Serial Download
// and then take their identity and firmware over the module protocol.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "NXPSerialClass.h"
#include "NXPSerialFlash.h"
#include "RecoveryInterrupt.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "Tessaform-C.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "aError.h"
#include "aTime.h"
#include "autoGen_SystemClass_CPP.h"

using Keldoran::Tessaform::Module;
using Keldoran::Tessaform::SystemClass;
using namespace updater_detail;

namespace {

uint32_t bigEndianAt(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

// Messages come back on whichever way the download ends, a throw included.
class MutedMessages {
  public:
    explicit MutedMessages(UpdaterDisplayInterface& display) : display_(display) {
        display_.mute_messages(true);
    }
    ~MutedMessages() { display_.mute_messages(false); }
    MutedMessages(const MutedMessages&) = delete;
    MutedMessages& operator=(const MutedMessages&) = delete;

  private:
    UpdaterDisplayInterface& display_;
};

// The user asked the road to stop (SIGINT or SIGTERM, latched while the road runs).
bool interrupted() {
    return RecoveryInterrupt::raised() != 0;
}

// The recovery clients' stop check, which they make between steps: the spinner turns with it,
// so that a chip that keeps them waiting does not leave the screen still.
std::function<bool()> turning(WaitSpinner& spinner) {
    return [&spinner] {
        spinner.turn();
        return interrupted();
    };
}

// A port that another program holds, or that does not run at the rate asked, fails every
// road that opens it: said plainly, since the lines that follow would not say why.
bool portUnusable(int err) {
    return err == aErrBusy || err == aErrConfiguration;
}

// A ROM that answers nothing in step cannot be brought back from here: inside a file an
// earlier run began, or left by stray bytes where no command of its own can reach.
void showChipOutOfStep(UpdaterDisplayInterface& display, const std::string& port) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The boot ROM on %s does not answer in step: the chip is busy or out of step "
                    "and must be reset",
                    port.c_str());
}

// An adapter unplugged: the chip was not found wanting, the port went away, before the loader
// began to go or while it went.
void showPortLost(UpdaterDisplayInterface& display, const std::string& port, bool transferring) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery Error: lost the port %s: it went away %s the transfer", port.c_str(),
                    transferring ? "during" : "before");
}

// A loader block that went out whole and was not answered with the completion word: the ROM
// has not taken it, and nothing was started. Counted from 1, as blocks are everywhere else.
void showLoaderNotAcknowledged(UpdaterDisplayInterface& display, const std::string& port,
                               size_t block, size_t blocks) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "The boot ROM on %s did not acknowledge the loader (block %zu of %zu)",
                    port.c_str(), block, blocks);
}

// What keeps a loader file from being written into the chip, before anything is sent: a
// block without bytes would have the ROM jump into RAM that holds nothing of it.
std::string LoaderProblem(const BirdFile& loader) {
    const std::vector<BirdBlock> blocks = loader.FindBlocks(BirdFile::BIRD_BLOCK_LOADER);
    if (blocks.empty()) return "it holds no loader block";
    for (size_t i = 0; i < blocks.size(); i++)
        if (blocks[i].length <= 4)
            return "loader block " + std::to_string(i) + " holds an address and no bytes";
    return "";
}

void showPortError(UpdaterDisplayInterface& display, const std::string& port, int err) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery Error: could not connect to %s ==> [%d, %s]", port.c_str(), err,
                    aError_GetErrorText(static_cast<aErr>(err)));
}

} // namespace

// Why the probe's port did not open (0 when it did), and at which rate it was asked to run.
struct PortOpening {
    int error = 0;
    unsigned rate = 0;
};

static bool _get_fingerprint_lpc(std::string port, unsigned baud, Fingerprint& out,
                                 PortOpening& opening, WaitSpinner& spinner) {
    NXPSerialClass chip;
    chip.stopRequested = turning(spinner);
    int err = chip.Connect(port.c_str(), baud);
    opening = {err, chip.baud};
    if (err != 0) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = chip.Sync()) != 0) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != 0) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; i++)
        out.id[i] = chip.deviceId[i];
    return true;
}

// loader has passed LoaderProblem: every loader block holds bytes after its address.
static aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& loader,
                                      std::string port) {
    // A serial port settles for a second, and a loader takes seconds at its line rate.
    std::optional<WaitSpinner> spinner(std::in_place, display, "Waiting for device");
    SDPLoader engine;
    engine.stopRequested = turning(*spinner);
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader_Interface* transport = nullptr;
    Serial_SDPLoader* serial = nullptr; // the engine owns it
    if (port == "USB")
        transport = new HID_SDPLoader(IMX1050::VID, IMX1050::PID);
    else
        transport = serial = new Serial_SDPLoader(port.c_str());
    if (serial) serial->stopRequested = turning(*spinner);
    engine.setLoader(transport);
    if (engine.init() != 0) {
        spinner.reset();
        if (serial && portUnusable(serial->initError()))
            showPortError(display, port, serial->initError());
        if (serial && serial->initError() == aErrCancel) return aErrCancel;
        if (serial && serial->initError() == aErrConnection) showPortLost(display, port, false);
        if (serial && serial->initError() == aErrTimeout) showChipOutOfStep(display, port);
        return aErrNotReady;
    }

    uint32_t address = 0;
    uint8_t index = 0;
    int err = 0;
    const std::vector<BirdBlock> blocks = loader.FindBlocks(BirdFile::BIRD_BLOCK_LOADER);
    size_t sent = 0; // blocks that went, the one under way among them
    for (const BirdBlock& block : blocks) {
        // Between files the ROM waits for a command: the next run finds it as it was.
        if (interrupted()) return aErrCancel;
        address = bigEndianAt(block.data);
        std::vector<unsigned char> bytes(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", index, bytes.size(),
                 static_cast<int>(address));
        index++;
        sent++;
        if ((err = engine.writeLoader(std::move(bytes), address)) != 0) break;
    }
    if (err == SDPLoader::STOPPED) return aErrCancel;
    if (err != 0) {
        spinner.reset();
        // The first block's status request unanswered: not a byte of the loader went.
        if (serial && serial->portLost())
            showPortLost(display, port, sent > 1 || err != SDPLoader::NOT_ALIVE);
        else if (err == SDPLoader::NOT_ALIVE)
            showChipOutOfStep(display, port);
        else if (err == SDPLoader::NOT_COMPLETED)
            showLoaderNotAcknowledged(display, port, sent, blocks.size());
        return aErrConnection;
    }

    uint32_t entry = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> entries = loader.FindBlocks(BirdFile::BIRD_BLOCK_ENTRY);
    if (!entries.empty() && entries.front().length > 3) entry = bigEndianAt(entries.front().data);
    if (interrupted()) return aErrCancel;
    engine.startLoader(entry);
    return aErrNone;
}

static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                 std::string port, unsigned serial, std::string birdFile,
                                 Fingerprint& out, bool reset) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.StorePath(), "_get_fingerprint_imx");
    if (!store) return false;
    if (serial == 0) serial = DEFAULT_SERIAL_NUMBER;
    UpdaterStoreItem item;
    store->FindDevice(serial, &item);

    std::string loaderName;
    if (!birdFile.empty()) {
        if (serial == DEFAULT_SERIAL_NUMBER) {
            display.message(
                UpdaterDisplayInterface::LEVEL_ERROR,
                "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (item.IsValid()) {
        loaderName = item.Attributes().GetString("LATEST_DOWNLOAD", "");
    } else {
        MutedMessages muted(display);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const unsigned build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            loaderName = std::to_string(build) + ".bird";
            store->FindDevice(serial, &item);
        }
    }

    BirdFile loader;
    const std::string loaderPath = birdFile.empty() ? loaderName : birdFile;
    try {
        loader =
            birdFile.empty() ? item.ReadBirdFile(loaderName.c_str()) : BirdFile(birdFile.c_str());
    } catch (const BirdFile::Unloadable& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Recovery loader %s cannot be used: %s", loaderPath.c_str(),
                        e.why().c_str());
        return false;
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    if (const std::string problem = LoaderProblem(loader); !problem.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Recovery loader %s cannot be used: %s", loaderPath.c_str(),
                        problem.c_str());
        return false;
    }

    if (interrupted() || _transfer_recovery_loader(display, loader, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, static_cast<unsigned char>(0));
    if (_disableEther(module, display) != aErrNone) return false;
    if (!_connect_again(
            display, module, true, [&] { module.discoverAndConnect(USB, serial); },
            CONNECT_ATTEMPTS, CONNECT_INTERVAL_MS, interrupted)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    if (interrupted()) return false;
    SystemClass system;
    system.init(&module, 0);
    for (unsigned char j = 0; j < 4; j++) {
        if (system.getUEI32(systemUniqueIdentifier, j, &out.id[3 - j]) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
    }
    if (reset) system.reset();
    return true;
}

// chip family 2. The chip is connected at the rate its fingerprint was read at: a boot ROM
// keeps the rate of its first sync until it is reset.
static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file,
                                  std::string& port, unsigned baud, Fingerprint&) {
    NXPSerialClass chip;
    chip.stopRequested = interrupted;
    if (int err = chip.Connect(port.c_str(), baud)) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        showPortError(display, port, err);
        return false;
    }
    // The chip is in command mode since the fingerprint read, echoing unless an earlier
    // flashing that failed left its echo off: a sync learns which. A chip that answers it
    // with nothing this client reads as a code is taken as the fingerprint left it.
    if (int err = chip.Sync())
        Log::log(DEBUG_Network, "No second sync with %s [%d, %s]; echo taken as on\n", port.c_str(),
                 err, aError_GetErrorText(static_cast<aErr>(err)));
    std::vector<NXPFirmwareBlock> blocks;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)) {
        const size_t size = block.length < 4 ? 0 : block.length - 4;
        blocks.push_back({block.address, block.data + (size ? 4 : 0), size});
    }
    return NXPSerialFlash(chip, blocks, display, file.Path().c_str());
}

// chip family 1: the recovery loader runs and answers over USB.
static bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned serial,
                                  bool ueiBytes) {
    Module module(0, static_cast<unsigned char>(0));
    aErr err = _disableEther(module, display);
    if (err == aErrNone) {
        const bool connected = _connect_again(
            display, module, false,
            [&] {
                module.discoverAndConnect(USB, DEFAULT_SERIAL_NUMBER);
                // Serial number 0 would take whichever module comes first and flash it.
                if (!module.isConnected() && serial != 0 && serial != DEFAULT_SERIAL_NUMBER)
                    module.discoverAndConnect(USB, serial);
            },
            CONNECT_ATTEMPTS, CONNECT_INTERVAL_MS, interrupted);
        if (!connected) {
            if (interrupted()) return false;
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not connect to device");
            return false;
        }
        err = _transfer_firmware(display, module, file, false, ueiBytes);
    }
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, unsigned serial,
                              std::string birdFile, unsigned baud, bool reset) {
    RecoveryInterrupt guard;
    PortOpening opening;
    bool read = false;
    {
        // A chip that does not answer keeps the probe waiting for seconds.
        WaitSpinner spinner(*display, "Waiting for device");
        read = _get_fingerprint_lpc(port, baud, out, opening, spinner);
    }
    if (portUnusable(opening.error)) showPortError(*display, port, opening.error);
    // The i.MX road opens the same port at its own rate: a port that is busy, or that
    // refused that very rate, would only fail it again.
    const bool imxCanOpen = opening.error != aErrBusy && !(opening.error == aErrConfiguration &&
                                                           opening.rate == Serial_SDPLoader::BAUD);
    if (read) {
        chipFamily = 2;
    } else if (!interrupted() && imxCanOpen) {
        chipFamily = 1;
        read = _get_fingerprint_imx(*display, *this, port, serial, birdFile, out, reset);
    }
    if (interrupted() && guard.outermost()) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Fingerprint read interrupted by %s",
                         RecoveryInterrupt::name(RecoveryInterrupt::raised()));
        return false;
    }
    return read;
}

bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                               std::string birdFile, bool) {
    RecoveryInterrupt guard;
    const auto stopped = [this] {
        if (!interrupted()) return false;
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery interrupted by %s",
                         RecoveryInterrupt::name(RecoveryInterrupt::raised()));
        return true;
    };
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    // At the flashing rate: an LPC boot ROM locks the rate of its first sync until reset.
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, baud, false)) {
        if (stopped()) return false;
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not get Device Identifier");
        return false;
    }
    if (stopped()) return false;

    unsigned recoveryBuild = 0;
    if (birdFile.empty()) {
        unsigned named = 0;
        // A server that names no module, or module 0, leaves nothing to ask it for.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.id, &named, &recoveryBuild,
                                                  serverURL.c_str()) ||
            named == 0) {
            display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                             "Failed to retrieve recovery information from Keldoran server");
            return false;
        }
        serial = named;
        if (build != 0) recoveryBuild = build;
    }

    if (stopped()) return false;
    BirdFile file;
    try {
        file = load_bird("Recovering", birdFile, serial, recoveryBuild, true);
    } catch (const std::runtime_error&) {
        // A download that Ctrl-C ended has left nothing to load.
        if (stopped()) return false;
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
        return false;
    }
    if (file.HasSerialOffsets()) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Updater does not support offline recovery");
        return false;
    }
    if (stopped()) return false;

    bool result = false;
    if (chipFamily == 1)
        result = _recover_firmware_imx(*display, file, serial, ueiBytesLoad);
    else if (chipFamily == 2)
        result = _recover_firmware_lpc(*display, file, port, baud, fingerprint);
    // A chip that was started runs its new firmware, whatever signal came at the very end.
    if (!result) stopped();
    display->message(UpdaterDisplayInterface::LEVEL_INFO, "Update time: %.4f sec",
                     static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}
