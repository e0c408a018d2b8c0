// The Serial Download Protocol over a POSIX serial port.
#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>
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
    bool latencyKnown = false; // some answer was timed
    bool lost = false;         // the port went away (an adapter unplugged)
    // Nothing written since the line was last found quiet: no answer can still be on its way.
    bool quietLine = false;
    // The ROM answered a command it did not know, one that completed what it held: it holds
    // the zeros that followed in that command.
    bool answersUnknown = false;
    // File bytes went since the last command: the next answer is the file's completion.
    bool fileSent = false;
    // When the command whose reply a read gave up on left the port: that reply may still come.
    std::optional<std::chrono::steady_clock::time_point> owedSince;
};

namespace {

constexpr size_t HAB_MODE_BYTES = 4;
constexpr unsigned char DATA_REPORT_ID = 2;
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
// Whole ERROR_STATUS answered in time after a proof before a ROM counts as in step.
constexpr int CONFIRMATIONS = 2;
// How far a reply's status word may trail its HAB-mode word: an adapter's latency timer (16 ms
// by default, and more where it is set so) may send them apart.
constexpr auto REPLY_GAP = std::chrono::milliseconds(50);
// A reply's bytes after its first, and their scheduling on the host.
constexpr auto REPLY_TAIL = BYTE_TIME * 8 + std::chrono::milliseconds(10);
// How often the long waits look at stopRequested.
constexpr auto STOP_SLICE = std::chrono::milliseconds(100);
// The HAB-mode words a ROM sends: closed (secure boot) and open.
constexpr u32 HAB_CLOSED = 0x12343412;
constexpr u32 HAB_OPEN = 0x56787856;

// One reply: a HAB-mode word the ROM sends, then a status word, whatever it says (ROMs report
// what they like after an unknown command, and step is proven by when the reply came).
bool isStatusReply(const std::vector<unsigned char>& reply) {
    if (reply.size() != STATUS_REPLY_BYTES) return false;
    const u32 hab = littleEndianWordAt(reply, 0);
    return hab == HAB_CLOSED || hab == HAB_OPEN;
}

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
    d_->lost = false;
    d_->latency = std::chrono::milliseconds(0);
    d_->latencyKnown = false;
    d_->answersUnknown = false;
    d_->quietLine = false;
    d_->owedSince.reset();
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
    if (!rest(settleTime))
        return d_->lost ? refuse(*d_, aErrConnection, "Lost the port")
                        : refuse(*d_, aErrCancel, "Stopped while settling");
    tcflush(d_->fd, TCIFLUSH);
    d_->quietLine = true;
    if (!realign()) {
        const bool lost = portLost();
        closePort(*d_, lost ? std::chrono::milliseconds(0) : writeStallLimit);
        if (lost) return refuse(*d_, aErrConnection, "Lost the port");
        if (stopped()) return refuse(*d_, aErrCancel, "Stopped while bringing in step");
        return refuse(*d_, aErrTimeout, "No answer in step from the ROM on");
    }
    return true;
}

bool Serial_SDPLoader::portLost() const {
    if (d_->lost) return true;
    // An adapter unplugged takes its device node with it, whatever the descriptor says.
    struct stat node {};
    return !d_->path.empty() && stat(d_->path.c_str(), &node) != 0 && errno == ENOENT;
}

bool Serial_SDPLoader::failed(int error) {
    if (error == EIO || error == ENXIO || error == ENODEV || error == EPIPE) {
        if (!d_->lost)
            Log::log(DEBUG_iMXSerial, "Port %s lost [%s]\n", d_->path.c_str(), strerror(error));
        d_->lost = true;
    }
    return d_->lost;
}

// Commands are 16 bytes, and a ROM may hold the start of one: a probe for another protocol
// sent bytes down the port, an earlier run may have stopped in the middle of a command, and
// how many it holds is not known; each later command would be read shifted by them. ROMs
// differ: some answer a command they do not know, some ignore it, some answer only an
// all-zero one; some keep a partial command across a pause, some drop it; an adapter may
// hold an answer back for most of a second, and for longer after some answers than after
// others. Nothing goes to the ROM until it is proven in step (provenInStep); only a ROM that
// is not is realigned, and then proven again:
// 1. A ROM that answered something may answer zero-filled commands: 32 zeros complete what it
//    holds and one all-zero command, and it then holds as many zeros as it held bytes. Zeros,
//    because a completed WRITE_FILE prefix of up to 9 bytes then announces no data. Four
//    bursts of zeros, each followed by a whole wait, show how many (a binary search); it is
//    then completed.
// 2. A ROM that answers none: of 16 groups of an ERROR_STATUS and a zero byte, the one that
//    starts at a boundary is answered; all 16 in one burst show that one is (the ROM then
//    holds what it held before), and four bursts of groups find it.
// A ROM that answers none of it may be inside a file an earlier run began: zeros up to
// drainLimit end such a file, and the realignment runs once more.
bool Serial_SDPLoader::realign() {
    if (provenInStep()) return true;
    bool drained = false;
    for (int attempt = 0; attempt < REALIGN_ATTEMPTS; attempt++) {
        if (portLost() || stopped()) return false;
        bool heard = false;
        if (reachBoundary(heard) && provenInStep()) return true;
        if (portLost() || stopped()) return false;
        if (heard || d_->latencyKnown) continue;
        if (drained || !drain()) return false;
        drained = true;
    }
    return false;
}

// In step: an ERROR_STATUS whose first 15 bytes draw no answer for as long as any ROM may
// take (longestWait), and whose last byte draws one. A ROM holding k bytes completes a command
// k bytes before the last; only a ROM that holds nothing completes one with the last byte. By
// the end of that wait, every answer to what went before the last byte has come, whatever the
// ROM's latency did between answers, so an answer after the last byte is that byte's, whatever
// its status word says. A ROM that drops a partial command across the wait answers neither
// half; after a longer pause it holds nothing, and a whole ERROR_STATUS answered proves it: a
// ROM that keeps what it holds and is out of step answers no ERROR_STATUS that starts inside
// it, unless it answers commands it does not know, which the first half would have shown.
bool Serial_SDPLoader::provenInStep() {
    quiet();
    // A ROM that has answered nothing is not in step: it answers every ERROR_STATUS.
    if (!d_->latencyKnown && !timeAnswer()) return false;
    const Answer split = statusAnswer(true);
    // A command that ended inside the first half was one the ROM did not know (what it held
    // and the half's first bytes), and it answered that: it answers zero-filled ones too.
    d_->answersUnknown = split == Answer::Early;
    if (split == Answer::None) {
        // Silent since the last byte for the whole wait, and half as much again: a ROM that
        // dropped the first half within the wait has dropped the last byte.
        if (!pause(longestWait() / 2) || statusAnswer(false) != Answer::InStep) return false;
    } else if (split != Answer::InStep) {
        return false;
    }
    return confirmed();
}

// A ROM slower than any ROM may be answers a command that ended earlier, inside the proof's
// first half or before it, just when the proof's own answer is awaited, and then holds what it
// held. Such an answer can be told from the proof's only by what follows: a ROM in step answers
// each further whole ERROR_STATUS within the longest wait, where a slow one pays each with an
// answer it owed from before, as long as its history lines them up, and then owes one answer
// more than it has paid: the first wait it leaves empty shows it. Two, since one such answer can
// line up with the realignment's history as well as the proof's.
bool Serial_SDPLoader::confirmed() {
    for (int i = 0; i < CONFIRMATIONS; i++) {
        if (statusAnswer(false) != Answer::InStep) {
            Log::log(DEBUG_iMXSerial, "Realign: the step was not confirmed\n");
            return false;
        }
    }
    return true;
}

// How late the ROM answers: sixteen zeros and a whole ERROR_STATUS down a quiet line, their
// answers awaited as long as any ROM may take, then dropped. The zeros first, so that a
// WRITE_FILE prefix of up to 9 bytes that the ROM may hold announces no data, where the
// command's bytes would announce megabytes; a ROM in step answers the ERROR_STATUS whether or
// not it answers the zeros.
bool Serial_SDPLoader::timeAnswer() {
    std::vector<unsigned char> bytes(2 * COMMAND_BYTES, 0);
    std::copy(STATUS_COMMAND.begin(), STATUS_COMMAND.end(), bytes.begin() + COMMAND_BYTES);
    if (!sendBytes(bytes) || !awaitAnswer(longestWait())) return false;
    settleAnswer();
    return true;
}

// One ERROR_STATUS, split before its last byte or whole, and how it was answered; every wait
// is the longest any ROM may take.
Serial_SDPLoader::Answer Serial_SDPLoader::statusAnswer(bool split) {
    if (split) {
        if (!sendBytes({STATUS_COMMAND.begin(), STATUS_COMMAND.end() - 1})) return Answer::None;
        if (awaitAnswer(longestWait())) {
            Log::log(DEBUG_iMXSerial, "Realign: a command ended before the ERROR_STATUS did\n");
            settleAnswer();
            return Answer::Early;
        }
        if (!sendBytes({STATUS_COMMAND.back()})) return Answer::None;
    } else if (!sendBytes(STATUS_COMMAND)) {
        return Answer::None;
    }
    if (!awaitAnswer(longestWait())) return Answer::None;
    std::vector<unsigned char> answer;
    collectAnswer(answer, true);
    if (!isStatusReply(answer)) {
        Log::log(DEBUG_iMXSerial, "Realign: %zu bytes that are no ERROR_STATUS reply\n",
                 answer.size());
        settleAnswer();
        return Answer::Wrong;
    }
    d_->quietLine = true;
    Log::log(DEBUG_iMXSerial, "Realign: ERROR_STATUS answered in step, status 0x%08X\n",
             littleEndianWordAt(answer, HAB_MODE_BYTES));
    return Answer::InStep;
}

// Brings a ROM that was not found in step to a command boundary; heard: it answered
// something on the way.
bool Serial_SDPLoader::reachBoundary(bool& heard) {
    quiet();
    const auto zeros = [](size_t count) { return std::vector<unsigned char>(count, 0); };
    // Only a ROM that has answered something may answer zero-filled commands.
    bool answer = d_->answersUnknown;
    if (!answer && d_->latencyKnown) {
        if (!probe(zeros(2 * COMMAND_BYTES), answer)) return false;
        heard = heard || answer;
    }
    if (answer) {
        // The ROM holds h zeros, h in [low, high); n zeros more draw an answer when h + n >= 16.
        size_t low = 0, high = COMMAND_BYTES;
        while (high - low > 1) {
            const size_t middle = (low + high) / 2;
            const size_t n = COMMAND_BYTES - middle;
            if (!probe(zeros(n), answer)) return false;
            if (answer)
                low = 0, high -= middle;
            else
                low += n, high = COMMAND_BYTES;
        }
        if (low == 0) return true; // reached with an answer
        if (!probe(zeros(COMMAND_BYTES - low), answer)) return false;
        if (answer) return true;
    }
    // Zero-filled commands go unanswered: only a command the ROM knows, starting at a
    // boundary, shows one. Groups of an ERROR_STATUS and one zero each start one byte later
    // in the ROM's commands than the group before, so of 16 in a row exactly one is
    // answered; the ROM needs d bytes to complete its command, d in [low, high), and the
    // first n groups draw an answer when d < n.
    std::vector<unsigned char> group(STATUS_COMMAND);
    group.push_back(0);
    const auto groups = [&](size_t n) {
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i < n; i++)
            bytes.insert(bytes.end(), group.begin(), group.end());
        return bytes;
    };
    // Sixteen groups are whole commands: d is the same after them.
    if (!probe(groups(COMMAND_BYTES), answer)) return false;
    if (!answer) return false;
    heard = true;
    size_t low = 0, high = COMMAND_BYTES;
    while (high - low > 1) {
        const size_t n = (low + high) / 2;
        if (!probe(groups(n), answer)) return false;
        if (answer)
            low += COMMAND_BYTES - n, high = COMMAND_BYTES;
        else
            low = 0, high -= n;
    }
    return low == 0 || sendBytes(zeros(low));
}

// Sends bytes down a quiet line and waits for an answer to begin; an answer is waited out
// and dropped, so that the line is quiet again. False when the bytes did not go.
bool Serial_SDPLoader::probe(const std::vector<unsigned char>& bytes, bool& answered) {
    answered = false;
    if (!sendBytes(bytes)) return false;
    answered = awaitAnswer(window());
    if (answered) settleAnswer();
    return !d_->lost;
}

// A ROM inside a file takes every byte as data until the count it was given; its answer
// then ends the file. Bytes still queued after it would start commands: they are dropped.
bool Serial_SDPLoader::drain() {
    Log::log(DEBUG_iMXSerial, "Realign: no answer; feeding up to %zu bytes of a file\n",
             drainLimit);
    std::vector<unsigned char> report(1 + MAX_WRITE_BYTES, 0);
    report[0] = DATA_REPORT_ID;
    pollfd ready{d_->fd, POLLIN, 0};
    for (size_t fed = 0; fed < drainLimit; fed += MAX_WRITE_BYTES) {
        if (poll(&ready, 1, 0) > 0) break;
        if (stopped()) return false;
        if (writeData(report) != static_cast<long>(MAX_WRITE_BYTES)) return false;
    }
    const bool answered = poll(&ready, 1, 0) > 0 || awaitAnswer(window());
    tcflush(d_->fd, TCOFLUSH);
    d_->lineFree = std::chrono::steady_clock::now();
    return answered;
}

bool Serial_SDPLoader::stopped() const {
    return stopRequested && stopRequested();
}

// False once a stop is asked for, so that every step of the realignment ends there.
bool Serial_SDPLoader::sendBytes(const std::vector<unsigned char>& bytes) {
    if (stopped() || d_->lost) return false;
    std::vector<unsigned char> report(bytes.size() + 1, 1); // the report id stays behind
    std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
    return writeData(report) == static_cast<long>(bytes.size());
}

// The wait for an answer while realigning: the latency seen and, on top, the protocol's reply
// wait or half the latency, whichever is longer (an adapter's latency timer and a busy host
// vary it). A ROM not yet heard may be as late as any.
std::chrono::milliseconds Serial_SDPLoader::window() const {
    if (!d_->latencyKnown) return longestWait();
    return d_->latency + std::max(answerWait, d_->latency / 2);
}

// As long as any ROM may take to answer, and the protocol's reply wait for the host.
std::chrono::milliseconds Serial_SDPLoader::longestWait() const {
    return latencyCap + answerWait;
}

// The quiet that ends a reply: its words may come apart.
std::chrono::milliseconds Serial_SDPLoader::replyQuiet() const {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(REPLY_GAP + REPLY_TAIL),
                    answerWait / 2);
}

std::chrono::milliseconds Serial_SDPLoader::answerLatency() const {
    return d_->latency;
}

// Whether an answer began within wait after the bytes written so far left the port; what
// came is left to read. Every probe is sent down a quiet line (after a wait that outlasts
// the ROM's latency), so the first byte back belongs to it and times the ROM's latency.
bool Serial_SDPLoader::awaitAnswer(std::chrono::milliseconds wait) {
    if (!waitSent(*d_, writeStallLimit)) return false;
    const auto sent = std::chrono::steady_clock::now();
    if (!awaitInput(wait)) {
        // Waited as long as the ROM may take: nothing is on its way.
        if (!stopped() && !d_->lost) d_->quietLine = wait >= window();
        return false;
    }
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    d_->latency = std::min(latencyCap, d_->latencyKnown ? std::max(d_->latency, latency) : latency);
    d_->latencyKnown = true;
    return true;
}

// The rest of the answers to one burst, read until the line stays quiet for a reply's gap,
// then dropped.
void Serial_SDPLoader::settleAnswer() {
    std::vector<unsigned char> dropped;
    collectAnswer(dropped, false);
    if (!d_->lost) tcflush(d_->fd, TCIFLUSH);
    d_->quietLine = true;
}

// The rest of what has begun to come, until the line stays quiet for longer than a reply's
// words may come apart, or (one) once it holds a whole reply; a ROM that floods ends it after
// the longest wait.
size_t Serial_SDPLoader::collectAnswer(std::vector<unsigned char>& answer, bool one) {
    const auto end = std::chrono::steady_clock::now() + longestWait();
    const int quietMs = static_cast<int>(replyQuiet().count());
    pollfd ready{d_->fd, POLLIN, 0};
    do {
        readData(answer, 0);
    } while (!(one && answer.size() >= STATUS_REPLY_BYTES) && !d_->lost && !stopped() &&
             std::chrono::steady_clock::now() < end && poll(&ready, 1, quietMs) > 0);
    return answer.size();
}

// Until a late answer to what came before has had its time, which is then dropped.
void Serial_SDPLoader::quiet() {
    if (!d_->quietLine) pause(window());
}

// A wait without a byte sent: late answers arrive and are dropped, and a ROM that drops a
// partial command across a pause does. False when a stop was asked for.
bool Serial_SDPLoader::pause(std::chrono::milliseconds length) {
    if (d_->lost || !waitSent(*d_, writeStallLimit)) return false;
    const bool rested = rest(length);
    std::vector<unsigned char> dropped;
    readData(dropped, 0);
    if (!d_->lost) tcflush(d_->fd, TCIFLUSH);
    d_->quietLine = true;
    return rested;
}

// Whether input began within wait; a stop, looked at between slices, and a port that goes
// end the wait at once.
bool Serial_SDPLoader::awaitInput(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    pollfd ready{d_->fd, POLLIN, 0};
    for (;;) {
        if (stopped()) return false;
        const auto left = std::clamp(
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
            std::chrono::milliseconds(0), STOP_SLICE);
        // Polled once more when the time is up: a host that ran late must not miss an answer
        // that came in time.
        const int n = poll(&ready, 1, static_cast<int>(left.count()));
        if (n > 0 && (ready.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            failed(EIO);
            return false;
        }
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (n == 0 && left.count() == 0) return false;
    }
}

// Sleeps, looking at stopRequested between slices and at the line throughout; false when a
// stop was asked for or the port went away.
bool Serial_SDPLoader::rest(std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    pollfd line{d_->fd, 0, 0}; // only a hang-up or an error shows
    for (;;) {
        if (stopped() || d_->lost) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        const auto left =
            std::min(std::chrono::ceil<std::chrono::milliseconds>(end - now), STOP_SLICE);
        if (poll(&line, 1, static_cast<int>(left.count())) > 0 &&
            (line.revents & (POLLHUP | POLLERR | POLLNVAL)))
            failed(EIO);
    }
}

// A reply that a read gave up on may still come: taken after the next command, it would pass
// for that command's reply, and that reply, after a file, for the file's completion word. It
// is awaited for as long as any ROM may take from its command, and dropped; its latency is
// the ROM's from then on.
void Serial_SDPLoader::collectOwed() {
    const auto since = *d_->owedSince;
    d_->owedSince.reset();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        since + longestWait() - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !awaitAnswer(left)) return;
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - since);
    d_->latency = std::min(latencyCap, std::max(d_->latency, late));
    Log::log(DEBUG_iMXSerial, "A reply came %lld ms late; dropped\n",
             static_cast<long long>(late.count()));
    settleAnswer();
}

aErr Serial_SDPLoader::initError() const {
    return d_->error;
}

long Serial_SDPLoader::writeData(const std::vector<unsigned char>& report) {
    if (d_->fd < 0) return -1;
    if (report.size() <= 1) return 0;
    if (d_->owedSince) collectOwed();
    d_->quietLine = false;
    d_->fileSent = report[0] == DATA_REPORT_ID;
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
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            failed(errno);
            break;
        }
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
        const auto sent = std::chrono::steady_clock::now();
        const auto timeout = std::chrono::milliseconds(timeoutMs);
        std::this_thread::sleep_for(timeout);
        // An answer that has not begun by the time-out is given the answer wait again (the
        // latency init saw and a reply wait on top): a busy host or adapter adds to a ROM's
        // latency, and a completion word or register value lost here fails the recovery.
        // A file's completion word, without which the whole run fails, is awaited as long as
        // any ROM may take.
        const auto extra = d_->fileSent ? longestWait() : window();
        pollfd ready{d_->fd, POLLIN, 0};
        if (poll(&ready, 1, 0) == 0 && !awaitInput(extra)) {
            d_->owedSince = sent;
            return 0;
        }
        // The status word may trail the HAB-mode word: a reply cut between its words is
        // awaited until the line stays quiet for longer.
        const size_t before = reply.size();
        const auto end = std::chrono::steady_clock::now() + longestWait();
        const int quietMs = static_cast<int>(replyQuiet().count());
        while (readData(reply, 0) > 0 && (reply.size() - before) % STATUS_REPLY_BYTES != 0 &&
               reply.size() - before < MAX_REPLY_BYTES && std::chrono::steady_clock::now() < end &&
               poll(&ready, 1, quietMs) > 0) {
        }
        const size_t got = reply.size() - before;
        // Cut short: the rest of the reply is still on its way.
        if (got % STATUS_REPLY_BYTES != 0) d_->owedSince = sent;
        return static_cast<long>(got);
    }
    long total = 0;
    unsigned char buffer[MAX_READ_BYTES];
    while (total < static_cast<long>(MAX_REPLY_BYTES)) {
        size_t room = std::min(sizeof buffer,
                               static_cast<size_t>(MAX_REPLY_BYTES) - static_cast<size_t>(total));
        ssize_t n = read(d_->fd, buffer, room);
        // An empty port and a failed read end the reply alike; a port that went away is noted.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed(errno);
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
