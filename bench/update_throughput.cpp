// A firmware image written into the simulated module's upgrade entity by the update road's
// firmware step, in both forms of a piece (26-byte DATA packets, one UEI byte-buffer set),
// over the fake libusb and over TCP/IP, each next to its protocol floor: the same exchanges
// with the same simulator through the core's or the object layer's calls, no tool around
// them. Then the peak memory of the real `updater -U` program writing larger images.
//   update_throughput [--kib N] [--bytes-kib N] [--reps R] [--transports usb,tcp]
//                     [--rss-kib LIST|0] [--updater PATH]
// Reading the output: bench/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "Module.h"
#include "TempDir.h"
#include "Tessaform-C.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterInternal.h"
#include "aLink.h"
#include "fakeusb.h"
#include "fakeusb_remote.h"
#include "tfsim/Module.h"
#include "tfsim/SystemEntity.h"
#include "tfsim/UpgradeEntity.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using tftest::Bytes;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr uint32_t kFirmwareAt = 0x00010000;
constexpr uint32_t kLoaderAt = 0x20000000;
constexpr uint8_t kUpgrade = 0x5F;
constexpr uint16_t kProductId = 0x0100;
// What one request may wait for its reply, as the upgrade entity does.
constexpr uint64_t kReplyWaitMs = 1000;
constexpr auto kChildTime = 120s;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw Failure(text);
}

using tftest::readFile;
using tftest::TempDir;

// The road's messages and progress go nowhere: the bench prints its own figures.
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { last = text; }
    std::string last;
};

std::string writeFile(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A BIRD file with a small loader and one firmware block of `payload`, for the module that
// the simulator plays (model 4, "TF-Hub2"); the serial-number place lies in the firmware.
std::string writeBird(const TempDir& dir, const std::string& name, const Bytes& payload) {
    tftest::BirdImage image;
    image.loader(kLoaderAt, tftest::randomBytes(64, 7))
        .firmware(kFirmwareAt, payload)
        .serialOffsets(kFirmwareAt + 0x100, 0)
        .descriptor("1234", "2.10.4", "00000000", "TF-Hub2");
    return writeFile(dir, name, tftest::birdFile(image.image()));
}

// ---- the far side, in a process of its own ----

enum class Transport { Usb, Tcp };
struct TransportText {
    const char* name;
    const char* title;
};
constexpr TransportText kTexts[] = {
    {"usb", "USB: the fake libusb, its bulk endpoints backed by tfsim over loopback TCP"},
    {"tcp", "TCP/IP: a link to tfsim on 127.0.0.1"},
};
const TransportText& textOf(Transport t) {
    return kTexts[static_cast<size_t>(t)];
}

// The argument that makes this program the simulator; it answers on stdin and stdout.
constexpr const char* kServe = "--serve-far-side";

// The simulated module with its upgrade entity (byte-buffer pieces announced), served on
// loopback TCP. A reboot ends the connection and refuses connects, as a module that restarts
// does (else a TCP/IP link would come straight back and the road would wait for a drop that
// never shows). Requests, one line each, one line answered:
//   ready         take connects again                      -> ok
//   mark          the journal's position                   -> N
//   reboot N      when the REBOOT after N was received     -> steady-clock ns, or -1
//   check PATH    does the image at the firmware's address equal the file -> same | differs
int serveFarSide(uint32_t serial) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // a bench that dies takes its simulator along
    tfsim::Module sim{tfsim::Config{.address = kAddress}};
    auto system = sim.add(std::make_shared<tfsim::SystemEntity>(
        tfsim::Identity{.module = kAddress, .model = 4, .serial = serial}));
    system->setHasUei(tfsim::kUpgradeCommand, tfsim::upgrade::kDataOption, 0, 0x80, 0);
    auto upgrade = sim.add(std::make_shared<tfsim::UpgradeEntity>());
    upgrade->setLink(&sim);
    std::printf("%u\n", sim.port());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "ready") {
            sim.setAccepting(true);
            std::printf("ok\n");
        } else if (line == "mark") {
            std::printf("%llu\n", static_cast<unsigned long long>(sim.mark()));
        } else if (line.rfind("reboot ", 0) == 0) {
            const auto got = sim.waitForPacket(tfsim::match::prefix(kAddress, {kUpgrade, 6}), 10s,
                                               std::stoull(line.substr(7)));
            std::printf("%lld\n",
                        got ? static_cast<long long>(got->at.time_since_epoch().count()) : -1LL);
        } else if (line.rfind("check ", 0) == 0) {
            const Bytes image = upgrade->image(kFirmwareAt);
            const std::string file = readFile(line.substr(6));
            std::printf("%s\n", image.size() == file.size() &&
                                        std::memcmp(image.data(), file.data(), file.size()) == 0
                                    ? "same"
                                    : "differs");
        } else {
            std::printf("?\n");
        }
        std::fflush(stdout);
    }
    return 0;
}

// The simulator's process, and the device on the fake USB bus (of this process) that its
// TCP port backs.
class FarSide {
  public:
    explicit FarSide(uint32_t serial_) : serial(serial_) {
        std::snprintf(text, sizeof text, "%08X", serial);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string serialText = std::to_string(serial);
        std::vector<std::string> words{"update_throughput", kServe, serialText};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const int error =
            posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
        if (error != 0) fail("cannot start the simulator: %s", std::strerror(error));
        port_ = static_cast<uint16_t>(std::stoul(line()));
        fakeusb_device_config config;
        fakeusb_config_init(&config, aTESSAFORM_USB_VENDOR_ID, kProductId, text);
        config.backing_port = port_;
        if (!fakeusb_add_device(&config)) fail("no device on the fake bus");
    }
    ~FarSide() {
        fakeusb_reset();
        if (to_) std::fclose(to_); // the simulator ends at the end of its input
        if (from_) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    FarSide(const FarSide&) = delete;
    FarSide& operator=(const FarSide&) = delete;

    uint16_t port() const { return port_; }
    void ready() { ask("ready"); }
    uint64_t mark() { return std::stoull(ask("mark")); }
    // When the module saw the REBOOT that ends a write; phases are timed up to it, so the
    // tool's wait for the link to drop afterwards stays out of its time.
    Clock::time_point rebootAt(uint64_t since) {
        const long long ns = std::stoll(ask("reboot " + std::to_string(since)));
        if (ns < 0) fail("the module saw no REBOOT");
        return Clock::time_point(std::chrono::nanoseconds(ns));
    }
    void checkImage(const std::string& expected, const char* phase) {
        if (ask("check " + expected) != "same")
            fail("%s: the module's image differs from the firmware sent", phase);
    }

    const uint32_t serial;
    char text[16] = "";

  private:
    std::string line() {
        char buffer[64];
        if (!std::fgets(buffer, sizeof buffer, from_)) fail("the simulator is gone");
        std::string said(buffer);
        if (!said.empty() && said.back() == '\n') said.pop_back();
        return said;
    }
    std::string ask(const std::string& request) {
        if (std::fprintf(to_, "%s\n", request.c_str()) < 0 || std::fflush(to_) != 0)
            fail("the simulator is gone");
        return line();
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    uint16_t port_ = 0;
};

linkSpec tcpSpec(const FarSide& far) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = far.serial;
    spec.moduleAddress = kAddress;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = far.port();
    return spec;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// This process's CPU, all threads (the links' too), in milliseconds.
double cpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A phase's wall time up to the module's receipt of the REBOOT, and the CPU this process
// spent meanwhile: what the tool costs on the host, apart from the machine's other load.
struct PhaseTime {
    double ms = 0, cpuMs = 0;
};

// The two forms of a piece: 26-byte DATA packets, or one UEI byte-buffer set.
enum class Form { Packets, Bytes };

// ---- the update road's firmware step ----

PhaseTime toolPhase(FarSide& far, Transport t, Form form, BirdFile& file,
                    const std::string& expected) {
    QuietDisplay display;
    Keldoran::Tessaform::Module module(0);
    if (updater_detail::_disableEther(module, display) != aErrNone) fail("unshared settings");
    const aErr connected = t == Transport::Usb ? module.connect(USB, far.serial)
                                               : module.connectFromSpec(tcpSpec(far));
    if (connected != aErrNone) fail("the updater's module did not connect: %d", connected);
    const uint64_t mark = far.mark();
    const double cpu = cpuMs();
    const auto start = Clock::now();
    const aErr err =
        updater_detail::_transfer_firmware(display, module, file, false, form == Form::Bytes);
    if (err != aErrNone) fail("the firmware step failed: %d %s", err, display.last.c_str());
    const PhaseTime time{msBetween(start, far.rebootAt(mark)), cpuMs() - cpu};
    far.checkImage(expected, "updater");
    return time;
}

// ---- the floors: the same exchanges, no tool ----

// What a floor needs of a link: raw packets to the upgrade entity, its replies by their
// first two bytes, and one piece in the link's form.
class FloorLink {
  public:
    virtual ~FloorLink() = default;
    virtual void send(const std::vector<uint8_t>& data) = 0;
    // The reply beginning 5F `sub`, its data.
    virtual std::vector<uint8_t> await(uint8_t sub) = 0;
    virtual void sendPiece(const uint8_t* data, size_t length) = 0;
};

// The packet form on a core link: aLink_PutPacket and aLink_AwaitFirst.
class CoreFloor : public FloorLink {
  public:
    CoreFloor(const FarSide& far, Transport t) {
        id = t == Transport::Usb
                 ? aLink_CreateUSB(far.serial)
                 : aLink_CreateTCPIP(far.serial, htonl(INADDR_LOOPBACK), far.port());
        if (!id) fail("no core link");
        const auto deadline = Clock::now() + 5s;
        while (aLink_GetStatus(id) != 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (aLink_GetStatus(id) != 2) fail("the core link did not come up");
    }
    ~CoreFloor() override { aLink_Destroy(&id); }
    CoreFloor(const CoreFloor&) = delete;
    CoreFloor& operator=(const CoreFloor&) = delete;

    void send(const std::vector<uint8_t>& data) override {
        aPacket* packet =
            aPacket_CreateWithData(kAddress, static_cast<uint8_t>(data.size()), data.data());
        aErr err = aLink_PutPacket(id, packet);
        aPacket_Destroy(&packet);
        if (err != aErrNone) fail("core put: %d", err);
    }
    std::vector<uint8_t> await(uint8_t sub) override {
        const uint8_t head[2] = {kUpgrade, sub};
        aPacket* reply = aLink_AwaitFirst(
            id,
            [](const aPacket* p, const void* ref) {
                const auto* h = static_cast<const uint8_t*>(ref);
                return p->length >= 2 && p->data[0] == h[0] && p->data[1] == h[1];
            },
            head, kReplyWaitMs);
        if (!reply) fail("core: no reply %02X %02X", kUpgrade, sub);
        std::vector<uint8_t> data(reply->data, reply->data + reply->length);
        aPacket_Destroy(&reply);
        return data;
    }
    // Each DATA packet awaits its echo, as the protocol has it.
    void sendPiece(const uint8_t* data, size_t length) override {
        for (size_t done = 0; done < length;) {
            const size_t n = std::min<size_t>(length - done, 26);
            std::vector<uint8_t> request{kUpgrade, 1};
            request.insert(request.end(), data + done, data + done + n);
            send(request);
            if (await(1).at(2) != n) fail("core: DATA echo of a wrong length");
            done += n;
        }
    }

    uint32_t id = 0;
};

// The byte-buffer form on an object-layer Link, unshared as the updater's: Link::sendUEI of
// the piece and Link::receiveUEI of its acknowledgement; the other requests through
// Link::sendPacket and Link::receivePacket.
class ObjectFloor : public FloorLink {
  public:
    ObjectFloor(const FarSide& far, Transport t) : link("bytes floor") {
        Keldoran::Tessaform::aWeaveConfig config;
        config.enabled = 0;
        config.fallback = 0;
        if (link.setConfig(config) != aErrNone) fail("unshared settings");
        aErr err = aErrNone;
        if (t == Transport::Usb) {
            err = link.discoverAndConnect(USB, far.serial);
        } else {
            link.setLinkSpecifier(tcpSpec(far));
            err = link.connect();
        }
        if (err != aErrNone) fail("the object-layer link did not connect: %d", err);
    }
    ~ObjectFloor() override { link.disconnect(); }

    void send(const std::vector<uint8_t>& data) override {
        aErr err = link.sendPacket(kAddress, data[0], static_cast<uint8_t>(data.size() - 1),
                                   data.data() + 1);
        if (err != aErrNone) fail("object put: %d", err);
    }
    std::vector<uint8_t> await(uint8_t sub) override {
        uint8_t pattern[2] = {kUpgrade, sub}, reply[aPACKET_MAX_DATA];
        uint8_t length = sizeof pattern;
        if (link.receivePacket(kAddress, pattern, &length, reply) != aErrNone)
            fail("object: no reply %02X %02X", kUpgrade, sub);
        return {reply, reply + length};
    }
    void sendPiece(const uint8_t* data, size_t length) override {
        Keldoran::Tessaform::uei u{};
        u.module = kAddress;
        u.command = kUpgrade;
        u.option = tfsim::upgrade::kDataOption | 0x80; // a set
        u.index = 0x20;                                // a request to index 0
        u.type = Keldoran::Tessaform::ueiTypeBytes;
        u.v.bufPtr = const_cast<uint8_t*>(data); // only read by the send
        u.bufferSize = length;
        aErr err = link.sendUEI(u);
        if (err != aErrNone) fail("object: UEI set: %d", err);
        // The acknowledgement names the option with both flag bits and the plain index.
        u.option = tfsim::upgrade::kDataOption | 0xC0;
        u.index = 0;
        err = link.receiveUEI(kAddress, kUpgrade, u.option, u.index, &u);
        if (err != aErrNone || (u.index & 0x80) != 0)
            fail("object: UEI set not acknowledged: %d", err);
    }

    Keldoran::Tessaform::Link link;
};

// PREPARE; per piece the piece, SUM (checked) and WRITE; REBOOT. No tool logic.
PhaseTime floorPhase(FarSide& far, FloorLink& link, const BirdBlock& block,
                     const std::string& expected) {
    const uint64_t mark = far.mark();
    const double cpu = cpuMs();
    const auto start = Clock::now();
    link.send(
        {kUpgrade, 3, block.flags, block.data[0], block.data[1], block.data[2], block.data[3]});
    auto status = link.await(7);
    if (status.size() < 5 || status[2] != 0) fail("floor: PREPARE refused");
    const size_t blockSize = static_cast<size_t>(status[3]) << 8 | status[4];
    if (blockSize == 0) fail("floor: block size 0");
    const uint8_t* data = block.data + 4;
    size_t left = block.length - 4;
    while (left > 0) {
        const size_t piece = std::min(left, blockSize);
        link.sendPiece(data, piece);
        uint32_t sum = 0;
        for (size_t i = 0; i < piece; i++)
            sum += data[i];
        link.send({kUpgrade, 4});
        status = link.await(7);
        if (status.size() < 7 || status[2] != 0 ||
            (uint32_t{status[3]} << 24 | uint32_t{status[4]} << 16 | uint32_t{status[5]} << 8 |
             status[6]) != sum)
            fail("floor: SUM disagrees");
        link.send({kUpgrade, 5, static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)});
        status = link.await(7);
        if (status.size() < 3 || status[2] != 0) fail("floor: WRITE refused");
        data += piece;
        left -= piece;
    }
    link.send({kUpgrade, 6});
    const PhaseTime time{msBetween(start, far.rebootAt(mark)), cpuMs() - cpu};
    far.checkImage(expected, "floor");
    return time;
}

PhaseTime floorPhase(FarSide& far, Transport t, Form form, const BirdBlock& block,
                     const std::string& expected) {
    if (form == Form::Packets) {
        CoreFloor link(far, t);
        return floorPhase(far, link, block, expected);
    }
    ObjectFloor link(far, t);
    return floorPhase(far, link, block, expected);
}

// ---- the real program ----

struct ChildRun {
    int status = -1; // exit status; -1 killed or died by a signal
    long maxRssKib = 0;
    double seconds = 0;
    std::string out, err;
};

// The argument that makes this program the launcher of a measured child.
constexpr const char* kLaunch = "--launch-measured";

// The launcher: forks (a copy of its own small address space, not the bench's), execs the
// program and reaps it with wait4; its status and peak resident size go to the report file.
// The kernel carries the peak of the address space an exec replaces into the new program's
// figure, so a child spawned straight from the bench, whose memory grows in its phases,
// would report the bench's peak when that is the larger.
int launchMeasured(const char* report, char** argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // the bench's time-out kills the launcher
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 1;
    FILE* out = std::fopen(report, "w");
    if (!out) return 1;
    std::fprintf(out, "%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss);
    return std::fclose(out) == 0 ? 0 : 1;
}

// The program through the launcher, with its output in files.
// `tick` runs every few milliseconds while it does.
ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& extraEnvironment, const TempDir& dir,
                  std::chrono::seconds limit, const std::function<void()>& tick = {}) {
    const std::string report = dir / "updater.rusage";
    std::vector<std::string> words{"update_throughput", kLaunch, report, program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv, envp;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = dir / "updater.out", errPath = dir / "updater.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const auto start = Clock::now();
    // The launcher is this program: its preload-free environment suits it as well.
    const int error =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) fail("cannot start the launcher: %s", std::strerror(error));
    ChildRun run;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) fail("waitpid: %s", std::strerror(errno));
        if (Clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        if (tick) tick();
        std::this_thread::sleep_for(5ms);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(readFile(report).c_str(), "%d %ld", &run.status, &run.maxRssKib) != 2)
        run.status = -1;
    return run;
}

// ---- the run ----

struct Options {
    size_t kib = 256;       // the packet form's firmware
    size_t bytesKib = 2048; // the byte-buffer form's: about as long a phase
    size_t reps = 3;
    std::vector<Transport> transports = {Transport::Usb, Transport::Tcp};
    std::vector<size_t> rssKib = {1024, 8192, 32768};
    std::string updater = UPDATER_PROGRAM;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t half = v.size() / 2;
    return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

constexpr Form kForms[] = {Form::Packets, Form::Bytes};
constexpr const char* kFormNames[] = {"packets", "bytes"};

// One form's firmware: its BIRD file, loaded, and the image the module should end with.
struct Firmware {
    Firmware(const TempDir& dir, const std::string& name, size_t kib, uint32_t seed) {
        const Bytes payload = tftest::randomBytes(kib * 1024, seed);
        bytes = payload.size();
        expected = writeFile(dir, name + ".expected", payload);
        file = BirdFile(writeBird(dir, name + ".bird", payload).c_str());
        const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE);
        if (blocks.size() != 1) fail("the file should hold one firmware block");
        block = blocks[0];
    }
    size_t bytes = 0;
    std::string expected;
    BirdFile file;
    BirdBlock block{};
};

// Per repetition a floor and an updater time, in alternating order.
struct FormTimes {
    std::vector<double> floors, tools, ratios, floorCpu, toolCpu, cpuRatios;
};

void runTransport(FarSide& far, Transport t, Firmware (&firmware)[2], const Options& options) {
    std::printf("== %s ==\n", textOf(t).title);
    std::printf("pieces of 2048 bytes, each with SUM and WRITE, one request in flight; a piece "
                "as 26-byte DATA packets (packets, %zu KiB) or one UEI byte-buffer set (bytes, "
                "%zu KiB)\n",
                firmware[0].bytes / 1024, firmware[1].bytes / 1024);
    std::printf("%4s %-11s %13s %11s %6s %11s %11s %6s\n", "rep", "order", "packets floor",
                "updater ms", "ratio", "bytes floor", "updater ms", "ratio");
    FormTimes times[2];
    for (size_t rep = 0; rep < options.reps; rep++) {
        const bool floorFirst = rep % 2 == 0;
        std::printf("%4zu %-11s", rep + 1, floorFirst ? "floor,tool" : "tool,floor");
        for (size_t f = 0; f < 2; f++) {
            Firmware& fw = firmware[f];
            PhaseTime fl, tool;
            for (int step = 0; step < 2; step++) {
                if ((step == 0) == floorFirst)
                    fl = floorPhase(far, t, kForms[f], fw.block, fw.expected);
                else
                    tool = toolPhase(far, t, kForms[f], fw.file, fw.expected);
                far.ready();
            }
            FormTimes& x = times[f];
            x.floors.push_back(fl.ms);
            x.tools.push_back(tool.ms);
            x.ratios.push_back(tool.ms > 0 ? fl.ms / tool.ms : 0);
            x.floorCpu.push_back(fl.cpuMs);
            x.toolCpu.push_back(tool.cpuMs);
            x.cpuRatios.push_back(fl.cpuMs > 0 ? tool.cpuMs / fl.cpuMs : 0);
            std::printf(" %13.1f %11.1f %6.2f", fl.ms, tool.ms, x.ratios.back());
        }
        std::printf("\n");
    }
    std::printf("\n%-8s %-8s %10s %10s %10s\n", "form", "", "median ms", "KiB/s", "CPU ms");
    double kibPerS[2] = {};
    for (size_t f = 0; f < 2; f++) {
        const double kib = static_cast<double>(firmware[f].bytes) / 1024;
        const double fl = median(times[f].floors), u = median(times[f].tools);
        kibPerS[f] = fl > 0 ? kib / (fl / 1000) : 0;
        std::printf("%-8s %-8s %10.1f %10.1f %10.1f\n", kFormNames[f], "floor", fl, kibPerS[f],
                    median(times[f].floorCpu));
        std::printf("%-8s %-8s %10.1f %10.1f %10.1f\n", "", "updater", u,
                    u > 0 ? kib / (u / 1000) : 0, median(times[f].toolCpu));
    }
    const auto spread = [](const std::vector<double>& r) {
        char text[64];
        std::snprintf(text, sizeof text, "median %.2f (min %.2f, max %.2f)", median(r),
                      *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
        return std::string(text);
    };
    for (size_t f = 0; f < 2; f++)
        std::printf("updater/floor throughput, %-7s: %s; target: at least 0.90\n", kFormNames[f],
                    spread(times[f].ratios).c_str());
    for (size_t f = 0; f < 2; f++)
        std::printf("updater/floor CPU of this process, %-7s: %s\n", kFormNames[f],
                    spread(times[f].cpuRatios).c_str());
    std::printf("bytes floor over packets floor: %.1f times the KiB/s\n\n",
                kibPerS[0] > 0 ? kibPerS[1] / kibPerS[0] : 0);
}

// One updater -U over the fake libusb, preloaded: its whole road, with the module's image
// checked afterwards. With `shortLog` the fake's record of bulk transfers, which lives in the
// child (up to 100000 of them, and its copy in the snapshot it leaves at exit), is cleared
// every 50 ms, so that what remains is the program's own.
ChildRun updateOnce(FarSide& far, const std::string& bird, const std::string& expected, size_t kib,
                    const Options& options, bool shortLog) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "control");
    std::filesystem::create_directory(dir.path() / "home");
    fakeusb::Remote usb(dir.path() / "control");
    fakeusb_device_config config =
        fakeusb::defaultConfig(aTESSAFORM_USB_VENDOR_ID, kProductId, far.text);
    config.backing_port = far.port();
    const fakeusb::RemoteDevice device = usb.addDevice(config);
    if (!device) fail("fake bus: %s", usb.error().c_str());
    auto cleared = Clock::now();
    // Time enough for a slow machine at a tenth of the usual speed.
    const auto limit = kChildTime + std::chrono::seconds(kib / 1024 * 40);
    ChildRun run =
        runChild(options.updater, {"-U", "-d", far.text, "-f", bird, "-i", dir / "store"},
                 {UPDATER_PRELOAD, usb.environment(), "HOME=" + dir / "home"}, dir, limit, [&] {
                     if (!shortLog || Clock::now() - cleared < 50ms || !usb.started()) return;
                     usb.clearTransfers(device); // fails harmlessly once the child is gone
                     cleared = Clock::now();
                 });
    far.ready();
    if (run.status != 0) {
        std::fprintf(stderr, "%s%s", run.out.c_str(), run.err.c_str());
        fail("updater -U ended with status %d", run.status);
    }
    far.checkImage(expected, "updater -U");
    return run;
}

// The real program's whole -U road for each image size: its exit status, its own "Update
// time" line, and its peak resident size, with the fake's transfer record as it is and kept
// short; next to the same program printing its usage.
void runUpdater(FarSide& far, const Options& options) {
    TempDir dir;
    const ChildRun idle = runChild(options.updater, {"-h"}, {UPDATER_PRELOAD}, dir, kChildTime);
    const auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
    std::printf("== updater -U: the program, fake libusb preloaded; updater -h: %.1f MiB ==\n",
                mib(idle.maxRssKib));
    std::printf("%9s %8s %9s %10s %12s %12s %10s\n", "image KiB", "status", "road s", "road KiB/s",
                "peak MiB", "short MiB", "target MiB");
    for (size_t kib : options.rssKib) {
        const Bytes payload = tftest::randomBytes(kib * 1024, 3);
        const std::string bird = writeBird(dir, "big.bird", payload);
        Bytes patched = payload;
        for (size_t i = 0; i < 4; i++)
            patched[0x100 + i] = static_cast<uint8_t>(far.serial >> (8 * i));
        const std::string expected = writeFile(dir, "big.expected", patched);
        const ChildRun run = updateOnce(far, bird, expected, kib, options, false);
        const ChildRun shortLog = updateOnce(far, bird, expected, kib, options, true);
        double seconds = 0;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            if (std::sscanf(line.c_str(), "Update time: %lf", &seconds) == 1) break;
        std::printf("%9zu %8d %9.2f %10.1f %12.1f %12.1f %10.1f\n", kib, run.status, seconds,
                    seconds > 0 ? static_cast<double>(kib) / seconds : 0, mib(run.maxRssKib),
                    mib(shortLog.maxRssKib), 2 * static_cast<double>(kib) / 1024 + 16);
    }
    std::printf("\n");
}

int usage() {
    std::fprintf(stderr, "usage: update_throughput [--kib N] [--bytes-kib N] [--reps R] "
                         "[--transports usb,tcp] [--rss-kib LIST|0] [--updater PATH]\n");
    return 2;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], arg = argv[i + 1];
        char* end = nullptr;
        if (opt == "--kib") {
            options.kib = std::strtoul(arg.c_str(), &end, 10);
        } else if (opt == "--bytes-kib") {
            options.bytesKib = std::strtoul(arg.c_str(), &end, 10);
        } else if (opt == "--reps") {
            options.reps = std::strtoul(arg.c_str(), &end, 10);
        } else if (opt == "--rss-kib") {
            options.rssKib.clear();
            std::stringstream list(arg);
            for (std::string size; std::getline(list, size, ',');) {
                const size_t kib = std::strtoul(size.c_str(), &end, 10);
                if (*end != '\0') return false;
                if (kib > 0) options.rssKib.push_back(kib);
            }
            end = nullptr; // pointed into a size's text, checked above
        } else if (opt == "--updater") {
            options.updater = arg;
        } else if (opt == "--transports") {
            options.transports.clear();
            std::stringstream list(arg);
            for (std::string name; std::getline(list, name, ',');) {
                if (name == "usb")
                    options.transports.push_back(Transport::Usb);
                else if (name == "tcp")
                    options.transports.push_back(Transport::Tcp);
                else if (name != "none")
                    return false;
            }
        } else {
            return false;
        }
        if (end && *end != '\0') return false;
    }
    return argc % 2 == 1 && options.kib > 0 && options.bytesKib > 0 && options.reps > 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], kLaunch) == 0) return launchMeasured(argv[2], argv + 3);
    if (argc == 3 && std::strcmp(argv[1], kServe) == 0)
        return serveFarSide(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    Options options;
    if (!parseOptions(argc, argv, options)) return usage();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        // Unique to the run, so that parallel runs never share a link.
        FarSide far(0xB0000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFu) << 8);
        TempDir dir;
        Firmware firmware[2] = {{dir, "packets", options.kib, 2},
                                {dir, "bytes", options.bytesKib, 4}};
        for (Transport t : options.transports)
            runTransport(far, t, firmware, options);
        if (!options.rssKib.empty()) runUpdater(far, options);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update_throughput: %s\n", e.what());
        return 1;
    }
}
