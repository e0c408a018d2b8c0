// The plain serial stream over a real pseudo-terminal: the line settings it applies and
// restores, bytes both ways, hang-ups, stalled peers and the arguments it refuses.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bounded.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "Holders.h"
#include "aStream.h"
#include "aStream_Serial.h"

using tftest::Bytes;
using tftest::PtyPair;
using namespace std::chrono_literals;

namespace {

// The pty driver forces 8 data bits and no parity whatever it is asked, so what the stream
// asks for is caught on its way into the C library: every call since the last clear.
std::mutex appliedLock;
std::vector<termios> appliedCalls;

} // namespace

extern "C" int tcsetattr(int fd, int action, const struct termios* attributes) noexcept {
    using Real = int (*)(int, int, const struct termios*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    {
        std::lock_guard<std::mutex> hold(appliedLock);
        appliedCalls.push_back(*attributes);
    }
    return real(fd, action, attributes);
}

namespace {

void clearApplied() {
    std::lock_guard<std::mutex> hold(appliedLock);
    appliedCalls.clear();
}

// The first attributes put in force since the clear (a refused port's restore follows).
termios firstApplied() {
    std::lock_guard<std::mutex> hold(appliedLock);
    return appliedCalls.empty() ? termios{} : appliedCalls.front();
}

using tftest::StreamPtr;

StreamPtr openPlain(const PtyPair& pty, uint32_t baudIndex = 6) {
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(pty.slave().c_str(), baudIndex, 0, 0, 0, &stream), aErrNone);
    return StreamPtr(stream);
}

// Reads count bytes, retrying not-ready reads for up to two seconds.
Bytes readBytes(aStream* stream, size_t count) {
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        uint8_t byte = 0;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone)
            got.push_back(byte);
        else if (err == aErrNotReady)
            std::this_thread::sleep_for(1ms);
        else
            break;
    }
    return got;
}

using Create = aErr (*)(const char*, uint32_t, uint8_t, uint32_t, uint32_t, aStream**);
const struct {
    const char* name;
    Create create;
} kConstructors[] = {
    {"plain", aStream_CreateSerial},
    {"packetized", aStream_CreateSerial_Packetized},
};

} // namespace

// The pty driver forces 8 data bits and no parity whatever it is asked: a port that takes
// the request and keeps another format, which the stream reads back and refuses.
TEST(SerialStream, ConfiguresTheLineRawAsAsked) {
    const struct {
        uint32_t baudIndex;
        uint8_t parity;
        uint32_t dataBits, stopBits;
        speed_t speed;
    } cases[] = {
        {0, 0, 0, 0, B2400},   {2, 1, 0, 0, B9600},   {5, 0, 1, 1, B57600},
        {6, 0, 0, 0, B115200}, {7, 7, 1, 0, B230400}, {4, 0, 0, 1, B38400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.baudIndex << " parity " << int(c.parity)
                                        << " data " << c.dataBits << " stop " << c.stopBits);
        PtyPair pty;
        const bool ptyTakesIt = c.parity == 0 && c.dataBits == 0;
        clearApplied();
        aStream* stream = nullptr;
        ASSERT_EQ(aStream_CreateSerial(pty.slave().c_str(), c.baudIndex, c.parity, c.dataBits,
                                       c.stopBits, &stream),
                  ptyTakesIt ? aErrNone : aErrConfiguration);
        const termios asked = firstApplied();
        EXPECT_EQ(asked.c_cflag & CSIZE, c.dataBits == 0 ? tcflag_t{CS8} : tcflag_t{CS7});
        EXPECT_EQ((asked.c_cflag & PARENB) != 0, c.parity != 0);
        EXPECT_EQ(asked.c_cflag & PARODD, 0u) << "parity is even";
        EXPECT_EQ((asked.c_cflag & CSTOPB) != 0, c.stopBits == 1);
        EXPECT_EQ(cfgetospeed(&asked), c.speed);
        if (!ptyTakesIt) {
            EXPECT_EQ(stream, nullptr);
            continue;
        }

        const termios line = pty.attributes();
        EXPECT_EQ(cfgetispeed(&line), c.speed);
        EXPECT_EQ(cfgetospeed(&line), c.speed);
        EXPECT_EQ(line.c_iflag, tcflag_t{IGNBRK});
        EXPECT_EQ(line.c_oflag, 0u);
        EXPECT_EQ(line.c_lflag, 0u);
        EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.stopBits == 1);
        EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
        EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(line.c_cc[VMIN], 0);
        EXPECT_EQ(line.c_cc[VTIME], 0);
        aStream_Destroy(&stream);
    }
}

// tcsetattr succeeds when any one of the changes asked was made: a port that keeps its old
// rate (here the tty layer's lock, as a driver does with a rate its adapter cannot make)
// must be refused, closed, and left as it was found.
TEST(SerialStream, RefusesAPortThatKeepsAnotherRate) {
    const struct {
        const char* name;
        speed_t locked;
        uint32_t baudIndex;
        aErr result;
    } cases[] = {
        {"115200 asked, 9600 kept", B9600, 6, aErrConfiguration},
        {"230400 asked, 115200 kept", B115200, 7, aErrConfiguration},
        {"the rate the port has already", B9600, 2, aErrNone},
    };
    for (const auto& constructor : kConstructors) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << constructor.name << ": " << c.name);
            PtyPair pty;
            if (!tftest::lockSpeed(pty.slave(), c.locked))
                GTEST_SKIP() << "locking a tty's speed needs CAP_SYS_ADMIN";
            const termios before = pty.attributes();
            const size_t descriptors = tftest::openDescriptors();
            aStream* stream = nullptr;
            EXPECT_EQ(constructor.create(pty.slave().c_str(), c.baudIndex, 0, 0, 0, &stream),
                      c.result);
            if (c.result != aErrNone) {
                EXPECT_EQ(stream, nullptr);
                EXPECT_EQ(tftest::openDescriptors(), descriptors) << "the refused port stayed open";
                const termios after = pty.attributes();
                EXPECT_EQ(after.c_lflag, before.c_lflag) << "the port is left as it was found";
                EXPECT_EQ(tftest::exclusiveFlag(pty.slave()), 0);
            }
            aStream_Destroy(&stream);
        }
    }
}

// A cooked line before, the same cooked line after: the next user of the port (a shell,
// a terminal program) must not inherit raw mode.
TEST(SerialStream, DestroyRestoresTheSettingsAndClosesThePort) {
    for (const auto& constructor : kConstructors) {
        SCOPED_TRACE(constructor.name);
        PtyPair pty;
        termios before = pty.attributes();
        before.c_lflag |= ICANON | ECHO | ISIG;
        before.c_oflag |= OPOST | ONLCR;
        before.c_cc[VMIN] = 1;
        cfsetispeed(&before, B4800);
        cfsetospeed(&before, B4800);
        pty.setAttributes(before);
        before = pty.attributes();

        size_t descriptors = tftest::openDescriptors();
        aStream* stream = nullptr;
        ASSERT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &stream), aErrNone);
        const termios during = pty.attributes();
        EXPECT_EQ(cfgetospeed(&during), B115200);
        EXPECT_EQ(during.c_lflag, 0u);

        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        EXPECT_EQ(stream, nullptr);
        const termios after = pty.attributes();
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(cfgetospeed(&after), B4800);
        EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof(after.c_cc)), 0);
        EXPECT_EQ(tftest::openDescriptors(), descriptors);
    }
}

TEST(SerialStream, CarriesBytesBothWaysUnchanged) {
    PtyPair pty;
    StreamPtr stream = openPlain(pty);
    ASSERT_TRUE(stream);

    Bytes all(256);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = static_cast<uint8_t>(i);
    pty.send(all);
    EXPECT_EQ(readBytes(stream.get(), all.size()), all) << "no byte mapped or swallowed";

    ASSERT_EQ(aStream_Write(stream.get(), all.data(), all.size()), aErrNone);
    EXPECT_EQ(pty.receive(all.size(), 2s), all);
    const uint8_t one = 0x0D;
    ASSERT_EQ(aStream_Write(stream.get(), &one, 1), aErrNone);
    EXPECT_EQ(pty.receive(1, 2s), Bytes{0x0D});
}

// The kernel takes a block this size in pieces; each piece must follow the last.
TEST(SerialStream, WritesALargeBlockWhole) {
    PtyPair pty;
    StreamPtr stream = openPlain(pty, 7);
    ASSERT_TRUE(stream);
    Bytes block(200000);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<uint8_t>(i * 131 + i / 256);

    Bytes received;
    std::thread farSide([&] { received = pty.receive(block.size(), 20s); });
    EXPECT_EQ(aStream_Write(stream.get(), block.data(), block.size()), aErrNone);
    farSide.join();
    EXPECT_EQ(received.size(), block.size());
    EXPECT_TRUE(received == block);
}

TEST(SerialStream, ReadsWithoutWaiting) {
    PtyPair pty;
    StreamPtr stream = openPlain(pty);
    ASSERT_TRUE(stream);
    uint8_t byte = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "20 reads must not wait 100 ms each";
}

// After a hang-up the port reads nothing, like an idle one; it must not look idle.
TEST(SerialStream, ReportsAHangUpAsAnError) {
    PtyPair pty;
    StreamPtr stream = openPlain(pty);
    ASSERT_TRUE(stream);
    pty.closeMaster();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrIO);
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(aStream_Write(stream.get(), data, sizeof(data)), aErrIO);
}

// A far side that stops reading fills the line; the writer gives up instead of hanging.
TEST(SerialStream, WriteToAStalledPeerFails) {
    PtyPair pty;
    StreamPtr stream = openPlain(pty, 7);
    ASSERT_TRUE(stream);
    Bytes block(256 * 1024, 0x55);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Write(stream.get(), block.data(), block.size()), aErrIO);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms)
        << "a full buffer is not a failure by itself";
}

// Without flow control the bytes leave whatever the far side does, so the drain that ends
// a write never waits for a peer that does not read.
TEST(SerialStream, DrainDoesNotWaitForAPeerThatDoesNotRead) {
    PtyPair pty;
    StreamPtr stream = openPlain(pty);
    ASSERT_TRUE(stream);
    const Bytes block(1000, 0x55);
    auto written = tftest::finishesWithin(
        10s, [&] { return aStream_Write(stream.get(), block.data(), block.size()); },
        [&] { pty.closeMaster(); }); // a hang-up wakes a waiting drain
    ASSERT_TRUE(written) << "the write waited for the peer";
    EXPECT_EQ(*written, aErrNone);
}

TEST(SerialStream, RefusesBadArgumentsAndLeavesNothingOpen) {
    PtyPair pty;
    tftest::TempDir dir;
    const std::string plainFile = dir.write("not-a-tty", "x");
    const std::string missing = dir / "ttyMissing";
    std::string tooLong = "/";
    while (tooLong.size() < aSERIAL_PORT_NAME_SIZE)
        tooLong += "abcdefg/";
    tooLong.resize(aSERIAL_PORT_NAME_SIZE);
    std::string longest = tooLong.substr(0, aSERIAL_PORT_NAME_SIZE - 1);
    const termios untouched = pty.attributes();

    const struct {
        const char* name;
        const char* port;
        uint32_t baudIndex, dataBits, stopBits;
        bool out;
        aErr result;
    } cases[] = {
        {"no port name", nullptr, 6, 0, 0, true, aErrResource},
        {"no out pointer", pty.slave().c_str(), 6, 0, 0, false, aErrResource},
        {"data bits selector 2", pty.slave().c_str(), 6, 2, 0, true, aErrResource},
        {"stop bits selector 2", pty.slave().c_str(), 6, 0, 2, true, aErrResource},
        {"baud index 8 would hang the line up", pty.slave().c_str(), 8, 0, 0, true, aErrParam},
        {"baud index far out", pty.slave().c_str(), 0xFFFFFFFFu, 0, 0, true, aErrParam},
        {"name that does not fit", tooLong.c_str(), 6, 0, 0, true, aErrFileNameLength},
        {"longest name that fits reaches the open", longest.c_str(), 6, 0, 0, true, aErrNotFound},
        {"missing device", missing.c_str(), 6, 0, 0, true, aErrNotFound},
        {"plain file", plainFile.c_str(), 6, 0, 0, true, aErrIO},
        {"device without termios", "/dev/null", 6, 0, 0, true, aErrIO},
    };
    for (const auto& constructor : kConstructors) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << constructor.name << ": " << c.name);
            size_t descriptors = tftest::openDescriptors();
            aStream* stream = reinterpret_cast<aStream*>(0x1);
            EXPECT_EQ(constructor.create(c.port, c.baudIndex, 0, c.dataBits, c.stopBits,
                                         c.out ? &stream : nullptr),
                      c.result);
            if (c.out) {
                EXPECT_EQ(stream, nullptr);
            }
            EXPECT_EQ(tftest::openDescriptors(), descriptors);
        }
    }
    const termios now = pty.attributes();
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&untouched)) << "a refused call configures nothing";
    EXPECT_EQ(now.c_lflag, untouched.c_lflag);
}

TEST(SerialStream, RefusesAPortWithoutPermission) {
    TF_REQUIRE_ROOT();
    PtyPair pty;
    for (const auto& constructor : kConstructors) {
        SCOPED_TRACE(constructor.name);
        Create create = constructor.create;
        const std::string port = pty.slave();
        int result = tftest::runUnprivileged([&] {
            aStream* stream = nullptr;
            return static_cast<int>(create(port.c_str(), 6, 0, 0, 0, &stream));
        });
        EXPECT_EQ(result, static_cast<int>(aErrPermission));
    }
}

// Another program on the port (a modem manager probing it, a terminal left open) would read
// or inject bytes in the middle of a transfer. Root's opens pass the exclusive flag, so the
// other opener is an unprivileged child.
TEST(SerialStream, HoldsThePortForItselfAlone) {
    TF_REQUIRE_ROOT();
    for (const auto& constructor : kConstructors) {
        SCOPED_TRACE(constructor.name);
        PtyPair pty;
        const std::string port = pty.slave();
        ASSERT_EQ(chmod(port.c_str(), 0666), 0);
        Create create = constructor.create;
        const auto otherOpener = [&] {
            return tftest::runUnprivileged([&] {
                aStream* stream = nullptr;
                const aErr err = create(port.c_str(), 6, 0, 0, 0, &stream);
                if (stream) aStream_Destroy(&stream);
                return static_cast<int>(err);
            });
        };
        aStream* stream = nullptr;
        ASSERT_EQ(create(port.c_str(), 6, 0, 0, 0, &stream), aErrNone);
        EXPECT_EQ(tftest::exclusiveFlag(port), 1);
        EXPECT_EQ(otherOpener(), static_cast<int>(aErrBusy));
        aStream_Destroy(&stream);
        // The pty outlives the close, as a port another program keeps open does.
        EXPECT_EQ(tftest::exclusiveFlag(port), 0) << "the flag stayed behind";
        EXPECT_EQ(otherOpener(), static_cast<int>(aErrNone));
    }
}

// A process of its own that holds a POSIX record lock on the port (fcntl F_SETLK, as some serial
// tools lock), until destroyed: such locks are invisible to their own process.
class RecordLockHolder {
  public:
    explicit RecordLockHolder(const std::string& port) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
            if (::write(ready[1], &held, 1) != 1) _exit(1);
            ::pause();
            _exit(0);
        }
        ::close(ready[1]);
        char held = 0;
        locked_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 1;
        ::close(ready[0]);
    }
    ~RecordLockHolder() { release(); }
    RecordLockHolder(const RecordLockHolder&) = delete;
    RecordLockHolder& operator=(const RecordLockHolder&) = delete;
    bool locked() const { return locked_; }
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// A UUCP lock file, /var/lock/LCK..<device>, holding `contents`; removed when destroyed.
class UucpLockFile {
  public:
    UucpLockFile(const std::string& port, const std::string& contents) {
        path_ = "/var/lock/LCK.." + port.substr(port.rfind('/') + 1);
        // One left by a run that crashed must not fail the O_EXCL create.
        ::unlink(path_.c_str());
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        written_ = fd >= 0 && ::write(fd, contents.data(), contents.size()) ==
                                  static_cast<ssize_t>(contents.size());
        if (fd >= 0) ::close(fd);
    }
    ~UucpLockFile() { ::unlink(path_.c_str()); }
    UucpLockFile(const UucpLockFile&) = delete;
    UucpLockFile& operator=(const UucpLockFile&) = delete;
    bool written() const { return written_; }

  private:
    std::string path_;
    bool written_ = false;
};

// A PID as lock files write it in ASCII.
std::string asciiPid(const char* format, pid_t pid) {
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<int>(pid));
    return text;
}

// A PID as older tools write it: the int's own bytes.
std::string binaryPid(pid_t pid) {
    const int value = static_cast<int>(pid);
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A process id that names no process: a child's, once reaped.
pid_t goneProcess() {
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// The other ways serial tools claim a port: a POSIX record lock held by another process, and
// a UUCP lock file naming a live process, are refused as busy; a lock file that a process left
// behind when it went claims nothing, and a released lock leaves the port free.
TEST(SerialStream, RefusesAPortLockedAsOtherSerialToolsLockIt) {
    TF_REQUIRE_ROOT();
    for (const auto& constructor : kConstructors) {
        SCOPED_TRACE(constructor.name);
        aStream* stream = nullptr;
        {
            PtyPair pty;
            RecordLockHolder holder(pty.slave());
            ASSERT_TRUE(holder.locked());
            EXPECT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &stream), aErrBusy)
                << "record lock";
            if (stream) aStream_Destroy(&stream);
            holder.release();
            EXPECT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &stream), aErrNone);
            if (stream) aStream_Destroy(&stream);
        }
        // This process is not a claim on its own ports; its parent is a live other one, and
        // so is init, whose PID in ASCII fills four bytes as a binary int would.
        const struct {
            const char* name;
            std::string contents;
            bool busy;
        } lockFiles[] = {
            {"lock file of a live process", asciiPid("%10d\n", ::getppid()), true},
            {"lock file left behind", asciiPid("%10d\n", goneProcess()), false},
            {"binary lock file of a live process", binaryPid(::getppid()), true},
            {"four ASCII bytes", asciiPid("%3d\n", 1), true},
            {"four ASCII digits", asciiPid("%04d", 1), true},
        };
        for (const auto& file : lockFiles) {
            SCOPED_TRACE(file.name);
            PtyPair pty;
            UucpLockFile lock(pty.slave(), file.contents);
            ASSERT_TRUE(lock.written());
            EXPECT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &stream),
                      file.busy ? aErrBusy : aErrNone);
            if (stream) aStream_Destroy(&stream);
        }
    }
}

// What may lie at a port's lock path in a world-writable lock directory, planted by another
// user: none of it may hold the open (a FIFO without a writer, a terminal without input) or
// claim the port. Each open runs in a child with a lock directory of its own (a private
// tmpfs over /var/lock), killed if it hangs; a regular lock file shows the directory is read.
TEST(SerialStream, OnlyARegularLockFileClaimsThePortAndNothingAtItsPathHoldsTheOpen) {
    TF_REQUIRE_ROOT();
    PtyPair silent; // a terminal nobody writes to: a read of it waits for ever
    const std::string live = asciiPid("%10d\n", ::getpid()); // the child's parent
    const struct {
        const char* name;
        std::function<bool(const std::string&)> plant;
        aErr expected;
    } cases[] = {
        {"FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0666) == 0; }, aErrNone},
        {"terminal",
         [&](const std::string& at) {
             // A pty's slave works only where its own file system shows it: bound there.
             const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             if (fd >= 0) ::close(fd);
             return fd >= 0 &&
                    ::mount(silent.slave().c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
         },
         aErrNone},
        {"link to a live process's lock file",
         [&](const std::string& at) {
             const std::string target = at + ".real";
             const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             const bool written = fd >= 0 && ::write(fd, live.data(), live.size()) ==
                                                 static_cast<ssize_t>(live.size());
             if (fd >= 0) ::close(fd);
             return written && ::symlink(target.c_str(), at.c_str()) == 0;
         },
         aErrNone},
        {"a live process's lock file",
         [&](const std::string& at) {
             const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             const bool written = fd >= 0 && ::write(fd, live.data(), live.size()) ==
                                                 static_cast<ssize_t>(live.size());
             if (fd >= 0) ::close(fd);
             return written;
         },
         aErrBusy},
    };
    for (const auto& constructor : kConstructors) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(constructor.name) + ", " + c.name);
            PtyPair pty;
            const std::string port = pty.slave();
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (::unshare(CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("tmpfs", "/var/lock", "tmpfs", 0, "mode=1777") != 0)
                    _exit(200);
                if (!c.plant("/var/lock/LCK.." + port.substr(port.rfind('/') + 1))) _exit(201);
                aStream* stream = nullptr;
                const aErr err = constructor.create(port.c_str(), 6, 0, 0, 0, &stream);
                if (stream) aStream_Destroy(&stream);
                _exit(static_cast<int>(err));
            }
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            pid_t done = 0;
            while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            if (done == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "the open hung on what lies at the lock path";
                continue;
            }
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            ASSERT_NE(WEXITSTATUS(status), 200) << "no lock directory of the test's own";
            ASSERT_NE(WEXITSTATUS(status), 201) << "could not plant it";
            EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.expected));
        }
    }
}

// Root's opens pass the exclusive flag, and this tool flashes chips as root: a port that another
// program holds exclusively or locks (flock, as serial tools do) is refused, not shared, and
// so is a second stream of this process on the same port. The other holder's claim survives.
TEST(SerialStream, RefusesAPortThatAnotherHolderClaims) {
    TF_REQUIRE_ROOT();
    for (const auto& constructor : kConstructors) {
        for (const auto& holder : tftest::kPortClaims) {
            SCOPED_TRACE(std::string(constructor.name) + ", " + holder.name);
            PtyPair pty;
            const int other =
                ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(other, 0);
            ASSERT_TRUE(holder.claim(other));
            aStream* stream = nullptr;
            EXPECT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &stream), aErrBusy);
            EXPECT_EQ(stream, nullptr);
            if (stream) aStream_Destroy(&stream);
            if (holder.flagged) {
                EXPECT_EQ(tftest::exclusiveFlag(pty.slave()), 1) << "the holder's flag was taken";
            }
            ::close(other);
        }

        SCOPED_TRACE(std::string(constructor.name) + ", twice in this process");
        PtyPair pty;
        aStream* first = nullptr;
        ASSERT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &first), aErrNone);
        aStream* second = nullptr;
        EXPECT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &second), aErrBusy);
        if (second) aStream_Destroy(&second);
        aStream_Destroy(&first);
        ASSERT_EQ(constructor.create(pty.slave().c_str(), 6, 0, 0, 0, &second), aErrNone)
            << "the lock outlived the stream";
        aStream_Destroy(&second);
    }
}
