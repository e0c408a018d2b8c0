// A UART's receiver for the simulated boot ROMs on ptys. A pty hands the far side whatever the
// host wrote at once, so a host that never waits for its bytes to cross the line passes there
// and fails on a real port; paced, the far side takes bytes no faster than the line rate the
// host set, and the kernel's queue between them fills as it does in front of a real UART.
#pragma once

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace simline {

// A chip answers on its own clock, whatever else the host runs; a simulator thread at the
// default priority waits behind every busy process. Raised where the suite may (root), as
// close to hardware as a thread gets without starving the host: never real-time.
inline void answerLikeHardware() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
}

// The bits per second of a terminal's output speed (a pty master reads its slave's); 0 for a
// speed without a number here.
inline unsigned bitsPerSecond(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return 0;
    switch (cfgetospeed(&t)) {
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return 0;
    }
}

class LinePacer {
  public:
    using Clock = std::chrono::steady_clock;

    // Bytes that may be read now at bitsPerSecond (10 bits a byte, 8N1), at most room: a few
    // at a time, more when the reader fell behind the line. 0 bits per second: room.
    size_t allowance(unsigned bitsPerSecond, size_t room) {
        rate_ = bitsPerSecond;
        if (rate_ == 0) return room;
        const auto now = Clock::now();
        // An idle line banks no time: the next byte starts when it is written.
        if (idle_) due_ = std::max(due_, now);
        idle_ = false;
        size_t behind = now > due_ ? static_cast<size_t>((now - due_) / byteTime()) : 0;
        return std::min(room, kBurst + behind);
    }
    // n of the asked bytes were read; fewer than asked: the host's queue is empty.
    void took(size_t n, size_t asked) {
        if (rate_ == 0) return;
        due_ += byteTime() * static_cast<long>(n);
        if (n < asked) idle_ = true;
    }
    // Until the line has carried what was read.
    void waitForLine() const {
        if (rate_ != 0) std::this_thread::sleep_until(due_);
    }

  private:
    // About a UART's receive FIFO: small enough to keep the pace even, large enough that the
    // reader does not wake for every byte.
    static constexpr size_t kBurst = 32;

    Clock::duration byteTime() const {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10) *
                                                           (1000000000LL / rate_));
    }

    unsigned rate_ = 0;
    bool idle_ = true;
    Clock::time_point due_{};
};

} // namespace simline
