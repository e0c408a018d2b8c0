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

    // Opens nothing; the path is copied. strayBytes: what another protocol's probe sent down
    // the port before (the LPC sync); init brings the ROM back to a command boundary.
    explicit Serial_SDPLoader(const char* path, size_t strayBytes = 0);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens the port raw at 115200 baud, 8N1, for this process alone (TIOCEXCL) until the
    // transport goes; false when it cannot be opened, is not a terminal, or does not run at
    // that rate and format when read back (initError says which). A ROM that keeps a partial
    // command gets the stray bytes' command made whole; after the settle time, which also outlasts
    // a ROM's time-out of a partial command, what came back is dropped.
    bool init() override;
    // Why the last init failed: aErrNotFound, aErrPermission, aErrBusy (another program
    // holds the port), aErrIO (not a terminal, settings refused) or aErrConfiguration (the
    // port kept another rate or format); aErrNone after a successful one.
    aErr initError() const;
    // Sends every byte but the report id; the bytes sent, which fall short of the report's
    // size − 1 only when the port took nothing for a while (or is not open: -1).
    long writeData(const std::vector<unsigned char>& report) override;
    // Waits the whole time-out, then takes what has arrived, at most MAX_REPLY_BYTES.
    long readData(std::vector<unsigned char>& reply, u32 timeoutMs) override;
    // The word follows the 4-byte HAB-mode word; index counts words.
    bool getDataFromBuffer(const std::vector<unsigned char>& reply, u32 index, u32& word) override;

    // The pause after the line is set up, for the ROM's UART to settle (default 1 s).
    std::chrono::milliseconds settleTime{1000};
    // A write gives up after the port took nothing for this long (default 1 s).
    std::chrono::milliseconds writeStallLimit{1000};

  private:
    PrivateSerial_SDPLoader* d_;
};
