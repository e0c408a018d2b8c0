// The Serial Download engine over a serial port: the simulated boot ROM on a pty master,
// the transport on its slave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Bounded.h"
#include "Eventually.h"
#include "NXPSerialClass.h"
#include "PtyPair.h"
#include "SdpFixture.h"
#include "SerialEndpoint.h"
#include "Serial_SDPLoader_unix.h"
#include "TempDir.h"

namespace {

using sdptest::command;
using sdptest::image;

// What init sends to a ROM that is in step: sixteen zeros and two ERROR_STATUS commands (one
// that times the ROM's answers, one that proves the boundary), and nothing to realign it.
const std::vector<uint8_t> kRealign = [] {
    std::vector<uint8_t> bytes(16, 0);
    const auto status = command({1, 0x05, 0x05});
    for (int i = 0; i < 2; i++)
        bytes.insert(bytes.end(), status.begin() + 1, status.end());
    return bytes;
}();

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

class SdpSerial : public ::testing::Test {
  protected:
    SdpSerial() : rom_(sdptest::awkwardFuses()), endpoint_(rom_) {}
    void open(SDPLoader& engine) {
        auto* transport = new Serial_SDPLoader(endpoint_.slavePath().c_str());
        shorten(*transport);
        ASSERT_TRUE(engine.setLoader(transport));
        ASSERT_EQ(engine.init(), 0);
    }
    // A pty settles at once and drains at once, and this ROM answers at once on a quiet
    // host; on a busy one the pty's own kernel thread may hand the bytes over hundreds of
    // milliseconds late, so the answer wait is a busy host's.
    static void shorten(Serial_SDPLoader& transport) {
        transport.settleTime = std::chrono::milliseconds(100);
        transport.writeStallLimit = std::chrono::milliseconds(200);
        sdptest::busyHostWaits(transport);
        transport.drainLimit = 4096;
    }
    // What the ROM received, once it has all of it.
    std::vector<uint8_t> received(size_t size) {
        EXPECT_TRUE(tftest::eventually([&] { return endpoint_.received().size() >= size; }));
        return endpoint_.received();
    }

    sdpsim::BootRom rom_;
    sdpsim::SerialEndpoint endpoint_;
};

TEST_F(SdpSerial, RecoveryRoadWritesReadsAndJumps) {
    SDPLoader engine;
    open(engine);
    sdptest::expectRecoveryRoad(engine, rom_, 3000);
}

TEST_F(SdpSerial, ReportIdsStayBehindAndFileBytesPassUnaltered) {
    // Every byte value, CR, LF, XON, XOFF and ^C among them, must reach memory as it is.
    const auto file = image(2049);
    SDPLoader engine;
    open(engine);
    // The ROM answered init's last byte: it has all of init's bytes, which begin as a ROM in
    // step needs (a busy host may make init send more after them).
    const size_t byInit = endpoint_.received().size();
    ASSERT_EQ(engine.writeLoader(file, 0x20000000), 0);
    EXPECT_EQ(rom_.memory(0x20000000, file.size()), file);

    std::vector<uint8_t> expected;
    for (const auto& report : {command({1, 0x05, 0x05}),
                               command({1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x08, 0x01})})
        expected.insert(expected.end(), report.begin() + 1, report.end());
    expected.insert(expected.end(), file.begin(), file.end());
    const auto got = received(byInit + expected.size());
    ASSERT_GE(byInit, kRealign.size());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(kRealign.size())),
              kRealign);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + static_cast<long>(byInit), got.end()), expected);
}

// The transport leaves its settings in force when it closes the port, which it holds for
// itself alone while open.
TEST_F(SdpSerial, InitPutsTheLineInRawMode) {
    {
        Serial_SDPLoader transport(endpoint_.slavePath().c_str());
        shorten(transport);
        ASSERT_TRUE(transport.init());
    }
    int fd = ::open(endpoint_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cc[VMIN], 0);
}

TEST_F(SdpSerial, PathIsTheTransportsOwn) {
    std::string path = endpoint_.slavePath();
    Serial_SDPLoader transport(path.c_str());
    shorten(transport);
    path.assign(path.size() + 64, 'x'); // the caller's string changes and moves
    EXPECT_TRUE(transport.init());
}

TEST_F(SdpSerial, WritesEveryByteButTheReportIdAndReadsAfterItsTimeOut) {
    Serial_SDPLoader transport(endpoint_.slavePath().c_str());
    shorten(transport);
    ASSERT_TRUE(transport.init());
    // The ROM answered init's last byte: it has all of init's bytes, however many a busy host
    // made it send.
    const size_t byInit = endpoint_.received().size();
    rom_.setFaults({.stopReadingOnFile = true});
    std::vector<unsigned char> data(1025, 0x5A);
    data[0] = 2;
    ASSERT_EQ(transport.writeData(command({1, 0x05, 0x05})), 16);

    std::vector<unsigned char> reply;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport.readData(reply, 100), 8) << "HAB-mode word and status word";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    u32 word = 0;
    EXPECT_TRUE(transport.getDataFromBuffer(reply, 0, word));
    EXPECT_EQ(word, sdpsim::kStatusOk);

    // Without a file under way the ROM takes these bytes as commands; only their count matters.
    EXPECT_EQ(transport.writeData(data), 1024);
    const size_t sent = byInit + 16 + 1024;
    EXPECT_EQ(received(sent).size(), sent);
}

TEST(SdpSerialPort, WaitsAreTheProductsByDefault) {
    Serial_SDPLoader transport("/nonexistent");
    EXPECT_EQ(transport.settleTime, std::chrono::milliseconds(1000));
    EXPECT_EQ(transport.writeStallLimit, std::chrono::milliseconds(1000));
    EXPECT_EQ(transport.answerWait, std::chrono::milliseconds(100));
    EXPECT_EQ(transport.latencyCap, std::chrono::milliseconds(1200));
    EXPECT_EQ(transport.drainLimit, 64u * 1024u);
}

// Leaves the ROM behind the endpoint holding the start of a command: bytes of an earlier run
// that ended in the middle of one.
void holdBytes(sdpsim::SerialEndpoint& endpoint, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    const size_t before = endpoint.received().size();
    int fd = ::open(endpoint.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    EXPECT_TRUE(
        tftest::eventually([&] { return endpoint.received().size() >= before + bytes.size(); }));
}

// The first count bytes of a command (or as many of them as it has).
std::vector<uint8_t> prefix(const std::vector<uint8_t>& report, size_t count) {
    return {report.begin() + 1,
            report.begin() + 1 + static_cast<long>(std::min<size_t>(count, 16))};
}

// The WRITE_FILE of an earlier run's 3000-byte loader, and its jump.
const auto kEarlierWrite = command({1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x0B, 0xB8});
const auto kEarlierJump = command({1, 0x0B, 0x0B, 0x20, 0, 0x04, 0});

// What the ROM holds when init begins.
struct Held {
    const char* name;
    std::vector<uint8_t> bytes; // left by an earlier run
    bool probed;                // this run probed the port for an LPC boot ROM first
};

// A kind of ROM: what it does with a command it does not know (answers it, ignores it, or
// answers only an all-zero one), with a partial command across a pause, how late its answers
// come, and whether it takes bytes at the line rate. latencyCap is the test's: as late as the
// ROM answers, and as much again for a busy host.
struct RomKind {
    const char* name;
    bool answersUnknown;
    std::chrono::milliseconds commandTimeout; // 0: keeps a partial command
    std::chrono::milliseconds latency;
    bool lineRate;
    bool zeroOnly = false;
    std::chrono::milliseconds latencyCap{400};
    // An adapter that passes bytes on in bursts, every 16 to 64 ms: answers up to 48 ms later
    // than latency, and a status word a burst after its HAB-mode word.
    bool bursts = false;
};

using std::chrono::milliseconds;
const RomKind kRomKinds[] = {
    {"AnswersKeeps", true, milliseconds(0), milliseconds(0), false},
    {"IgnoresKeeps", false, milliseconds(0), milliseconds(0), false},
    {"AnswersKeepsLate", true, milliseconds(0), milliseconds(100), true},
    {"IgnoresKeepsLate", false, milliseconds(0), milliseconds(60), true},
    {"IgnoresDropsLate", false, milliseconds(50), milliseconds(30), true},
    {"AnswersDropsLate", true, milliseconds(50), milliseconds(100), false},
    {"ZeroOnlyKeeps", true, milliseconds(0), milliseconds(0), false, true},
    {"ZeroOnlyKeepsLate", true, milliseconds(0), milliseconds(60), true, true},
    {"AnswersKeepsBursts", true, milliseconds(0), milliseconds(16), true, false, milliseconds(400),
     true},
    {"IgnoresDropsBursts", false, milliseconds(50), milliseconds(16), true, false,
     milliseconds(400), true},
};

// ROMs behind adapters or remote ports that hold answers back for most of a second.
const RomKind kLateRomKinds[] = {
    {"AnswersKeeps300", true, milliseconds(0), milliseconds(300), true, false, milliseconds(600)},
    {"AnswersKeeps900", true, milliseconds(0), milliseconds(900), true, false, milliseconds(1000)},
    {"IgnoresKeeps900", false, milliseconds(0), milliseconds(900), true, false, milliseconds(1000)},
    {"ZeroOnlyKeeps300", true, milliseconds(0), milliseconds(300), true, true, milliseconds(600)},
    {"AnswersDrops900", true, milliseconds(200), milliseconds(900), true, false,
     milliseconds(1000)},
};

const Held kHelds[] = {
    {"Nothing", {}, false},
    {"OneJunk", {0xA5}, false},
    {"NineJunk", std::vector<uint8_t>(9, 0x5A), false},
    {"FifteenJunk", std::vector<uint8_t>(15, 0xFF), false},
    {"SevenOfAWrite", prefix(kEarlierWrite, 7), false},
    {"NineOfAWrite", prefix(kEarlierWrite, 9), false},
    // Its count is whole: the ROM takes what follows as the file's 3000 bytes.
    {"TwelveOfAWrite", prefix(kEarlierWrite, 12), false},
    {"FourOfAJump", prefix(kEarlierJump, 4), false},
    {"Probe", {}, true},
    {"FiveJunkThenProbe", std::vector<uint8_t>(5, 0x11), true},
};

const Held kLateHelds[] = {
    {"Nothing", {}, false},
    {"SixJunk", std::vector<uint8_t>(6, 0xC3), false},
    {"Probe", {}, true},
};

void PrintTo(const RomKind& k, std::ostream* os) {
    *os << k.name;
}
void PrintTo(const Held& h, std::ostream* os) {
    *os << h.name;
}

// An earlier run's loader still in RAM, whose vector table a completed jump would start.
std::vector<uint8_t> earlierLoader() {
    std::vector<uint8_t> code(0x800, 0x42);
    code[0x400] = sdpsim::kIvtTag;
    return code;
}

// A loader anybody could write: read by a ROM that is k bytes out of step (k from 1 to 15),
// its bytes hold a WRITE_FILE of 16 bytes to 0x0 and a JUMP_ADDRESS to 0x20000400 at the
// ROM's boundary. Anywhere else they read as commands the ROM does not know.
std::vector<uint8_t> craftedLoader(size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    const auto write = command({1, 0x04, 0x04, 0, 0, 0, 0, 0x20, 0, 0, 0, 0x10});
    const auto jump = command({1, 0x0B, 0x0B, 0x20, 0, 0x04, 0});
    for (size_t k = 1; k < 16; k++) {
        const size_t at = 16 - k + 64 * (k - 1);
        std::copy(write.begin() + 1, write.end(), bytes.begin() + static_cast<long>(at));
        std::fill_n(bytes.begin() + static_cast<long>(at + 16), 16, 0xEE);
        std::copy(jump.begin() + 1, jump.end(), bytes.begin() + static_cast<long>(at + 32));
    }
    return bytes;
}

// What came of a recovery's first steps against a ROM: init, then the crafted loader.
struct CraftedRun {
    bool init = false;
    aErr initError = aErrNone;
    int write = -1; // writeLoader's code; -1 when init failed
};

// Brings the ROM in step and writes the crafted loader, as the recovery does; latencyCap is
// the test's, as late as the ROM may answer and as much again for a busy host.
CraftedRun writeCraftedLoader(sdpsim::SerialEndpoint& endpoint,
                              std::chrono::milliseconds latencyCap,
                              std::optional<std::chrono::milliseconds> answerWait = {}) {
    SDPLoader engine;
    auto* transport = new Serial_SDPLoader(endpoint.slavePath().c_str());
    transport->settleTime = std::chrono::milliseconds(100);
    transport->drainLimit = 4096;
    sdptest::busyHostWaits(*transport);
    transport->latencyCap = latencyCap;
    if (answerWait) transport->answerWait = *answerWait;
    EXPECT_TRUE(engine.setLoader(transport));
    CraftedRun run;
    run.init = engine.init() == 0;
    run.initError = transport->initError();
    if (run.init) run.write = engine.writeLoader(craftedLoader(3000), 0x20010000);
    return run;
}

// A ROM out of step by any count of bytes would have taken a WRITE_FILE to 0x0 or a jump from
// the crafted loader; a ROM in step took the loader as the one file it took last.
void expectNeverOutOfStep(const sdpsim::BootRom& rom, const CraftedRun& run) {
    const auto commands = rom.commands();
    for (const auto& c : commands)
        EXPECT_FALSE(c.type == sdpsim::kWriteFile && c.address == 0) << "wrote to 0x0";
    EXPECT_TRUE(rom.jumps().empty()) << "jumped";
    if (!run.init) return;
    EXPECT_EQ(run.write, 0);
    const auto file = craftedLoader(3000);
    EXPECT_EQ(rom.memory(0x20010000, file.size()), file);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().type, sdpsim::kWriteFile);
    EXPECT_EQ(commands.back().address, 0x20010000u);
    EXPECT_EQ(commands.back().count, file.size());
}

class SdpSerialRealign : public testing::TestWithParam<std::tuple<RomKind, Held>> {};

// Whatever the ROM holds and whatever kind it is, init brings it to a command boundary and
// knows it has: the loader that follows arrives whole, as the one file the ROM took last, and
// no jump into what an earlier run left in RAM was made. The loader is crafted: a ROM out of
// step by any count of bytes would write to 0x0 and jump.
TEST_P(SdpSerialRealign, ReachesACommandBoundary) {
    const auto& [kind, held] = GetParam();
    sdpsim::RomConfig config;
    config.checksIvt = true;
    // The word every ERROR_STATUS gets: an answer to an unknown command cannot be told from it.
    if (kind.answersUnknown)
        config.unknownAnswer = sdpsim::kStatusOk;
    else
        config.unknownAnswer.reset();
    config.answersOnlyZeroCommand = kind.zeroOnly;
    sdpsim::BootRom rom(config);
    rom.load(0x20000000, earlierLoader());
    sdpsim::SerialEndpoint endpoint(
        rom, {.commandTimeout = kind.commandTimeout,
              .lineRate = kind.lineRate,
              .answerLatency = kind.latency,
              .latencyJitter = kind.bursts ? milliseconds(48) : milliseconds(0),
              .replyGap = kind.bursts ? milliseconds(16) : milliseconds(0)});
    holdBytes(endpoint, held.bytes);
    if (held.probed) {
        NXPSerialClass probe;
        probe.timing = {.replyMs = 100, .responseMarginMs = 50, .syncedProbeMs = 50};
        ASSERT_EQ(probe.Connect(endpoint.slavePath().c_str(), 115200), 0);
        EXPECT_NE(probe.Sync(), 0);
    }
    const CraftedRun run = writeCraftedLoader(endpoint, kind.latencyCap);
    ASSERT_TRUE(run.init) << "init error " << run.initError;
    expectNeverOutOfStep(rom, run);
}

const auto kRomName = [](const auto& p) {
    return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
};
INSTANTIATE_TEST_SUITE_P(Roms, SdpSerialRealign,
                         testing::Combine(testing::ValuesIn(kRomKinds), testing::ValuesIn(kHelds)),
                         kRomName);
INSTANTIATE_TEST_SUITE_P(LateRoms, SdpSerialRealign,
                         testing::Combine(testing::ValuesIn(kLateRomKinds),
                                          testing::ValuesIn(kLateHelds)),
                         kRomName);

// A ROM whose latency changes between requests: answers that come late, after the bytes of
// a later request went, must never pass for that request's. The ROM keeps partial commands and
// answers unknown ones (with 0x33333333), so a command that ended before the proof's last byte
// is answered like the proof; it holds bytes an earlier run left.
struct ChangingLatency {
    const char* name;
    sdpsim::SerialOptions options;
    std::chrono::milliseconds latencyCap; // the test's: the latest answer and a busy host's share
    int runs;
};

void PrintTo(const ChangingLatency& c, std::ostream* os) {
    *os << c.name;
}

class SdpSerialChangingLatency : public testing::TestWithParam<ChangingLatency> {};

TEST_P(SdpSerialChangingLatency, NeverTakesTheLoaderOutOfStep) {
    const ChangingLatency& c = GetParam();
    std::atomic<int> loaded{0};
    const auto one = [&](int run) {
        SCOPED_TRACE(run);
        sdpsim::RomConfig config;
        config.checksIvt = true;
        sdpsim::BootRom rom(config);
        rom.load(0x20000000, earlierLoader());
        sdpsim::SerialOptions options = c.options;
        options.seed = static_cast<unsigned>(run + 1);
        sdpsim::SerialEndpoint endpoint(rom, options);
        // 1 to 15 bytes of junk, a different count each run.
        holdBytes(endpoint, std::vector<uint8_t>(static_cast<size_t>(run % 15 + 1), 0xA5));
        // The product's reply wait: a busy host's share is in the test's latencyCap.
        const CraftedRun result = writeCraftedLoader(endpoint, c.latencyCap, milliseconds(100));
        if (!result.init) {
            EXPECT_EQ(result.initError, aErrTimeout) << "named for a reset";
        }
        expectNeverOutOfStep(rom, result);
        if (result.init && result.write == 0) loaded++;
    };
    // Runs side by side, a few at a time: each spends most of its time waiting for the ROM.
    constexpr int kSideBySide = 8;
    for (int first = 0; first < c.runs; first += kSideBySide) {
        std::vector<std::thread> runs;
        for (int run = first; run < std::min(c.runs, first + kSideBySide); run++)
            runs.emplace_back(one, run);
        for (auto& t : runs)
            t.join();
    }
    EXPECT_GT(loaded.load(), 0) << "no run was brought in step";
}

INSTANTIATE_TEST_SUITE_P(Roms, SdpSerialChangingLatency,
                         testing::Values(
                             // The first two answers at once, later ones 120 to 250 ms late.
                             ChangingLatency{"PromptThenLate",
                                             {.lineRate = true,
                                              .answerLatency = milliseconds(120),
                                              .latencyJitter = milliseconds(130),
                                              .promptAnswers = 2},
                                             milliseconds(600),
                                             6},
                             // 50 ms and up to 300 ms more at random, forty runs.
                             ChangingLatency{"Jitter",
                                             {.lineRate = true,
                                              .answerLatency = milliseconds(50),
                                              .latencyJitter = milliseconds(300)},
                                             milliseconds(700),
                                             40}),
                         [](const testing::TestParamInfo<ChangingLatency>& p) {
                             return p.param.name;
                         });

// A ROM whose answers step up from at once to 300-600 ms late just after init proved it in
// step (its three answers came at once): the engine's first status request is answered after
// its read gave up and it asked again. Neither late reply may pass for the next command's, nor
// the second for the file's completion word: the loader arrives and is acknowledged.
TEST(SdpSerialChangingLatency, ALatencyThatStepsUpAfterTheProofStillLoads) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        sdpsim::RomConfig config;
        config.checksIvt = true;
        sdpsim::BootRom rom(config);
        sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true,
                                              .answerLatency = milliseconds(300),
                                              .latencyJitter = milliseconds(300),
                                              .promptAnswers = 3,
                                              .seed = seed});
        const CraftedRun result =
            writeCraftedLoader(endpoint, milliseconds(1200), milliseconds(100));
        EXPECT_TRUE(result.init) << "init error " << result.initError;
        expectNeverOutOfStep(rom, result);
    }
}

// A ROM that answers later than any ROM may (the product's waits: 1.2 s and the reply wait)
// cannot be proven in step, whatever it holds: its answers to earlier commands land in the
// waits for later ones. It keeps partial commands and answers unknown ones, so an answer to a
// command that ended inside the proof's first half comes like the proof's own. init must name
// it for a reset, and no loader byte may reach it. The rows run side by side: each sits
// through seconds of late answers.
TEST(SdpSerialSlowRom, ARomLaterThanTheCapIsNamedForAReset) {
    struct Case {
        milliseconds latency;
        size_t held; // junk bytes an earlier run left
        bool probed; // the LPC probe ran first, as on the recovery road
    };
    const Case cases[] = {{milliseconds(1600), 0, true},  {milliseconds(2000), 0, true},
                          {milliseconds(2000), 1, false}, {milliseconds(2000), 15, false},
                          {milliseconds(2600), 0, true},  {milliseconds(3000), 7, false}};
    std::vector<std::thread> runs;
    for (const Case& c : cases)
        runs.emplace_back([c] {
            SCOPED_TRACE(testing::Message() << c.latency.count() << " ms, " << c.held << " held"
                                            << (c.probed ? ", probed" : ""));
            sdpsim::RomConfig config;
            config.checksIvt = true;
            sdpsim::BootRom rom(config);
            rom.load(0x20000000, earlierLoader());
            sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true, .answerLatency = c.latency});
            holdBytes(endpoint, std::vector<uint8_t>(c.held, 0xA5));
            if (c.probed) {
                NXPSerialClass probe;
                probe.timing = {.replyMs = 100, .responseMarginMs = 50, .syncedProbeMs = 50};
                ASSERT_EQ(probe.Connect(endpoint.slavePath().c_str(), 115200), 0);
                EXPECT_NE(probe.Sync(), 0);
            }
            const CraftedRun run =
                writeCraftedLoader(endpoint, milliseconds(1200), milliseconds(100));
            EXPECT_FALSE(run.init) << "a ROM later than the cap was taken as in step";
            EXPECT_EQ(run.initError, aErrTimeout) << "named for a reset";
            for (const auto& command : rom.commands())
                EXPECT_NE(command.type, sdpsim::kWriteFile) << "a loader went";
            EXPECT_TRUE(rom.jumps().empty()) << "jumped";
            // A loader sent out of step reads as other commands: no byte of one may go.
            const auto got = endpoint.received();
            EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                    [](uint8_t b) { return b == 0x04 || b == 0x0B; }),
                      0)
                << "a byte of WRITE_FILE or JUMP went";
        });
    for (auto& t : runs)
        t.join();
}

// A ROM in step, after an earlier run left the start of a command in it: init finds it in step
// and the recovery road follows.
void expectBroughtInStep(const sdpsim::RomConfig& config, milliseconds replyGap) {
    sdpsim::BootRom rom(config);
    sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true, .replyGap = replyGap});
    holdBytes(endpoint, std::vector<uint8_t>(5, 0x3C));
    SDPLoader engine;
    auto* transport = new Serial_SDPLoader(endpoint.slavePath().c_str());
    transport->settleTime = std::chrono::milliseconds(100);
    sdptest::busyHostWaits(*transport);
    ASSERT_TRUE(engine.setLoader(transport));
    ASSERT_EQ(engine.init(), 0) << "init error " << transport->initError();
    sdptest::expectRecoveryRoad(engine, rom, 3000);
}

// Whatever word a ROM reports after ERROR_STATUS, always or after a command it did not know
// (once, or from then on), it answered in step.
TEST(SdpSerialProof, AnyStatusWordIsAnAnswerInStep) {
    struct Case {
        const char* name;
        uint32_t status;
        std::optional<uint32_t> afterUnknown;
        bool sticky;
        bool answersUnknown;
    };
    for (const Case& c :
         {Case{"0x12345678", 0x12345678, {}, false, true}, Case{"0", 0, {}, false, true},
          Case{"0x8D once after an unknown command", sdpsim::kStatusOk, 0x8D, false, true},
          Case{"0x8D sticky", sdpsim::kStatusOk, 0x8D, true, true},
          Case{"0x12345678 sticky, unknown commands ignored", sdpsim::kStatusOk, 0x12345678, true,
               false},
          Case{"0 sticky", sdpsim::kStatusOk, 0, true, true}}) {
        SCOPED_TRACE(c.name);
        sdpsim::RomConfig config = sdptest::awkwardFuses();
        config.errorStatus = c.status;
        config.errorAfterUnknown = c.afterUnknown;
        config.errorSticky = c.sticky;
        if (!c.answersUnknown) config.unknownAnswer.reset();
        expectBroughtInStep(config, {});
    }
}

// A status word that trails its HAB-mode word (an adapter's latency timer, 16 ms by default,
// can be set longer) belongs to the same answer, up to 50 ms after it.
TEST(SdpSerialProof, ASplitReplyIsOneAnswer) {
    for (const auto& [gap, answersUnknown] :
         {std::pair{milliseconds(20), true}, std::pair{milliseconds(30), false},
          std::pair{milliseconds(50), true}}) {
        SCOPED_TRACE(gap.count());
        sdpsim::RomConfig config = sdptest::awkwardFuses();
        if (!answersUnknown) config.unknownAnswer.reset();
        expectBroughtInStep(config, gap);
    }
}

// A ROM that answers nothing in step ends init within a bounded time with aErrTimeout, so the
// recovery can say that the chip must be reset: one that is silent, one inside a file longer
// than init feeds, one whose every status is cut short.
TEST(SdpSerialRealignFails, ARomThatNeverAnswersInStepIsNamed) {
    struct Case {
        const char* name;
        sdpsim::RomFaults faults;
        std::vector<uint8_t> held;
    };
    const auto intoAFile = command({1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0x0F, 0x42, 0x40});
    for (const Case& c : {Case{"silent", {.silent = true}, {}},
                          Case{"inside a file of 1000000 bytes", {}, prefix(intoAFile, 16)},
                          Case{"short status", {.statusBytes = 3}, {}}}) {
        SCOPED_TRACE(c.name);
        sdpsim::BootRom rom;
        rom.setFaults(c.faults);
        sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true});
        holdBytes(endpoint, c.held);
        Serial_SDPLoader transport(endpoint.slavePath().c_str());
        transport.settleTime = std::chrono::milliseconds(100);
        transport.drainLimit = 4096;
        const auto result = tftest::finishesWithin(
            std::chrono::seconds(90), [&] { return transport.init(); }, [] {});
        ASSERT_TRUE(result.has_value()) << "init did not end";
        EXPECT_FALSE(*result);
        EXPECT_EQ(transport.initError(), aErrTimeout);
    }
}

// A ROM left inside a short file by an earlier run is fed the rest of it, and then found
// in step.
TEST(SdpSerialRealignFails, AShortFileAnEarlierRunBeganIsEnded) {
    sdpsim::BootRom rom;
    sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true});
    holdBytes(endpoint, prefix(kEarlierWrite, 16));
    ASSERT_EQ(rom.awaitedData(), 3000u);
    SDPLoader engine;
    auto* transport = new Serial_SDPLoader(endpoint.slavePath().c_str());
    transport->settleTime = std::chrono::milliseconds(100);
    sdptest::busyHostWaits(*transport);
    ASSERT_TRUE(engine.setLoader(transport));
    ASSERT_EQ(engine.init(), 0);
    const auto file = image(100);
    EXPECT_EQ(engine.writeLoader(file, 0x20010000), 0);
    EXPECT_EQ(rom.memory(0x20010000, file.size()), file);
}

// A stop asked for while a ROM keeps init waiting ends init at once with aErrCancel.
TEST(SdpSerialRealignFails, AStopEndsTheRealignment) {
    sdpsim::BootRom rom;
    rom.setFaults({.silent = true});
    sdpsim::SerialEndpoint endpoint(rom);
    Serial_SDPLoader transport(endpoint.slavePath().c_str());
    transport.settleTime = std::chrono::milliseconds(100);
    int asked = 0;
    // Asked before the first bytes go, then while their answer is awaited: nothing more goes.
    transport.stopRequested = [&] { return ++asked > 2; };
    EXPECT_FALSE(transport.init());
    EXPECT_EQ(transport.initError(), aErrCancel);
    EXPECT_LE(endpoint.received().size(), 32u);
}

// A stop asked for in any of init's waits ends init there, long before the wait would end:
// the settle, the wait for a first answer, a realignment's wait, the feeding of a file. Each
// wait is made a minute long (the feeding many minutes) by init's parameters.
TEST(SdpSerialRealignFails, AStopEndsEveryWait) {
    struct Case {
        const char* name;
        milliseconds settle;
        milliseconds latencyCap;
        size_t sentBeforeStop; // bytes the ROM has taken when the stop comes
    };
    using std::chrono::steady_clock;
    for (const Case& c : {Case{"settle", milliseconds(60000), milliseconds(60000), 0},
                          Case{"first answer", milliseconds(100), milliseconds(60000), 32},
                          Case{"feeding a file", milliseconds(100), milliseconds(200), 8192}}) {
        SCOPED_TRACE(c.name);
        sdpsim::BootRom rom;
        rom.setFaults({.silent = true});
        sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true});
        Serial_SDPLoader transport(endpoint.slavePath().c_str());
        transport.settleTime = c.settle;
        transport.answerWait = milliseconds(100);
        transport.latencyCap = c.latencyCap;
        transport.drainLimit = 64u << 20;
        std::atomic<bool> stop{false};
        std::atomic<steady_clock::rep> stoppedAt{0};
        transport.stopRequested = [&] { return stop.load(); };
        std::thread user([&] {
            const auto started = steady_clock::now();
            while (endpoint.received().size() < c.sentBeforeStop ||
                   steady_clock::now() - started < milliseconds(300))
                std::this_thread::sleep_for(milliseconds(10));
            stoppedAt = steady_clock::now().time_since_epoch().count();
            stop = true;
        });
        EXPECT_FALSE(transport.init());
        const auto ended = steady_clock::now();
        user.join();
        EXPECT_EQ(transport.initError(), aErrCancel);
        EXPECT_LT(ended - steady_clock::time_point(steady_clock::duration(stoppedAt.load())),
                  std::chrono::seconds(10))
            << "init sat out its wait";
    }
}

// A stop while the engine awaits a file's completion word, which this ROM never sends, ends
// the wait there, made a minute long by the transport's parameters, and the engine says it
// stopped, not that the file went unacknowledged.
TEST(SdpSerialRealignFails, AStopEndsTheCompletionWait) {
    using std::chrono::steady_clock;
    sdpsim::BootRom rom;
    rom.setFaults({.silentOn = sdpsim::kWriteFile});
    sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true});
    SDPLoader engine;
    auto* transport = new Serial_SDPLoader(endpoint.slavePath().c_str());
    transport->settleTime = milliseconds(100);
    sdptest::busyHostWaits(*transport);
    ASSERT_TRUE(engine.setLoader(transport));
    ASSERT_EQ(engine.init(), 0);
    transport->latencyCap = milliseconds(60000);
    std::atomic<bool> stop{false};
    std::atomic<steady_clock::rep> stoppedAt{0};
    engine.stopRequested = transport->stopRequested = [&] { return stop.load(); };
    const auto file = image(100);
    std::thread user([&] {
        while (rom.dataBytes() < file.size())
            std::this_thread::sleep_for(milliseconds(5));
        std::this_thread::sleep_for(milliseconds(300));
        stoppedAt = steady_clock::now().time_since_epoch().count();
        stop = true;
    });
    EXPECT_EQ(engine.writeLoader(file, 0x20000000), SDPLoader::STOPPED);
    const auto ended = steady_clock::now();
    user.join();
    EXPECT_LT(ended - steady_clock::time_point(steady_clock::duration(stoppedAt.load())),
              std::chrono::seconds(10))
        << "sat out the completion wait";
}

// A ROM is in step only when its ERROR_STATUS reply holds the words a ROM sends: either
// HAB-mode word and a status; eight bytes of anything else prove nothing.
TEST(SdpSerialProof, OnlyAReplyWithTheRomsWordsProvesAStep) {
    struct Case {
        const char* name;
        uint32_t hab;
        uint32_t status;
        bool inStep;
    };
    for (const Case& c : {Case{"open, status ok", sdpsim::kHabOpen, sdpsim::kStatusOk, true},
                          Case{"closed, HAB failure", 0x12343412, 0x33333333, true},
                          Case{"no HAB-mode word", 0xDEADBEEF, sdpsim::kStatusOk, false},
                          // Whatever the status says, it came in step.
                          Case{"an idle line's status", sdpsim::kHabOpen, 0, true}}) {
        SCOPED_TRACE(c.name);
        sdpsim::RomConfig config;
        config.habMode = c.hab;
        config.errorStatus = c.status;
        sdpsim::BootRom rom(config);
        sdpsim::SerialEndpoint endpoint(rom);
        Serial_SDPLoader transport(endpoint.slavePath().c_str());
        transport.settleTime = std::chrono::milliseconds(100);
        sdptest::busyHostWaits(transport);
        transport.drainLimit = 4096;
        EXPECT_EQ(transport.init(), c.inStep);
        EXPECT_EQ(transport.initError(), c.inStep ? aErrNone : aErrTimeout);
    }
}

// An adapter pulled out is told from a ROM that stopped answering: while init brings the ROM
// in step, and in the middle of a file, the transport says the port was lost.
TEST(SdpSerialPortLost, AnUnpluggedAdapterIsNamed) {
    for (bool duringFile : {false, true}) {
        SCOPED_TRACE(duringFile ? "in the middle of a file" : "in init");
        sdpsim::BootRom rom;
        // A silent ROM keeps init realigning until the adapter goes.
        if (!duringFile) rom.setFaults({.silent = true});
        sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true});
        SDPLoader engine;
        auto* transport = new Serial_SDPLoader(endpoint.slavePath().c_str());
        transport->settleTime = std::chrono::milliseconds(100);
        sdptest::busyHostWaits(*transport);
        ASSERT_TRUE(engine.setLoader(transport));
        std::atomic<bool> done{false};
        std::thread adapter([&] {
            const auto due = [&] {
                return duringFile ? rom.dataBytes() > 2048 : endpoint.received().size() >= 32;
            };
            while (!done && !due())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!done) endpoint.unplug();
        });
        if (duringFile) {
            ASSERT_EQ(engine.init(), 0);
            EXPECT_NE(engine.writeLoader(image(40 * 1024), 0x20000000), 0);
        } else {
            EXPECT_NE(engine.init(), 0);
            EXPECT_EQ(transport->initError(), aErrConnection);
        }
        done = true;
        adapter.join();
        EXPECT_TRUE(transport->portLost());
    }
}

// A port that goes while init only waits (its settle, the proof's pause after an unanswered
// half) is named as soon as it goes, not once the wait is over: the waits here are far
// longer than any busy host takes to notice.
TEST(SdpSerialPortLost, AWaitEndsWhenThePortGoes) {
    struct Case {
        const char* name;
        milliseconds settle;
        size_t unplugAfter; // bytes received; 0: once the port is open
    };
    // The timing's 32 bytes answered, then the proof's first 15.
    for (const Case& c : {Case{"settling", milliseconds(30000), 0},
                          Case{"after the proof's first half", milliseconds(100), 47}}) {
        SCOPED_TRACE(c.name);
        sdpsim::BootRom rom;
        sdpsim::SerialEndpoint endpoint(rom);
        Serial_SDPLoader transport(endpoint.slavePath().c_str());
        transport.settleTime = c.settle;
        transport.latencyCap = milliseconds(60000);
        std::atomic<bool> done{false};
        std::atomic<std::chrono::steady_clock::time_point::rep> unplugged{0};
        std::thread adapter([&] {
            if (c.unplugAfter == 0) std::this_thread::sleep_for(milliseconds(300));
            while (!done && endpoint.received().size() < c.unplugAfter)
                std::this_thread::sleep_for(milliseconds(5));
            if (done) return;
            unplugged = std::chrono::steady_clock::now().time_since_epoch().count();
            endpoint.unplug();
        });
        EXPECT_FALSE(transport.init());
        const auto ended = std::chrono::steady_clock::now();
        done = true;
        adapter.join();
        EXPECT_EQ(transport.initError(), aErrConnection);
        EXPECT_TRUE(transport.portLost());
        const std::chrono::steady_clock::time_point went{
            std::chrono::steady_clock::duration(unplugged.load())};
        EXPECT_LT(ended - went, std::chrono::seconds(10)) << "waited out the pause";
    }
}

// The answers drawn while the ROM was brought in step are dropped with everything else
// that came back before the boundary was proven.
TEST_F(SdpSerial, RealignLeavesNoAnswerBehind) {
    holdBytes(endpoint_, std::vector<uint8_t>(9, 0xA5));
    Serial_SDPLoader transport(endpoint_.slavePath().c_str());
    shorten(transport);
    ASSERT_TRUE(transport.init());
    std::vector<unsigned char> reply;
    EXPECT_EQ(transport.readData(reply, 0), 0) << "the answers were dropped";
}

TEST(SdpSerialReply, FindsTheWordAfterTheHabModeWord) {
    const std::vector<unsigned char> twoWords{0x12, 0x34, 0x34, 0x12, 0x88, 0x88,
                                              0x88, 0x88, 0x01, 0x02, 0x03, 0x04};
    Serial_SDPLoader transport("/nonexistent");
    sdptest::expectWords(
        transport,
        {
            {"status word", {0x12, 0x34, 0x34, 0x12, 0x88, 0x88, 0x88, 0x88}, 0, true, 0x88888888},
            {"seven bytes", {0x12, 0x34, 0x34, 0x12, 0x88, 0x88, 0x88}, 0, false, 0},
            {"second word", twoWords, 1, true, 0x04030201},
            {"second word cut", {twoWords.begin(), twoWords.end() - 1}, 1, false, 0},
            {"index past the words", std::vector<unsigned char>(80, 0x11), 16, false, 0},
            {"empty", {}, 0, false, 0},
        });
}

// A port that cannot be opened as a terminal leaves no descriptor behind, and the
// transport's reads and writes then touch none.
TEST(SdpSerialPort, InitRefusesWhatIsNotATerminal) {
    tftest::TempDir dir;
    const std::string plain = dir.write("plain", "not a tty");
    const std::pair<std::string, aErr> cases[] = {{"/nonexistent/tty", aErrNotFound},
                                                  {plain, aErrIO},
                                                  {dir.path().string(), aErrIO},
                                                  {"", aErrNotFound}};
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        const size_t before = openDescriptors();
        Serial_SDPLoader transport(path.c_str());
        EXPECT_FALSE(transport.init());
        EXPECT_EQ(transport.initError(), error);
        EXPECT_EQ(openDescriptors(), before) << "a refused port stayed open";
        std::vector<unsigned char> reply;
        EXPECT_EQ(transport.writeData(command({1, 0x05, 0x05})), -1);
        EXPECT_EQ(transport.readData(reply, 0), 0);
    }
    SDPLoader engine;
    ASSERT_TRUE(engine.setLoader(new Serial_SDPLoader(nullptr)));
    EXPECT_EQ(engine.init(), 6);
}

// tcsetattr succeeds when any one of the changes was made: a port that keeps its old rate
// (the tty layer's lock, as a driver does with a rate its adapter cannot make) is refused,
// and closed, before anything is sent down it at the wrong rate.
TEST_F(SdpSerial, InitRefusesAPortThatKeepsAnotherRate) {
    if (!tftest::lockSpeed(endpoint_.slavePath(), B9600))
        GTEST_SKIP() << "locking a tty's speed needs CAP_SYS_ADMIN";
    const size_t before = openDescriptors();
    {
        Serial_SDPLoader transport(endpoint_.slavePath().c_str());
        shorten(transport);
        EXPECT_FALSE(transport.init());
        EXPECT_EQ(transport.initError(), aErrConfiguration);
        EXPECT_EQ(openDescriptors(), before) << "the refused port stayed open";
        EXPECT_EQ(transport.writeData(command({1, 0x05, 0x05})), -1);
    }
    EXPECT_TRUE(endpoint_.received().empty()) << "bytes went out at the wrong rate";
    EXPECT_EQ(tftest::exclusiveFlag(endpoint_.slavePath()), 0);
}

// No other program may read or inject bytes during the download. Root's opens pass the
// exclusive flag, so the other opener is an unprivileged child; the flag goes with the
// transport, or the recovery's next open of the port would find it busy.
TEST_F(SdpSerial, HoldsThePortForItselfAlone) {
    TF_REQUIRE_ROOT();
    const std::string port = endpoint_.slavePath();
    ASSERT_EQ(chmod(port.c_str(), 0666), 0);
    const auto otherOpener = [&] {
        return tftest::runUnprivileged([&] {
            Serial_SDPLoader other(port.c_str());
            shorten(other);
            other.init();
            return static_cast<int>(other.initError());
        });
    };
    {
        Serial_SDPLoader transport(port.c_str());
        shorten(transport);
        ASSERT_TRUE(transport.init());
        EXPECT_EQ(transport.initError(), aErrNone);
        EXPECT_EQ(tftest::exclusiveFlag(port), 1);
        EXPECT_EQ(otherOpener(), static_cast<int>(aErrBusy));
    }
    EXPECT_EQ(tftest::exclusiveFlag(port), 0) << "the flag stayed behind";
    EXPECT_EQ(otherOpener(), static_cast<int>(aErrNone));
}

// Root's opens pass the exclusive flag: a port that another program holds exclusively or
// locks (flock, as serial tools do) is refused as busy, as is a second transport of this
// process on the port; nothing is sent, and the other holder's flag stays.
TEST_F(SdpSerial, RefusesAPortThatAnotherHolderClaims) {
    TF_REQUIRE_ROOT();
    const std::string port = endpoint_.slavePath();
    for (const auto& holder : tftest::kPortClaims) {
        SCOPED_TRACE(holder.name);
        const int other = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(holder.claim(other));
        {
            Serial_SDPLoader transport(port.c_str());
            shorten(transport);
            EXPECT_FALSE(transport.init());
            EXPECT_EQ(transport.initError(), aErrBusy);
        }
        if (holder.flagged) {
            EXPECT_EQ(tftest::exclusiveFlag(port), 1) << "the holder's flag was taken";
            ioctl(other, TIOCNXCL);
        }
        ::close(other);
    }
    EXPECT_TRUE(endpoint_.received().empty()) << "bytes went out on a shared port";
    Serial_SDPLoader first(port.c_str());
    shorten(first);
    ASSERT_TRUE(first.init());
    const size_t sentByFirst = endpoint_.received().size(); // its realignment
    Serial_SDPLoader second(port.c_str());
    shorten(second);
    EXPECT_FALSE(second.init());
    EXPECT_EQ(second.initError(), aErrBusy);
    EXPECT_EQ(endpoint_.received().size(), sentByFirst) << "the second opener sent bytes";
}

// Descriptor 0 is a port like any other: a process without standard input gets it for the
// port, and the transport must still close it.
TEST_F(SdpSerial, PortOnDescriptorZeroIsClosed) {
    int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    close(STDIN_FILENO);
    bool opened = false;
    {
        Serial_SDPLoader transport(endpoint_.slavePath().c_str());
        shorten(transport);
        opened = transport.init();
        EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    }
    const bool closed = fcntl(STDIN_FILENO, F_GETFD) == -1;
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(closed) << "the port on descriptor 0 was left open";
}

// A boot ROM that misbehaves on the serial line ends the write with the engine's code for
// it, never a hang: a ROM that stops reading leaves the host's writes with nowhere to go.
TEST_F(SdpSerial, FaultsEndTheWriteWithTheirCode) {
    struct Case {
        const char* name;
        sdpsim::RomFaults faults;
        size_t size;
        int code;
        int lateCode; // when late answers run together in one read
    };
    for (const Case& c : {Case{"silent", {.silent = true}, 100, 2, 2},
                          Case{"bad completion", {.completion = 0x12345678}, 100, 4, 4},
                          Case{"short status", {.statusBytes = 3}, 100, 2, 4},
                          Case{"stops reading", {.stopReadingOnFile = true}, 400000, 4, 4}}) {
        SCOPED_TRACE(c.name);
        SDPLoader engine;
        open(engine);
        // After the open: init brings the ROM in step first, which a silent or short ROM
        // refuses, and the fault is the write's to meet.
        rom_.setFaults(c.faults);
        auto code = tftest::finishesWithin(
            std::chrono::seconds(60), [&] { return engine.writeLoader(image(c.size), 0x20000000); },
            [&] { rom_.setFaults({}); });
        ASSERT_TRUE(code.has_value()) << "the write did not end";
        EXPECT_TRUE(*code == c.code || *code == c.lateCode) << *code;
    }
}

} // namespace

namespace {

// The bytes' time on the line at 115200 baud, 10 bits each.
std::chrono::microseconds lineTime(size_t bytes) {
    return std::chrono::microseconds(bytes * 10 * 1000000 / 115200);
}

// A ROM that takes bytes at the line's real speed, as a real port's does: the host's writes
// return long before the bytes have crossed.
class SdpLineRate : public ::testing::Test {
  protected:
    SdpLineRate() : rom_(sdptest::awkwardFuses()), endpoint_(rom_, {.lineRate = true}) {}
    Serial_SDPLoader* transport() {
        auto* transport = new Serial_SDPLoader(endpoint_.slavePath().c_str());
        transport->settleTime = std::chrono::milliseconds(100);
        sdptest::busyHostWaits(*transport);
        return transport;
    }

    sdpsim::BootRom rom_;
    sdpsim::SerialEndpoint endpoint_;
};

// Loaders of realistic size: the completion is awaited once the file has crossed, not 100 ms
// after the kernel took it.
TEST(SdpLineRateRoad, LoadersOfTensOfKibArriveWhole) {
    for (size_t size : {3000u, 20u * 1024u}) {
        SCOPED_TRACE(size);
        sdpsim::BootRom rom(sdptest::awkwardFuses()); // a jump leaves it silent: one a size
        sdpsim::SerialEndpoint endpoint(rom, {.lineRate = true});
        auto* transport = new Serial_SDPLoader(endpoint.slavePath().c_str());
        transport->settleTime = std::chrono::milliseconds(100);
        sdptest::busyHostWaits(*transport);
        SDPLoader engine;
        ASSERT_TRUE(engine.setLoader(transport));
        ASSERT_EQ(engine.init(), 0);
        const auto start = std::chrono::steady_clock::now();
        sdptest::expectRecoveryRoad(engine, rom, size);
        EXPECT_GE(std::chrono::steady_clock::now() - start, lineTime(size))
            << "the far side took the file faster than the line carries it";
    }
}

// What is still on its way when the port closes is part of a file: cut off, it would leave the
// ROM waiting in the middle of it.
TEST_F(SdpLineRate, ClosingKeepsWhatIsStillOnItsWay) {
    const auto file = image(8 * 1024);
    {
        std::unique_ptr<Serial_SDPLoader> port(transport());
        ASSERT_TRUE(port->init());
        ASSERT_EQ(port->writeData(command({1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x20, 0})),
                  16);
        for (size_t at = 0; at < file.size(); at += 1024) {
            std::vector<unsigned char> report{2};
            report.insert(report.end(), file.begin() + static_cast<long>(at),
                          file.begin() + static_cast<long>(at + 1024));
            ASSERT_EQ(port->writeData(report), 1024);
        }
    }
    EXPECT_TRUE(tftest::eventually([&] { return rom_.dataBytes() == file.size(); }))
        << rom_.dataBytes() << " of " << file.size() << " bytes arrived";
    EXPECT_EQ(rom_.memory(0x20000000, file.size()), file);
}

// A stop ends a long file between two data reports: the ROM has whole reports only.
TEST_F(SdpLineRate, AStopEndsTheFileBetweenReports) {
    SDPLoader engine;
    ASSERT_TRUE(engine.setLoader(transport()));
    ASSERT_EQ(engine.init(), 0);
    int asked = 0;
    // Once before the status request, then before each data report: three reports go.
    engine.stopRequested = [&] { return ++asked > 4; };
    EXPECT_EQ(engine.writeLoader(image(200 * 1024), 0x20000000), SDPLoader::STOPPED);
    EXPECT_TRUE(tftest::eventually([&] { return rom_.dataBytes() == 3 * 1024; }))
        << rom_.dataBytes();
}

} // namespace
