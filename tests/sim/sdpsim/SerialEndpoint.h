// The boot ROM on a UART: a pty master whose slave the host opens as its serial port.
// Commands are 16 raw bytes, file data follows as it is, and the ROM's words go back
// without report ids.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BootRom.h"
#include "IoLoop.h"
#include "LinePacer.h"

namespace sdpsim {

struct SerialOptions {
    // A pause this long inside a command drops the bytes taken so far (0: never), as a UART
    // receiver that times out a frame does; stray bytes from a host that probed the port for
    // another protocol then do not shift every later command.
    std::chrono::milliseconds commandTimeout{0};
    // Takes the host's bytes at the line rate the host set on its port, as a UART does,
    // instead of as fast as the pty hands them over.
    bool lineRate = false;
    // Every answer leaves this long after the byte that called for it, in order, as from a
    // USB serial adapter that holds bytes back for its latency timer or a remote port.
    std::chrono::milliseconds answerLatency{0};
    // Up to this much more, at random for each answer (still in order).
    std::chrono::milliseconds latencyJitter{0};
    // The first this many answers leave at once, later ones late: a latency that steps up.
    unsigned promptAnswers = 0;
    // The status word trails the HAB-mode word by this much, as across an adapter's latency
    // timer.
    std::chrono::milliseconds replyGap{0};
    // Seeds the jitter, so that a run can be played again.
    unsigned seed = 1;
};

class SerialEndpoint {
  public:
    // Opens the pty; throws std::system_error. The slave keeps the default terminal settings
    // (echo, canonical input, CR/LF translation) until the host sets its own.
    explicit SerialEndpoint(BootRom& rom, SerialOptions options = {});
    ~SerialEndpoint();
    SerialEndpoint(const SerialEndpoint&) = delete;
    SerialEndpoint& operator=(const SerialEndpoint&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    // Every byte the host has sent, in order.
    std::vector<uint8_t> received() const;
    // The adapter pulled out: the line hangs up and its device node goes.
    void unplug();

  private:
    std::vector<int> watched();
    void receive();
    void send(const std::vector<Reply>& replies);
    bool timed() const;
    std::chrono::milliseconds nextLatency();
    void sendLate();
    void write(const std::vector<uint8_t>& bytes);

    BootRom& rom_;
    int masterFd_ = -1;
    // Held open so that the master never reports a hang-up while no host has the slave.
    int slaveFd_ = -1;
    std::string slavePath_;
    const SerialOptions options_;
    std::vector<uint8_t> command_; // loop thread only
    simline::LinePacer pacer_;     // loop thread only
    std::chrono::steady_clock::time_point lastByte_{};
    mutable std::mutex mutex_;
    std::vector<uint8_t> received_;
    // Answers waiting for their time, oldest first.
    struct LateAnswer {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    std::mutex lateMutex_;
    std::condition_variable lateChanged_;
    std::deque<LateAnswer> late_;
    std::chrono::steady_clock::time_point lastDue_{}; // answers leave in order
    unsigned answers_ = 0;                            // loop thread only
    std::minstd_rand jitter_;                         // loop thread only
    bool stopping_ = false;
    std::thread lateSender_;
    IoLoop loop_;
};

} // namespace sdpsim
