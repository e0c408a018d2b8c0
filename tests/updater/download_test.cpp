// Downloads from the fixture update server into a store of the test's own, and the build lists
// of the server and the store: every request sent, the stored file and its attributes, the
// spinner, and the exact lines of every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "FixtureUpdateServer.h"
#include "HttpLimits.h"
#include "KeyValueStore.h"
#include "LogCapture.h"
#include "RecordingDisplay.h"
#include "TempDir.h"
#include "Updater.h"
#include "UpdaterStore.h"

namespace {

namespace fs = std::filesystem;
using tftest::BirdImage;
using tftest::FIXTURE_SERIAL;
using tftest::FixtureUpdateServer;
using Strings = std::vector<std::string>;
using BuildMap = std::map<std::string, std::string>;

// The fixture server records each request path as sent, and these are compared as exact strings,
// so the order of the query keys and the trailing ampersand both matter. The serial appears as
// eight uppercase hex digits.
const std::string PING = "/cgi/u?op=hi&rv=2&";
const std::string QUERY = "/cgi/u?op=qu&sn=000012AB&";
const std::string LIST = "/cgi/u?op=builds&sn=000012AB&";
// The request for one build. Its keys run in alphabetical order like the others, and fw=F matches
// the "firmware": "F" entry that the builds lists in these tests give the device.
std::string birdRequest(const std::string& build) {
    return "/cgi/u?bld=" + build + "&fw=F&no_cal=false&op=bird&sn=000012AB&";
}
// A serial the fixture server has no entry for. Requests spell it 00005555, as the unknown-device
// cases expect.
constexpr unsigned UNKNOWN_SERIAL = 0x5555;
// Checks only the shape of a date such as "Mon Jan  1 00:00:00 2024", because the real value
// changes with each run. The day field allows a leading space for days below ten.
const char* const CTIME_PATTERN =
    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

// A whole BIRD file whose descriptor carries the given version. The local-listing test writes
// these under build names so that each listed version can be traced back to the file it came from.
tftest::Bytes birdBytes(const std::string& version) {
    return tftest::birdFile(BirdImage()
                                .firmware(0x1000, tftest::randomBytes(300, 5))
                                .descriptor("1", version, "000012AB", "MODEL")
                                .image());
}

// Each test gets its own temporary home, with the store under home/updater. Nothing exists on disk
// until a test or the updater creates it.
class Download : public testing::Test {
  protected:
    // Replaces both the server and the updater. A new server starts with an empty request record,
    // and the updater must be rebuilt because it is bound to the server's URL. Loops call this
    // once per case for that reason.
    void start(FixtureUpdateServer::Options options = {}) {
        server = std::make_unique<FixtureUpdateServer>(options);
        makeUpdater(store);
    }
    // The path may be any path. Tests pass a plain file here to make opening the store fail. With
    // no server yet, the updater gets a fixed local URL instead.
    void makeUpdater(const std::string& path) {
        updater = std::make_unique<Updater>(server ? server->url().c_str() : "http://127.0.0.1:9",
                                            path.c_str(), display);
    }
    // The tests rely on UpdaterStore::DeviceName giving "000012AB" for the fixture serial: the
    // store test writes a file at updater/000012AB to block that directory.
    std::string device(unsigned serial = FIXTURE_SERIAL) const {
        return store + "/" + UpdaterStore::DeviceName(serial);
    }
    // What the device's attribute file holds now; nothing when it has none.
    std::map<std::string, std::string> attributes(unsigned serial = FIXTURE_SERIAL) const {
        // Read afresh on every call, so a copy taken before a download can be compared with the
        // state after it.
        const std::string path = device(serial) + "/" + KeyValueStore::DEFAULT_FILENAME;
        // A missing file reads as an empty map rather than being opened. A device without
        // attributes therefore compares equal only to another empty state.
        if (!fs::exists(path)) return {};
        return KeyValueStore(path.c_str()).Entries();
    }
    // A device directory whose attributes already name an earlier download.
    void seedEarlierDownload() {
        // The device directory must exist before an attributes file can be written inside it.
        UpdaterStore(store.c_str()).AddDevice(FIXTURE_SERIAL);
        KeyValueStore earlier((device() + "/" + KeyValueStore::DEFAULT_FILENAME).c_str());
        // These two values are the "before" state that the failure tests expect to find unchanged.
        // Any download that wrongly records itself would replace LATEST_DOWNLOAD.
        earlier.Add("LATEST_DOWNLOAD", "76.bird");
        earlier.Add("LAST_DOWNLOAD_DATE", "Mon Jan  1 00:00:00 2024");
        earlier.Save(nullptr);
    }
    // The loops share one display, so each case starts from empty lines and zero spinner counts
    // and checks only its own output. Server requests are reset separately, by start().
    void clearDisplay() {
        display.infos.clear();
        display.errors.clear();
        display.spins = 0;
        display.spinnerStops = 0;
    }
    std::string storedFile(const std::string& name) const {
        return tftest::readFile(device() + "/" + name);
    }

    // home is declared before store, and members are initialised in declaration order, so store
    // can be built from home's path.
    tftest::TempDir home;
    const std::string store = home / "updater";
    tftest::RecordingDisplay display;
    // Stays null until start() runs. makeUpdater checks it for that reason.
    std::unique_ptr<FixtureUpdateServer> server;
    std::unique_ptr<Updater> updater;
};

TEST_F(Download, StoresTheBuildAskedForOrTheLatestWithItsAttributes) {
    struct Case {
        const char* text;
        unsigned build;
        std::string payload;
    };
    // An empty text and "0" both ask for the latest build, which the fixture lists as 77. "76"
    // asks for an older listed build, which has its own payload.
    const Case cases[] = {
        {"", 77, tftest::fixturePayload()},
        {"0", 77, tftest::fixturePayload()},
        {"76", 76, tftest::fixtureBird("76", "2.9.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("build text '") + c.text + "'");
        // Each case starts with no store at all, so the attributes checked afterwards come only
        // from this download.
        fs::remove_all(store);
        clearDisplay();
        start();
        const std::string build = std::to_string(c.build);

        EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, c.text, false, false), c.build);
        // A plain download makes four requests in this order: ping, device query, build list, and
        // finally the file for the resolved build number.
        EXPECT_EQ(server->requests(), (Strings{PING, QUERY, LIST, birdRequest(build)}));
        EXPECT_EQ(storedFile(build + ".bird"), c.payload);
        auto stored = attributes();
        EXPECT_EQ(stored["LATEST_DOWNLOAD"], build + ".bird");
        EXPECT_TRUE(std::regex_match(stored["LAST_DOWNLOAD_DATE"], std::regex(CTIME_PATTERN)))
            << stored["LAST_DOWNLOAD_DATE"];
        EXPECT_EQ(display.infos, (Strings{"Retrieving build " + build,
                                          "Validating build " + build + " with server",
                                          "Build " + build + " is valid"}));
        EXPECT_EQ(display.errors, Strings{});
        // The spinner may turn any number of times depending on timing, but it must be stopped
        // exactly once.
        EXPECT_GE(display.spins, 1);
        EXPECT_EQ(display.spinnerStops, 1);
    }
}

TEST_F(Download, ReplacesAnEarlierFileOfTheSameBuild) {
    start();
    seedEarlierDownload();
    tftest::TempDir scratch;
    // The seeded old 77.bird must be overwritten by the download, not kept beside it.
    fs::copy_file(scratch.write("old", "an older 77"), device() + "/77.bird");
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 77u);
    EXPECT_EQ(storedFile("77.bird"), tftest::fixturePayload());
    EXPECT_EQ(attributes()["LATEST_DOWNLOAD"], "77.bird");
    // The download is expected to write through a file whose name contains .tmp. None may remain
    // once the final file is in place.
    for (const auto& entry : fs::directory_iterator(device()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "no temporary file is left: " << entry.path();
}

// A slow answer keeps the spinner turning while the main thread waits.
TEST_F(Download, SpinnerTurnsUntilTheAnswerArrives) {
    // The fault delays only the answer for the build file. More than one spin shows that the
    // spinner kept turning during that wait.
    start({.fault = "slow-bird=0.8"});
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 77u);
    EXPECT_GT(display.spins, 1);
    EXPECT_EQ(display.spinnerStops, 1);
}

TEST_F(Download, OverrideRequestsABuildTheServerDoesNotList) {
    start();
    // With override on, the build list is not fetched, so build 99, which the server lacks, is
    // requested directly. The failure then comes from the download itself, giving two error lines
    // and no file.
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "99", true, false), 0u);
    EXPECT_EQ(server->requests(), (Strings{PING, QUERY, birdRequest("99")}))
        << "the list is never asked for";
    EXPECT_EQ(display.infos, (Strings{"Retrieving build 99",
                                      "Override specified, skipping validation of build 99"}));
    EXPECT_EQ(display.errors, (Strings{"Download failed", "Failed to retrieve a valid BIRD file"}));
    EXPECT_EQ(display.spinnerStops, 1);
    EXPECT_FALSE(fs::exists(device() + "/99.bird"));

    clearDisplay();
    // Override does not stand in the way of a build the server does have: build 100 is fetched and
    // stored.
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "100", true, false), 100u)
        << "a listed build with override";
    EXPECT_EQ(storedFile("100.bird"), tftest::fixtureBird("100", "2.12.10"));
}

TEST_F(Download, RefusesBeforeAnyRequest) {
    struct Case {
        unsigned serial;
        const char* text;
        const char* error;
    };
    // Trailing letters, leading letters and a number beyond the unsigned range all give the same
    // message. A zero serial is refused whether the build text is empty or valid.
    const Case cases[] = {
        {FIXTURE_SERIAL, "12x", "Build number '12x' must be an number"},
        {FIXTURE_SERIAL, "x12", "Build number 'x12' must be an number"},
        {FIXTURE_SERIAL, "99999999999999999999999",
         "Build number '99999999999999999999999' must be an number"},
        {0, "", "Serial Number must be non-zero"},
        {0, "77", "Serial Number must be non-zero"},
    };
    // start() is called once outside the loop, so the request record builds up over every case and
    // must still be empty at the end.
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        clearDisplay();
        EXPECT_EQ(updater->Download_Firmware(c.serial, c.text, true, false), 0u);
        EXPECT_EQ(display.errors, Strings{c.error});
        EXPECT_EQ(display.infos, Strings{});
    }
    EXPECT_EQ(server->requests(), Strings{});
    EXPECT_FALSE(fs::exists(store)) << "not even the store is opened";
}

// Each failure ends with its own line, and what the store held before stays as it was.
TEST_F(Download, FailuresLeaveTheStoreAsItWas) {
    struct Case {
        const char* name;
        std::string fault;
        unsigned serial;
        std::string text;
        Strings requests;
        Strings errors;
    };
    // The expected errors may contain the placeholder %URL%, because the server's URL is known
    // only after start().
    const Case cases[] = {
        {"server refuses the ping",
         "404",
         FIXTURE_SERIAL,
         "77",
         {PING},
         {"Server request failed for %URL%"}},
        {"unknown device",
         "",
         UNKNOWN_SERIAL,
         "",
         {PING, "/cgi/u?op=qu&sn=00005555&"},
         {"No build information for device"}},
        {"build not listed", "", FIXTURE_SERIAL, "99", {PING, QUERY, LIST}, {"No valid build 99"}},
        {"payload is no Base64",
         "bad-length",
         FIXTURE_SERIAL,
         "77",
         {PING, QUERY, LIST, birdRequest("77")},
         {"Failed to retrieve a valid BIRD file"}},
        {"answer cut short",
         "reset",
         FIXTURE_SERIAL,
         "77",
         {PING},
         {"Server request failed for %URL%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store);
        clearDisplay();
        start({.fault = c.fault});
        seedEarlierDownload();
        const auto before = attributes();
        Strings errors;
        for (std::string e : c.errors) {
            // 5 is the length of "%URL%".
            if (auto at = e.find("%URL%"); at != std::string::npos) e.replace(at, 5, server->url());
            errors.push_back(e);
        }

        // In the unknown-device case the text is empty, so the check at the end looks for a file
        // named ".bird" in the fixture device's directory, where no download may leave one.
        EXPECT_EQ(updater->Download_Firmware(c.serial, c.text, false, false), 0u);
        EXPECT_EQ(display.errors, errors);
        EXPECT_EQ(server->requests(), c.requests);
        EXPECT_EQ(attributes(), before);
        EXPECT_FALSE(fs::exists(device() + "/" + c.text + ".bird"));
    }
}

// A file that cannot be written is a failed download: the attributes must not name it.
TEST_F(Download, FailedWriteIsAFailureAndRecordsNothing) {
    start();
    seedEarlierDownload();
    // A directory under the build's file name makes storing the file fail. That failure must leave
    // the seeded attributes unchanged and the directory in place.
    fs::create_directory(device() + "/77.bird"); // nothing can be renamed over it
    const auto before = attributes();
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 0u);
    // The whole line is matched exactly, including its trailing number.
    EXPECT_EQ(display.errors, Strings{"Failed to write file with 6"});
    EXPECT_EQ(attributes(), before);
    EXPECT_TRUE(fs::is_directory(device() + "/77.bird"));
}

// A stored build is replaced only by a file that loads and is the build asked for: anything
// else from the server leaves the old file and the attributes as they were, with a line that
// says what it was.
TEST_F(Download, RefusesAFileThatIsNotTheBuildAskedFor) {
    // good is the existing 81.bird that every case must leave byte for byte. cut is that same file
    // with its last 10 bytes removed.
    const std::string good = tftest::fixtureBird("81", "2.10.4");
    std::string cut = good;
    cut.resize(good.size() - 10);
    const std::string notBird = "Build 81 from the server is not a valid BIRD file; not stored";
    struct Case {
        const char* name;
        std::string payload;
        std::string error;
    };
    // Every case is a payload the server returns for build 81. Each is caught at a different
    // point: failing to load, having no firmware, carrying another build number, or having an
    // image one byte over BirdFile::MAX_IMAGE_SIZE.
    const Case cases[] = {
        {"zeros", std::string(300, '\0'), notBird},
        {"text", "plain text under a build's name", notBird},
        {"header without an image", std::string("bird\x01\x01", 6) + "no zlib stream follows",
         notBird},
        {"cut short", cut, notBird},
        {"wrong signature", "BIRD" + good.substr(4), notBird},
        {"no firmware",
         tftest::asText(tftest::birdFile(
             BirdImage().descriptor("81", "2.10.4", "000012AB", "TF-Pico").image())),
         "Build 81 from the server holds no firmware; not stored"},
        {"another build", tftest::fixtureBird("80", "2.10.3"),
         "Build 81 from the server is build 80; not stored"},
        {"an image of 64 MiB and a byte",
         tftest::asText(tftest::birdFile(tftest::erasedFlashImage(BirdFile::MAX_IMAGE_SIZE + 1), 1,
                                         1, Z_BEST_SPEED)),
         "Build 81 from the server is too large: its image is over 67108864 bytes; not stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store);
        clearDisplay();
        // Each case gets a server whose only build for the device is 81, with the case's payload
        // carried as hex text inside the JSON.
        start({.builds = R"({"devices": {"000012AB": {"latest": "81", "firmware": "F",
            "builds": [{"build": "81", "version": "2.10.4", "payload": ")" +
                         tftest::hexText(c.payload) + R"("}]}}})"});
        seedEarlierDownload();
        tftest::TempDir scratch;
        // An earlier good 81.bird is copied into the device directory before the download, so the
        // test can check that it is not replaced.
        fs::copy_file(scratch.write("81", good), device() + "/81.bird");
        const auto before = attributes();

        EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "81", false, false), 0u);
        EXPECT_EQ(display.errors, Strings{c.error});
        EXPECT_EQ(storedFile("81.bird"), good);
        EXPECT_EQ(attributes(), before);
        for (const auto& entry : fs::directory_iterator(device()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                << "no temporary file is left: " << entry.path();
    }
}

// Ctrl-C (or SIGTERM) while the build arrives, however slowly, or while the server is slow to
// answer the questions before it, ends the download at once: the request is cancelled, the
// signal named, and the store left as it was. The next download runs as if nothing happened.
TEST_F(Download, ASignalEndsTheDownloadAndStoresNothing) {
    struct Case {
        const char* fault;
        bool building; // the signal comes once the build was asked for, else a moment after
        int signal;
        const char* error;
    };
    const Case cases[] = {
        {"trickle-bird", true, SIGINT, "Download interrupted by SIGINT"},
        {"stall-bird", true, SIGTERM, "Download interrupted by SIGTERM"},
        {"slow-bird=600", true, SIGINT, "Download interrupted by SIGINT"},
        {"silent", false, SIGINT, "Download interrupted by SIGINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(store);
        clearDisplay();
        start({.fault = c.fault});
        seedEarlierDownload();
        const auto before = attributes();
        // The signal comes as from the terminal.
        std::thread user([&] {
            // Polls every 20 ms until the last recorded request is the one for build 77. In the
            // "silent" case the loop is skipped and the signal comes 300 ms after the thread
            // starts.
            while (c.building && server->lastRequest() != birdRequest("77"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The signal is sent to the whole test process, as a terminal would send it. The
            // expected error line shows the download noticed it and returned.
            kill(getpid(), c.signal);
        });
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 0u);
        const auto took = std::chrono::steady_clock::now() - begun;
        // Joined before the checks because the thread captures c by reference, and so must not
        // outlive the case.
        user.join();
        // The server would take minutes, or for ever; this only tells that it was not waited for.
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(display.errors, Strings{c.error});
        // When the signal comes before the build was requested, as in the silent case, no spinner
        // stop is recorded.
        EXPECT_EQ(display.spinnerStops, c.building ? 1 : 0);
        EXPECT_EQ(attributes(), before);
        // Only the attributes file may remain: no build file and no temporary file.
        for (const auto& entry : fs::directory_iterator(device()))
            EXPECT_EQ(entry.path().filename(), KeyValueStore::DEFAULT_FILENAME)
                << "nothing is stored beside the attributes";
    }
    // A fresh server with no fault shows that the earlier signals left nothing behind that blocks
    // a normal download.
    start();
    clearDisplay();
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 77u);
    EXPECT_EQ(display.errors, Strings{});
}

// A reply over the size limit ends the download with a line that says so; one of exactly the
// limit is taken, whether the server announced its length or not.
TEST_F(Download, AReplyOverTheSizeLimitIsRefusedPlainly) {
    // The reply is "ok\n", then the payload in Base64 (four characters for each three bytes,
    // rounded up), then a newline. For a 10-byte payload that is 4 * (12 / 3) = 16, giving a
    // 20-byte reply.
    const size_t reply = std::string("ok\n").size() +
                         4 * ((tftest::fixturePayload().size() + 2) / 3) + std::string("\n").size();
    struct Case {
        const char* fault;
        size_t limit;
        bool stored;
    };
    // A limit of exactly the reply size is accepted and one byte less is refused. The no-length
    // fault makes the server omit the announced length, so the limit must hold while the reply is
    // being read too.
    const Case cases[] = {
        {"", reply, true},
        {"", reply - 1, false},
        {"no-length", reply, true},
        {"no-length", reply - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.limit));
        // Declared inside the loop, so each case sets its own limit for its own download.
        tftest::HttpLimits limits({.maxResponseBytes = c.limit});
        fs::remove_all(store);
        clearDisplay();
        start({.fault = c.fault});
        seedEarlierDownload();
        const auto before = attributes();

        EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false),
                  c.stored ? 77u : 0u);
        if (c.stored) {
            EXPECT_EQ(display.errors, Strings{});
            EXPECT_EQ(storedFile("77.bird"), tftest::fixturePayload());
            continue;
        }
        // A refused reply gives three lines in order: the general failure, the size line naming
        // the limit, then the failed retrieval.
        EXPECT_EQ(display.errors, (Strings{"Download failed",
                                           "Build 77 is too large: the server's reply is over " +
                                               std::to_string(c.limit) + " bytes",
                                           "Failed to retrieve a valid BIRD file"}));
        EXPECT_EQ(attributes(), before);
        EXPECT_FALSE(fs::exists(device() + "/77.bird"));
    }
}

TEST_F(Download, StoreThatCannotBeOpenedOrGrown) {
    start();
    // The device's directory name taken by a file.
    UpdaterStore made(store.c_str());
    home.write("updater/000012AB", "not a directory");
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 0u);
    EXPECT_EQ(display.errors, Strings{"Could not create directory for storing BIRD file"});
    // Only the ping was sent, so the device directory is made before the build is asked for.
    EXPECT_EQ(server->requests(), Strings{PING}) << "before the server is asked for the build";

    // The store's own directory taken by a file.
    clearDisplay();
    makeUpdater(home.write("plain", "a file"));
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 0u);
    ASSERT_EQ(display.errors.size(), 1u);
    // rfind with position 0 is a starts-with test. The exception text that follows varies, so only
    // the prefix is fixed.
    EXPECT_EQ(display.errors[0].rfind("Failed to Create UpdaterStore in: Download_Firmware - "
                                      "Exception: ",
                                      0),
              0u)
        << display.errors[0];
}

// The build is stored; the record of it could not be written, and the user is told which
// file that is, as an update tells it.
TEST_F(Download, RecordThatCannotBeSavedIsReported) {
    start();
    const std::string settings = device() + "/" + KeyValueStore::DEFAULT_FILENAME;
    // A directory at the attributes file's path makes the save fail. The build file is still
    // stored and 77 is still returned.
    fs::create_directories(settings);
    EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, "77", false, false), 77u);
    EXPECT_EQ(storedFile("77.bird"), tftest::fixturePayload());
    EXPECT_EQ(display.errors, Strings{"Could not save " + settings});
    EXPECT_TRUE(fs::is_directory(settings));
}

TEST_F(Download, UnknownDeviceGetsItsDirectory) {
    start();
    // Captures the application log so the "not found" line can be looked for.
    tftest::LogCapture log(DEBUG_APP);
    EXPECT_EQ(updater->Download_Firmware(UNKNOWN_SERIAL, "", false, false), 0u);
    // The download fails, but the unknown device's directory is still created.
    EXPECT_TRUE(fs::is_directory(device(UNKNOWN_SERIAL)));
    EXPECT_NE(log.text().find("Could not find device in our update history.\n"), std::string::npos);
}

// Texts of the server that are no build numbers, too long ones among them, are logged and
// name no build.
TEST_F(Download, ServerTextsThatAreNoBuildNumbers) {
    const std::string five = tftest::fixtureBird("5", "1.0.2");
    // The list holds a build named "abc" and one beyond the unsigned range. "LATEST" is a
    // placeholder that each case replaces with the server's latest build.
    const std::string builds = R"({"devices": {"000012AB": {"latest": "LATEST", "firmware": "F",
      "builds": [{"build": "abc", "version": "1.0.0", "payload": "00"},
                 {"build": "99999999999999999999999", "version": "1.0.1", "payload": "00"},
                 {"build": "5", "version": "1.0.2", "payload": ")" +
                               tftest::hexText(five) + R"("}]}}})";
    struct Case {
        const char* latest;
        const char* text;
        unsigned result;
        const char* shown;
        const char* logged;
    };
    // A latest build that does not convert gives "No valid build 0". Asking for 6 when 5 is latest
    // still logs the "abc" conversion error, because the listed builds are read too. Only 5 with
    // an empty text succeeds.
    const Case cases[] = {
        {"abc", "", 0, "No valid build 0", "Error: Could not convert abc to int.\n"},
        {"99999999999999999999999", "", 0, "No valid build 0",
         "Error: Could not convert 99999999999999999999999 to int.\n"},
        {"5", "6", 0, "No valid build 6", "Error: Could not convert abc to int.\n"},
        {"5", "", 5, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latest + std::string(" / ") + c.text);
        std::string json = builds;
        // 6 is the length of "LATEST".
        json.replace(json.find("LATEST"), 6, c.latest);
        clearDisplay();
        // The store is not cleared between cases, so 5.bird from the last case is still there for
        // the check after the loop.
        start({.builds = json});
        tftest::LogCapture log(DEBUG_Updater);
        EXPECT_EQ(updater->Download_Firmware(FIXTURE_SERIAL, c.text, false, false), c.result);
        EXPECT_EQ(display.errors, c.shown ? Strings{c.shown} : Strings{});
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
    EXPECT_EQ(storedFile("5.bird"), five);
}

TEST_F(Download, ByFingerprintAsksWhichModuleAndBuild) {
    struct Case {
        Fingerprint fingerprint;
        const char* text;
        unsigned result;
        Strings errors;
    };
    // The fixture server answers for the first fingerprint and not for the second. With an empty
    // text the latest build is taken, as in the serial downloads.
    const Case cases[] = {
        {{{1, 2, 3, 4}}, "", 77, {}},
        {{{1, 2, 3, 4}}, "76", 76, {}},
        {{{1, 2, 3, 5}},
         "",
         0,
         {"Failed to retrieve recovery information from Keldoran update server"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        clearDisplay();
        start();
        // This overload takes a fingerprint in place of a serial. Its first request is the
        // fingerprint lookup.
        EXPECT_EQ(updater->Download_Firmware(c.fingerprint, c.text, false), c.result);
        EXPECT_EQ(display.errors, c.errors);
        const Strings requests = server->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].find("/cgi/u?brief=true&fp="), 0u) << requests[0];
        if (c.result != 0) {
            EXPECT_EQ(requests.back(), birdRequest(std::to_string(c.result)));
            EXPECT_EQ(attributes()["LATEST_DOWNLOAD"], std::to_string(c.result) + ".bird");
        } else {
            // An unknown fingerprint stops after the lookup, with no further request.
            EXPECT_EQ(requests.size(), 1u);
        }
    }
}

// A list the server could not give is told apart from an empty one.
TEST_F(Download, ServerBuildList) {
    start();
    bool failed = true;
    // failed starts as true so that the call is seen to clear it. The list needs the ping and the
    // list request only, with no device query.
    EXPECT_EQ(updater->Get_BuildList(FIXTURE_SERIAL, &failed),
              (BuildMap{{"100", "2.12.10"}, {"76", "2.9.0"}, {"77", "2.12.5"}}));
    EXPECT_FALSE(failed);
    EXPECT_EQ(server->requests(), (Strings{PING, LIST}));
    EXPECT_EQ(display.errors, Strings{});

    // An unknown device gives an empty map and sets the flag, which is how a refused list is told
    // apart from an empty one.
    EXPECT_EQ(updater->Get_BuildList(UNKNOWN_SERIAL, &failed), BuildMap{});
    EXPECT_TRUE(failed);
    EXPECT_EQ(display.errors, Strings{"Failed to retrieve builds for 00005555"});

    clearDisplay();
    start({.fault = "404"});
    // failed starts as false here so that the call is seen to set it.
    failed = false;
    EXPECT_EQ(updater->Get_BuildList(FIXTURE_SERIAL, &failed), BuildMap{});
    EXPECT_TRUE(failed);
    EXPECT_EQ(display.errors, Strings{"Server request failed for " + server->url()});
    EXPECT_EQ(server->requests(), Strings{PING});

    clearDisplay();
    // The server knows the device but lists no builds. The map is empty, yet the flag stays false.
    start({.builds = R"({"devices": {"000012AB": {"latest": "1", "firmware": "F",
                                                  "builds": []}}})"});
    failed = true;
    EXPECT_EQ(updater->Get_BuildList(FIXTURE_SERIAL, &failed), BuildMap{});
    EXPECT_FALSE(failed) << "the server answered that it has none";
    EXPECT_EQ(display.errors, Strings{});
    // The overload without a flag gives the same empty map.
    EXPECT_EQ(updater->Get_BuildList(FIXTURE_SERIAL), BuildMap{}) << "without asking";
}

TEST_F(Download, StoredBuildListWithEachFilesVersion) {
    start();
    // Listing a device that has no directory yet returns empty and must not create the directory.
    EXPECT_EQ(updater->Get_BuildListLocal(FIXTURE_SERIAL), BuildMap{}) << "no device directory";
    EXPECT_FALSE(fs::exists(device())) << "a listing creates nothing";

    UpdaterStore(store.c_str()).AddDevice(FIXTURE_SERIAL);
    const std::string dir = device() + "/";
    // Writes raw bytes, so both valid BIRD files and plain text can sit under build names.
    const auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir + name, std::ios::binary) << bytes;
    };
    put("100.bird", tftest::asText(birdBytes("2.12.10")));
    put("20.bird", tftest::asText(birdBytes("2.9.1")));
    put("notes.txt", "not a firmware file");
    put("30.bird", "plain text under a build's name");
    put("40.bird", std::string("bird\x01\x01", 6) + "no zlib stream follows"); // fails to load
    put("50.bird.bak", tftest::asText(birdBytes("1.0.0")));
    put(".60.bird.tmp.1", tftest::asText(birdBytes("1.0.1")));

    // The key is the name up to ".bird", so "50.bird.bak" lists as 50. A file that fails to load
    // lists with an empty version, notes.txt keeps its whole name, and the dot-prefixed temporary
    // file is left out. Keys sort as strings, so "100" comes before "20".
    EXPECT_EQ(updater->Get_BuildListLocal(FIXTURE_SERIAL), (BuildMap{{"100", "2.12.10"},
                                                                     {"20", "2.9.1"},
                                                                     {"30", ""},
                                                                     {"40", ""},
                                                                     {"50", "1.0.0"},
                                                                     {"notes.txt", ""}}));
    EXPECT_EQ(display.errors, Strings{});
    EXPECT_EQ(server->requests(), Strings{}) << "the server is not asked";

    // The store path is a plain file here. The listing reports one error that starts with the
    // fixed prefix and returns an empty map.
    makeUpdater(home.write("plain", "a file"));
    EXPECT_EQ(updater->Get_BuildListLocal(FIXTURE_SERIAL), BuildMap{});
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0].rfind(
                  "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: ", 0),
              0u)
        << display.errors[0];
}

} // namespace
