// The Serial Download Protocol over a serial port (termios): the report id stays behind, the
// reply is the HAB-mode word and the status word with nothing around them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "SDPLoader.h"
#include "aError.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // The line rate of the Serial Download Protocol's UART.
    static constexpr unsigned BAUD = 115200;

    // Opens nothing; the path is copied.
    explicit Serial_SDPLoader(const char* path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens the port raw at 115200 baud, 8N1, for this process alone (TIOCEXCL) until the
    // transport goes, and proves the ROM in step, realigning it first when it is not; false
    // when the port cannot be opened, is not a terminal, does not run at that rate and format
    // when read back, or the ROM cannot be proven in step (initError says which).
    bool init() override;
    // Why the last init failed: aErrNotFound, aErrPermission, aErrBusy (another program
    // holds the port), aErrIO (not a terminal, settings refused), aErrConfiguration (the
    // port kept another rate or format), aErrTimeout (the ROM was never proven in step:
    // busy inside a file, out of step, or not there), aErrConnection (the port went away),
    // aErrCancel (stopRequested held); aErrNone after a successful one.
    aErr initError() const;
    // Sends every byte but the report id; the bytes sent, which fall short of the report's
    // size − 1 only when the port took nothing for a while (or is not open: -1). Returns once
    // the kernel has them, which may be long before they are on the line.
    long writeData(const std::vector<unsigned char>& report) override;
    // With a time-out, first waits until what was written has left the port (its line time
    // at 115200 baud, and the driver's queue), since the answer cannot come before; then
    // waits the whole time-out, and when no answer has begun, up to the answer wait again
    // (the latency init saw and a reply wait; after file bytes, the longest answer wait) for
    // one to begin; then takes it until the line stays quiet for longer than a reply's words
    // may come apart (50 ms), at most MAX_REPLY_BYTES. Without a time-out, takes what is there.
    // A reply given up on is awaited before the next write, as long as any ROM may take, and
    // dropped.
    long readData(std::vector<unsigned char>& reply, u32 timeoutMs) override;
    // The word follows the 4-byte HAB-mode word; index counts words.
    bool getDataFromBuffer(const std::vector<unsigned char>& reply, u32 index, u32& word) override;

    // The pause after the line is set up, for the ROM's UART to settle (default 1 s).
    std::chrono::milliseconds settleTime{1000};
    // A write, or the wait for written bytes to leave, gives up after the port took nothing
    // for this long (default 1 s).
    std::chrono::milliseconds writeStallLimit{1000};
    // How long init waits for an answer beyond the latency seen, at least: the protocol's
    // reply wait (default 100 ms; a host that runs late still finds an answer that came in
    // time). A ROM seen answering late is given half its latency more, if that is longer.
    std::chrono::milliseconds answerWait{100};
    // The latest answer any ROM may give (default 1.2 s, which covers a USB adapter or
    // remote port holding answers back for most of a second). The proof of step waits this
    // and answerWait for each answer, whatever latency init saw, since a ROM's latency may
    // change between answers; so do the waits before the ROM's latency has been timed.
    std::chrono::milliseconds latencyCap{1200};
    // How many bytes init feeds a ROM that answers nothing, in case an earlier run left it
    // inside a file (default 64 KiB, under 6 s on the line).
    size_t drainLimit = 64 * 1024;
    // Asked during init's settle and between and inside the steps that follow, which may take
    // seconds with a ROM that answers nothing; true ends init with aErrCancel.
    std::function<bool()> stopRequested;
    // The latest answer init saw, from the bytes leaving the port to the first byte back.
    std::chrono::milliseconds answerLatency() const;
    // Whether the port went away (a read or write failed as an unplugged adapter's do, the
    // line hung up, or the device node is gone).
    bool portLost() const;

  private:
    enum class Answer { InStep, Early, None, Wrong };
    bool realign();
    bool provenInStep();
    bool confirmed();
    bool timeAnswer();
    Answer statusAnswer(bool split);
    bool reachBoundary(bool& heard);
    bool probe(const std::vector<unsigned char>& bytes, bool& answered);
    bool drain();
    bool sendBytes(const std::vector<unsigned char>& bytes);
    std::chrono::milliseconds window() const;
    std::chrono::milliseconds longestWait() const;
    std::chrono::milliseconds replyQuiet() const;
    bool awaitAnswer(std::chrono::milliseconds wait);
    size_t collectAnswer(std::vector<unsigned char>& answer, bool one);
    void settleAnswer();
    void quiet();
    bool pause(std::chrono::milliseconds length);
    bool rest(std::chrono::milliseconds length);
    bool awaitInput(std::chrono::milliseconds wait);
    void collectOwed();
    bool stopped() const;
    // Notes a read or write error that means the port went away; whether it has.
    bool failed(int error);

    PrivateSerial_SDPLoader* d_;
};
