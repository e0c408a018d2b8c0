// The Serial Download Protocol over a serial port (termios): the report id stays behind, the
// reply is the HAB-mode word and the status word with nothing around them.
#pragma once

#include <chrono>
#include <cstddef>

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
    // transport goes; false when it cannot be opened, is not a terminal, or does not run at
    // that rate and format when read back (initError says which). A ROM may hold the start of a
    // command (a probe for another protocol, or a run that ended mid-command): it is sent one
    // byte at a time until it answers, which puts it back at a command boundary whatever it
    // held; after the settle time, which also outlasts a ROM's time-out of a partial command,
    // what came back is dropped.
    bool init() override;
    // Why the last init failed: aErrNotFound, aErrPermission, aErrBusy (another program
    // holds the port), aErrIO (not a terminal, settings refused) or aErrConfiguration (the
    // port kept another rate or format); aErrNone after a successful one.
    aErr initError() const;
    // Sends every byte but the report id; the bytes sent, which fall short of the report's
    // size − 1 only when the port took nothing for a while (or is not open: -1). Returns once
    // the kernel has them, which may be long before they are on the line.
    long writeData(const std::vector<unsigned char>& report) override;
    // With a time-out, first waits until what was written has left the port (its line time
    // at 115200 baud, and the driver's queue), since the answer cannot come before; then
    // waits the whole time-out and takes what has arrived, at most MAX_REPLY_BYTES.
    long readData(std::vector<unsigned char>& reply, u32 timeoutMs) override;
    // The word follows the 4-byte HAB-mode word; index counts words.
    bool getDataFromBuffer(const std::vector<unsigned char>& reply, u32 index, u32& word) override;

    // The pause after the line is set up, for the ROM's UART to settle (default 1 s).
    std::chrono::milliseconds settleTime{1000};
    // A write, or the wait for written bytes to leave, gives up after the port took nothing
    // for this long (default 1 s).
    std::chrono::milliseconds writeStallLimit{1000};
    // How long init waits for the ROM's answer after each byte that may complete a command
    // (default 40 ms: a USB serial adapter may hold an answer back for its latency timer).
    std::chrono::milliseconds realignAnswerTime{40};

  private:
    void realign();

    PrivateSerial_SDPLoader* d_;
};
