// What the Updater's operations, split over several sources, share: the constants and the
// functions every road uses. Not part of the library's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"

namespace updater_detail {

// Attempts to reach a module again after a loader has been started or booted, and the pause
// after each failed one.
constexpr unsigned CONNECT_ATTEMPTS = 15;
constexpr unsigned CONNECT_INTERVAL_MS = 1000;
// Tries per firmware block.
constexpr unsigned BLOCK_RETRIES = 5;
// System-entity option that yields a chip's unique-id words.
constexpr uint8_t systemUniqueIdentifier = 39;
// The serial number of a module that runs a loader without an identity of its own.
constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xDEADDEAD;

// Empty, with an error line naming `label`, when the store cannot be opened.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& path, const char* label);
// Sets the entries in the device's attribute file (UpdaterStoreItem::RecordAttributes); an
// item without one is first made the device's. The operation's work is done either way, so a
// failure only shows the error "Could not save <file>" and gives false.
bool _record_attributes(UpdaterDisplayInterface& display, UpdaterStore& store,
                        UpdaterStoreItem& item, uint32_t serial,
                        const std::map<std::string, std::string>& entries);
// No local packet server and no fallback for the module's links; before its first connect.
aErr _disableEther(Keldoran::Tessaform::Module& module, UpdaterDisplayInterface& display);

// The firmware blocks through the upgrade protocol, then the reboot, whose wait for the link to
// drop lasts up to rebootRounds rounds of rebootRoundMs (update and recovery).
aErr _transfer_firmware(UpdaterDisplayInterface& display, Keldoran::Tessaform::Module& module,
                        BirdFile& file, bool noWaitOnReboot, bool ueiBytes,
                        unsigned rebootRounds = UpdaterEntity::REBOOT_WAIT_ROUNDS,
                        unsigned rebootRoundMs = UpdaterEntity::REBOOT_ROUND_MS);

// Up to `attempts` rounds of `attempt`, intervalMs apart, until `module` is connected, with the
// spinner turning; with `refreshUsb` libusb's context is made anew every third round, since a
// module that has just re-enumerated can stay unseen by the old one. `stop`, when given and
// true before a round or during a pause, gives up at once.
bool _connect_again(UpdaterDisplayInterface& display, Keldoran::Tessaform::Module& module,
                    bool refreshUsb, const std::function<void()>& attempt,
                    unsigned attempts = CONNECT_ATTEMPTS, unsigned intervalMs = CONNECT_INTERVAL_MS,
                    const std::function<bool()>& stop = nullptr);

// The display's spinner over a wait that may last seconds, so that a user sees the program is
// waiting and not hung; every road waits through it. Main thread only, as every display; the
// line is erased at the end.
class WaitSpinner {
  public:
    static constexpr unsigned FRAME_MS = 100;

    WaitSpinner(UpdaterDisplayInterface& display, const char* label);
    ~WaitSpinner();
    WaitSpinner(const WaitSpinner&) = delete;
    WaitSpinner& operator=(const WaitSpinner&) = delete;

    void turn() { display_.update_spinner(true, label_); }
    // Sleeps up to ms in steps of pollMs, a frame about every FRAME_MS; true as soon as `done`
    // holds (looked at before every step), false when the time ran out.
    bool sleep(unsigned ms, const std::function<bool()>& done = nullptr,
               unsigned pollMs = FRAME_MS);
    // A wait without an end of its own: true as soon as `done` holds, false once the road is
    // interrupted (a signal latched by a live RecoveryInterrupt); both are looked at every
    // pollMs.
    bool until(const std::function<bool()>& done, unsigned pollMs = FRAME_MS);
    // Whether a signal has been latched for the road.
    static bool interrupted();

  private:
    UpdaterDisplayInterface& display_;
    const char* label_;
};

} // namespace updater_detail
