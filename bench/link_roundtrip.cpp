// Round trips through links to the simulated module (the tfsim program, its own process) next
// to raw round trips of the same bytes with the same far side, over TCP/IP, a serial line and
// the USB kernel driver node and libusb (through the fake libusb, tests/fakes/usb); the cost of
// idle running links; and how both grow with links.
//   link_roundtrip [--pairs N] [--reps R] [--idle S] [--transports tcp,serial,usb,libusb]
//                  [--scale tcp,serial,usb,libusb|none] [--links 1,8,32] [--tfsim PATH]
// Reading the output: bench/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libusb-1.0/libusb.h>

#include "Tessaform-C.h"
#include "aLink.h"
#include "fakeusb.h"
#include "tfsim/Cobs.h"
#include "tfsim/Packet.h"

// environ is handed to posix_spawn, so each tfsim starts with the bench's own environment.
extern char** environ;

using Clock = std::chrono::steady_clock;
using tfsim::Bytes;

namespace {

// Given to tfsim as --address and carried by every request packet, raw or through a link, so both
// paths reach the same simulated module.
constexpr uint8_t kAddress = 0x06;
// Given to tfsim as --echo and written as the first data byte of every request; isEcho picks
// replies out by it.
constexpr uint8_t kEcho = 0x17;
// Only aLink_CreateSerial is given this rate; the raw serial path leaves the pty's speed as
// cfmakeraw leaves it.
constexpr uint32_t kSerialBaud = 230400;
// Round trips before each timed phase, so connection set-up and cold caches stay out of it.
constexpr size_t kWarmup = 10;

// Ends the run with status 1 through std::exit, which runs the atexit handler, so simulators
// started so far are signalled and node links removed even on a fatal error.
[[noreturn]] void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "link_roundtrip: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::exit(1);
}

// What the run leaves behind if it stops early: simulator processes and node links. Written
// before they are marked in use, read by the signal handler and at exit.
struct Leftovers {
    // Bounds both lists: a run that registers a 129th simulator or node link ends in fail().
    static constexpr size_t kSlots = 128;
    // A pid of 0 marks a free slot; being atomic, a slot is claimed by compare-exchange and
    // emptied by exchange, so the handler and a destructor never both act on one process.
    std::array<std::atomic<pid_t>, kSlots> pids{};
    // Fixed char arrays rather than strings, so the signal handler reads paths without allocating;
    // snprintf truncates a path past 63 characters.
    std::array<std::array<char, 64>, kSlots> nodes{};
    // Whoever exchanges a flag to false first unlinks the path; anyone coming later sees false and
    // leaves it alone.
    std::array<std::atomic<bool>, kSlots> nodeUsed{};
};
Leftovers leftovers;

// Claims the first slot holding 0 and returns its index, which SimProcess keeps so its destructor
// can empty that slot.
size_t keepPid(pid_t pid) {
    for (size_t i = 0; i < Leftovers::kSlots; i++) {
        // Reset every pass because a failed compare_exchange_strong writes the slot's current pid
        // into it.
        pid_t none = 0;
        if (leftovers.pids[i].compare_exchange_strong(none, pid)) return i;
    }
    fail("too many simulator processes");
}

// The slot is taken by a plain load then store, not a compare-exchange; this holds while nodes are
// only registered from one thread, as the FarSide constructors on the main thread do.
size_t keepNode(const std::string& path) {
    for (size_t i = 0; i < Leftovers::kSlots; i++) {
        if (leftovers.nodeUsed[i].load()) continue;
        std::snprintf(leftovers.nodes[i].data(), leftovers.nodes[i].size(), "%s", path.c_str());
        leftovers.nodeUsed[i].store(true);
        return i;
    }
    fail("too many node links");
}

// Async-signal-safe: unlink and kill only.
void removeLeftovers() {
    for (size_t i = 0; i < Leftovers::kSlots; i++) {
        // exchange(false) makes each node path unlinked at most once, whether this runs first or
        // FarSide's destructor does.
        if (leftovers.nodeUsed[i].exchange(false)) ::unlink(leftovers.nodes[i].data());
        // exchange(0) empties the slot; a SimProcess destructor that later finds 0 knows SIGTERM
        // was already sent.
        if (pid_t pid = leftovers.pids[i].exchange(0)) ::kill(pid, SIGTERM);
    }
}

// After cleaning up, the default disposition is restored and the signal raised again, so the
// process ends with that signal's usual status rather than carrying on.
void onSignal(int sig) {
    removeLeftovers();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Must run before any simulator starts. atexit covers fail() and a return from main; the handler
// covers the four signals. With SIGPIPE ignored, a write to a closed socket or pty fails with
// EPIPE, which writeAll turns into a failed trip.
void cleanUpOnExitAndSignals() {
    std::atexit(removeLeftovers);
    // Value-initialised, so sa_flags is 0.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// ---- the simulator program ----

std::string tfsimProgram = TFSIM_PROGRAM;

// One tfsim process; it serves one host connection at a time.
class SimProcess {
  public:
    // Starts tfsim with args and the bench's environment, its stdout on a pipe, then blocks until
    // tfsim prints its first line (its port or pty), which said() later parses.
    explicit SimProcess(std::vector<std::string> args) {
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of other spawned simulators; the dup2 onto fd 1
        // yields a descriptor without the flag, so the child keeps its stdout.
        if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe: %s", std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Our SIGPIPE is ignored; the simulator gets the default back.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // posix_spawnattr_setsigdefault only takes effect together with the POSIX_SPAWN_SETSIGDEF
        // flag set next.
        posix_spawnattr_setsigdefault(&attributes, &pipe);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        // argv[0] is the program path itself.
        args.insert(args.begin(), tfsimProgram);
        std::vector<char*> argv;
        // std::string::data() gives a non-const char* in C++17; args outlives the spawn call.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int error =
            posix_spawn(&pid_, tfsimProgram.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        if (error != 0) fail("cannot start %s: %s", tfsimProgram.c_str(), std::strerror(error));
        // Registered before the read, so a fail() while reading still signals the child at exit.
        slot_ = keepPid(pid_);
        FILE* in = fdopen(out[0], "r");
        char line[256] = {};
        if (!in || !std::fgets(line, sizeof line, in)) fail("tfsim said nothing");
        // fclose also closes out[0]; the read end is not kept.
        std::fclose(in);
        // Strips the newline; a first line longer than 255 characters is cut short.
        line[std::strcspn(line, "\n")] = '\0';
        said_ = line;
    }
    ~SimProcess() {
        // If the slot already holds 0, removeLeftovers has signalled this process, so the
        // destructor returns without waiting. Otherwise it sends SIGTERM, reaps the child, and
        // reports any end other than a normal exit with status 0.
        if (leftovers.pids[slot_].exchange(0) == 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "link_roundtrip: tfsim %d ended with status %d\n", pid_, status);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    pid_t pid() const { return pid_; }
    // After "port " or "pty ".
    std::string said(const char* prefix) const {
        // Returns the rest of the first line after prefix, e.g. "port 5000" with "port " gives
        // "5000"; any other first line is fatal.
        size_t n = std::strlen(prefix);
        if (said_.compare(0, n, prefix) != 0) fail("tfsim said \"%s\"", said_.c_str());
        return said_.substr(n);
    }

  private:
    pid_t pid_ = 0;
    size_t slot_ = 0;
    std::string said_;
};

// ---- transports ----

enum class Transport { Tcp, Serial, Node, Libusb }; // in the order of kTexts

struct TransportText {
    const char* name; // as the options name it
    const char* title;
};
// Indexed by Transport's underlying value in nameOf and titleOf, and parseTransports turns an
// index back into a Transport, so the order here must match the enum.
constexpr TransportText kTexts[] = {
    {"tcp", "TCP/IP: aLink_CreateTCPIP to 127.0.0.1, tfsim --tcp 0"},
    {"serial", "serial: aLink_CreateSerial on a pty carrying COBS frames, tfsim --pty"},
    {"usb", "USB kernel node: aLink_CreateUSB on /dev/tessaform.* -> pty, tfsim --pty --raw"},
    {"libusb", "libusb: aLink_CreateUSB through the fake libusb -> tfsim --tcp 0 as the module"},
};

const char* nameOf(Transport t) {
    return kTexts[static_cast<size_t>(t)].name;
}
const char* titleOf(Transport t) {
    return kTexts[static_cast<size_t>(t)].title;
}

// Serial numbers unique to the run (its pid), so parallel runs and the tests' nodes never meet.
uint32_t nextSerial(Transport t) {
    // One counter for all transports, so a run gets 256 serial numbers in total.
    static uint32_t low = 0;
    if (low > 0xFF) fail("out of serial numbers");
    uint32_t kind = t == Transport::Tcp      ? 0xAu
                    : t == Transport::Serial ? 0xBu
                    : t == Transport::Node   ? 0xCu
                                             : 0xDu;
    // Four bits of kind, 20 bits of pid, 8 bits of counter: kind 0xA, pid 0x12345 and low 3 give
    // 0xA0000000 | 0x01234500 | 3 = 0xA1234503. Pids above 20 bits lose their high bits.
    return kind << 28 | (static_cast<uint32_t>(getpid()) & 0xFFFFFu) << 8 | low++;
}

// A raw exchange on the far side's own channel: the bytes the link would put on it.
class RawLine {
  public:
    // Takes ownership of fd and closes it in the destructor. VTIME counts tenths of a second, so
    // 20 makes an empty read return after two seconds without a byte.
    RawLine(Transport t, int fd) : transport_(t), fd_(fd) {
        if (t == Transport::Serial) {
            // A blocking line: read returns as soon as a byte has come; VTIME bounds a dead one.
            if (tcgetattr(fd_, &saved_) != 0) fail("tcgetattr: %s", std::strerror(errno));
            termios raw = saved_;
            cfmakeraw(&raw);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 20;
            if (tcsetattr(fd_, TCSANOW, &raw) != 0) fail("tcsetattr: %s", std::strerror(errno));
        }
        // The node keeps the attributes the far side set (VMIN 0, VTIME 1), as the link finds them.
    }
    ~RawLine() {
        // The pty's saved attributes are restored before the descriptor is closed.
        if (transport_ == Transport::Serial) tcsetattr(fd_, TCSANOW, &saved_);
        ::close(fd_);
    }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    // Writes the request and reads its echo whole; false when the echo is wrong or late.
    bool exchange(const Bytes& wire) {
        // On the serial line the request travels COBS-framed, and the echo is decoded back to the
        // bare wire bytes before comparing.
        if (transport_ == Transport::Serial) {
            Bytes frame = tfsim::cobs::frame(std::span<const uint8_t>(wire));
            if (!writeAll(frame)) return false;
            // Either callback sets done; only a whole decoded frame can set right, so a framing
            // fault ends the exchange as a failure.
            bool done = false, right = false;
            tfsim::FrameDecoder::Sink sink{
                [&](std::span<const uint8_t> got) {
                    done = true;
                    // Compares the decoded frame with the unframed wire, lengths included.
                    right = std::equal(got.begin(), got.end(), wire.begin(), wire.end());
                },
                [&](tfsim::FramingFault, uint8_t) { done = true; },
            };
            uint8_t buffer[64];
            while (!done) {
                ssize_t n = readSome(buffer, sizeof buffer);
                // 0 means the read timed out or the far side closed; the exchange fails.
                if (n <= 0) return false;
                // decoder_ is a member, so bytes read past the end of one frame stay in it for the
                // next exchange.
                decoder_.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), sink);
            }
            return right;
        }
        // Without framing the echo is expected back byte for byte, so the loop reads exactly as
        // many bytes as were sent.
        if (!writeAll(wire)) return false;
        // The wire must fit in these 64 bytes.
        uint8_t answer[64];
        size_t got = 0;
        while (got < wire.size()) {
            ssize_t n = readSome(answer + got, wire.size() - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return std::equal(wire.begin(), wire.end(), answer);
    }

  private:
    // Loops over short writes and retries on EINTR; a 0 or an error returns false.
    bool writeAll(const Bytes& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // The ptys' reads come back empty every VTIME; give up after two seconds of them.
    ssize_t readSome(uint8_t* into, size_t size) {
        // The deadline starts unset and is set on the first empty read, so the two seconds count
        // only from when reads start coming back empty.
        Clock::time_point deadline{};
        for (;;) {
            ssize_t n = ::read(fd_, into, size);
            // Data or a real error goes straight back; EINTR is retried.
            if (n > 0 || (n < 0 && errno != EINTR)) return n;
            if (n < 0) continue;
            // On TCP a 0 read is end of stream; an SO_RCVTIMEO timeout comes back as -1 and was
            // already returned as a failure above.
            if (transport_ == Transport::Tcp) return 0; // the far side closed
            // A pty or node read returns 0 every VTIME; the loop retries until two seconds of such
            // reads have passed.
            auto now = Clock::now();
            if (deadline == Clock::time_point{})
                deadline = now + std::chrono::seconds(2);
            else if (now >= deadline)
                return 0;
        }
    }

    Transport transport_;
    int fd_;
    termios saved_{};
    tfsim::FrameDecoder decoder_;
};

// The raw exchange over libusb: a minimal synchronous client on the same fake libusb as the
// link (its own context, the module's vendor interface claimed), one OUT transfer per request
// and IN transfers of one endpoint packet until the echo is whole.
class RawUsb {
  public:
    // Opens each device on its own libusb context, reads its serial string and keeps the first
    // handle whose serial equals the text plugIn registered; every other handle is closed. No
    // match, or a failed claim of interface 0, is fatal.
    explicit RawUsb(const std::string& serial) {
        if (libusb_init(&context_) != 0) fail("libusb_init");
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_, &list);
        // The loop stops at the first match.
        for (ssize_t i = 0; i < count && !handle_; i++) {
            libusb_device_descriptor descriptor{};
            libusb_device_handle* handle = nullptr;
            if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
                libusb_open(list[i], &handle) != 0)
                continue;
            unsigned char text[64] = {};
            if (libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                   sizeof text) > 0 &&
                serial == reinterpret_cast<const char*>(text))
                handle_ = handle;
            else
                libusb_close(handle);
        }
        // The handle kept holds its own reference to its device, so the list and its references
        // can be freed.
        if (list) libusb_free_device_list(list, 1);
        if (!handle_ || libusb_claim_interface(handle_, 0) != 0)
            fail("no libusb device %s", serial.c_str());
    }
    ~RawUsb() {
        // Teardown order: release the interface, close the handle, then end the context.
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        libusb_exit(context_);
    }
    RawUsb(const RawUsb&) = delete;
    RawUsb& operator=(const RawUsb&) = delete;

    bool exchange(const Bytes& wire) {
        int moved = 0;
        // Copied because libusb_bulk_transfer takes a non-const buffer.
        Bytes out = wire;
        // The whole request must go out in one OUT transfer within 1000 ms; a partial transfer
        // fails the trip.
        if (libusb_bulk_transfer(handle_, kOut, out.data(), static_cast<int>(out.size()), &moved,
                                 1000) != 0 ||
            moved != static_cast<int>(out.size()))
            return false;
        // Each IN read asks for up to kPacket bytes at answer + got; while the wire is at most
        // kPacket bytes, got is below kPacket, so a read ends within 2 * kPacket.
        unsigned char answer[kPacket * 2];
        size_t got = 0;
        while (got < wire.size()) {
            if (libusb_bulk_transfer(handle_, kIn, answer + got, kPacket, &moved, 2000) != 0 ||
                moved <= 0)
                return false;
            got += static_cast<size_t>(moved);
        }
        // More bytes than sent, e.g. 40 back for a 28-byte request, fail the trip too.
        return got == wire.size() && std::equal(wire.begin(), wire.end(), answer);
    }

    // Public because plugIn gives the fake device's endpoints this max packet size, so both sides
    // agree on it.
    static constexpr int kPacket = 64;

  private:
    // Endpoint addresses per the USB standard: bit 7 set marks IN, so 0x01 is OUT endpoint 1 and
    // 0x81 is IN endpoint 1.
    static constexpr unsigned char kOut = 0x01;
    static constexpr unsigned char kIn = 0x81;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

// One simulated module and how to reach it, raw or through a link.
class FarSide {
  public:
    // Picks tfsim's options by transport and starts it. TCP and libusb use the port tfsim reports,
    // serial and node the pty it reports. Libusb also puts a fake device in front of that port,
    // and node makes a /dev link to the pty. Serial numbers are drawn here, except the node's,
    // which makeNode draws.
    explicit FarSide(Transport t) : transport_(t) {
        std::vector<std::string> args;
        if (t == Transport::Tcp || t == Transport::Libusb) args = {"--tcp", "0"};
        if (t == Transport::Serial) args = {"--pty"};
        if (t == Transport::Node) args = {"--pty", "--raw"};
        args.insert(args.end(),
                    {"--address", std::to_string(kAddress), "--echo", std::to_string(kEcho)});
        sim_ = std::make_unique<SimProcess>(args);
        if (t == Transport::Tcp || t == Transport::Libusb) {
            port_ = static_cast<uint16_t>(std::stoul(sim_->said("port ")));
            serial_ = nextSerial(t);
            if (t == Transport::Libusb) plugIn();
        } else {
            slave_ = sim_->said("pty ");
            if (t == Transport::Serial) serial_ = nextSerial(t);
        }
        if (t == Transport::Node) makeNode();
    }
    ~FarSide() {
        // Removes the node only if its slot is still marked; otherwise removeLeftovers has done
        // it. sim_ is destroyed after this body, which ends the simulator.
        if (node_ && leftovers.nodeUsed[nodeSlot_].exchange(false)) ::unlink(nodePath_.c_str());
    }
    FarSide(const FarSide&) = delete;
    FarSide& operator=(const FarSide&) = delete;

    pid_t simPid() const { return sim_->pid(); }
    Transport transport() const { return transport_; }

    // serialText_ is set only by plugIn, so this is meaningful for Libusb alone.
    std::unique_ptr<RawUsb> openRawUsb() const { return std::make_unique<RawUsb>(serialText_); }

    // Each call opens a new connection or descriptor. rawPhase drops them on return, before any
    // link is created, which matters because tfsim serves one host connection at a time.
    std::unique_ptr<RawLine> openRaw() const {
        if (transport_ == Transport::Tcp) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                fail("connect to port %u: %s", unsigned{port_}, std::strerror(errno));
            int on = 1;
            // TCP_NODELAY keeps a small request from waiting on the previous segment's
            // acknowledgement.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            timeval wait{2, 0};
            // Two seconds, like the pty read deadline, so a dead far side fails a trip instead of
            // hanging it.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            return std::make_unique<RawLine>(transport_, fd);
        }
        // The node path is a symlink, so it opens the same pty slave.
        const std::string& path = transport_ == Transport::Node ? nodePath_ : slave_;
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) fail("open %s: %s", path.c_str(), std::strerror(errno));
        return std::make_unique<RawLine>(transport_, fd);
    }

    // Each call creates a new link the caller must end with aLink_Destroy. Node and libusb both go
    // through aLink_CreateUSB, each with the serial that names its node or fake device.
    uint32_t createLink() const {
        uint32_t id = 0;
        if (transport_ == Transport::Tcp)
            id = aLink_CreateTCPIP(serial_, htonl(INADDR_LOOPBACK), port_);
        else if (transport_ == Transport::Serial)
            id = aLink_CreateSerial(serial_, slave_.c_str(), kSerialBaud);
        else
            id = aLink_CreateUSB(serial_);
        if (!id) fail("no %s link", nameOf(transport_));
        return id;
    }

  private:
    // A module on the fake bus whose interface, once claimed, is a connection to the far side.
    void plugIn() {
        // Eight upper-case hex digits, e.g. 0xD1234500 gives "D1234500"; RawUsb matches the
        // device's serial string against this same text.
        char text[16];
        std::snprintf(text, sizeof text, "%08X", serial_);
        serialText_ = text;
        fakeusb_device_config config;
        fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, 0x0100, serialText_.c_str());
        // The fake device carries its traffic to tfsim's TCP port.
        config.backing_port = port_;
        config.in.max_packet_size = RawUsb::kPacket;
        config.out.max_packet_size = RawUsb::kPacket;
        if (!fakeusb_add_device(&config)) fail("fake USB device %s", text);
    }

    // The node is a link to the pty slave, which the far side has already set raw.
    void makeNode() {
        // Draws fresh serial numbers until the symlink can be made; nextSerial's limit of 256
        // bounds the loop.
        for (;;) {
            serial_ = nextSerial(transport_);
            char path[64];
            std::snprintf(path, sizeof path, "/dev/tessaform.%08X", serial_);
            nodePath_ = path;
            // Registered before the symlink exists, so a signal arriving between the two still
            // removes it.
            nodeSlot_ = keepNode(nodePath_);
            if (::symlink(slave_.c_str(), path) == 0) break;
            int error = errno;
            leftovers.nodeUsed[nodeSlot_].store(false); // not ours to remove
            // EEXIST means the path is someone else's; any other error is fatal.
            if (error != EEXIST) fail("symlink %s: %s", path, std::strerror(error));
        }
        node_ = true;
    }

    Transport transport_;
    std::unique_ptr<SimProcess> sim_;
    uint16_t port_ = 0;
    std::string slave_;
    uint32_t serial_ = 0;
    std::string nodePath_;
    size_t nodeSlot_ = 0;
    bool node_ = false;
    std::string serialText_;
};

// ---- measuring ----

Bytes request(uint32_t sequence) {
    // 28 bytes: kEcho, then sequence little-endian in bytes 1 to 4, then zeros; sequence
    // 0x01020304 gives bytes 04 03 02 01.
    Bytes data(28, 0);
    data[0] = kEcho;
    for (size_t i = 0; i < 4; i++)
        data[1 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    return data;
}

Bytes wireOf(const Bytes& data) {
    // The raw path sends this packet's wire form, the same bytes a link would put on the channel.
    return tfsim::Packet{kAddress, data}.wire();
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User plus system CPU of the whole process, which includes every link thread, not only the
// calling one.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The microsecond parts may sum past one million; dividing the whole sum by 1e6 handles that.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One entry per thread; with an error_code, a process that has gone yields an empty list instead
// of throwing.
std::vector<std::filesystem::path> tasksOf(pid_t pid) {
    std::vector<std::filesystem::path> tasks;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        tasks.push_back(entry.path());
    return tasks;
}

// On-CPU time of the simulators' threads (schedstat, in ns: finer than the ticks of stat).
double simCpuSeconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids)
        for (const auto& task : tasksOf(pid)) {
            // The first schedstat field is the thread's on-CPU time in nanoseconds; a thread that
            // ends before it is read adds nothing.
            std::ifstream in(task / "schedstat");
            double ns = 0;
            if (in >> ns) total += ns / 1e9;
        }
    return total;
}

// Context switches, voluntary and not, of a process's threads by thread id. A thread that
// blocks (poll, a condition wait, a sleep) and is woken again counts one voluntary switch, so
// over an idle stretch this counts its wake-ups; preemptions come on top as involuntary ones.
// Threads that end within the stretch are lost, threads that begin in it count from 0.
std::map<std::string, uint64_t> switchesOf(pid_t pid, bool skipMain) {
    std::map<std::string, uint64_t> switches;
    for (const auto& task : tasksOf(pid)) {
        std::string tid = task.filename().string();
        // skipMain drops the thread whose id equals the pid, i.e. the main thread, which is the
        // one doing the measuring.
        if (skipMain && tid == std::to_string(pid)) continue;
        std::ifstream in(task / "status");
        uint64_t count = 0;
        // Both the voluntary_ctxt_switches and nonvoluntary_ctxt_switches lines contain this text,
        // so the two are summed.
        for (std::string line; std::getline(in, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                count += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        switches[tid] = count;
    }
    return switches;
}

uint64_t switchesSince(const std::map<std::string, uint64_t>& before,
                       const std::map<std::string, uint64_t>& after) {
    uint64_t total = 0;
    for (const auto& [tid, count] : after) {
        auto it = before.find(tid);
        // A thread absent before counts from 0 and min keeps the difference from wrapping; before
        // 10 and after 25 give 15, a new thread at 7 gives 7.
        total += count - (it == before.end() ? 0 : std::min(it->second, count));
    }
    return total;
}

struct Phase {
    // Only successful trips; failed ones are counted in failures.
    std::vector<double> micros;
    double cpuPerTrip = 0; // seconds of this process
    double simCpuPerTrip = 0;
    double switchesPerTrip = 0; // of this process's threads: the thread hand-offs a trip costs
    size_t failures = 0;
};

// Nearest rank on a sorted copy: 5 samples at q 0.5 give rank ceil(2.5) = 3, the middle one; at q
// 0.99 ceil(4.95) = 5, the largest.
double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    // The clamp makes q 0 return the smallest sample; an empty list already returned 0.
    return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

// Pairs spread over the channels in turn, one in flight at a time. `trip` is one exchange
// with channel i, returning false when its echo was wrong or missing.
template <typename Trip>
Phase timePhase(size_t channels, size_t pairs, const std::vector<pid_t>& sims, Trip trip) {
    Phase phase;
    phase.micros.reserve(pairs);
    // max(kWarmup, channels) warm-up trips, so each channel gets at least one: 10 trips for one
    // link, 32 for 32, with the warm-up flag set.
    for (size_t i = 0; i < std::max(kWarmup, channels); i++) {
        if (trip(i % channels, static_cast<uint32_t>(i), true)) continue;
        // A far side that never answers would cost a timeout per round trip.
        if (i < channels) fail("no echo on channel %zu", i);
        phase.failures++;
    }
    // The snapshots are taken after the warm-up, so only the timed trips count.
    double cpu = processCpuSeconds(), simCpu = simCpuSeconds(sims);
    // This process's threads, the measuring one included, since it hands each trip off.
    auto switches = switchesOf(getpid(), false);
    for (size_t i = 0; i < pairs; i++) {
        auto start = Clock::now();
        bool ok = trip(i % channels, static_cast<uint32_t>(i), false);
        auto elapsed = Clock::now() - start;
        if (!ok) {
            phase.failures++;
            continue;
        }
        phase.micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
    // Divides by the requested number of trips, failed ones included; the max keeps --pairs 0 from
    // dividing by zero.
    double n = static_cast<double>(std::max<size_t>(pairs, 1));
    phase.cpuPerTrip = (processCpuSeconds() - cpu) / n;
    phase.simCpuPerTrip = (simCpuSeconds(sims) - simCpu) / n;
    phase.switchesPerTrip =
        static_cast<double>(switchesSince(switches, switchesOf(getpid(), false))) / n;
    return phase;
}

// Uses the first count far sides and takes the transport from far[0], since every far side in the
// vector was made with the same one.
Phase rawPhase(const std::vector<std::unique_ptr<FarSide>>& far, size_t count, size_t pairs,
               const std::vector<pid_t>& sims) {
    if (far[0]->transport() == Transport::Libusb) {
        std::vector<std::unique_ptr<RawUsb>> usb;
        for (size_t i = 0; i < count; i++)
            usb.push_back(far[i]->openRawUsb());
        // The warm-up flag is unused: raw timeouts are fixed by the line or transfer settings.
        return timePhase(count, pairs, sims, [&](size_t c, uint32_t sequence, bool) {
            return usb[c]->exchange(wireOf(request(sequence)));
        });
    }
    std::vector<std::unique_ptr<RawLine>> lines;
    for (size_t i = 0; i < count; i++)
        lines.push_back(far[i]->openRaw());
    return timePhase(count, pairs, sims, [&](size_t c, uint32_t sequence, bool) {
        Bytes wire = wireOf(request(sequence));
        return lines[c]->exchange(wire);
    });
}

// Filters AwaitFirst replies by length and first byte only; linkPhase then checks the sequence by
// comparing the whole reply.
bool isEcho(const aPacket* packet, const void*) {
    return packet->length == 28 && packet->data[0] == kEcho;
}

Phase linkPhase(const std::vector<uint32_t>& ids, size_t pairs, const std::vector<pid_t>& sims) {
    // Each trip puts one packet and waits for the first echo, up to 3000 ms in the warm-up and
    // 1000 ms in the timed trips.
    return timePhase(ids.size(), pairs, sims, [&](size_t c, uint32_t sequence, bool warmup) {
        Bytes data = request(sequence);
        aPacket* packet = aPacket_CreateWithData(kAddress, 28, data.data());
        aLink_PutPacket(ids[c], packet);
        aPacket_Destroy(&packet);
        aPacket* reply = aLink_AwaitFirst(ids[c], isEcho, nullptr, warmup ? 3000 : 1000);
        if (!reply) return false;
        // All 28 bytes are compared, sequence included, so a late echo of an earlier trip counts
        // as a failure.
        bool right = std::equal(data.begin(), data.end(), reply->data);
        aPacket_Destroy(&reply);
        return right;
    });
}

struct Idle {
    double wakeupsPerSecond = 0; // the bench's threads but the measuring one
    double simWakeupsPerSecond = 0;
    double cpuPercent = 0; // of one core, this process
};

// Links that run with nothing to do: only their own polling wakes anything.
Idle idleLinks(const std::vector<pid_t>& sims, double seconds) {
    // With seconds 0 or below nothing is measured and every figure stays 0.
    Idle idle;
    if (seconds <= 0) return idle;
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the last exchange settle
    std::vector<std::map<std::string, uint64_t>> simBefore;
    for (pid_t pid : sims)
        simBefore.push_back(switchesOf(pid, false));
    // The main thread is skipped because it spends the stretch sleeping here.
    auto before = switchesOf(getpid(), true);
    double cpu = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Per cent of one core: 0.05 s of CPU over a 5 s stretch gives 1.0.
    idle.cpuPercent = (processCpuSeconds() - cpu) / seconds * 100.0;
    idle.wakeupsPerSecond =
        static_cast<double>(switchesSince(before, switchesOf(getpid(), true))) / seconds;
    uint64_t simSwitches = 0;
    for (size_t i = 0; i < sims.size(); i++)
        simSwitches += switchesSince(simBefore[i], switchesOf(sims[i], false));
    idle.simWakeupsPerSecond = static_cast<double>(simSwitches) / seconds;
    return idle;
}

// ---- the runs ----

struct Options {
    // Defaults, each replaceable by the option of the same name.
    size_t pairs = 20000;
    size_t reps = 5;
    double idleSeconds = 5;
    std::vector<Transport> transports = {Transport::Tcp, Transport::Serial, Transport::Node,
                                         Transport::Libusb};
    // Scaling runs only on TCP unless --scale names others.
    std::vector<Transport> scale = {Transport::Tcp};
    // runScaling starts as many simulators as the largest count here.
    std::vector<size_t> links = {1, 8, 32};
};

// Making /dev/tessaform.* links needs root and a writable /dev; otherwise the line prints why and
// the run goes on without it.
bool nodeUsable() {
    if (geteuid() == 0 && ::access("/dev", W_OK) == 0) return true;
    std::printf("usb: skipped, creating /dev/tessaform.* needs root\n\n");
    return false;
}

std::vector<pid_t> pidsOf(const std::vector<std::unique_ptr<FarSide>>& far, size_t count) {
    std::vector<pid_t> pids;
    for (size_t i = 0; i < count; i++)
        pids.push_back(far[i]->simPid());
    return pids;
}

// One simulator serves every repetition; each repetition creates and destroys its own link, both
// timed. Prints a row per repetition and then the totals, and returns the number of failed round
// trips.
size_t runTransport(Transport t, const Options& options) {
    std::vector<std::unique_ptr<FarSide>> far;
    far.push_back(std::make_unique<FarSide>(t));
    const std::vector<pid_t> sims = pidsOf(far, 1);

    std::printf("== %s ==\n", titleOf(t));
    std::printf("%zu round trips per phase, %zu repetitions, raw and link phases interleaved;\n"
                "a 28-byte request, echoed by the simulator\n",
                options.pairs, options.reps);
    std::printf("%4s %-9s %12s %12s %9s %12s %12s\n", "rep", "order", "raw p50 us", "link p50 us",
                "link/raw", "raw p99 us", "link p99 us");
    // raw and link collect every repetition's samples for the overall percentiles; ratios holds
    // one p50 ratio per repetition.
    std::vector<double> raw, link, ratios, creates, destroys;
    double rawCpu = 0, linkCpu = 0, rawSimCpu = 0, linkSimCpu = 0, rawSwitches = 0,
           linkSwitches = 0;
    size_t failures = 0;
    Idle idle;
    for (size_t rep = 0; rep < options.reps; rep++) {
        // Alternating the order keeps a drift of the machine out of the ratio.
        bool rawFirst = rep % 2 == 0;
        Phase r, l;
        for (int step = 0; step < 2; step++) {
            // Step 0 is the raw phase when rawFirst, so the first repetition runs raw then link
            // and the second link then raw.
            if ((step == 0) == rawFirst) {
                r = rawPhase(far, 1, options.pairs, sims);
                continue;
            }
            auto start = Clock::now();
            uint32_t id = far[0]->createLink();
            creates.push_back(millisSince(start));
            l = linkPhase({id}, options.pairs, sims);
            // The last repetition's link, once its traffic is over, is the idle one.
            if (rep + 1 == options.reps) idle = idleLinks(sims, options.idleSeconds);
            start = Clock::now();
            aLink_Destroy(&id);
            destroys.push_back(millisSince(start));
        }
        double rp = percentile(r.micros, 0.5), lp = percentile(l.micros, 0.5);
        // 0 when the raw phase had no successful trip.
        ratios.push_back(rp > 0 ? lp / rp : 0);
        std::printf("%4zu %-9s %12.1f %12.1f %9.2f %12.1f %12.1f\n", rep + 1,
                    rawFirst ? "raw,link" : "link,raw", rp, lp, ratios.back(),
                    percentile(r.micros, 0.99), percentile(l.micros, 0.99));
        raw.insert(raw.end(), r.micros.begin(), r.micros.end());
        link.insert(link.end(), l.micros.begin(), l.micros.end());
        // Per-trip means are summed here and divided by the repetitions below.
        rawCpu += r.cpuPerTrip, linkCpu += l.cpuPerTrip;
        rawSimCpu += r.simCpuPerTrip, linkSimCpu += l.simCpuPerTrip;
        rawSwitches += r.switchesPerTrip, linkSwitches += l.switchesPerTrip;
        failures += r.failures + l.failures;
    }
    // max keeps --reps 0 from dividing by zero; the tables then print zeros.
    double reps = static_cast<double>(std::max<size_t>(options.reps, 1));
    std::printf("\n%-5s %9s %9s %15s %19s %16s\n", "", "p50 us", "p99 us", "CPU us/trip",
                "simulator CPU us/trip", "switches/trip");
    std::printf("%-5s %9.1f %9.1f %15.2f %19.2f %16.2f\n", "raw", percentile(raw, 0.5),
                percentile(raw, 0.99), rawCpu / reps * 1e6, rawSimCpu / reps * 1e6,
                rawSwitches / reps);
    std::printf("%-5s %9.1f %9.1f %15.2f %19.2f %16.2f\n", "link", percentile(link, 0.5),
                percentile(link, 0.99), linkCpu / reps * 1e6, linkSimCpu / reps * 1e6,
                linkSwitches / reps);
    std::printf("link/raw p50 over repetitions: min %.2f  median %.2f  max %.2f\n",
                ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
                percentile(ratios, 0.5),
                ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()));
    std::printf("link set-up, median: create %.1f ms, destroy %.1f ms\n", percentile(creates, 0.5),
                percentile(destroys, 0.5));
    // The idle figures come from the last repetition only; with --idle 0 they stay 0.
    std::printf("idle running link, %.1f s: %.1f wake-ups/s of the bench's threads, %.2f%% of a "
                "core; simulator %.1f wake-ups/s\n",
                options.idleSeconds, idle.wakeupsPerSecond, idle.cpuPercent,
                idle.simWakeupsPerSecond);
    if (failures) std::printf("FAILED round trips: %zu (wrong or missing echoes)\n", failures);
    std::printf("\n");
    return failures;
}

// Starts one simulator per link for the largest count and reuses the first count of them for each
// entry: --links 1,8,32 starts 32 processes once, and the rows use 1, 8 and 32 of them.
size_t runScaling(Transport t, const Options& options) {
    size_t most =
        options.links.empty() ? 0 : *std::max_element(options.links.begin(), options.links.end());
    if (most == 0) return 0;
    std::vector<std::unique_ptr<FarSide>> far;
    for (size_t i = 0; i < most; i++)
        far.push_back(std::make_unique<FarSide>(t));

    std::printf("== scaling, %s: one simulator process per link ==\n", nameOf(t));
    std::printf("%zu round trips per phase taken in turn over the links, one in flight; idle "
                "over %.1f s\n",
                options.pairs, options.idleSeconds);
    std::printf("%5s %11s %12s %9s %12s %13s %14s %12s\n", "links", "raw p50 us", "link p50 us",
                "link/raw", "link p99 us", "idle wake/s", "per link /s", "sim wake/s");
    size_t failures = 0;
    for (size_t count : options.links) {
        // A count of 0 is skipped.
        if (count == 0) continue;
        const std::vector<pid_t> sims = pidsOf(far, count);
        Phase r = rawPhase(far, count, options.pairs, sims);
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < count; i++)
            ids.push_back(far[i]->createLink());
        Phase l = linkPhase(ids, options.pairs, sims);
        // Measured while all count links are still open, before they are destroyed.
        Idle idle = idleLinks(sims, options.idleSeconds);
        for (auto& id : ids)
            aLink_Destroy(&id);
        double rp = percentile(r.micros, 0.5), lp = percentile(l.micros, 0.5);
        std::printf("%5zu %11.1f %12.1f %9.2f %12.1f %13.1f %14.1f %12.1f\n", count, rp, lp,
                    rp > 0 ? lp / rp : 0, percentile(l.micros, 0.99), idle.wakeupsPerSecond,
                    idle.wakeupsPerSecond / static_cast<double>(count), idle.simWakeupsPerSecond);
        failures += r.failures + l.failures;
    }
    if (failures) std::printf("FAILED round trips: %zu (wrong or missing echoes)\n", failures);
    std::printf("\n");
    return failures;
}

int usage() {
    std::fprintf(stderr, "usage: link_roundtrip [--pairs N] [--reps R] [--idle SECONDS]\n"
                         "                      [--transports tcp,serial,usb,libusb] [--scale "
                         "tcp,serial,usb,libusb|none]\n"
                         "                      [--links 1,8,32] [--tfsim PATH]\n");
    // main returns this as the exit status when the options do not parse.
    return 2;
}

// Empty parts are dropped: "1,,8," gives "1" and "8", and an empty text gives none.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= lets the text after the last comma count as a part.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

// "none" yields an empty list. Each name maps to its index in kTexts; any unknown name fails, and
// a name given twice runs twice.
bool parseTransports(const std::string& text, std::vector<Transport>& out) {
    out.clear();
    if (text == "none") return true;
    for (const auto& name : split(text)) {
        auto known = std::find_if(std::begin(kTexts), std::end(kTexts),
                                  [&](const TransportText& t) { return name == t.name; });
        if (known == std::end(kTexts)) return false;
        out.push_back(static_cast<Transport>(known - std::begin(kTexts)));
    }
    return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
    // Options come as name/value pairs.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], arg = argv[i + 1];
        char* end = nullptr;
        if (opt == "--pairs") {
            options.pairs = std::strtoul(arg.c_str(), &end, 10);
        } else if (opt == "--reps") {
            options.reps = std::strtoul(arg.c_str(), &end, 10);
        } else if (opt == "--idle") {
            options.idleSeconds = std::strtod(arg.c_str(), &end);
        } else if (opt == "--transports") {
            if (!parseTransports(arg, options.transports)) return false;
        } else if (opt == "--scale") {
            if (!parseTransports(arg, options.scale)) return false;
        } else if (opt == "--links") {
            options.links.clear();
            for (const auto& n : split(arg))
                options.links.push_back(std::strtoul(n.c_str(), nullptr, 10));
        } else if (opt == "--tfsim") {
            tfsimProgram = arg;
        } else {
            return false;
        }
        // end stays null for options that are not numbers, so only --pairs, --reps and --idle get
        // this trailing-text check.
        if (end && *end != '\0') return false;
    }
    // An odd argc means every option had its value; "link_roundtrip --reps" has argc 2, so the
    // loop never runs and this returns false.
    return argc % 2 == 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) return usage();
    // Line buffering so each table shows as it is printed, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // a long run shows each table as it ends
    // Set up before the first simulator is spawned.
    cleanUpOnExitAndSignals();

    size_t failures = 0;
    for (Transport t : options.transports)
        if (t != Transport::Node || nodeUsable()) failures += runTransport(t, options);
    for (Transport t : options.scale)
        if (t != Transport::Node || nodeUsable()) failures += runScaling(t, options);
    // Exits with 1 if any round trip failed in any table.
    return failures ? 1 : 0;
}
