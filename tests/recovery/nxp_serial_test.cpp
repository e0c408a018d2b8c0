// The LPC In-System Programming client: its encodings and tables, and its conversation with a
// simulated boot ROM that misbehaves in the ways a real one on a real line can.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LpcFixture.h"
#include "PtyPair.h"
#include "aError.h"

namespace {

using tftest::LpcFixture;
using Bytes = std::vector<uint8_t>;

// The i >> 8 term shifts each 256-byte run by one, so runs differ: with seed 3, byte 0 is 3 and
// byte 256 is (1792 + 3 + 1) mod 256 = 4, and a block placed at a wrong 256-byte offset shows in a
// comparison.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    return b;
}

// Each line starts with its byte count as 32 plus the count, so '#' is 3 bytes and '!' is 1, and a
// zero six-bit group is written as '`' rather than a space, which is why three zero bytes give
// "#````".
TEST(NXPSerialCodec, UuencodesAndDecodesPublishedLines) {
    struct Case {
        Bytes bytes;
        std::string line;
    };
    Bytes full = pattern(45, 3);
    const Case cases[] = {
        {{0, 0, 0}, "#````"},
        {{'C', 'a', 't'}, "#0V%T"},
        {{0xFF}, "!_P``"},
    };
    for (const Case& c : cases) {
        char out[64];
        // uuencode returns the number of bytes it took, which must be all of them for a line this
        // short.
        EXPECT_EQ(
            NXPSerialClass::uuencode(out, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
            c.bytes.size());
        EXPECT_STREQ(out, c.line.c_str());
        // The buffer is 4 bytes longer than the data and filled with 0xAA, and its whole size is
        // given as capacity, so only the line's own count can keep the decoder from storing into
        // the extra bytes.
        Bytes back(c.bytes.size() + 4, 0xAA);
        // The decoder is handed the line with the CR LF a chip ends it with, and returns the
        // number of bytes it stored.
        EXPECT_EQ(NXPSerialClass::uudecode(back.data(), static_cast<uint32_t>(back.size()),
                                           (c.line + "\r\n").c_str()),
                  c.bytes.size());
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), back.begin())) << c.line;
        EXPECT_EQ(back[c.bytes.size()], 0xAA) << "stored past the line's count";
    }
    // A full line of 45 bytes: the count character is 32 + 45 = 77, 'M', and 15 groups of 3 bytes
    // give 60 characters, 61 with the count.
    char out[64];
    NXPSerialClass::uuencode(out, full.data(), 45);
    EXPECT_EQ(out[0], 'M');
    EXPECT_EQ(strlen(out), 61u);
    Bytes back(45);
    // The capacity is exactly the line's count here, the boundary the next test steps just below.
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), 45, out), 45u);
    EXPECT_EQ(back, full);
}

TEST(NXPSerialCodec, UudecodeRefusesWhatDoesNotFitOrIsCutShort) {
    Bytes data = pattern(45, 9);
    char line[64];
    NXPSerialClass::uuencode(line, data.data(), 45);
    Bytes out(45, 0xAA);
    // With room for 44 bytes a 45-byte line is refused as a whole, returning 0 before anything is
    // stored.
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 44, line), 0u);
    EXPECT_EQ(out, Bytes(45, 0xAA)) << "stored although the capacity was too small";
    // 30 characters are the count and 29 data characters, far fewer than the 60 an 'M' line needs,
    // so decoding them must return 0 rather than a partial count.
    std::string cut = std::string(line, 30) + "\r\n";
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 45, cut.c_str()), 0u)
        << "a line cut short must not pass for whole";
    // An empty line carries no count at all and also decodes to nothing.
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 45, ""), 0u);
}

TEST(NXPSerialTables, CopyLengthsSectorsAndErrorTexts) {
    // Copy lengths round a byte count up to the next of 256, 512, 1024 and 4096: 257 becomes 512
    // and 1808 becomes 4096, while 5000, above the largest, comes back unchanged.
    const std::pair<uint32_t, uint32_t> copies[] = {
        {1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    for (auto [count, length] : copies)
        EXPECT_EQ(NXPSerialClass::CopyLength(count), length) << count;

    // Sectors are 4 KB up to 0xFFFF (sectors 0 to 15) and 32 KB from 0x10000, so 0x18000 is sector
    // 16 + 1 = 17 and 0x7FFFF is 16 + 13 = 29; any address past that is reported as 30.
    const std::pair<uint32_t, uint32_t> sectors[] = {
        {0x0000, 0},   {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
        {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (auto [address, sector] : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), sector) << std::hex << address;

    // Error texts are looked up from the number on a reply line; a number the table lacks, a
    // negative one or a line with no number all give "Unknown error".
    const std::pair<const char*, const char*> texts[] = {
        {"0\r\n", "CMD_SUCCESS"},
        {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"42\r\n", "Unknown error"},
        {"-1\r\n", "Unknown error"},
        {"x\r\n", "Unknown error"}};
    for (auto [line, text] : texts)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(line), text) << line;
}

// The two reply reads keep rules of their own: a command's reply line (GetLine) passes over
// only a leading LF, keeps CRs and NULs and runs to its CR LF or a full buffer; a handshake
// reply (Response) also passes over a leading CR and NULs in its first three places, and stops
// at the expected length.
TEST(NXPSerialReplies, LineAndResponseKeepTheirOwnRules) {
    using namespace std::string_literals;
    // One reply read: the bytes the pty delivers, which of the two reads runs, its expected text
    // and length for Response, the buffer size, and what the read must store and return.
    struct Case {
        const char* name;
        std::string sent;
        bool response;
        const char* expected; // for Response; nullptr: none
        uint64_t expectedLength;
        size_t size; // the buffer's
        std::string got;
        int result;
    };
    // In "ends with a full buffer" five places hold only four characters, one being kept for the
    // terminating NUL; in "stops at the expected length" 13 of the 14 characters of
    // "Synchronized\r\n" are read, the LF staying on the line.
    const Case cases[] = {
        {"line: a leading LF passed over", "\nOK\r\n", false, nullptr, 0, 32, "OK\r\n", 0},
        {"line: a leading CR kept", "\rOK\r\n", false, nullptr, 0, 32, "\rOK\r\n", 0},
        {"line: NULs kept", "\0\0OK\r\n"s, false, nullptr, 0, 32, "\0\0OK\r\n"s, 0},
        {"line: a lone CR does not end it", "1\r2\r\n", false, nullptr, 0, 32, "1\r2\r\n", 0},
        {"line: ends with a full buffer", "123456789\r\n", false, nullptr, 0, 5, "1234", 0},
        {"line: unended", "OK", false, nullptr, 0, 32, "OK", aErrNotReady},
        {"response: a leading CR passed over", "\rOK\r\n", true, "OK\r\n", 4, 32, "OK\r\n", 0},
        {"response: a leading LF passed over", "\nOK\r\n", true, "OK\r\n", 4, 32, "OK\r\n", 0},
        {"response: NULs in the first three places passed over", "\0O\0K\r\n"s, true, "OK\r\n", 4,
         32, "OK\r\n", 0},
        {"response: a NUL in the fourth place kept", "OKX\0"s, true, "OKX\r", 4, 32, "OKX\0"s, 0},
        {"response: stops at the expected length", "Synchronized\r\nOK\r\n", true,
         "Synchronized\r\n", 13, 32, "Synchronized\r", 0},
        {"response: stops at CR LF before that", "OK\r\nXX", true, "OK\r\nXX", 6, 32, "OK\r\n", 0},
        {"response: without a text, to CR LF", "12\r\n34", true, nullptr, 0, 32, "12\r\n", 0},
        {"response: short", "OK", true, "OK\r\n", 4, 32, "OK", aErrNotReady},
    };
    // Each case gets its own pty and client, so bytes one case leaves unread cannot reach the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tftest::PtyPair pty;
        NXPSerialClass client;
        // A shorter margin keeps the short and unended cases, which end by waiting, from slowing
        // the run.
        client.timing.responseMarginMs = 100;
        ASSERT_EQ(client.Connect(pty.slave().c_str(), 115200), 0);
        pty.send(Bytes(c.sent.begin(), c.sent.end()));
        // Filling with 'z' lets the check below see that the read wrote a NUL right after what it
        // stored, even when that place is inside the buffer.
        std::vector<char> buffer(c.size, 'z');
        uint64_t length = 0;
        // Response is given the expected text and length; GetLine is given 200 as its wait.
        const int result = c.response ? client.Response(buffer.data(), c.size, &length, c.expected,
                                                        c.expectedLength)
                                      : client.GetLine(buffer.data(), c.size, &length, 200);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(buffer.data(), length), c.got);
        EXPECT_EQ(buffer[length], '\0');
        client.Disconnect();
    }
}

// A line that never stops carrying bytes a wait passes over (blank line ends, NULs, stray
// echo) must still end the wait: its deadline only counts while the line is quiet.
TEST(NXPSerialFlood, WaitsEndOnALineThatNeverStops) {
    // One wait to flood: the byte the line is filled with and the read that must still end.
    struct Case {
        const char* name;
        char flood;
        std::function<int(NXPSerialClass&)> wait;
    };
    const Case cases[] = {
        {"a line of LFs", '\n',
         [](NXPSerialClass& c) {
             char line[32];
             uint64_t length = 0;
             return c.GetLine(line, sizeof line, &length, 200);
         }},
        {"a reply of CRs", '\r',
         [](NXPSerialClass& c) {
             char reply[32];
             uint64_t length = 0;
             return c.Response(reply, sizeof reply, &length, "OK\r\n", 4);
         }},
        {"an echo of other bytes", 'x',
         [](NXPSerialClass& c) {
             uint64_t matched = 0;
             return c.GetEcho("J\r", 2, &matched, 200);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tftest::PtyPair pty;
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(pty.slave().c_str(), 115200), 0);
        std::atomic<bool> stop{false};
        // The line's buffer is kept full: the reader never finds it quiet.
        ASSERT_EQ(fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK), 0);
        std::thread flood([&] {
            const std::string bytes(256, c.flood);
            // A write that goes through is followed at once by another; a full buffer (EAGAIN)
            // yields and tries again; any other error ends the thread.
            while (!stop) {
                if (write(pty.master(), bytes.data(), bytes.size()) >= 0) continue;
                if (errno != EAGAIN) break;
                std::this_thread::yield();
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        // The wait must give up with aErrIO, the outcome for a line that never goes quiet, rather
        // than report a timeout.
        EXPECT_EQ(c.wait(client), aErrIO) << "given up on the flood, not on a quiet line";
        // Five seconds bounds the test itself; a wait whose deadline restarted on every byte would
        // run far past it.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        // The flag is set before the join; the thread only leaves its loop on the flag or on a
        // write error.
        stop = true;
        flood.join();
        client.Disconnect();
    }
}

TEST_F(LpcFixture, ConnectChoosesTheFirstTableRateNotBelowTheRequest) {
    // The 0 request gets the lowest rate, 2400, and 100000 the next rate above it, 115200; a
    // request that no rate meets, as 500000, is connected at 9600.
    const std::pair<uint32_t, uint32_t> rates[] = {
        {115200, 115200}, {100000, 115200}, {0, 2400}, {500000, 9600}};
    for (auto [requested, rate] : rates) {
        start({}, {}, requested);
        EXPECT_EQ(client.baud, rate);
        ASSERT_EQ(client.Sync(), 0) << requested;
        // lockedRate is the rate the chip measured at the sync's "?", so client and chip agree on
        // it.
        EXPECT_EQ(chip([](lpcsim::Chip& c) { return c.lockedRate(); }), rate);
    }
}

TEST_F(LpcFixture, ConnectReopensAndReportsThePortsFailure) {
    start();
    // The count taken with the simulator's port open; reconnecting to the same port must close the
    // old descriptor, so the count stays the same.
    size_t open = tftest::openDescriptors();
    ASSERT_EQ(client.Connect(sim->slavePath().c_str(), 115200), 0);
    EXPECT_EQ(tftest::openDescriptors(), open) << "the first port stayed open";
    // A port that cannot be opened is reported as aErrNotFound and the one open before is closed,
    // leaving one descriptor fewer and a client that answers Sync with aErrConnection.
    EXPECT_EQ(client.Connect("/dev/no-such-port", 115200), aErrNotFound);
    EXPECT_EQ(tftest::openDescriptors(), open - 1);
    EXPECT_EQ(client.Sync(), aErrConnection);
}

// Noise ahead of a reply line is not taken for part of its return code.
TEST_F(LpcFixture, NoiseBeforeAReplyLeavesItsCodeAlone) {
    // Both echo states are tried: noise must not alter the code either way.
    for (bool echoOn : {true, false}) {
        startSynced();
        if (!echoOn) {
            ASSERT_EQ(client.SetEcho(false), 0);
        }
        // One noisy reply: the first Prepare's code 0 must still read as success.
        chip([](lpcsim::Chip& c) { c.faults().noisyReplies = 1; });
        EXPECT_EQ(client.Prepare(0, 1), 0) << echoOn;
        chip([](lpcsim::Chip& c) {
            // The fault is set again with code 10, so the refusal too comes after noise and must
            // read as aErrParam.
            c.faults().noisyReplies = 1;
            c.faults().returnCode = {{'P', 10}};
        });
        EXPECT_EQ(client.Prepare(0, 1), aErrParam) << echoOn;
    }
}

TEST_F(LpcFixture, ReadsTheFingerprintAndIdentityOfTheChip) {
    lpcsim::Identity id;
    // Serial words at both ends of the unsigned range and with only the top bit set, which must
    // come back unchanged in deviceId.
    id.serial = {1, 0xFFFFFFFF, 0x80000000, 77};
    id.partId = 0x26113F37;
    start({}, id);
    ASSERT_EQ(client.Sync(), 0);
    // The chip saw exactly the "?" and the two handshake lines the client sent, nothing more.
    EXPECT_EQ(chip([](lpcsim::Chip& c) { return c.handshake(); }), "?Synchronized\r\n14746\r\n");
    ASSERT_EQ(client.GetDeviceID(), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(client.deviceId[i], id.serial[static_cast<size_t>(i)]) << i;
    long part = 0;
    ASSERT_EQ(client.GetPartNumber(&part), 0);
    EXPECT_EQ(part, 0x26113F37);
    uint8_t major = 0, minor = 0;
    ASSERT_EQ(client.GetBootLoaderVersion(&major, &minor), 0);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    // Only the three queries count as commands; the handshake's lines are not among them.
    EXPECT_EQ(commands(), (std::vector<std::string>{"N", "J", "K"}));
}

TEST_F(LpcFixture, SyncCopesWithNoiseAndAChipThatIsAlreadySynced) {
    struct Case {
        const char* name;
        lpcsim::Faults faults;
        bool echoAfter;
    };
    // Noise ahead of answers, a chip that already passed a sync with echo on or off, and one that
    // ends lines at CR alone, in combinations; echoAfter is the echo state Sync must find.
    const Case cases[] = {
        {"noise before the first answer", {.noisyReplies = 1}, true},
        {"noise before the handshake's OK", {.noisyWords = true}, true},
        {"synced, echo on", {.alreadySynced = true}, true},
        {"synced, echo off", {.alreadySynced = true, .startEchoOff = true}, false},
        {"lines end at CR", {.crEndsLines = true}, true},
        {"synced, echo on, lines end at CR", {.alreadySynced = true, .crEndsLines = true}, true},
        {"synced, echo off, lines end at CR",
         {.alreadySynced = true, .startEchoOff = true, .crEndsLines = true},
         false},
    };
    for (const Case& c : cases) {
        start(c.faults);
        // echo is set on before each Sync so that a false afterwards comes from what Sync found,
        // not from the previous case.
        client.echo = true;
        ASSERT_EQ(client.Sync(), 0) << c.name;
        EXPECT_EQ(client.echo, c.echoAfter) << c.name;
        // The chip answers commands afterwards: the session is really usable.
        ASSERT_EQ(client.GetDeviceID(), 0) << c.name;
        // The first serial word matches the default identity, so the reply was parsed, not just
        // accepted.
        EXPECT_EQ(client.deviceId[0], lpcsim::Identity{}.serial[0]) << c.name;
        ASSERT_EQ(client.Prepare(0, 1), 0) << c.name;
    }
}

// A run killed inside a Write or a Read leaves the chip taking lines as data, "?" and CR LF
// among them. The next run's sync aborts that with ESC, whatever the chip answers to it.
TEST_F(LpcFixture, SyncRecoversAChipLeftInsideADataPhase) {
    struct Case {
        const char* name;
        const char* command;
        bool echoOn;
        int abortCode; // what the chip answers ESC with; -1 nothing
    };
    // Writes and a read left mid-phase, with echo on or off, and a chip that answers ESC with
    // nothing, with success or with code 19.
    const Case cases[] = {
        {"write, echo off, nothing", "W 268439552 4096\r\n", false, -1},
        {"write, echo on, nothing", "W 268439552 4096\r\n", true, -1},
        {"write, echo off, a code", "W 268439552 4096\r\n", false, 0},
        {"write, echo on, a failure code", "W 268439552 4096\r\n", true, 19},
        {"read, echo off, nothing", "R 268439552 1024\r\n", false, -1},
    };
    // 90 bytes, but only the first 45 are encoded, giving one full data line to send and to cut.
    const Bytes data = pattern(90, 4);
    char line[80];
    NXPSerialClass::uuencode(line, data.data(), 45);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An abortCode of -1 makes the chip stay silent after ESC, so Sync cannot rely on an
        // answer to go on.
        startSynced({.abortCode = c.abortCode});
        if (!c.echoOn) {
            ASSERT_EQ(client.SetEcho(false), 0);
        }
        // The run that was killed: the command and, for a write, a data line and half of the
        // next; a read's chip has sent its first block and waits for the answer.
        ASSERT_EQ(client.Send(c.command, false), 0);
        if (c.command[0] == 'W') {
            ASSERT_EQ(
                client.Send((std::string(line) + "\r\n" + std::string(line, 20)).c_str(), false),
                0);
        }
        // The chip reads on its own thread, so the test waits until it has actually entered the
        // data phase.
        ASSERT_TRUE(tftest::eventually(
            [&] { return chip([](lpcsim::Chip& sc) { return sc.inDataPhase(); }); }));
        // The client goes away without ending the phase, as a killed run would.
        client.Disconnect();

        // A fresh client knows nothing of the chip's echo state; its Sync must find it, with the
        // 300 ms quiet after ESC that shortTiming sets.
        NXPSerialClass next;
        next.timing = shortTiming();
        ASSERT_EQ(next.Connect(sim->slavePath().c_str(), 115200), 0);
        ASSERT_EQ(next.Sync(), 0);
        EXPECT_EQ(next.echo, c.echoOn);
        // After Sync the chip is back to taking commands, shown by the identity query and a
        // Prepare both succeeding.
        EXPECT_FALSE(chip([](lpcsim::Chip& sc) { return sc.inDataPhase(); }));
        ASSERT_EQ(next.GetDeviceID(), 0);
        EXPECT_EQ(next.deviceId[0], lpcsim::Identity{}.serial[0]);
        EXPECT_EQ(next.Prepare(0, 1), 0);
    }
}

// A stop asked for ends an operation at its next step with aErrCancel; inside a Write or a
// Read the chip's data phase is aborted at a block boundary, so it takes the next command.
TEST_F(LpcFixture, AStopEndsAtACommandBoundary) {
    Bytes data = pattern(4096, 3);
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        startSynced();
        // The counter counts calls to stopRequested; from the second call on it asks to stop.
        int checks = 0;
        // The command's own check passes; the one after the first block stops.
        client.stopRequested = [&] { return ++checks >= 2; };
        const int result = write ? client.Write(0x10001000, 4096, data.data())
                                 : client.Read(0x10001000, 4096, data.data());
        EXPECT_EQ(result, aErrCancel);
        chip([&](lpcsim::Chip& c) {
            EXPECT_FALSE(c.inDataPhase());
            // Exactly one block went either way: the stop came at the first block boundary.
            EXPECT_EQ(write ? c.writeBlocksAccepted() : c.readBlocksSent(), 1);
        });
        // With the stop still asked for, both a command and a sync end with aErrCancel before
        // sending anything, so the chip's command list does not grow.
        const size_t sent = commands().size();
        EXPECT_EQ(client.Prepare(0, 1), aErrCancel);
        EXPECT_EQ(client.Sync(), aErrCancel);
        EXPECT_EQ(commands().size(), sent) << "a stopped client sent a command";
        client.stopRequested = nullptr;
        // Clearing the callback lets the same client go on without a new sync.
        EXPECT_EQ(client.Prepare(0, 1), 0);
    }
}

TEST_F(LpcFixture, SyncFailsOnASilentChipWithoutReportingAFingerprint) {
    start({.silent = true});
    // A chip that never answers fails the sync, and the identity query after it fails too.
    EXPECT_NE(client.Sync(), 0);
    EXPECT_NE(client.GetDeviceID(), 0);
    // OR-ing the four words gives zero only if each is zero: nothing is reported for a chip that
    // gave no identity.
    EXPECT_EQ(client.deviceId[0] | client.deviceId[1] | client.deviceId[2] | client.deviceId[3],
              0u);
}

// The serial-number words are numbers in C's notation: decimal as chips print them, or hex.
TEST_F(LpcFixture, ReadsSerialNumberWordsInHex) {
    // The simulator prints the serial words in hex; the client must read them into the same values
    // as decimal ones.
    start({.hexSerial = true});
    ASSERT_EQ(client.Sync(), 0);
    ASSERT_EQ(client.GetDeviceID(), 0);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(client.deviceId[i], lpcsim::Identity{}.serial[i]) << i;
}

TEST_F(LpcFixture, NeverReportsABogusFingerprint) {
    struct Case {
        const char* name;
        lpcsim::Faults faults;
        lpcsim::Identity id;
        int result;
    };
    // An all-zero serial is answered but not believed: it gives aErrParse.
    lpcsim::Identity zero;
    zero.serial = {0, 0, 0, 0};
    // A refusal (code 19) gives aErrParam and no answer gives aErrTimeout; in all three cases
    // deviceId stays all zero.
    const Case cases[] = {
        {"refused", {.returnCode = {{'N', 19}}}, {}, aErrParam},
        {"unanswered", {.silentOn = {'N'}}, {}, aErrTimeout},
        {"all zero", {}, zero, aErrParse},
    };
    for (const Case& c : cases) {
        start(c.faults, c.id);
        ASSERT_EQ(client.Sync(), 0) << c.name;
        EXPECT_EQ(client.GetDeviceID(), c.result) << c.name;
        EXPECT_EQ(client.deviceId[0] | client.deviceId[1] | client.deviceId[2] | client.deviceId[3],
                  0u)
            << c.name;
    }
}

// Every command judges its return code, whichever echo state the chip is in.
TEST_F(LpcFixture, CommandsJudgeTheirReturnCodes) {
    Bytes data = pattern(256, 1);
    struct Op {
        char letter;
        std::function<int(NXPSerialClass&)> run;
    };
    const Op ops[] = {
        {'U', [](NXPSerialClass& c) { return c.Unlock(); }},
        {'P', [](NXPSerialClass& c) { return c.Prepare(0, 29); }},
        {'E', [](NXPSerialClass& c) { return c.Erase(3, 4); }},
        {'B', [](NXPSerialClass& c) { return c.SetBaudRate(115200); }},
        {'C', [](NXPSerialClass& c) { return c.CopyToFlash(0x1000, 0x10001000, 256); }},
        {'W', [&](NXPSerialClass& c) { return c.Write(0x10001000, 256, data.data()); }},
        {'R', [&](NXPSerialClass& c) { return c.Read(0x10001000, 256, data.data()); }},
    };
    // Only the single digit 0 is success: not a line without digits, not "00".
    const std::pair<const char*, int> codes[] = {
        {"0", aErrNone}, {"10", aErrParam}, {"19", aErrParam}, {"9", aErrParam}, {"1", aErrParam},
        {"", aErrParam}, {"00", aErrParam}, {"OK", aErrParam}, {" ", aErrParam}};
    // Every code and the silent case are run with echo on and off.
    for (bool echoOn : {true, false}) {
        startSynced();
        if (!echoOn) {
            ASSERT_EQ(client.SetEcho(false), 0);
        }
        ASSERT_EQ(client.echo, echoOn);
        for (const Op& op : ops) {
            for (auto [line, result] : codes) {
                if (result == aErrNone && (op.letter == 'W' || op.letter == 'R'))
                    continue; // data follows
                // replyLine makes the chip answer that letter with the given line in place of its
                // own.
                chip([&](lpcsim::Chip& c) { c.faults().replyLine = {{op.letter, line}}; });
                EXPECT_EQ(op.run(client), result)
                    << op.letter << " answered [" << line << "] echo " << echoOn;
            }
            chip([&](lpcsim::Chip& c) { c.faults().replyLine.clear(); });
            // Then the chip stays silent on that letter, which must end as aErrTimeout rather than
            // hang.
            chip([&](lpcsim::Chip& c) { c.faults().silentOn = {op.letter}; });
            EXPECT_EQ(op.run(client), aErrTimeout) << op.letter << " unanswered";
            chip([&](lpcsim::Chip& c) { c.faults().silentOn.clear(); });
            // Nothing of the failed exchange is left to confuse the next one.
            EXPECT_EQ(client.Prepare(1, 2), 0) << "after " << op.letter;
        }
    }
}

TEST_F(LpcFixture, SetEchoChangesTheStateOnlyWhenTheChipAgrees) {
    // The chip refuses every echo command with code 1.
    startSynced({.returnCode = {{'A', 1}}});
    EXPECT_EQ(client.SetEcho(false), aErrParam);
    // A refused change leaves the client's echo state as it was.
    EXPECT_TRUE(client.echo);
    chip([](lpcsim::Chip& c) { c.faults().returnCode.clear(); });
    EXPECT_EQ(client.SetEcho(false), 0);
    EXPECT_FALSE(client.echo);
    EXPECT_FALSE(chip([](lpcsim::Chip& c) { return c.echo(); }));
    EXPECT_EQ(client.SetEcho(true), 0);
    EXPECT_TRUE(chip([](lpcsim::Chip& c) { return c.echo(); }));
    // The refused "A 0" still reached the chip, so it appears twice before "A 1".
    EXPECT_EQ(commands(), (std::vector<std::string>{"A 0", "A 0", "A 1"}));
}

TEST_F(LpcFixture, RefusedArgumentsSendNothing) {
    startSynced();
    uint8_t data[8] = {};
    // Each of these is refused by the client before anything is sent: an end sector before its
    // start, a flash address off a page, a copy length outside the table, zero bytes, and byte
    // counts of 6 and 3.
    EXPECT_EQ(client.Prepare(5, 3), aErrParam);
    EXPECT_EQ(client.Erase(5, 3), aErrParam);
    EXPECT_EQ(client.CopyToFlash(0x1080, 0x10001000, 4096), aErrParam);
    EXPECT_EQ(client.CopyToFlash(0x1000, 0x10001000, 2048), aErrParam);
    EXPECT_EQ(client.Write(0x10001000, 0, data), aErrParam);
    EXPECT_EQ(client.Write(0x10001000, 6, data), aErrParam);
    EXPECT_EQ(client.Read(0x10001000, 3, data), aErrParam);
    EXPECT_TRUE(commands().empty());
    // Valid arguments go out; the chip refuses because no sector was prepared, and its refusal
    // reads as aErrParam.
    EXPECT_EQ(client.CopyToFlash(0x1000, 0x10001000, 4096), aErrParam) << "not prepared";
    // The RAM address appears in decimal: 0x10001000 is 268435456 + 4096 = 268439552.
    EXPECT_EQ(commands(), std::vector<std::string>{"C 4096 268439552 4096"});
}

TEST(NXPSerialTiming, DefaultsAreTheProductsWaits) {
    // The defaults used when a test sets no timing; the fixture's shortTiming changes only the
    // erase and abort waits.
    const NXPSerialClass client;
    EXPECT_EQ(client.timing.replyMs, 1000u);
    EXPECT_EQ(client.timing.checksumReplyMs, 2000u);
    EXPECT_EQ(client.timing.eraseMsPerSector, 200u);
    EXPECT_EQ(client.timing.responseMarginMs, 500u);
    EXPECT_EQ(client.timing.syncedProbeMs, 300u);
    EXPECT_EQ(client.timing.abortQuietMs, 100u);
    EXPECT_FALSE(client.stopRequested);
}

// Erasing all sectors takes a real chip seconds: the wait grows with the sectors erased, and
// ends when the answer comes.
TEST_F(LpcFixture, EraseWaitsAsLongAsTheChipTakes) {
    // The chip takes 30 x 30 ms; the client allows 1000 ms and 45 ms a sector, or 100 ms and
    // 10 ms a sector (a late chip only falls further outside that).
    struct Case {
        uint32_t replyMs, msPerSector;
        int result;
    };
    // The chip needs 30 sectors x 30 ms = 900 ms; at 45 ms a sector the client's erase allowance
    // alone is 1350 ms, while at 10 ms it is 300 ms, with a reply wait of only 100 ms.
    for (auto [replyMs, msPerSector, result] : {Case{1000, 45, 0}, Case{100, 10, aErrTimeout}}) {
        startSynced({.eraseMsPerSector = 30});
        client.timing.eraseMsPerSector = msPerSector;
        chip([](lpcsim::Chip& c) {
            // Zeroed flash makes a finished erase visible as all 0xFF.
            std::fill(c.flashForTest().begin(), c.flashForTest().end(), 0);
        });
        ASSERT_EQ(client.Unlock(), 0);
        ASSERT_EQ(client.Prepare(0, 29), 0);
        // The short reply wait is set only after Unlock and Prepare, so it applies to the erase
        // alone.
        client.timing.replyMs = replyMs;
        ASSERT_EQ(client.Erase(0, 29), result) << msPerSector;
        // A timed-out erase ends the case; the next one starts a fresh chip.
        if (result != 0) continue;
        EXPECT_EQ(chip([](lpcsim::Chip& c) { return c.flash(); }), Bytes(lpcsim::kFlashSize, 0xFF));
        // A Prepare right after succeeds only if nothing of the erase's reply is left on the line.
        EXPECT_EQ(client.Prepare(0, 0), 0) << "the erase's answer was read in full";
    }
}

TEST_F(LpcFixture, WritesAndReadsBlocksWithEchoOnAndOff) {
    // Two blocks: 20 lines of 45 bytes, then a short one.
    Bytes data = pattern(1000, 5);
    for (bool echoOn : {true, false}) {
        startSynced();
        if (!echoOn) {
            ASSERT_EQ(client.SetEcho(false), 0);
        }
        ASSERT_EQ(client.Write(0x10001000, 1000, data.data()), 0) << echoOn;
        // The written address 0x10001000 is found at offset 0x1000 of the chip's RAM image.
        Bytes ram = chip([](lpcsim::Chip& c) { return c.ram(); });
        EXPECT_TRUE(std::equal(data.begin(), data.end(), ram.begin() + 0x1000)) << echoOn;
        // 1000 bytes make two blocks: 20 lines of 45 are 900 bytes, and the short second block
        // holds 100.
        EXPECT_EQ(chip([](lpcsim::Chip& c) { return c.writeBlocksAccepted(); }), 2);

        Bytes back(1000);
        ASSERT_EQ(client.Read(0x10001000, 1000, back.data()), 0) << echoOn;
        EXPECT_EQ(back, data) << echoOn;
        // With no faults, each of the two blocks must be sent once; a count above 2 would mean the
        // client asked again.
        EXPECT_EQ(chip([](lpcsim::Chip& c) { return c.readBlocksSent(); }), 2)
            << "a clean line needed resends, echo " << echoOn;
        // The next command's answer is still there to read.
        EXPECT_EQ(client.Prepare(2, 3), 0) << echoOn;
        // The command list's last entry confirms the Prepare just sent is the one answered.
        EXPECT_EQ(commands().back(), "P 2 3");
    }
}

// Line noise ahead of the chip's word for a block's checksum leaves the word alone.
TEST_F(LpcFixture, NoiseBeforeTheChecksumAnswerLeavesItAlone) {
    const Bytes data = pattern(1000, 9);
    // One resend plus noise before each checksum answer: the write must still end with both blocks
    // accepted.
    startSynced({.resendTimes = 1, .noisyWords = true});
    ASSERT_EQ(client.Write(0x10001000, 1000, data.data()), 0);
    Bytes ram = chip([](lpcsim::Chip& c) { return c.ram(); });
    EXPECT_TRUE(std::equal(data.begin(), data.end(), ram.begin() + 0x1000));
    EXPECT_EQ(chip([](lpcsim::Chip& c) { return c.writeBlocksAccepted(); }), 2);
}

TEST_F(LpcFixture, BlockTransfersRetryThenGiveUp) {
    // 904 bytes are 20 lines of 45 (900) and a second block of 4.
    Bytes data = pattern(904, 2);
    struct Case {
        const char* name;
        lpcsim::Faults faults;
        bool write;
        int result;
    };
    // Two resends of a block are tolerated and a third ends with aErrTimeout; an odd answer to a
    // checksum ends the write with aErrIO. A read's checksum may be wrong twice, not three times.
    const Case cases[] = {
        {"write resent twice", {.resendTimes = 2}, true, aErrNone},
        {"write resent three times", {.resendTimes = 3}, true, aErrTimeout},
        {"write checksum answered oddly", {.badChecksumAnswers = 1}, true, aErrIO},
        {"read checksum wrong twice", {.badReadChecksums = 2}, false, aErrNone},
        {"read checksum wrong three times", {.badReadChecksums = 3}, false, aErrTimeout},
    };
    for (const Case& c : cases) {
        startSynced(c.faults);
        // For read cases the write is expected to succeed, so the read has the data to return.
        ASSERT_EQ(client.Write(0x10001000, 904, data.data()), c.write ? c.result : 0) << c.name;
        if (c.write) continue;
        Bytes back(904);
        EXPECT_EQ(client.Read(0x10001000, 904, back.data()), c.result) << c.name;
        if (c.result == aErrNone) {
            EXPECT_EQ(back, data) << c.name;
        }
    }
}

// A boot ROM measures the rate once, at the "?": a port reopened at another rate is not
// understood, while the chip's own baud command moves both ends together.
TEST_F(LpcFixture, TheChipKeepsTheRateItSyncedAt) {
    // The sync happens at 9600, so the chip measures and keeps that rate.
    start({}, {}, 9600);
    ASSERT_EQ(client.Sync(), 0);
    // Reopening the client at 115200 leaves the chip at 9600: the query times out and the chip
    // counts garbled bytes.
    ASSERT_EQ(client.Connect(sim->slavePath().c_str(), 115200), 0);
    EXPECT_EQ(client.GetDeviceID(), aErrTimeout);
    EXPECT_GT(chip([](lpcsim::Chip& c) { return c.garbledBytes(); }), 0u);

    ASSERT_EQ(client.Connect(sim->slavePath().c_str(), 9600), 0);
    // Back at 9600 the baud command goes through; both ends then move to 57600, the client by
    // reconnecting at it.
    ASSERT_EQ(client.SetBaudRate(57600), 0);
    ASSERT_EQ(client.Connect(sim->slavePath().c_str(), 57600), 0);
    EXPECT_EQ(client.GetDeviceID(), 0);
    EXPECT_EQ(chip([](lpcsim::Chip& c) { return c.lockedRate(); }), 57600u);
}

} // namespace
