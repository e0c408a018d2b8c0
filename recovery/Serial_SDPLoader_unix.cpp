// The Serial Download Protocol over a POSIX serial port.
#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "Log.h"

struct PrivateSerial_SDPLoader {
    int fd = -1; // -1 while closed: 0 is a descriptor like any other
    std::string path;
    bool exclusive = false; // this transport made the port exclusive
    aErr error = aErrNone;  // why the last init failed
    struct termios settings {};
    // When the bytes written so far will have left at the line rate: the driver may take
    // them at once (a pty never holds them back), the line cannot.
    std::chrono::steady_clock::time_point lineFree{};
    // The latest answer seen during init, from the line falling idle to the first byte back.
    std::chrono::milliseconds latency{0};
};

namespace {

constexpr size_t HAB_MODE_BYTES = 4;
// The status words a reply may hold after the HAB-mode word.
constexpr u32 STATUS_WORDS = 16;
constexpr auto WRITE_RETRY_PAUSE = std::chrono::milliseconds(1);
// A byte on the line at 115200 baud 8N1: a start bit, 8 data bits and a stop bit.
constexpr auto BYTE_TIME = std::chrono::nanoseconds(10 * 1000000000LL / Serial_SDPLoader::BAUD);
// How far the writes may run ahead of the line: about 4 KiB.
constexpr auto MAX_AHEAD = BYTE_TIME * 4096;
constexpr size_t COMMAND_BYTES = MAX_COMMAND_BYTES - 1;
// The ERROR_STATUS command as it goes down the line: every ROM answers it, whatever its state
// between files.
const std::vector<unsigned char> STATUS_COMMAND = [] {
    std::vector<unsigned char> command(COMMAND_BYTES, 0);
    command[0] = command[1] = 0x05;
    return command;
}();
constexpr size_t STATUS_REPLY_BYTES = 8; // the HAB-mode word and the status word
// Whole realignments, each ended by one ERROR_STATUS that must be answered in step.
constexpr int REALIGN_ATTEMPTS = 3;
// How long the rest of a late reply may trail its first byte.
constexpr auto LATE_REPLY_TAIL = BYTE_TIME * 8 + std::chrono::milliseconds(10);
// No wait is stretched past this by answers seen late: a host that stalled once would
// otherwise make every later wait as long.
constexpr auto MAX_LATENCY = std::chrono::milliseconds(1000);

void onLine(PrivateSerial_SDPLoader& port, size_t bytes) {
    port.lineFree = std::max(port.lineFree, std::chrono::steady_clock::now()) +
                    BYTE_TIME * static_cast<long>(bytes);
}

// Until what was written has left the port: its line time first, then the driver's queue,
// which a real UART empties at the line rate. False when the queue stopped moving.
bool waitSent(PrivateSerial_SDPLoader& port, std::chrono::milliseconds stallLimit) {
    std::this_thread::sleep_until(port.lineFree);
    int queued = 0;
    int before = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (ioctl(port.fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (before < 0 || queued < before) lastProgress = now;
        if (now - lastProgress >= stallLimit) return false;
        before = queued;
        std::this_thread::sleep_for(BYTE_TIME * queued);
    }
    return true;
}

void closePort(PrivateSerial_SDPLoader& port, std::chrono::milliseconds stallLimit) {
    if (port.fd < 0) return;
    // Bytes still on their way are part of a command or a file: cut off, they would leave
    // the ROM in the middle of it. Only what came in is dropped.
    waitSent(port, stallLimit);
    tcflush(port.fd, TCIFLUSH);
    // The flag stays with the tty: where it outlives this close it would lock out the next
    // user, the recovery's next open of the same port among them.
    if (port.exclusive) ioctl(port.fd, TIOCNXCL);
    close(port.fd);
    port.fd = -1;
    port.exclusive = false;
}

aErr openError(int error) {
    switch (error) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
        return aErrPermission;
    case EBUSY: // another program holds the port exclusively
        return aErrBusy;
    default:
        return aErrIO;
    }
}

// Takes the port for this process alone, so that no other program reads or injects bytes
// during the download. Root's opens pass the exclusive flag: a port that another program holds
// exclusively, or locks as serial tools do, is refused, and the lock is taken too.
aErr takeExclusive(PrivateSerial_SDPLoader& port) {
    int already = 0; // stays 0 where the flag cannot be asked for (before Linux 3.8)
    if (ioctl(port.fd, TIOCGEXCL, &already) == 0 && already) return aErrBusy;
    if (flock(port.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return aErrBusy;
    if (ioctl(port.fd, TIOCEXCL) != 0) return aErrIO;
    port.exclusive = true;
    return aErrNone;
}

// tcsetattr succeeds when any one change was made: an adapter that cannot run at the rate
// keeps its old one and says nothing.
bool lineTaken(int fd, const termios& asked) {
    termios line{};
    constexpr tcflag_t format = CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;
    return tcgetattr(fd, &line) == 0 && cfgetispeed(&line) == cfgetispeed(&asked) &&
           cfgetospeed(&line) == cfgetospeed(&asked) &&
           (line.c_cflag & format) == (asked.c_cflag & format);
}

// Closes a port that init could not set up, keeping why.
bool refuse(PrivateSerial_SDPLoader& port, aErr error, const char* why) {
    Log::log(DEBUG_iMXSerial, "%s %s [%s]\n", why, port.path.c_str(), aError_GetErrorText(error));
    port.error = error;
    closePort(port, std::chrono::milliseconds(0)); // nothing was written
    return false;
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path) : d_(new PrivateSerial_SDPLoader) {
    if (path) d_->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    closePort(*d_, writeStallLimit);
    delete d_;
}

bool Serial_SDPLoader::init() {
    if (d_->fd >= 0) return true;
    d_->error = aErrNone;
    d_->fd = open(d_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d_->fd < 0) return refuse(*d_, openError(errno), "Could not open");
    if (!isatty(d_->fd) || tcgetattr(d_->fd, &d_->settings) != 0)
        return refuse(*d_, aErrIO, "Not a serial port:");
    if (const aErr taken = takeExclusive(*d_); taken != aErrNone)
        return refuse(*d_, taken,
                      taken == aErrBusy ? "Held by another program:" : "Could not hold");
    // Raw: no echo, no line editing, no CR/LF translation, no XON/XOFF, so every byte of a
    // file passes as it is; reads never wait (the read sleeps its time-out itself).
    cfmakeraw(&d_->settings);
    d_->settings.c_cflag = CLOCAL | CREAD | CS8;
    d_->settings.c_cc[VMIN] = 0;
    d_->settings.c_cc[VTIME] = 0;
    if (cfsetispeed(&d_->settings, B115200) != 0 || cfsetospeed(&d_->settings, B115200) != 0 ||
        tcsetattr(d_->fd, TCSAFLUSH, &d_->settings) != 0)
        return refuse(*d_, aErrIO, "Could not set up");
    if (!lineTaken(d_->fd, d_->settings))
        return refuse(*d_, aErrConfiguration, "Not at 115200 baud 8N1:");
    // The boot ROM's UART settles after the line changes; what came before is noise, late
    // answers to a probe for another protocol among it.
    std::this_thread::sleep_for(settleTime);
    tcflush(d_->fd, TCIFLUSH);
    if (!realign()) {
        closePort(*d_, writeStallLimit);
        if (stopped()) return refuse(*d_, aErrCancel, "Stopped while bringing in step");
        return refuse(*d_, aErrTimeout, "No answer in step from the ROM on");
    }
    return true;
}

// Commands are 16 bytes, and a ROM may hold the start of one: a probe for another protocol
// sent bytes down the port, an earlier run may have stopped in the middle of a command, and
// how many it holds is not known. Each later command would be read shifted by them. ROMs
// differ in what shows where a command ends: some answer a command they do not know, some
// ignore it; some keep a partial command across a pause, some drop it; an adapter may hold
// an answer back for tens of milliseconds. So:
// 1. Zero bytes, one at a time, each followed by a wait for an answer, complete what the ROM
//    holds. Zeros, because a completed WRITE_FILE prefix of up to 9 bytes then announces no
//    data (its count is the filler's). A ROM that answers what it does not know answers the
//    byte that ended the command: the boundary is right after it.
// 2. Nothing answered: the ROM ignores what it does not know, or drops a partial command
//    after a pause. A whole ERROR_STATUS, then one zero byte more before the next: it is
//    answered once it starts at a boundary, within 16 tries.
// 3. One more ERROR_STATUS confirms. For a ROM found by step 1, its first 15 bytes must
//    draw no answer (a command would have ended inside them) and its last must: so a late
//    answer taken for the wrong byte is caught. The whole realignment runs again if not.
// A ROM that answers none of it may be inside a file an earlier run began: zeros up to
// drainLimit end such a file, and the realignment runs once more.
bool Serial_SDPLoader::realign() {
    bool drained = false;
    for (int attempt = 0; attempt < REALIGN_ATTEMPTS; attempt++) {
        bool heard = false;
        if (realignOnce(heard)) return true;
        if (stopped()) return false;
        if (heard) continue;
        if (drained || !drain()) return false;
        drained = true;
    }
    return false;
}

bool Serial_SDPLoader::realignOnce(bool& heard) {
    quiet();
    const std::vector<unsigned char> zero{0};
    for (size_t i = 0; i < COMMAND_BYTES; i++) {
        if (!sendBytes(zero)) return false;
        if (awaitAnswer()) {
            heard = true;
            return confirmBoundary(true);
        }
    }
    for (size_t shift = 0; shift < COMMAND_BYTES; shift++) {
        if (shift > 0 && !sendBytes(zero)) return false;
        if (!sendBytes(STATUS_COMMAND)) return false;
        if (awaitAnswer()) {
            heard = true;
            return confirmBoundary(false);
        }
    }
    return false;
}

// splitCommand: the ROM keeps a partial command across a wait (step 1 showed it), so the
// confirming command may pause before its last byte.
bool Serial_SDPLoader::confirmBoundary(bool splitCommand) {
    quiet();
    if (splitCommand) {
        if (!sendBytes({STATUS_COMMAND.begin(), STATUS_COMMAND.end() - 1})) return false;
        if (awaitAnswer()) {
            Log::log(DEBUG_iMXSerial, "Realign: a command ended before the confirming one\n");
            return false;
        }
        if (!sendBytes({STATUS_COMMAND.back()})) return false;
    } else if (!sendBytes(STATUS_COMMAND)) {
        return false;
    }
    std::vector<unsigned char> answer;
    if (!awaitAnswer() || collectAnswer(answer) < STATUS_REPLY_BYTES) {
        Log::log(DEBUG_iMXSerial, "Realign: ERROR_STATUS not answered in step\n");
        return false;
    }
    // More than one answer: another command ended too, so this one may not have been it.
    std::this_thread::sleep_for(window());
    readData(answer, 0);
    if (answer.size() != STATUS_REPLY_BYTES) {
        Log::log(DEBUG_iMXSerial, "Realign: %zu bytes answered one ERROR_STATUS\n", answer.size());
        return false;
    }
    Log::log(DEBUG_iMXSerial, "Realign: in step, answers %lld ms late\n",
             static_cast<long long>(d_->latency.count()));
    return true;
}

// A ROM inside a file takes every byte as data until the count it was given; its answer
// then ends the file. Bytes still queued after it would start commands: they are dropped.
bool Serial_SDPLoader::drain() {
    Log::log(DEBUG_iMXSerial, "Realign: no answer; feeding up to %zu bytes of a file\n",
             drainLimit);
    std::vector<unsigned char> report(1 + MAX_WRITE_BYTES, 0);
    report[0] = 2;
    pollfd ready{d_->fd, POLLIN, 0};
    for (size_t fed = 0; fed < drainLimit; fed += MAX_WRITE_BYTES) {
        if (poll(&ready, 1, 0) > 0) break;
        if (stopped()) return false;
        if (writeData(report) != static_cast<long>(MAX_WRITE_BYTES)) return false;
    }
    const bool answered = poll(&ready, 1, 0) > 0 || awaitAnswer();
    tcflush(d_->fd, TCOFLUSH);
    d_->lineFree = std::chrono::steady_clock::now();
    return answered;
}

bool Serial_SDPLoader::stopped() const {
    return stopRequested && stopRequested();
}

// False once a stop is asked for, so that every step of the realignment ends there.
bool Serial_SDPLoader::sendBytes(const std::vector<unsigned char>& bytes) {
    if (stopped()) return false;
    std::vector<unsigned char> report(bytes.size() + 1, 1); // the report id stays behind
    std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
    return writeData(report) == static_cast<long>(bytes.size());
}

std::chrono::milliseconds Serial_SDPLoader::window() const {
    return std::max(answerWait, d_->latency + d_->latency / 2);
}

std::chrono::milliseconds Serial_SDPLoader::answerLatency() const {
    return d_->latency;
}

// Whether an answer began within the window after the bytes written so far left the port;
// what came is left to read.
bool Serial_SDPLoader::awaitAnswer() {
    if (!waitSent(*d_, writeStallLimit)) return false;
    const auto sent = std::chrono::steady_clock::now();
    const auto end = sent + window();
    pollfd ready{d_->fd, POLLIN, 0};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        const int n = poll(&ready, 1, static_cast<int>(left.count()));
        if (n > 0) break;
        if (n < 0 && errno != EINTR) return false;
    }
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    d_->latency = std::min(MAX_LATENCY, latency);
    return true;
}

// The rest of an answer that has begun: a reply's words may come apart.
size_t Serial_SDPLoader::collectAnswer(std::vector<unsigned char>& answer) {
    const auto end = std::chrono::steady_clock::now() + window();
    while (answer.size() < STATUS_REPLY_BYTES && std::chrono::steady_clock::now() < end) {
        readData(answer, 0);
        if (answer.size() < STATUS_REPLY_BYTES) std::this_thread::sleep_for(BYTE_TIME * 8);
    }
    readData(answer, 0);
    return answer.size();
}

// Until a late answer to what came before has had its time, which is then dropped.
void Serial_SDPLoader::quiet() {
    waitSent(*d_, writeStallLimit);
    std::this_thread::sleep_for(window());
    tcflush(d_->fd, TCIFLUSH);
}

aErr Serial_SDPLoader::initError() const {
    return d_->error;
}

long Serial_SDPLoader::writeData(const std::vector<unsigned char>& report) {
    if (d_->fd < 0) return -1;
    if (report.size() <= 1) return 0;
    size_t sent = 1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (sent < report.size()) {
        // No further ahead of the line than a UART's kernel buffer: a stop, and the close
        // that lets queued bytes go, wait for little more than that.
        if (d_->lineFree - std::chrono::steady_clock::now() > MAX_AHEAD) {
            std::this_thread::sleep_until(d_->lineFree - MAX_AHEAD);
            lastProgress = std::chrono::steady_clock::now();
        }
        ssize_t n = write(d_->fd, report.data() + sent, report.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            onLine(*d_, static_cast<size_t>(n));
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        // At 115200 baud the kernel's buffer drains in well under the limit.
        if (std::chrono::steady_clock::now() - lastProgress >= writeStallLimit) break;
        std::this_thread::sleep_for(WRITE_RETRY_PAUSE);
    }
    if (sent < report.size())
        Log::log(DEBUG_iMXSerial, "Serial write stopped after %zu of %zu bytes\n", sent - 1,
                 report.size() - 1);
    return static_cast<long>(sent - 1);
}

long Serial_SDPLoader::readData(std::vector<unsigned char>& reply, u32 timeoutMs) {
    if (d_->fd < 0) return 0;
    if (timeoutMs > 0) {
        if (!waitSent(*d_, writeStallLimit))
            Log::log(DEBUG_iMXSerial, "Serial output stopped moving\n");
        const auto timeout = std::chrono::milliseconds(timeoutMs);
        std::this_thread::sleep_for(timeout);
        // A ROM that init saw answering late, near the time-out, is given the whole answer
        // wait again for its answer to begin: a busy host or adapter adds to its latency.
        pollfd ready{d_->fd, POLLIN, 0};
        if (d_->latency * 2 > timeout && poll(&ready, 1, 0) == 0 &&
            poll(&ready, 1, static_cast<int>(window().count())) > 0)
            std::this_thread::sleep_for(LATE_REPLY_TAIL);
    }
    long total = 0;
    unsigned char buffer[MAX_READ_BYTES];
    while (total < static_cast<long>(MAX_REPLY_BYTES)) {
        size_t room = std::min(sizeof buffer,
                               static_cast<size_t>(MAX_REPLY_BYTES) - static_cast<size_t>(total));
        ssize_t n = read(d_->fd, buffer, room);
        // An empty port and a failed read end the reply alike.
        if (n <= 0) break;
        reply.insert(reply.end(), buffer, buffer + n);
        total += n;
    }
    return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, u32 index,
                                         u32& word) {
    if (index >= STATUS_WORDS) return false;
    const size_t at = HAB_MODE_BYTES + 4 * static_cast<size_t>(index);
    if (reply.size() < at + 4) return false;
    word |= littleEndianWordAt(reply, at);
    return true;
}
