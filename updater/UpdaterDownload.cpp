// Downloads from the update server into the local store, and the build lists of the server
// and of the store.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HTTPRequest.h"
#include "Log.h"
#include "RecoveryInterrupt.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "base64.h"

using updater_detail::_createUpdaterStore;
using updater_detail::_record_attributes;
using updater_detail::WaitSpinner;

namespace {

constexpr const char* KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
constexpr const char* KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
constexpr const char* BIRD_SUFFIX = ".bird";
constexpr const char* SPINNER_LABEL = "Downloading";
// The download's result, and the signal latch, are looked at this often.
constexpr unsigned POLL_MS = 20;

// A build number from its decimal text, keeping the low 32 bits. stoul alone would take
// "12x" as 12 and fetch a build nobody asked for, so the whole text must be the number.
// Throws std::invalid_argument or std::out_of_range.
uint32_t _to_build(const std::string& text) {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 10);
    if (used != text.size()) throw std::invalid_argument("trailing characters");
    return static_cast<uint32_t>(value);
}

bool _parse_build(const std::string& text, uint32_t& build) {
    try {
        build = _to_build(text);
        return true;
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return false;
}

// As _parse_build for a text from the server, whose faults are logged and never shown. A line
// of a reply with CR LF ends keeps its carriage return, which ends the number as a line feed
// would: without this such a server's latest build would read as no build at all.
bool _server_build(const std::string& text, uint32_t& build) {
    const bool carriageReturn = !text.empty() && text.back() == '\r';
    if (_parse_build(carriageReturn ? text.substr(0, text.size() - 1) : text, build)) return true;
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return false;
}

// Whether the server lists the build. Keys that are not build numbers name no build.
bool _valid_build(unsigned serial, unsigned build, const char* serverURL,
                  const UpdateServerRequest::StopAsk& stop = {}) {
    UpdateServerRequest::BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverURL, stop)) return false;
    for (const auto& entry : builds) {
        uint32_t listed = 0;
        if (_server_build(entry.first, listed) && listed == build) return true;
    }
    return false;
}

// The work of the download thread: one request, its result through the promise and its
// payload into the string, both of which the caller keeps until the thread is joined. cancel
// ends the request early.
struct DownloadTask {
    const Updater* updater;
    std::promise<bool>* result;
    uint32_t serial;
    std::string firmware;
    std::string build;
    std::string* payload;
    bool noCal;
    bool* tooLarge; // written before the result is set, read after it
    const std::atomic<bool>* cancel;

    void operator()() {
        const std::atomic<bool>* stop = cancel;
        result->set_value(UpdateServerRequest::GetBuild(
            serial, firmware.c_str(), build.c_str(), *payload, updater->ServerURL().c_str(), noCal,
            tooLarge, [stop] { return stop->load(); }));
    }
};

// How a download ends: fetched (or not), or stopped by a signal.
enum class Fetch { Done, Failed, Interrupted };

// Runs the task on a thread of its own while the spinner turns. A signal latched meanwhile
// cancels the request, which then ends within about a second; the thread is always joined.
Fetch _fetch(UpdaterDisplayInterface& display, DownloadTask task) {
    std::atomic<bool> cancel{false};
    std::promise<bool> promise;
    std::future<bool> future = promise.get_future();
    task.result = &promise;
    task.cancel = &cancel;
    std::thread download(std::move(task));
    {
        WaitSpinner spinner(display, SPINNER_LABEL);
        spinner.turn();
        const auto arrived = [&future] {
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        if (!spinner.until(arrived, POLL_MS)) cancel = true;
    }
    const bool fetched = future.get();
    download.join();
    if (cancel) return Fetch::Interrupted;
    return fetched ? Fetch::Done : Fetch::Failed;
}

// What a download is found to be before it replaces anything.
enum class Check { Good, NotBird, TooLarge, NoFirmware, OtherBuild };

// Whether the file loads as the store will load it for an update, and is the build asked for:
// something to send (firmware or loader blocks; an i.MX recovery loader has only the latter),
// and a descriptor, when it has one that names a build, naming that one (named is set).
Check _check_download(const char* path, uint32_t build, uint32_t& named) {
    if (!BirdFile::VerifyFile(path)) return Check::NotBird;
    try {
        BirdFile loaded(path);
        named = loaded.GetBuild();
        if (loaded.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE).empty() &&
            loaded.FindBlocks(BirdFile::BIRD_BLOCK_LOADER).empty())
            return Check::NoFirmware;
        return named != 0 && named != build ? Check::OtherBuild : Check::Good;
    } catch (const BirdFile::TooLarge& e) {
        Log::log(DEBUG_Updater, "Could not load birdfile: %s - %s (image too large)\n", path,
                 e.what());
        return Check::TooLarge;
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Could not load birdfile: %s - %s\n", path, e.what());
        return Check::NotBird;
    }
}

// The error line of a download refused for what it is.
void _show_refusal(UpdaterDisplayInterface& display, Check check, uint32_t build, uint32_t named) {
    const auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
    switch (check) {
    case Check::TooLarge:
        display.message(ERROR,
                        "Build %u from the server is too large: its image is over %llu "
                        "bytes; not stored",
                        build, static_cast<unsigned long long>(BirdFile::MAX_IMAGE_SIZE));
        break;
    case Check::NoFirmware:
        display.message(ERROR, "Build %u from the server holds no firmware; not stored", build);
        break;
    case Check::OtherBuild:
        display.message(ERROR, "Build %u from the server is build %u; not stored", build, named);
        break;
    default:
        display.message(ERROR, "Build %u from the server is not a valid BIRD file; not stored",
                        build);
    }
}

} // namespace

unsigned Updater::Download_Firmware(unsigned serial, std::string buildText, bool override,
                                    bool noCal) {
    // Ctrl-C stops the download and leaves the store as it was; inside a recovery, the
    // recovery's own guard latches it and names it.
    RecoveryInterrupt guard;
    const auto interrupted = [&] {
        if (guard.outermost())
            display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Download interrupted by %s",
                             RecoveryInterrupt::name(RecoveryInterrupt::raised()));
        return 0u;
    };
    uint32_t build = 0;
    if (!buildText.empty() && !_parse_build(buildText, build)) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serial == 0) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Serial Number must be non-zero");
        return 0;
    }
    const char* url = serverURL.c_str();
    // The requests before the download are short, unless the server is slow to answer.
    const auto stop = [] { return WaitSpinner::interrupted(); };
    if (!UpdateServerRequest::ping(url, stop)) {
        if (stop()) return interrupted();
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", url);
        return 0;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(*display, storePath, "Download_Firmware");
    if (!store) return 0;

    UpdaterStoreItem item;
    if (!store->FindDevice(serial, &item)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            item = store->AddDevice(serial);
        } catch (const std::runtime_error&) {
            display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                             "Could not create directory for storing BIRD file");
            return 0;
        }
    }

    std::string latest;
    std::string firmware;
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, url, stop)) {
        if (stop()) return interrupted();
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "No build information for device");
        return 0;
    }
    if (build == 0) _server_build(latest, build);

    display->message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving build %u", build);
    if (override) {
        display->message(UpdaterDisplayInterface::LEVEL_INFO,
                         "Override specified, skipping validation of build %u", build);
    } else {
        display->message(UpdaterDisplayInterface::LEVEL_INFO, "Validating build %u with server",
                         build);
        if (!_valid_build(serial, build, url, stop)) {
            if (stop()) return interrupted();
            display->message(UpdaterDisplayInterface::LEVEL_ERROR, "No valid build %u", build);
            return 0;
        }
        display->message(UpdaterDisplayInterface::LEVEL_INFO, "Build %u is valid", build);
    }
    if (stop()) return interrupted();

    buildText = std::to_string(build);
    std::string payload;
    bool tooLarge = false;
    const Fetch fetched = _fetch(*display, DownloadTask{this, nullptr, serial, firmware, buildText,
                                                        &payload, noCal, &tooLarge, nullptr});
    if (fetched == Fetch::Interrupted) return interrupted();
    if (fetched == Fetch::Failed)
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Download failed");
    if (tooLarge)
        display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Build %u is too large: the server's reply is over %zu bytes", build,
                         HTTPRequest::GetLimits().maxResponseBytes);

    if (payload.empty()) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // Decoded where it arrived: a large build is then held once, not as text and bytes.
    size_t length = 0;
    if (!base64_decode_in_place(payload.data(), payload.size(), &length)) {
        // Storing nothing yet reporting the build would have the next -U pick an old file.
        display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Failed to retrieve a valid BIRD file");
        return 0;
    }
    const std::string fileName = buildText + BIRD_SUFFIX;
    const std::string when = KeyValueStore::NowText();
    // A file that would not load, or is not the build asked for, must not replace a stored
    // build that is. The bytes are on disk when it is loaded, and the loading needs the
    // memory they took.
    Check check = Check::Good;
    uint32_t named = 0;
    const auto accept = [&payload, &check, &named, build](const char* temporary) {
        std::string().swap(payload);
        check = _check_download(temporary, build, named);
        return check == Check::Good;
    };
    if (stop()) return interrupted();
    const aErr written = item.WriteFile(
        fileName.c_str(), reinterpret_cast<const uint8_t*>(payload.data()), length, accept);
    if (written == aErrParse) {
        _show_refusal(*display, check, build, named);
        return 0;
    }
    if (written != aErrNone) {
        // The attributes would otherwise name a file that is not there.
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to write file with %d",
                         written);
        return 0;
    }
    _record_attributes(*display, *store, item, serial,
                       {{KEY_LATEST_DOWNLOAD, fileName}, {KEY_LAST_DOWNLOAD_DATE, when}});
    return build;
}

unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string buildText, bool override) {
    uint32_t build = 0;
    _server_build(buildText, build);
    unsigned serial = 0;
    unsigned named = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.id, &serial, &named, serverURL.c_str())) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Failed to retrieve recovery information from Keldoran update server");
        return 0;
    }
    if (build == 0) build = named;
    return Download_Firmware(serial, std::to_string(build), override, false);
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned serial, bool* failed) {
    UpdateServerRequest::BuildList builds;
    const char* url = serverURL.c_str();
    if (failed) *failed = true;
    if (!UpdateServerRequest::ping(url)) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", url);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve builds for %08X",
                         serial);
        return builds;
    }
    if (failed) *failed = false;
    return builds;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned serial) {
    std::map<std::string, std::string> builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(*display, storePath, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        const std::string& name = item.Name();
        std::string key = name.substr(0, name.find(BIRD_SUFFIX));
        std::string version;
        if (item.IsValid()) {
            const std::string path = item.BasePath() + "/" + name;
            if (BirdFile::VerifyFile(path.c_str())) {
                try {
                    version = BirdFile(path.c_str()).GetVersion();
                } catch (const std::runtime_error& e) {
                    // One damaged file must not hide the others from the listing.
                    Log::log(DEBUG_Updater, "Could not load birdfile: %s - %s\n", path.c_str(),
                             e.what());
                }
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n",
                             path.c_str());
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(std::move(key), std::move(version));
    }
    return builds;
}
