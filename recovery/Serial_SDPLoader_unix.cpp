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
    realign();
    // The boot ROM's UART settles after the line changes; what came before is noise.
    std::this_thread::sleep_for(settleTime);
    tcflush(d_->fd, TCIFLUSH);
    return true;
}

// Commands are 16 bytes. A ROM that keeps the start of a command across a pause would read
// every later command shifted by the bytes it holds, and how many it holds is not known: this
// run's probe for another protocol sent some, an earlier run may have left more. A zero byte
// at a time completes that command without passing its end; the ROM's answer (a rejection)
// marks the boundary. A ROM that drops a partial command after a pause never answers, and is
// at a boundary anyway.
void Serial_SDPLoader::realign() {
    // A late answer to a command that the probe's bytes completed would pass for the answer
    // that marks the boundary.
    std::this_thread::sleep_for(realignAnswerTime);
    tcflush(d_->fd, TCIFLUSH);
    const std::vector<unsigned char> zero{1, 0}; // the report id stays behind
    for (size_t i = 0; i + 1 < MAX_COMMAND_BYTES; i++) {
        if (writeData(zero) != 1) return;
        std::vector<unsigned char> answer;
        if (readData(answer, static_cast<u32>(realignAnswerTime.count())) > 0) return;
    }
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
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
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
