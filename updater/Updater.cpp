/*
 * Holds the Updater's settings and the shared helpers its operations use. Failures from opening
 * the store or saving a device's attributes are turned into error lines on the display. The
 * helpers also turn off a module's network settings and retry connecting to a module. WaitSpinner
 * sleeps in short steps, checks a stop test between steps and turns the spinner on the display at
 * a steady rate.
 */
#include "Updater.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "Log.h"
#include "RecoveryInterrupt.h"
#include "Tessaform-C.h"
#include "UpdaterInternal.h"
#include "aTime.h"
#include "path.h"

// A null URL or path is kept as an empty string. The wait settings start at the updater_detail and
// UpdaterEntity defaults until Set_Connect_Wait or Set_Reboot_Wait changes them.
Updater::Updater(const char* url, const char* path, UpdaterDisplayInterface& shown)
    : serverURL(url != nullptr ? url : ""), storePath(path != nullptr ? path : ""), display(&shown),
      connectAttempts(updater_detail::CONNECT_ATTEMPTS),
      connectIntervalMs(updater_detail::CONNECT_INTERVAL_MS),
      rebootRounds(UpdaterEntity::REBOOT_WAIT_ROUNDS),
      rebootRoundMs(UpdaterEntity::REBOOT_ROUND_MS) {}

Updater::~Updater() = default;

void Updater::Set_Connect_Wait(unsigned attempts, unsigned intervalMs) {
    connectAttempts = attempts;
    connectIntervalMs = intervalMs;
}

void Updater::Set_Reboot_Wait(unsigned rounds, unsigned roundMs) {
    rebootRounds = rounds;
    rebootRoundMs = roundMs;
}

namespace updater_detail {

// If the store's constructor throws std::runtime_error, the error is shown with the caller's label
// and null is returned. Any other exception passes through.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& path, const char* label) {
    try {
        return std::make_unique<UpdaterStore>(path.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", label, e.what());
        return nullptr;
    }
}

bool _record_attributes(UpdaterDisplayInterface& display, UpdaterStore& store,
                        UpdaterStoreItem& item, uint32_t serial,
                        const std::map<std::string, std::string>& entries) {
    // A device the store did not hold has an item without an attribute file; a save through
    // it would write ".settings" wherever the program happens to run.
    if (!item.IsValid()) {
        try {
            item = store.AddDevice(serial);
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_Updater, "Could not add the device to the store: %s\n", e.what());
        }
    }
    // If the item is still invalid, for example because AddDevice threw, the save is attempted
    // anyway, and a failure is reported below.
    if (item.RecordAttributes(entries)) return true;
    // Builds the path shown in the error. If the item has no path, the device's directory under
    // the store base is named instead.
    const std::string directory =
        item.IsValid()
            ? item.Path()
            : BuildPath(store.BasePath(), UpdaterStore::DeviceName(serial).c_str(), nullptr);
    const std::string settings =
        BuildPath(directory.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    // entries must not be empty. The value logged belongs to the smallest key, because std::map
    // keeps its keys in order.
    Log::log(DEBUG_Updater, "Could not record %s.\n", entries.begin()->second.c_str());
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not save %s", settings.c_str());
    return false;
}

// Turns off the network and its fallback and limits the module to local use. The setConfig result
// is returned and shown on failure.
aErr _disableEther(Keldoran::Tessaform::Module& module, UpdaterDisplayInterface& display) {
    Keldoran::Tessaform::aWeaveConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    const aErr result = module.setConfig(config);
    if (result != aErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to SET network configuration");
    return result;
}

bool _connect_again(UpdaterDisplayInterface& display, Keldoran::Tessaform::Module& module,
                    bool refreshUsb, const std::function<void()>& attempt, unsigned attempts,
                    unsigned intervalMs, const std::function<bool()>& stop) {
    WaitSpinner spinner(display, "Waiting for device");
    // If attempts is 0, this returns false without trying.
    for (unsigned i = 0; i < attempts; i++) {
        if (stop && stop()) return false;
        // A link that came up and dropped in an earlier attempt still holds its id, and a
        // held id refuses every later attempt without trying; it also holds its USB handle.
        module.disconnect();
        // With i counting from 0, the libusb context is reset before the 3rd, 6th, 9th and later
        // attempts (i = 2, 5, 8).
        if (refreshUsb && (i + 1) % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Tessaform_libusb_exit();
        }
        spinner.turn();
        attempt();
        if (module.isConnected()) return true;
        // Also runs after the last failed attempt, so a full failure takes about attempts ×
        // intervalMs. A stop cuts the pause short, and the next loop turn returns false.
        spinner.sleep(intervalMs, stop);
    }
    return false;
}

WaitSpinner::WaitSpinner(UpdaterDisplayInterface& display, const char* label)
    : display_(display), label_(label) {}

WaitSpinner::~WaitSpinner() {
    display_.update_spinner(false, label_);
}

// done is checked before each step, so it can end the wait at once. If ms is 0, the result is
// false unless done holds. Example: ms=50 and pollMs=20 give steps of 20, 20 and 10, with the
// spinner turning at the end.
bool WaitSpinner::sleep(unsigned ms, const std::function<bool()>& done, unsigned pollMs) {
    pollMs = std::max(pollMs, 1u);
    unsigned slept = 0;
    unsigned sinceFrame = 0;
    for (;;) {
        if (done && done()) return true;
        if (slept >= ms) return false;
        const unsigned step = std::min(pollMs, ms - slept);
        aTime_MSSleep(step);
        slept += step;
        sinceFrame += step;
        if (sinceFrame >= FRAME_MS || slept >= ms) {
            turn();
            sinceFrame = 0;
        }
    }
}

bool WaitSpinner::until(const std::function<bool()>& done, unsigned pollMs) {
    bool stopped = false;
    // done is tested first, so the interrupt is recorded only when done does not yet hold.
    const auto ended = [&] { return done() || (stopped = interrupted()); };
    // A sleep as long as the largest unsigned value ends with false. The loop then starts another,
    // so the wait ends only when done holds or an interrupt arrives.
    while (!sleep(std::numeric_limits<unsigned>::max(), ended, pollMs)) {
    }
    return !stopped;
}

bool WaitSpinner::interrupted() {
    return RecoveryInterrupt::raised() != 0;
}

} // namespace updater_detail
