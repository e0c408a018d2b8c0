// The pseudo-terminal side of the simulated boot ROM.
#include "lpcsim/LpcPty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace lpcsim {

namespace {

// The errno in the exception is read at the moment of the throw, so each call to this must follow
// straight after the failing system call, before anything else can overwrite errno.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The line's pieces while paced: the chip's answers leave a few bytes at a time.
constexpr size_t kLinePiece = 32;

} // namespace

LpcPty::LpcPty(Faults faults, Identity identity, PtyOptions options)
    : options_(options), chip_(std::move(faults), identity) {
    // The master is non-blocking, so reads and writes return EAGAIN instead of waiting; run and
    // writeAll depend on this and wait with poll instead, which lets them see stop_ between waits.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    // The calls are joined with ||, so grantpt, unlockpt and ptsname_r run only on a valid master
    // and stop at the first failure.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
        fail("pty");
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    // The attributes are read and written through the master, which on a pty reaches the slave's
    // terminal. Raw mode lets bytes pass without echo or line translation, and 9600 stays the rate
    // until the host sets its own.
    if (slave_ < 0 || tcgetattr(master_, &t) != 0) fail("pty slave");
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    if (tcsetattr(master_, TCSANOW, &t) != 0) fail("tcsetattr");
    // The thread starts last, once options_, chip_ and both descriptors are ready, because run
    // uses them immediately.
    thread_ = std::thread([this] { run(); });
}

LpcPty::~LpcPty() {
    // run polls with a 10 ms timeout, so it sees stop_ within one poll period after any sleep
    // already under way.
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
}

// A pty master reads its slave's attributes, so this is the rate the host configured.
unsigned LpcPty::hostRate() const {
    return simline::bitsPerSecond(master_);
}

void LpcPty::writeAll(const std::string& bytes) {
    const unsigned rate = options_.lineRate ? hostRate() : 0;
    size_t sent = 0;
    while (sent < bytes.size() && !stop_) {
        // With a rate, 100 bytes go out as 32, 32, 32 and 4. At 9600, each 32-byte piece sleeps 32
        // * 10000000 / 9600 = 33333 µs.
        const size_t piece = rate ? std::min(kLinePiece, bytes.size() - sent) : bytes.size() - sent;
        ssize_t n = ::write(master_, bytes.data() + sent, piece);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            // 10 bits a byte on the line.
            if (rate) std::this_thread::sleep_for(std::chrono::microseconds(n * 10000000LL / rate));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Any other write error drops the rest of the bytes.
            return;
        } else {
            // On EAGAIN, EINTR or a zero-byte write, this waits up to 10 ms for room, then loops
            // so stop_ is checked again.
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

void LpcPty::run() {
    simline::answerLikeHardware();
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
        uint8_t buf[4096];
        const size_t asked =
            options_.lineRate ? pacer_.allowance(hostRate(), sizeof buf) : sizeof buf;
        ssize_t n = ::read(master_, buf, asked);
        // The pacer hears of every read it allowed, including a failed one as 0 bytes.
        pacer_.took(n > 0 ? static_cast<size_t>(n) : 0, asked);
        if (n <= 0) continue;
        Output out;
        {
            // The lock covers only the chip's turn, so withChip cannot interleave with it, and the
            // delays and writes below do not hold it up.
            std::lock_guard lock(mutex_);
            chip_.receive(buf, static_cast<size_t>(n), hostRate(), out);
        }
        for (const Chunk& c : out) {
            if (c.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
            writeAll(c.bytes);
        }
        pacer_.waitForLine();
    }
}

} // namespace lpcsim
