// The USB stream end to end: over the fake libusb backed by a simulated module, and over
// a kernel driver node played by a raw pty, plain or held to the driver's promises (the
// StrictNode.* registration preloads tests/fakes/node).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bounded.h"
#include "Eventually.h"
#include "ProgramSignals.h"
#include "Tessaform-C.h"
#include "fakeusb.h"
#include "strictnode.h"
#include "tfsim/Module.h"
#include "tfsim/PtyEndpoint.h"
#include "tfusb_driver.h"
#include "aStream_USB.h"

// A fork's child of this multi-threaded test makes threads of its own, as a program may.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 0x06;
constexpr unsigned char kOut = 0x01;
constexpr unsigned char kIn = 0x81;

// The device's state as the library reads it: the writer thread may be setting it.
uint32_t stateOf(const tfusb_device* device) {
    return __atomic_load_n(&device->state, __ATOMIC_SEQ_CST);
}

uint32_t nextSerial() {
    static uint32_t serial = 0x5B000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFu) << 8);
    return ++serial;
}

std::string hex(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Reads up to `count` bytes, giving up after `limit`.
std::vector<uint8_t> readBytes(aStream* stream, size_t count,
                               std::chrono::milliseconds limit = 5s) {
    std::vector<uint8_t> got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count && Clock::now() < deadline) {
        uint8_t byte = 0;
        aErr err = stream->getProc(&byte, stream->ref);
        if (err == aErrNone)
            got.push_back(byte);
        else if (err != aErrNotReady)
            break;
    }
    return got;
}

// A sync probe and the module's answer: its address and a zero length.
bool syncs(aStream* stream) {
    const uint8_t sync[] = {0xAD, 0x00};
    if (aStream_Write(stream, sync, sizeof sync) != aErrNone) return false;
    return readBytes(stream, 2) == std::vector<uint8_t>{kAddress, 0x00};
}

// `total` bytes of well-formed packets to the module, so that the simulator's journal
// shows whether every byte arrived once and in order.
std::vector<tfsim::Packet> packetsOf(size_t total) {
    std::vector<tfsim::Packet> packets;
    uint8_t tag = 0;
    while (total > 0) {
        size_t data = std::min<size_t>(total - 2, tfsim::kMaxData);
        tfsim::Packet p{kAddress, tfsim::Bytes(data)};
        for (auto& b : p.data)
            b = ++tag;
        if (!p.data.empty()) p.data[0] = 0x40; // no built-in answer
        packets.push_back(p);
        total -= data + 2;
    }
    return packets;
}

std::vector<tfsim::Packet> receivedFromHost(const tfsim::Module& sim) {
    std::vector<tfsim::Packet> got;
    for (const auto& r : sim.received())
        if (r.packet.address == kAddress) got.push_back(r.packet);
    return got;
}

std::vector<fakeusb_transfer> transfersTo(fakeusb_device* dev, unsigned char endpoint) {
    std::vector<fakeusb_transfer> all(fakeusb_transfers(dev, nullptr, 0));
    all.resize(fakeusb_transfers(dev, all.data(), all.size()));
    std::vector<fakeusb_transfer> out;
    for (const auto& t : all)
        if (t.endpoint == endpoint) out.push_back(t);
    return out;
}

// A module that only takes bytes: what the host sent over the latest connection, raw, so that
// a hole or a repeat anywhere in the stream shows.
class RawSink {
  public:
    RawSink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            throw std::runtime_error("raw sink: no listener");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawSink() {
        stop_ = true;
        thread_.join();
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }
    RawSink(const RawSink&) = delete;
    RawSink& operator=(const RawSink&) = delete;

    uint16_t port() const { return port_; }
    std::vector<uint8_t> bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    // Waits until `count` bytes came, then as long again for any that should not.
    std::vector<uint8_t> settled(size_t count, std::chrono::milliseconds quiet = 100ms) const {
        const auto deadline = Clock::now() + 5s;
        while (bytes().size() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(quiet);
        return bytes();
    }

  private:
    void run() {
        while (!stop_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {connection_, POLLIN, 0}};
            if (::poll(fds, connection_ >= 0 ? 2 : 1, 20) <= 0) continue;
            if (fds[0].revents) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (connection_ >= 0) ::close(connection_);
                    connection_ = fd;
                    std::lock_guard<std::mutex> lock(mutex_);
                    bytes_.clear();
                }
                continue;
            }
            uint8_t chunk[4096];
            const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(connection_);
                connection_ = -1;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.insert(bytes_.end(), chunk, chunk + n);
        }
    }

    int listener_ = -1;
    int connection_ = -1; // the sink's thread only
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::thread thread_;
};

// Bytes whose value tells their place: a stream shifted by any distance up to 2048 differs.
std::vector<uint8_t> indexedBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 29 + 7);
    return bytes;
}

// Where `got` first differs from the start of `sent` (got.size() when it is a prefix of it).
size_t firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent) {
    size_t i = 0;
    while (i < got.size() && i < sent.size() && got[i] == sent[i])
        ++i;
    return i;
}

// A write returns once its bytes are queued; an empty write waits until they have gone and
// reports how that ended (aStream_Write skips empty writes, so the transport is called itself).
aErr settle(aStream* stream) {
    static const uint8_t none = 0;
    return stream->writeProc(&none, 0, stream->ref);
}

// A write and its transfers' outcome.
aErr writeSettled(aStream* stream, const uint8_t* data, size_t length) {
    aErr err = aStream_Write(stream, data, length);
    return err != aErrNone ? err : settle(stream);
}

aErr writeSettled(tfusb_device* device, const uint8_t* data, size_t length) {
    aErr err = tfusb_write_to_device(device, data, length);
    return err != aErrNone ? err : tfusb_write_to_device(device, nullptr, 0);
}

aErr get(aStream* stream, uint8_t* byte = nullptr) {
    uint8_t ignored = 0;
    return stream->getProc(byte ? byte : &ignored, stream->ref);
}

class UsbStream : public testing::Test {
  protected:
    void SetUp() override {
        fakeusb_reset();
        serial_ = nextSerial();
    }

    void TearDown() override {
        if (stream_) {
            EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
        }
        EXPECT_EQ(fakeusb_open_handles(), 0u);
        EXPECT_EQ(fakeusb_live_device_lists(), 0u);
        EXPECT_EQ(fakeusb_live_config_descriptors(), 0u);
        EXPECT_EQ(fakeusb_live_transfers(), 0u);
        EXPECT_EQ(fakeusb_misuse_count(), 0u);
    }

    fakeusb_device_config config(uint16_t maxPacket = 64) {
        serialText_ = hex(serial_);
        fakeusb_device_config c;
        fakeusb_config_init(&c, aTESSAFORM_USB_VENDOR_ID, 0x0100, serialText_.c_str());
        c.backing_port = sim_.port();
        c.out.max_packet_size = maxPacket;
        return c;
    }

    fakeusb_device* plug(uint16_t maxPacket = 64, uint16_t inMaxPacket = 64) {
        fakeusb_device_config c = config(maxPacket);
        c.in.max_packet_size = inMaxPacket;
        return fakeusb_add_device(&c);
    }

    // A module that only takes bytes behind the endpoints, in place of the simulator.
    fakeusb_device* plugInto(const RawSink& module) {
        fakeusb_device_config c = config(64);
        c.backing_port = module.port();
        return fakeusb_add_device(&c);
    }

    // A bus of its own with the module behind `module` on it, for each run of a table.
    fakeusb_device* replugInto(const RawSink& module) {
        fakeusb_reset();
        serial_ = nextSerial();
        return plugInto(module);
    }

    // A bus of its own with a new module on it, for each case of a table.
    fakeusb_device* replug(uint16_t maxPacket = 64, uint16_t inMaxPacket = 64) {
        fakeusb_reset();
        serial_ = nextSerial();
        return plug(maxPacket, inMaxPacket);
    }

    aErr open() { return aStream_CreateUSB(serial_, &stream_); }

    // The simulator writing to the host once the claim has connected it.
    void moduleSends(tfsim::Bytes bytes) {
        tftest::eventually([&] { return sim_.sendRaw(bytes); });
    }

    tfsim::Module sim_{tfsim::Config{.address = kAddress}};
    uint32_t serial_ = 0;
    std::string serialText_;
    aStream* stream_ = nullptr;
};

TEST_F(UsbStream, OpensBySerialNumberAndExchangesBytes) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);
    ASSERT_NE(stream_, nullptr);
    EXPECT_TRUE(syncs(stream_));
    EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_CLAIM), 1u);
    // The IN transfer asks for one packet and waits the link's pace.
    auto in = transfersTo(dev, kIn);
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.front().length, 64);
    EXPECT_EQ(in.front().timeout, 1000u);

    EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_RELEASE), 1u);
    EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_CLOSE), 1u);
}

TEST_F(UsbStream, RefusesBadArgumentsAndMissingModules) {
    aStream* stream = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateUSB(serial_, nullptr), aErrParam);

    // Nothing on the bus; then the digits in lower case, and a product id with bit 15 set.
    serial_ = (serial_ & 0xFF00FFFFu) | 0x00AB0000u;
    EXPECT_EQ(open(), aErrNotFound);
    fakeusb_device_config c = config();
    std::string lower = serialText_;
    for (auto& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_NE(lower, serialText_);
    c.serial = lower.c_str();
    fakeusb_device* lowerDev = fakeusb_add_device(&c);
    c = config();
    c.product_id = 0x8000;
    fakeusb_device* loader = fakeusb_add_device(&c);
    EXPECT_EQ(open(), aErrNotFound);
    EXPECT_EQ(stream_, nullptr);
    EXPECT_EQ(fakeusb_call_count(loader, FAKEUSB_OP_OPEN), 0u);
    EXPECT_EQ(fakeusb_call_count(lowerDev, FAKEUSB_OP_CLAIM), 0u);
}

TEST_F(UsbStream, SkipsDevicesThatCannotBeOpened) {
    fakeusb_device* broken = plug();
    fakeusb_fail(broken, FAKEUSB_OP_OPEN, LIBUSB_ERROR_ACCESS, -1);
    EXPECT_EQ(open(), aErrNotFound);
    EXPECT_GE(fakeusb_call_count(broken, FAKEUSB_OP_OPEN), 1u);

    plug();
    ASSERT_EQ(open(), aErrNone);
    EXPECT_TRUE(syncs(stream_));
}

TEST_F(UsbStream, ReportsClaimAndConfigurationFailures) {
    struct Case {
        const char* what;
        int claimError;
        bool noOutEndpoint;
        aErr expected;
    } cases[] = {
        {"busy", LIBUSB_ERROR_BUSY, false, aErrBusy},
        {"gone", LIBUSB_ERROR_NO_DEVICE, false, aErrBusy},
        {"access", LIBUSB_ERROR_ACCESS, false, aErrPermission},
        {"other", LIBUSB_ERROR_OTHER, false, aErrUnknown},
        {"no OUT endpoint", 0, true, aErrConfiguration},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakeusb_reset();
        fakeusb_device_config c = config();
        if (k.noOutEndpoint) c.out.address = 0;
        fakeusb_device* dev = fakeusb_add_device(&c);
        if (k.claimError) fakeusb_fail(dev, FAKEUSB_OP_CLAIM, k.claimError, 1);
        EXPECT_EQ(open(), k.expected);
        EXPECT_EQ(stream_, nullptr);
        EXPECT_EQ(fakeusb_open_handles(), 0u);
    }

    // Another program holding the interface.
    fakeusb_reset();
    fakeusb_device_config c = config();
    c.decoy_interfaces = 2;
    fakeusb_add_device(&c);
    ASSERT_EQ(open(), aErrNone);
    aStream* second = nullptr;
    EXPECT_EQ(aStream_CreateUSB(serial_, &second), aErrBusy);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(syncs(stream_));
}

TEST_F(UsbStream, ChunksWritesAtTheMaximumPacketSizeButNever512) {
    struct Case {
        uint16_t maxPacket;
        std::vector<int> chunks;
    } cases[] = {
        {512, {511, 489}},
        {64,
         [] {
             std::vector<int> v(15, 64);
             v.push_back(40);
             return v;
         }()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.maxPacket);
        fakeusb_device* dev = replug(k.maxPacket);
        ASSERT_EQ(open(), aErrNone);
        const uint64_t mark = sim_.mark();
        const auto packets = packetsOf(1000);
        const tfsim::Bytes bytes = tfsim::wire(packets);
        ASSERT_EQ(bytes.size(), 1000u);
        EXPECT_EQ(writeSettled(stream_, bytes.data(), bytes.size()), aErrNone);

        std::vector<int> lengths;
        for (const auto& t : transfersTo(dev, kOut)) {
            EXPECT_EQ(t.timeout, 50u);
            lengths.push_back(t.length);
        }
        EXPECT_EQ(lengths, k.chunks);
        ASSERT_TRUE(sim_.waitForPackets(packets.size(), 5s, tfsim::match::prefix(kAddress), mark));
        EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
}

// A write returns once its bytes are queued, and releasing the interface cancels what is still
// pending: a close right behind a write must let every byte reach the module first. The first
// transfer moves its whole chunk and then holds the endpoint for its time-out, so that the
// rest is still queued at the close.
TEST_F(UsbStream, CloseRightAfterAWriteDeliversAllItsBytes) {
    fakeusb_device* dev = plug(64);
    ASSERT_EQ(open(), aErrNone);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 64, 1);
    const uint64_t mark = sim_.mark();
    const auto packets = packetsOf(1000);
    const tfsim::Bytes bytes = tfsim::wire(packets);
    EXPECT_EQ(aStream_Write(stream_, bytes.data(), bytes.size()), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    ASSERT_TRUE(sim_.waitForPackets(packets.size(), 5s, tfsim::match::prefix(kAddress), mark));
    EXPECT_EQ(receivedFromHost(sim_), packets);
}

// A transfer that times out after moving part of its chunk: the rest is sent again, and every
// byte arrives once, in order.
TEST_F(UsbStream, TimedOutChunkContinuesAfterTheBytesItMoved) {
    fakeusb_device* dev = plug(64);
    ASSERT_EQ(open(), aErrNone);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 20, 1);
    const auto packets = packetsOf(60);
    const tfsim::Bytes bytes = tfsim::wire(packets);
    EXPECT_EQ(writeSettled(stream_, bytes.data(), bytes.size()), aErrNone);

    std::vector<int> lengths;
    for (const auto& t : transfersTo(dev, kOut))
        lengths.push_back(t.length);
    EXPECT_EQ(lengths, (std::vector<int>{60, 40}));
    ASSERT_TRUE(sim_.waitForPackets(packets.size(), 5s, tfsim::match::prefix(kAddress)));
    std::this_thread::sleep_for(50ms); // duplicates, if any, would arrive right behind
    EXPECT_EQ(receivedFromHost(sim_), packets);
    EXPECT_TRUE(syncs(stream_));
}

// 2048 indexed bytes written at once (32 chunks of 64), one scripted fault per case: what
// reaches the module is always a prefix of what was written, in order, never a byte after a
// gap, and a fault the module gets over loses nothing. A stall on the wire with transfers
// queued behind it is played as libusb plays it: each time-out counts from its submission, so
// those behind time out too.
TEST_F(UsbStream, FailedTransferNeverLeavesAHoleInTheBytesOnTheWire) {
    struct Step {
        int error;
        int partial;
        unsigned times;
    };
    struct Case {
        const char* what;
        std::vector<Step> script;
        aErr result;
        size_t delivered;
    };
    constexpr int kTimeout = LIBUSB_ERROR_TIMEOUT;
    const Case cases[] = {
        {"transfer 5 times out after moving 20 bytes",
         {{0, 0, 4}, {kTimeout, 20, 1}},
         aErrNone,
         2048},
        {"transfer 5 times out, nothing moved", {{0, 0, 4}, {kTimeout, 0, 1}}, aErrNone, 2048},
        {"transfer 5 fails once with an I/O error",
         {{0, 0, 4}, {LIBUSB_ERROR_IO, 0, 1}},
         aErrNone,
         2048},
        {"transfer 1 times out after 20 bytes", {{kTimeout, 20, 1}}, aErrNone, 2048},
        {"transfer 5 stalls after 20 bytes, those behind it time out",
         {{0, 0, 4}, {kTimeout, 20, 1}, {kTimeout, 0, 2}},
         aErrNone,
         2048},
        {"the endpoint halts at transfer 5",
         {{0, 0, 4}, {LIBUSB_ERROR_PIPE, 0, 1}},
         aErrNone,
         2048},
        {"the module stops taking bytes in transfer 5",
         {{0, 0, 4}, {kTimeout, 20, 1}, {kTimeout, 0, 100}},
         aErrWrite,
         4 * 64 + 20},
    };
    const std::vector<uint8_t> sent = indexedBytes(2048);
    for (const Case& k : cases) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(testing::Message() << k.what << ", run " << run);
            RawSink module;
            fakeusb_device* dev = replugInto(module);
            ASSERT_EQ(open(), aErrNone);
            for (const Step& step : k.script)
                fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, step.error, step.partial,
                                        step.times);
            EXPECT_EQ(writeSettled(stream_, sent.data(), sent.size()), k.result);
            const std::vector<uint8_t> got = module.settled(k.delivered);
            EXPECT_EQ(firstDifference(got, sent), got.size())
                << "a byte after a gap, or out of order, of " << got.size();
            EXPECT_EQ(got.size(), k.delivered);
            EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
        }
    }
}

// Writes of every size, longer together than the queue, with a transfer failing now and then:
// the bytes still arrive once each, in order.
TEST_F(UsbStream, LongRunOfWritesArrivesInOrderThroughFailures) {
    RawSink module;
    fakeusb_device* dev = plugInto(module);
    ASSERT_EQ(open(), aErrNone);
    for (int i = 0; i < 40; ++i) {
        fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, 0, 0, 23);
        fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT,
                                i % 2 ? LIBUSB_ERROR_IO : LIBUSB_ERROR_TIMEOUT, i % 64, 1);
    }
    const std::vector<uint8_t> sent = indexedBytes(60000);
    const size_t sizes[] = {1, 63, 64, 65, 511, 4096, 17, 2};
    size_t at = 0;
    for (size_t i = 0; at < sent.size(); ++i) {
        const size_t n = std::min(sizes[i % std::size(sizes)], sent.size() - at);
        ASSERT_EQ(aStream_Write(stream_, sent.data() + at, n), aErrNone) << at;
        at += n;
    }
    EXPECT_EQ(settle(stream_), aErrNone);
    const std::vector<uint8_t> got = module.settled(sent.size());
    EXPECT_EQ(firstDifference(got, sent), got.size()) << "of " << got.size();
    EXPECT_EQ(got.size(), sent.size());
}

// A request whose transfers all fail: a caller that only reads learns of it from its next
// read, at once, instead of reading "not ready" for as long as it waits for the answer; and it
// learns of it once. The writer learns of it too, once, from its next write.
TEST_F(UsbStream, WriteFailureIsReportedByTheNextRead) {
    struct Case {
        const char* what;
        int error;
        size_t reads; // at most; a time-out's ten failures take about half a read's wait
    } cases[] = {
        {"transfers fail at once", LIBUSB_ERROR_OTHER, 1},
        {"transfers time out", LIBUSB_ERROR_TIMEOUT, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakeusb_device* dev = replug();
        ASSERT_EQ(open(), aErrNone);
        fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, k.error, 0, 10);
        const uint8_t request[] = {0xAD, 0x00};
        EXPECT_EQ(aStream_Write(stream_, request, sizeof request), aErrNone);
        std::vector<aErr> reads;
        while (reads.size() < 5 && (reads.empty() || reads.back() == aErrNotReady))
            reads.push_back(get(stream_));
        EXPECT_EQ(reads.back(), aErrWrite);
        EXPECT_LE(reads.size(), k.reads);
        EXPECT_EQ(settle(stream_), aErrWrite) << "the writer was not told";
        EXPECT_TRUE(syncs(stream_)) << "reported once to each; the stream goes on";
        EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
}

// A module that takes nothing: a write longer than the queue waits for room only until ten
// transfers have failed, then fails, so that it cannot hold the link's output pipe; nothing of
// it reaches the module after the first chunk's gap.
TEST_F(UsbStream, WriteLongerThanTheQueueToAModuleThatTakesNothingGivesUp) {
    RawSink module;
    fakeusb_device* dev = plugInto(module);
    ASSERT_EQ(open(), aErrNone);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, 0, 0, 2);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 0, 100000);
    const std::vector<uint8_t> sent = indexedBytes(40000);
    auto written = tftest::finishesWithin(
        20s, [&] { return aStream_Write(stream_, sent.data(), sent.size()); },
        [&] { fakeusb_unplug(dev); });
    ASSERT_TRUE(written) << "the write waited for room for ever";
    EXPECT_EQ(*written, aErrWrite);
    const std::vector<uint8_t> got = module.settled(128);
    EXPECT_EQ(got, std::vector<uint8_t>(sent.begin(), sent.begin() + 128));
}

// A module that takes two transfers, times out the next ten, then takes bytes again, while
// another thread reads the stream, as a link's reader does. Whoever collects the give-up (the
// reader may take it first), the writer's side learns of it once: a write longer than the
// queue, waiting for room, fails and queues none of its later bytes; a write that fitted and
// returned before the give-up has its failure reported by the empty write after it. The module
// gets a prefix of the write, and the failure is not reported to the writer twice.
TEST_F(UsbStream, GiveUpDuringAWriteFailsItWhoeverCollectsTheFailure) {
    const struct {
        const char* what;
        size_t size;
        bool readerFirst; // the reader collects the failure before the writer looks again
    } cases[] = {{"a write waiting for room", 40000, false},
                 {"a queued write, then an empty write", 10000, true}};
    for (const auto& k : cases) {
        const std::vector<uint8_t> sent = indexedBytes(k.size);
        for (int run = 0; run < 10; ++run) {
            SCOPED_TRACE(testing::Message() << k.what << ", run " << run);
            RawSink module;
            fakeusb_device* dev = replugInto(module);
            ASSERT_EQ(open(), aErrNone);
            fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, 0, 0, 2);
            fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 0, 10);
            std::atomic<bool> reading{true};
            std::atomic<int> readerFailures{0};
            std::thread reader([&] {
                while (reading) {
                    if (get(stream_) == aErrWrite) readerFailures++;
                }
            });
            // The failure as the writer learns it, then an empty write once it has.
            auto written = tftest::finishesWithin(
                20s,
                [&] {
                    aErr err = aStream_Write(stream_, sent.data(), sent.size());
                    if (err == aErrNone && k.readerFirst) {
                        for (int i = 0; i < 2000 && readerFailures == 0; ++i)
                            std::this_thread::sleep_for(10ms);
                        err = settle(stream_);
                    }
                    return std::make_pair(err, settle(stream_));
                },
                [&] { fakeusb_unplug(dev); });
            const std::vector<uint8_t> got = module.settled(128, 300ms);
            ASSERT_TRUE(written) << "the write waited for room for ever";
            EXPECT_EQ(written->first, aErrWrite)
                << "a write whose bytes were dropped reported done";
            EXPECT_EQ(written->second, aErrNone) << "the failure reported to the writer twice";
            reading = false;
            aStream_WakeReader(stream_);
            reader.join();
            if (k.readerFirst) {
                EXPECT_EQ(readerFailures, 1) << "the reader collected the failure first";
            }
            EXPECT_EQ(firstDifference(got, sent), got.size())
                << "a byte after a gap, or out of order, of " << got.size();
            EXPECT_EQ(got.size(), 128u);
            EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
        }
    }
}

// Bytes once written go on to the module with no further call on the stream: a program that
// only writes, or a link whose reader is not handling events (its pause after a failed read,
// a slow filter), does not hold them. Also through transfers that time out on the way.
TEST_F(UsbStream, WrittenBytesGoOnWithoutAnotherCall) {
    struct Case {
        const char* what;
        unsigned before;   // transfers taken before the time-outs
        unsigned timeOuts; // then transfers timed out, nothing moved
    } cases[] = {
        {"the module takes every transfer", 0, 0},
        {"three transfers time out on the way", 5, 3},
    };
    const std::vector<uint8_t> sent = indexedBytes(1000);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RawSink module;
        fakeusb_device* dev = replugInto(module);
        ASSERT_EQ(open(), aErrNone);
        if (k.before) fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, 0, 0, k.before);
        if (k.timeOuts)
            fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 0, k.timeOuts);
        ASSERT_EQ(aStream_Write(stream_, sent.data(), sent.size()), aErrNone);
        const std::vector<uint8_t> got = module.settled(sent.size());
        EXPECT_EQ(got.size(), sent.size()) << "the bytes waited for a call on the stream";
        EXPECT_EQ(firstDifference(got, sent), got.size());
        EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
}

// A module that takes one transfer in ten, with the queue full: the close waits for the bytes
// at most the write time-out (ten transfer time-outs), then drops the rest and says so, instead
// of holding a link's destroy or reset for the minutes the module would take. What went is a
// prefix of the write, and no transfer or callback outlives the stream (the fixture's counts).
TEST_F(UsbStream, CloseOfASlowModuleGivesUpAfterTheWriteTimeOutAndSaysSo) {
    RawSink module;
    fakeusb_device* dev = plugInto(module);
    ASSERT_EQ(open(), aErrNone);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, 0, 0, 1);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 0, 9);
    fakeusb_repeat_script(dev, FAKEUSB_OP_BULK_OUT, 1);
    const std::vector<uint8_t> sent = indexedBytes(16384);
    ASSERT_EQ(aStream_Write(stream_, sent.data(), sent.size()), aErrNone);
    const auto began = Clock::now();
    auto closed = tftest::finishesWithin(
        30s, [&] { return aStream_Destroy(&stream_); }, [&] { fakeusb_unplug(dev); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    ASSERT_TRUE(closed) << "the close waited for the slow module's whole queue";
    EXPECT_EQ(*closed, aErrWrite) << "bytes dropped without a word";
    const std::vector<uint8_t> got = module.settled(0, 200ms);
    EXPECT_LT(got.size(), sent.size());
    EXPECT_EQ(firstDifference(got, sent), got.size());
    std::printf("close with a full queue to a module taking 1 transfer in 10: %lld ms, %zu of "
                "%zu bytes delivered\n",
                static_cast<long long>(took.count()), got.size(), sent.size());
}

// A module unplugged with a write's bytes queued: a write reports the failure within a few
// calls, and the close does not wait for bytes that can no longer go.
TEST_F(UsbStream, UnplugWithBytesQueuedReportsTheFailureAndCloses) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 0, 1000);
    const std::vector<uint8_t> bytes = indexedBytes(2048);
    EXPECT_EQ(aStream_Write(stream_, bytes.data(), bytes.size()), aErrNone);
    fakeusb_unplug(dev);
    aErr err = aErrNone;
    const auto deadline = Clock::now() + 5s;
    while (err == aErrNone && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        err = aStream_Write(stream_, bytes.data(), 64);
    }
    EXPECT_EQ(err, aErrWrite);
    auto closed = tftest::finishesWithin(
        5s, [&] { return aStream_Destroy(&stream_); }, [] {});
    ASSERT_TRUE(closed) << "the close waited for bytes that cannot go";
    EXPECT_EQ(*closed, aErrNone);
}

// The close is the last call a program makes, so it also tells of bytes that a give-up dropped
// while no writer heard of it: transfers that failed or timed out before or during the close, or
// a module unplugged with bytes queued. The module got none of them; the close says aErrWrite.
TEST_F(UsbStream, CloseSaysSoWhenAGiveUpNoWriterHeardOfDroppedBytes) {
    const struct {
        const char* what;
        int error;        // of the ten failed transfers; 0: the module is unplugged instead
        bool settleFirst; // the give-up comes before the close
    } cases[] = {{"ten failed transfers before the close", LIBUSB_ERROR_OTHER, true},
                 {"ten time-outs given up before the close", LIBUSB_ERROR_TIMEOUT, true},
                 {"ten time-outs given up during the close", LIBUSB_ERROR_TIMEOUT, false},
                 {"unplugged with the bytes queued", 0, true}};
    const std::vector<uint8_t> sent = indexedBytes(1000);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RawSink module;
        fakeusb_device* dev = replugInto(module);
        ASSERT_EQ(open(), aErrNone);
        fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT,
                                k.error != 0 ? k.error : LIBUSB_ERROR_TIMEOUT, 0,
                                k.error != 0 ? 10 : 1000);
        ASSERT_EQ(aStream_Write(stream_, sent.data(), sent.size()), aErrNone);
        if (k.error == 0) fakeusb_unplug(dev);
        if (k.settleFirst) {
            EXPECT_TRUE(tftest::eventually(
                [&] { return k.error == 0 || transfersTo(dev, kOut).size() >= 10u; }));
            std::this_thread::sleep_for(100ms);
        }
        auto closed = tftest::finishesWithin(
            5s, [&] { return aStream_Destroy(&stream_); }, [&] { fakeusb_unplug(dev); });
        ASSERT_TRUE(closed) << "the close did not end";
        EXPECT_EQ(*closed, aErrWrite) << "dropped bytes closed without a word";
        EXPECT_EQ(module.settled(0, 100ms).size(), 0u);
    }
}

// A fork's child has none of its parent's threads, and may have copied the stream's locks
// held: its destroy of the stream it inherited forgets what the parent owns and ends at once,
// and the parent's stream goes on.
TEST_F(UsbStream, ForkedChildsDestroyLeavesTheParentsStreamAlone) {
    plug();
    ASSERT_EQ(open(), aErrNone);
    ASSERT_TRUE(syncs(stream_));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(testing::Message() << "child " << i);
        // The parent reads meanwhile, as a link's reader does.
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            while (reading)
                get(stream_);
        });
        std::this_thread::sleep_for(20ms);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(aStream_Destroy(&stream_) == aErrNone ? 0 : 1);
        int status = 0;
        const auto deadline = Clock::now() + 5s;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (ended == 0) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        reading = false;
        aStream_WakeReader(stream_);
        reader.join();
        ASSERT_EQ(ended, child) << "the child's destroy did not end within 5 s";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(syncs(stream_)) << "the parent's stream after the child's destroy";
    }
}

TEST_F(UsbStream, ZeroMaximumPacketSizeFailsTheWriteInsteadOfLooping) {
    fakeusb_device* dev = plug(0);
    ASSERT_EQ(open(), aErrNone);
    const uint8_t sync[] = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream_, sync, sizeof sync), aErrWrite);
    EXPECT_EQ(transfersTo(dev, kOut).size(), 10u);
}

TEST_F(UsbStream, TenFailedTransfersFailTheWriteAndTheNextOneWorks) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_OTHER, 0, 10);
    const uint8_t sync[] = {0xAD, 0x00};
    EXPECT_EQ(writeSettled(stream_, sync, sizeof sync), aErrWrite);
    EXPECT_EQ(transfersTo(dev, kOut).size(), 10u);
    EXPECT_TRUE(syncs(stream_));
}

TEST_F(UsbStream, ToleratesFourIoErrorsInARowAndFailsForGoodAtTheFifth) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);
    // Three errors, a success, three errors: the success starts the count again.
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_IO, 0, 3);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, 0, 0, 1);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_IO, 0, 4);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_IO, 0, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get(stream_), aErrNotReady) << i;
    moduleSends({0x5A});
    uint8_t byte = 0;
    EXPECT_EQ(get(stream_, &byte), aErrNone);
    EXPECT_EQ(byte, 0x5A);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(get(stream_), aErrNotReady) << i;
    EXPECT_EQ(get(stream_), aErrIO);

    // Failed for good: no more transfers, and the 8-bit count never wraps to "tolerated".
    const size_t transfers = transfersTo(dev, kIn).size();
    int notFailed = 0;
    for (int i = 0; i < 600; ++i)
        notFailed += get(stream_) != aErrIO;
    EXPECT_EQ(notFailed, 0);
    const uint8_t sync[] = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream_, sync, sizeof sync), aErrIO);
    EXPECT_EQ(transfersTo(dev, kIn).size(), transfers);
    EXPECT_TRUE(transfersTo(dev, kOut).empty());
}

// Failed stays failed: a byte still buffered when the device fails is not handed out, and
// handing it out must not count the device back to "tolerated" (four writes then dropped
// without a word).
TEST_F(UsbStream, FailedDeviceStaysFailedWithBytesStillBuffered) {
    fakeusb_device* dev = plug();
    tfusb_device* device = tfusb_create_usb(TFUSB_BACKEND_LIBUSB);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(tfusb_open_tessaform_device(device, hex(serial_).c_str()), aErrNone);
    moduleSends({0x5A, 0x5B, 0x5C, 0x5D});
    uint8_t byte = 0;
    ASSERT_EQ(tfusb_get_from_device(device, &byte), aErrNone);
    ASSERT_GT(device->avail, 0u) << "the module's bytes came in one transfer";

    // The writer fails the device: its endpoint stalls and cannot be cleared.
    fakeusb_fail(dev, FAKEUSB_OP_CLEAR_HALT, LIBUSB_ERROR_IO, -1);
    fakeusb_stall(dev, kOut);
    const uint8_t sync[] = {0xAD, 0x00};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(writeSettled(device, sync, sizeof sync), aErrNone) << i;
    EXPECT_EQ(writeSettled(device, sync, sizeof sync), aErrIO);

    EXPECT_EQ(tfusb_get_from_device(device, &byte), aErrIO);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tfusb_write_to_device(device, sync, sizeof sync), aErrIO) << i;
    EXPECT_EQ(stateOf(device), TFUSB_STATE_FAILED);
    EXPECT_EQ(tfusb_close_tessaform_device(device), aErrNone);
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

TEST_F(UsbStream, ClearsStalledEndpoints) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);

    fakeusb_stall(dev, kIn);
    EXPECT_EQ(get(stream_), aErrNotReady);
    EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_CLEAR_HALT), 1u);

    // A stalled write is retried after the clear while the caller waits for the answer (the
    // reader, handling events, sees the failure); its bytes arrive once.
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_PIPE, 0, 1);
    EXPECT_TRUE(syncs(stream_));
    EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_CLEAR_HALT), 2u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim_.received().size(), 1u); // the sync, once

    // The transfers queued behind a stalled one fail on the halted endpoint and are sent again
    // with it after the clear: every packet once, in order.
    const uint64_t mark = sim_.mark();
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_PIPE, 0, 1);
    const auto packets = packetsOf(300);
    const tfsim::Bytes bytes = tfsim::wire(packets);
    EXPECT_EQ(writeSettled(stream_, bytes.data(), bytes.size()), aErrNone);
    EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_CLEAR_HALT), 3u);
    ASSERT_TRUE(sim_.waitForPackets(packets.size(), 5s, tfsim::match::prefix(kAddress), mark));
    std::this_thread::sleep_for(50ms);
    std::vector<tfsim::Packet> got;
    for (const auto& r : sim_.received())
        if (r.seq >= mark) got.push_back(r.packet);
    EXPECT_EQ(got, packets);
}

TEST_F(UsbStream, EndpointThatCannotBeUnstalledFailsTheDevice) {
    struct Case {
        const char* what;
        bool write;
    } cases[] = {{"read", false}, {"write", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakeusb_device* dev = replug();
        ASSERT_EQ(open(), aErrNone);
        fakeusb_fail(dev, FAKEUSB_OP_CLEAR_HALT, LIBUSB_ERROR_IO, -1);
        fakeusb_stall(dev, k.write ? kOut : kIn);
        const uint8_t sync[] = {0xAD, 0x00};
        auto once = [&] {
            return k.write ? writeSettled(stream_, sync, sizeof sync) : get(stream_);
        };
        const aErr tolerated = k.write ? aErrNone : aErrNotReady;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(once(), tolerated) << i;
        EXPECT_EQ(once(), aErrIO);
        EXPECT_EQ(once(), aErrIO);
        EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
}

// A bulk IN transfer ends on a short packet, a full buffer or its time-out. A reply that
// fills its last packet exactly, with no zero-length packet behind it, must not leave the
// read waiting out the time-out.
TEST_F(UsbStream, RepliesThatFillWholePacketsArriveWithoutWaitingOutTheTimeOut) {
    tfsim::ConnectionId connection = 0;
    for (uint16_t packet : {uint16_t{64}, uint16_t{512}}) {
        for (size_t packets : {size_t{1}, size_t{2}}) {
            SCOPED_TRACE(testing::Message() << packet << " x " << packets);
            fakeusb_device* dev = replug(packet, packet);
            ASSERT_EQ(open(), aErrNone);
            // Not to the connection of the round before, which may not have ended yet.
            ASSERT_TRUE(sim_.waitForConnection(++connection, 5s));
            tfsim::Bytes reply(packet * packets);
            for (size_t i = 0; i < reply.size(); ++i)
                reply[i] = static_cast<uint8_t>(i * 7 + 1);
            moduleSends(reply);
            EXPECT_EQ(readBytes(stream_, reply.size()), reply);
            for (const auto& t : transfersTo(dev, kIn)) {
                EXPECT_LE(t.length, packet);
                EXPECT_EQ(t.result, 0) << "a transfer waited out its time-out";
            }
            EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
        }
    }
}

// A transfer that times out after moving some bytes: they are kept and handed out.
TEST_F(UsbStream, BytesOfATimedOutReadAreKept) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);
    moduleSends({0x31, 0x32, 0x33, 0x34});
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_TIMEOUT, 3, 1);
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; ++i) {
        uint8_t byte = 0;
        EXPECT_EQ(get(stream_, &byte), aErrNone) << i;
        got.push_back(byte);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0x31, 0x32, 0x33}));
    const auto in = transfersTo(dev, kIn);
    ASSERT_EQ(in.size(), 1u) << "the three bytes came from one transfer";
    EXPECT_EQ(in[0].result, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(in[0].transferred, 3);
    EXPECT_EQ(readBytes(stream_, 1), std::vector<uint8_t>{0x34});
}

// A wake ends the read's wait (the one under way, or the next) at once; bytes its transfer had
// moved are still handed out. Unwoken, a read still waits a second.
TEST_F(UsbStream, WakeEndsTheReadAndKeepsWhatHadCome) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);
    ASSERT_TRUE(sim_.waitForConnection(1, 5s));

    auto start = Clock::now();
    EXPECT_EQ(get(stream_), aErrNotReady);
    EXPECT_GE(Clock::now() - start, 950ms) << "an unwoken read waits out its time-out";
    auto in = transfersTo(dev, kIn);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].timeout, 1000u);
    EXPECT_EQ(in[0].result, LIBUSB_ERROR_TIMEOUT);

    aStream_WakeReader(stream_);
    start = Clock::now();
    EXPECT_EQ(get(stream_), aErrNotReady);
    EXPECT_LT(Clock::now() - start, 700ms) << "woken before it began";
    EXPECT_EQ(transfersTo(dev, kIn).size(), 1u) << "nothing submitted";

    for (int partial : {0, 3}) {
        SCOPED_TRACE(partial);
        fakeusb_clear_transfers(dev);
        if (partial) moduleSends({0x31, 0x32, 0x33, 0x34});
        // A transfer that moves `partial` bytes, then waits out a long time-out.
        fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_TIMEOUT, partial, 1);
        auto waker = std::async(std::launch::async, [this] {
            std::this_thread::sleep_for(200ms);
            aStream_WakeReader(stream_);
        });
        start = Clock::now();
        uint8_t byte = 0;
        EXPECT_EQ(get(stream_, &byte), partial ? aErrNone : aErrNotReady);
        EXPECT_LT(Clock::now() - start, 700ms) << "woken during the wait";
        waker.get();
        in = transfersTo(dev, kIn);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].transferred, partial);
        if (!partial) continue;
        EXPECT_EQ(byte, 0x31);
        EXPECT_EQ(readBytes(stream_, 3), (std::vector<uint8_t>{0x32, 0x33, 0x34}));
    }
    EXPECT_TRUE(syncs(stream_)) << "reads go on after the wakes";
}

// An IN endpoint that stalls again on every transfer after its halt is cleared: the device
// fails after a bounded number of clears instead of the reader clearing it for ever, also
// when the writer's successes come between the reads.
TEST_F(UsbStream, EndpointThatStallsAfterEveryClearFailsTheDevice) {
    for (bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "writes between" : "reads alone");
        fakeusb_device* dev = replug();
        ASSERT_EQ(open(), aErrNone);
        fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_PIPE, 0, 100000);
        const uint8_t sync[] = {0xAD, 0x00};
        std::vector<aErr> results;
        for (int i = 0; i < 20; ++i) {
            if (writes && i < 6) {
                EXPECT_EQ(aStream_Write(stream_, sync, sizeof sync), aErrNone);
            }
            results.push_back(get(stream_));
        }
        std::vector<aErr> expected(5, aErrNotReady);
        expected.resize(20, aErrIO);
        EXPECT_EQ(results, expected);
        EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_CLEAR_HALT), 6u);
        EXPECT_EQ(transfersTo(dev, kIn).size(), 6u);
        EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
}

TEST_F(UsbStream, DeviceGoneUnderTheStreamFailsIt) {
    fakeusb_device* dev = plug();
    ASSERT_EQ(open(), aErrNone);
    fakeusb_unplug(dev);
    aErr err = aErrNone;
    for (int i = 0; i < 10 && err != aErrIO; ++i)
        err = get(stream_);
    EXPECT_EQ(err, aErrIO);
}

// A link reads on one thread and writes on another through the same device.
TEST_F(UsbStream, ReadsAndWritesAtOnce) {
    plug();
    ASSERT_EQ(open(), aErrNone);
    constexpr int kSyncs = 200;
    std::vector<uint8_t> answers;
    std::thread reader([&] { answers = readBytes(stream_, 2 * kSyncs, 10s); });
    const uint8_t sync[] = {0xAD, 0x00};
    int written = 0;
    for (int i = 0; i < kSyncs; ++i)
        written += aStream_Write(stream_, sync, sizeof sync) == aErrNone;
    reader.join();
    EXPECT_EQ(written, kSyncs);
    std::vector<uint8_t> expected;
    for (int i = 0; i < kSyncs; ++i)
        expected.insert(expected.end(), {kAddress, 0x00});
    EXPECT_EQ(answers, expected);
}

TEST_F(UsbStream, ContextReleasedBetweenAttemptsIsCreatedAgain) {
    plug();
    ASSERT_EQ(open(), aErrNone);
    ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);

    Tessaform_libusb_exit();
    const unsigned inits = fakeusb_init_count();
    ASSERT_EQ(open(), aErrNone);
    EXPECT_EQ(fakeusb_init_count(), inits + 1);
    EXPECT_TRUE(syncs(stream_));
    ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);

    // No context at all: no device, and libusb never sees a NULL context.
    Tessaform_libusb_exit();
    fakeusb_fail(nullptr, FAKEUSB_OP_INIT, LIBUSB_ERROR_OTHER, -1);
    EXPECT_EQ(open(), aErrNotFound);
    EXPECT_EQ(stream_, nullptr);
    EXPECT_EQ(fakeusb_live_device_lists(), 0u);
    fakeusb_fail(nullptr, FAKEUSB_OP_INIT, 0, 0);
    ASSERT_EQ(open(), aErrNone);
    EXPECT_TRUE(syncs(stream_));
}

// libusb must not be exited under an open handle: a release while a stream is open leaves
// the stream working, gives the next open a fresh context, and exits the old one with the
// stream's close.
TEST_F(UsbStream, ContextReleasedUnderAnOpenStreamIsExitedWithItsClose) {
    plug();
    ASSERT_EQ(open(), aErrNone);
    const unsigned inits = fakeusb_init_count();
    const unsigned exits = fakeusb_exit_count();
    const unsigned contexts = fakeusb_live_contexts();
    Tessaform_libusb_exit();
    EXPECT_EQ(fakeusb_exits_with_open_handles(), 0u);
    EXPECT_EQ(fakeusb_exit_count(), exits) << "not while the stream holds a handle";
    EXPECT_TRUE(syncs(stream_));

    // The next open searches a fresh context while the old one lives on.
    const uint32_t first = serial_;
    serial_ = nextSerial();
    plug();
    aStream* second = nullptr;
    ASSERT_EQ(aStream_CreateUSB(serial_, &second), aErrNone);
    EXPECT_EQ(fakeusb_init_count(), inits + 1);
    EXPECT_EQ(fakeusb_live_contexts(), contexts + 1);

    EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    EXPECT_EQ(fakeusb_exit_count(), exits + 1) << "the old context goes with its last handle";
    EXPECT_EQ(fakeusb_live_contexts(), contexts);
    EXPECT_TRUE(syncs(second));
    EXPECT_EQ(aStream_Destroy(&second), aErrNone);
    EXPECT_EQ(fakeusb_exits_with_open_handles(), 0u);
    serial_ = first;
}

TEST(UsbDevice, RefusesOperationsOfTheOtherBackEndAndOfAClosedDevice) {
    tfusb_device* kernel = tfusb_create_usb(TFUSB_BACKEND_KERNEL);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->fd, -1);
    EXPECT_EQ(kernel->state, TFUSB_STATE_CREATED);
    uint8_t byte = 0;
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(tfusb_get_from_device(kernel, &byte), aErrMode);
    EXPECT_EQ(tfusb_write_to_device(kernel, data, 2), aErrMode);
    EXPECT_EQ(tfusb_close_tessaform_device(kernel), aErrNone);

    tfusb_device* usb = tfusb_create_usb(TFUSB_BACKEND_LIBUSB);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->readPtr, usb->readBuffer);
    EXPECT_EQ(tfusb_get_from_device(usb, &byte), aErrNotReady);
    EXPECT_EQ(tfusb_write_to_device(usb, data, 2), aErrNotReady);
    EXPECT_EQ(tfusb_close_tessaform_device(usb), aErrMode);
    usb->state = TFUSB_STATE_CLOSED;
    EXPECT_EQ(tfusb_get_from_device(usb, &byte), aErrConnection);
    EXPECT_EQ(tfusb_write_to_device(usb, data, 2), aErrConnection);

    EXPECT_EQ(tfusb_destroy(&kernel), aErrNone);
    EXPECT_EQ(kernel, nullptr);
    EXPECT_EQ(tfusb_destroy(&kernel), aErrParam);
    EXPECT_EQ(tfusb_destroy(&usb), aErrNone);
}

// The kernel driver's node, played by a raw pty with the simulator on its master.
class UsbKernelNode : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "creating /dev/tessaform.* needs root";
        // A preload that did not take (a sanitizer runtime ahead of it, say) would leave
        // the plain pty and prove nothing.
        if (strict_) {
            ASSERT_NE(refusedReads_, nullptr) << "the strict node double is not loaded";
        }
        fakeusb_reset();
        serial_ = nextSerial() | 0x00800000u;
        path_ = "/dev/tessaform." + hex(serial_);
        sim_ =
            std::make_unique<tfsim::Module>(tfsim::Config{.address = kAddress},
                                            std::make_unique<tfsim::PtyEndpoint>(tfsim::PtyOptions{
                                                .framing = tfsim::PtyFraming::Raw}));
        ::unlink(path_.c_str());
        ASSERT_EQ(::symlink(sim_->slavePath().c_str(), path_.c_str()), 0) << path_;
        // A module on the bus with the same serial number must be left alone.
        fakeusb_device_config c;
        serialText_ = hex(serial_);
        fakeusb_config_init(&c, aTESSAFORM_USB_VENDOR_ID, 0x0100, serialText_.c_str());
        usbTwin_ = fakeusb_add_device(&c);
    }

    void TearDown() override {
        if (stream_) {
            EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
        }
        if (!path_.empty()) ::unlink(path_.c_str());
        if (usbTwin_) {
            EXPECT_EQ(fakeusb_call_count(usbTwin_, FAKEUSB_OP_OPEN), 0u);
        }
    }

    tfusb_device* openDevice() {
        tfusb_device* device = tfusb_create_usb(TFUSB_BACKEND_KERNEL);
        EXPECT_NE(device, nullptr);
        if (device) {
            EXPECT_EQ(tfusb_open_tessaform_device(device, serialText_.c_str()), aErrNone);
        }
        return device;
    }

    // Up to `count` bytes from the device, giving up after `limit`.
    static std::vector<uint8_t> readFrom(tfusb_device* device, size_t count,
                                         std::chrono::milliseconds limit = 5s) {
        std::vector<uint8_t> got;
        const auto deadline = Clock::now() + limit;
        while (got.size() < count && Clock::now() < deadline) {
            uint8_t byte = 0;
            aErr err = tfusb_get_from_device(device, &byte);
            if (err == aErrNone)
                got.push_back(byte);
            else if (err != aErrNotReady)
                break;
        }
        return got;
    }

    static bool deviceSyncs(tfusb_device* device) {
        const uint8_t sync[] = {0xAD, 0x00};
        return tfusb_write_to_device(device, sync, sizeof sync) == aErrNone &&
               readFrom(device, 2) == std::vector<uint8_t>{kAddress, 0x00};
    }

    // Retried until the connection is up; once it is, the abort is waited for however busy
    // the machine (a second try after a slow first finds nothing to abort).
    bool resetModule() {
        return tftest::eventually([&] { return sim_->reset(5s); });
    }

    static uint64_t threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000u +
               static_cast<uint64_t>(t.tv_nsec) / 1000000u;
    }

    uint32_t serial_ = 0;
    std::string path_;
    std::string serialText_;
    std::unique_ptr<tfsim::Module> sim_;
    fakeusb_device* usbTwin_ = nullptr;
    aStream* stream_ = nullptr;
    const bool strict_ = strictnode_expected() != 0;
    const strictnode_counter refusedReads_ = strictnode_find("strictnode_refused_reads");
};

TEST_F(UsbKernelNode, UsesTheNodeAndNeverTouchesLibusb) {
    Tessaform_libusb_exit();
    const unsigned inits = fakeusb_init_count();
    EXPECT_TRUE(tfusb_is_kernel_driver_installed(serial_));
    ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
    EXPECT_TRUE(syncs(stream_));

    const auto packets = packetsOf(300);
    const tfsim::Bytes bytes = tfsim::wire(packets);
    EXPECT_EQ(aStream_Write(stream_, bytes.data(), bytes.size()), aErrNone);
    ASSERT_TRUE(sim_->waitForPackets(packets.size(), 5s, tfsim::match::prefix(kAddress)));
    EXPECT_EQ(receivedFromHost(*sim_), packets);

    EXPECT_EQ(fakeusb_init_count(), inits);
    EXPECT_EQ(fakeusb_open_handles(), 0u);
}

TEST_F(UsbKernelNode, IdleReadWaitsASecondWithoutSpinning) {
    ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
    const auto start = Clock::now();
    const uint64_t cpu = threadCpuMs();
    EXPECT_EQ(get(stream_), aErrNotReady);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(threadCpuMs() - cpu, 200u);

    // A byte that arrives during the wait ends it.
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(sim_->sendRaw({0x33}));
    });
    uint8_t byte = 0;
    EXPECT_EQ(get(stream_, &byte), aErrNone);
    EXPECT_EQ(byte, 0x33);
    later.join();
}

// A module that stops reading fills the node: the write gives up, as the libusb back end's
// timed-out transfers do, instead of holding the link's output thread for ever.
TEST_F(UsbKernelNode, WriteToAModuleThatStopsReadingGivesUp) {
    ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
    sim_->stopReading();
    const tfsim::Bytes block = tfsim::wire(packetsOf(256 * 1024));
    uint64_t cpu = 0;
    auto written = tftest::finishesWithin(
        10s,
        [&] {
            const uint64_t before = threadCpuMs();
            aErr err = aStream_Write(stream_, block.data(), block.size());
            cpu = threadCpuMs() - before;
            return err;
        },
        [&] { sim_->resumeReading(); });
    ASSERT_TRUE(written) << "the write returned only once the module read again";
    EXPECT_EQ(*written, aErrWrite);
    // A node whose poll always claims room (the strict double) must not make it spin.
    EXPECT_LT(cpu, 500u);
}

// A module that stops reading in the middle of a block and then reads again must read what
// was written, in order: each write whole or not at all, and no byte after a gap. A block a
// stall cut goes on ahead of any later byte (a later write fails while it cannot), and the
// writes made once the module reads all arrive. The stall cuts one large block, or a packet;
// a close while the module still does not read leaves the rest to the node's next open.
TEST_F(UsbKernelNode, ModuleThatStopsReadingMidBlockReadsNoByteAfterAGap) {
    constexpr size_t kPackets = 20000;
    std::vector<tfsim::Packet> pool;
    for (size_t i = 0; i < kPackets; ++i) {
        tfsim::Packet p{kAddress, tfsim::Bytes(tfsim::kMaxData, static_cast<uint8_t>(i * 7))};
        p.data[0] = 0x40; // no built-in answer
        p.data[1] = static_cast<uint8_t>(i >> 8);
        p.data[2] = static_cast<uint8_t>(i);
        pool.push_back(p);
    }
    constexpr size_t kLarge = 256 * 1024 / (tfsim::kMaxData + 2);
    const struct {
        const char* name;
        size_t perWrite;   // while the module does not read, until a write fails
        bool reopen;       // the later writes go through a new stream
        bool stalledClose; // closed and opened again before the module reads again
    } cases[] = {{"one large block", kLarge, false, false},
                 {"a packet per write", 1, false, false},
                 {"one large block, the node opened again", kLarge, true, false},
                 {"one large block, closed while the module does not read", kLarge, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
        const uint64_t mark = sim_->mark();
        struct Write {
            std::vector<tfsim::Packet> packets;
            aErr result;
        };
        std::vector<Write> writes;
        size_t next = 0;
        auto write = [&](size_t count) {
            const auto from = pool.begin() + static_cast<std::ptrdiff_t>(next);
            std::vector<tfsim::Packet> packets(from, from + static_cast<std::ptrdiff_t>(count));
            next += count;
            const tfsim::Bytes bytes = tfsim::wire(packets);
            writes.push_back({packets, aStream_Write(stream_, bytes.data(), bytes.size())});
            return writes.back().result;
        };
        sim_->stopReading();
        aErr stalled = aErrNone;
        while (stalled == aErrNone && next + c.perWrite + 20 <= kPackets)
            stalled = write(c.perWrite);
        ASSERT_EQ(stalled, aErrWrite);
        // More than a piece, so waited for; a pty may have room for it after a cut.
        EXPECT_EQ(write(40), aErrWrite) << "a write while the module still does not read";
        if (!c.stalledClose) sim_->resumeReading();
        if (c.reopen) {
            ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);
            ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
        }
        sim_->resumeReading();
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(write(1), aErrNone) << "write " << i << " after the module reads again";
        EXPECT_TRUE(sim_->waitForPacket(tfsim::match::equal(pool[next - 1]), 10s, mark));
        ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);

        std::vector<tfsim::Packet> got;
        for (const auto& r : sim_->received())
            if (r.seq >= mark) got.push_back(r.packet);
        size_t at = 0;
        std::string fault;
        for (size_t i = 0; i < writes.size() && fault.empty(); ++i) {
            const auto& w = writes[i];
            const std::string which =
                "write " + std::to_string(i) + " of " + std::to_string(writes.size());
            if (at < got.size() && got[at] == w.packets.front()) {
                size_t k = 0;
                while (k < w.packets.size() && at + k < got.size() && got[at + k] == w.packets[k])
                    ++k;
                if (k < w.packets.size())
                    fault = which + " cut after " + std::to_string(k) + " of its " +
                            std::to_string(w.packets.size()) + " packets";
                at += k;
                continue;
            }
            // Dropped whole: only a write that failed, or one handed over whose failure
            // the next write reported.
            const bool failed =
                w.result != aErrNone || (i + 1 < writes.size() && writes[i + 1].result != aErrNone);
            if (!failed) fault = which + " missing after " + std::to_string(at) + " packets";
        }
        EXPECT_EQ(fault, "");
        if (fault.empty()) {
            EXPECT_EQ(at, got.size()) << "bytes after the last write";
        }
    }
}

// The node as another program opens it: the driver answers EBUSY while this process holds it
// open (a pty opens for anyone, so this process's descriptors stand for the driver's count).
bool slaveHeld(const std::string& slave);
int openAsAnotherProgram(const std::string& node, const std::string& slave,
                         std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (slaveHeld(slave) && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Blocking: the module may still be reading this program's bytes when the node opens.
    return slaveHeld(slave) ? -1 : ::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// One packet of 16 bytes that tells whose it is.
tfsim::Packet tagPacket(uint8_t tag) {
    tfsim::Packet p{kAddress, tfsim::Bytes(14, tag)};
    p.data[0] = 0x40; // no built-in answer
    return p;
}

// True while this process holds the slave open, as a node held by a program.
bool slaveHeld(const std::string& slave) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == slave) return true;
    }
    return false;
}

// A block a stall cut belongs to its session. A close to a module that reads sends its rest
// itself, so that a program that exits at once still finishes the block; otherwise the rest
// goes as soon as the module reads again, with no further call, while the node stays this
// program's, for as long as a rest is kept (10 s); then it is dropped and counted. Either way
// no byte of it reaches the module after another program's bytes, nor in this program's next
// session after them.
TEST_F(UsbKernelNode, CutBlocksRestNeverFollowsAnotherOpenersBytes) {
    enum class ReadsAgain { BeforeTheClose, SoonAfter, AfterTheStallLimit, Never };
    const struct {
        const char* what;
        ReadsAgain readsAgain;
    } cases[] = {{"the module reads again before the close", ReadsAgain::BeforeTheClose},
                 {"the module reads again soon after the close", ReadsAgain::SoonAfter},
                 {"the module reads again after the stall limit", ReadsAgain::AfterTheStallLimit},
                 {"the module reads again only once the rest was dropped", ReadsAgain::Never}};
    const tfsim::Bytes blockBytes = tfsim::wire(packetsOf(256 * 1024));
    // The bytes the module got, once `tail` has come at their end.
    const auto settledBytes = [&](const tfsim::Bytes& tail) {
        tfsim::Bytes got;
        tftest::eventually(
            [&] {
                got = sim_->recordedBytes();
                return got.size() >= tail.size() &&
                       std::equal(tail.begin(), tail.end(),
                                  got.end() - static_cast<std::ptrdiff_t>(tail.size()));
            },
            5s);
        return got;
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t droppedBefore = tfusb_node_rest_dropped();
        ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
        sim_->startRecordingBytes();
        sim_->stopReading();
        ASSERT_EQ(aStream_Write(stream_, blockBytes.data(), blockBytes.size()), aErrWrite);
        if (k.readsAgain == ReadsAgain::BeforeTheClose) {
            sim_->resumeReading();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);
        if (k.readsAgain == ReadsAgain::BeforeTheClose) {
            EXPECT_FALSE(slaveHeld(sim_->slavePath()))
                << "the close left the rest to a thread that an exit would end";
        }
        if (k.readsAgain == ReadsAgain::SoonAfter) std::this_thread::sleep_for(300ms);
        if (k.readsAgain == ReadsAgain::AfterTheStallLimit) std::this_thread::sleep_for(2500ms);
        if (k.readsAgain != ReadsAgain::Never) sim_->resumeReading();

        const tfsim::Bytes theirs = tfsim::wire({tagPacket(0xE1)});
        const int other = openAsAnotherProgram(path_, sim_->slavePath());
        ASSERT_GE(other, 0) << "the node stayed held";
        if (k.readsAgain == ReadsAgain::Never) sim_->resumeReading();
        EXPECT_EQ(::write(other, theirs.data(), theirs.size()),
                  static_cast<ssize_t>(theirs.size()));
        settledBytes(theirs);
        ::close(other);

        const tfsim::Bytes ours = tfsim::wire({tagPacket(0xE2)});
        ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
        EXPECT_EQ(aStream_Write(stream_, ours.data(), ours.size()), aErrNone);
        tfsim::Bytes both = theirs;
        both.insert(both.end(), ours.begin(), ours.end());
        settledBytes(both);
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);

        const tfsim::Bytes got = sim_->recordedBytes();
        ASSERT_GE(got.size(), both.size());
        const size_t blockPart = got.size() - both.size();
        EXPECT_TRUE(std::equal(both.begin(), both.end(),
                               got.begin() + static_cast<std::ptrdiff_t>(blockPart)))
            << "bytes after the other program's";
        EXPECT_TRUE(blockPart <= blockBytes.size() &&
                    std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(blockPart),
                               blockBytes.begin()))
            << "the block's " << blockPart << " bytes are not a prefix of it";
        if (k.readsAgain != ReadsAgain::Never) {
            EXPECT_EQ(blockPart, blockBytes.size()) << "the block's rest did not all go";
        } else {
            EXPECT_LT(blockPart, blockBytes.size());
            EXPECT_EQ(tfusb_node_rest_dropped() - droppedBefore, blockBytes.size() - blockPart)
                << "the drop went uncounted";
        }
    }
}

// A fork's child has no stream of its parent's closed ones: it holds none of the node that a
// closed stream's rest is still being delivered to, which would keep the node busy for the
// child's life.
TEST_F(UsbKernelNode, ForkedChildHoldsNoNodeThatAClosedStreamDeliversTo) {
    ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
    sim_->stopReading();
    const tfsim::Bytes block = tfsim::wire(packetsOf(256 * 1024));
    ASSERT_EQ(aStream_Write(stream_, block.data(), block.size()), aErrWrite);
    ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);
    const std::string slave = sim_->slavePath();
    ASSERT_TRUE(slaveHeld(slave)) << "the rest is not being delivered";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(slaveHeld(slave) ? 1 : 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child holds the node";
    sim_->resumeReading();
    EXPECT_TRUE(tftest::eventually([&] { return !slaveHeld(slave); }, 5s));
}

// A stream opened again in the same process, while the closed stream's cut block is still kept,
// sends the block's rest whole before its own first block, never that block after a gap: at once
// after a module that reads slowly from shortly before the close, or seconds after a module
// that does not read at all until then.
TEST_F(UsbKernelNode, ReopenedStreamsFirstBlockFollowsTheWholeCutBlock) {
    const struct {
        const char* what;
        bool slowBeforeClose; // else the module reads only after the reopen
        std::chrono::milliseconds reopenAfter;
    } cases[] = {{"a module reading slowly, reopened at once", true, 0ms},
                 {"a stalled module, reopened after the stall limit", false, 2000ms}};
    const auto block = packetsOf(256 * 1024);
    const tfsim::Bytes blockBytes = tfsim::wire(block);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t mark = sim_->mark();
        ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
        sim_->stopReading();
        ASSERT_EQ(aStream_Write(stream_, blockBytes.data(), blockBytes.size()), aErrWrite);
        if (k.slowBeforeClose) {
            sim_->readSlowly(1024, 10ms);
            sim_->resumeReading();
            std::this_thread::sleep_for(500ms);
        }
        ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);
        std::this_thread::sleep_for(k.reopenAfter);
        ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
        sim_->resumeReading();
        const tfsim::Packet ours = tagPacket(0xE3);
        const tfsim::Bytes ourBytes = tfsim::wire({ours});
        EXPECT_EQ(aStream_Write(stream_, ourBytes.data(), ourBytes.size()), aErrNone);
        sim_->readSlowly(0, 0ms);
        ASSERT_TRUE(sim_->waitForPacket(tfsim::match::equal(ours), 10s, mark));
        ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);

        std::vector<tfsim::Packet> got;
        for (const auto& r : sim_->received())
            if (r.seq >= mark) got.push_back(r.packet);
        std::vector<tfsim::Packet> expected = block;
        expected.push_back(ours);
        size_t at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at])
            ++at;
        EXPECT_EQ(at, expected.size()) << "the module got " << at << " of " << block.size()
                                       << " packets of the block before something else";
        EXPECT_EQ(got.size(), expected.size());
    }
}

TEST_F(UsbKernelNode, HungUpNodeFailsTheReadAndClosesTwice) {
    tfusb_device* device = tfusb_create_usb(TFUSB_BACKEND_KERNEL);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(tfusb_open_tessaform_device(device, serialText_.c_str()), aErrNone);
    EXPECT_GE(device->fd, 0);
    ASSERT_TRUE(resetModule());
    uint8_t byte = 0;
    aErr err = aErrNone;
    for (int i = 0; i < 5 && err != aErrIO; ++i)
        err = tfusb_get_from_device(device, &byte);
    EXPECT_EQ(err, aErrIO);

    EXPECT_EQ(tfusb_close_tessaform_device(device), aErrNone);
    EXPECT_EQ(device->fd, -1);
    EXPECT_EQ(stateOf(device), TFUSB_STATE_CLOSED);
    EXPECT_EQ(tfusb_close_tessaform_device(device), aErrNone);
    EXPECT_EQ(tfusb_get_from_device(device, &byte), aErrMode);
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

// A driver that answers the reads of a gone module with "nothing waiting" (all the Part
// promises): the first write that the node fails hard fails the device. A small write is not
// waited for, so the failure may come after it returned; the reader sees it at once then.
TEST_F(UsbKernelNode, WriteThatTheNodeFailsFailsTheDevice) {
    if (!strict_) GTEST_SKIP() << "a plain pty fails the reads of a gone module by itself";
    auto silent = strictnode_find_switch("strictnode_silent_when_gone");
    ASSERT_NE(silent, nullptr);
    silent(1);
    tfusb_device* device = openDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(deviceSyncs(device));
    ASSERT_TRUE(resetModule());
    uint8_t byte = 0;
    EXPECT_EQ(tfusb_get_from_device(device, &byte), aErrNotReady) << "the double is not silent";
    const uint8_t sync[] = {0xAD, 0x00};
    const aErr written = tfusb_write_to_device(device, sync, sizeof sync);
    EXPECT_TRUE(written == aErrIO || written == aErrNone) << written;
    // The node's failure wakes a reader that is waiting: one not-ready read at most.
    aErr read = tfusb_get_from_device(device, &byte);
    if (read == aErrNotReady) read = tfusb_get_from_device(device, &byte);
    EXPECT_EQ(read, aErrIO);
    EXPECT_EQ(stateOf(device), TFUSB_STATE_FAILED);
    EXPECT_EQ(tfusb_get_from_device(device, &byte), aErrIO);
    EXPECT_EQ(tfusb_write_to_device(device, sync, sizeof sync), aErrIO);
    silent(0);
    EXPECT_EQ(tfusb_close_tessaform_device(device), aErrNone);
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

// Read ahead while the node serves it; a node that serves one-byte reads only is asked for
// more once, then read a byte at a time, with nothing lost or reordered across the buffer.
TEST_F(UsbKernelNode, ReadsAheadWhereServedAndOneByteOnceRefused) {
    tfusb_device* device = openDevice();
    ASSERT_NE(device, nullptr);
    const unsigned long refusedBefore = refusedReads_ ? refusedReads_() : 0;
    tfsim::Bytes burst(3 * TFUSB_READ_BUFFER_SIZE - 100);
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(tftest::eventually([&] { return sim_->sendRaw(burst); }));
    EXPECT_EQ(readFrom(device, burst.size()), burst);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(deviceSyncs(device)) << "round trip " << i;

    if (strict_) {
        EXPECT_EQ(refusedReads_() - refusedBefore, 1u);
        EXPECT_EQ(device->nodeOneByte, 1u);
    } else {
        EXPECT_EQ(device->nodeOneByte, 0u);
        EXPECT_EQ(device->nodePollLies, 0u);
    }
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

// On a node whose poll is always ready the reader pauses while the node is empty, longer
// the longer the link idles; a write (a request whose answer is on its way) ends the pause,
// so that a round trip never waits one out.
TEST_F(UsbKernelNode, AnswerAfterAnIdleSpellDoesNotWaitOutThePause) {
    tfusb_device* device = openDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->nodeMaxPauseMs, TFUSB_NODE_MAX_PAUSE_MS);
    EXPECT_EQ(TFUSB_NODE_MAX_PAUSE_MS, 20u);
    // Pauses that outgrow the read's one-second wait: unwoken, an answer would wait for it.
    device->nodeMaxPauseMs = 60000;
    uint8_t byte = 0;
    EXPECT_EQ(tfusb_get_from_device(device, &byte), aErrNotReady);
    if (strict_) {
        EXPECT_EQ(device->nodePollLies, 1u);
    }

    std::vector<uint8_t> got;
    Clock::time_point answered;
    std::thread reader([&] {
        got = readFrom(device, 2);
        answered = Clock::now();
    });
    std::this_thread::sleep_for(200ms);
    const auto sent = Clock::now();
    const uint8_t sync[] = {0xAD, 0x00};
    EXPECT_EQ(tfusb_write_to_device(device, sync, sizeof sync), aErrNone);
    reader.join();
    EXPECT_EQ(got, (std::vector<uint8_t>{kAddress, 0x00}));
    EXPECT_LT(answered - sent, 500ms) << "the answer waited for the reader's pause";
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

// A driver that ignores O_NONBLOCK holds the write of a module that stops reading: the write
// is bounded and fails the device whatever the program does with signals (blocks them all,
// reads them through a signalfd, installs handlers that restart system calls after the
// node's first write, under a driver whose wait restarts after a signal), and nothing of
// the library's reaches the program's handlers or signalfd.
class UsbKernelNodeHeldWrite : public UsbKernelNode,
                               public testing::WithParamInterface<tftest::SignalUse> {};

TEST_P(UsbKernelNodeHeldWrite, IsBoundedAndLeavesTheProgramsSignalsAlone) {
    auto blocking = strictnode_find_switch("strictnode_blocking_writes");
    if (!blocking) GTEST_SKIP() << "needs the strict node double";
    const tftest::SignalUse use = GetParam();
    tfusb_device* device = openDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(deviceSyncs(device)) << "the node's first write";
    blocking(use == tftest::SignalUse::OwnHandlers ? STRICTNODE_WRITES_BLOCK_RESTARTING
                                                   : STRICTNODE_WRITES_BLOCK);
    sim_->stopReading();
    const tfsim::Bytes block = tfsim::wire(packetsOf(256 * 1024));
    unsigned seen = 0;
    auto written = tftest::finishesWithin(
        6s,
        [&] {
            tftest::ProgramSignals program(use);
            aErr err = tfusb_write_to_device(device, block.data(), block.size());
            seen = program.seen();
            return err;
        },
        [&] { sim_->resumeReading(); });
    blocking(STRICTNODE_WRITES_NONBLOCKING);
    EXPECT_TRUE(written) << "the write returned only once the module read again";
    EXPECT_EQ(written.value_or(aErrNone), aErrIO);
    EXPECT_EQ(stateOf(device), TFUSB_STATE_FAILED);
    EXPECT_EQ(seen, 0u) << "signals the program's handlers or signalfd saw";
    uint8_t byte = 0;
    EXPECT_EQ(tfusb_get_from_device(device, &byte), aErrIO);
    EXPECT_EQ(tfusb_close_tessaform_device(device), aErrNone);
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

INSTANTIATE_TEST_SUITE_P(Programs, UsbKernelNodeHeldWrite, testing::ValuesIn(tftest::kSignalUses),
                         [](const auto& param) { return tftest::nameOf(param.param); });

// A module that stops reading: a large write stalls and fails, and the close gives the cut
// block's kept rest up while the module still does not read. A driver that honours
// O_NONBLOCK holds no write, so the node opens again at once (the held-writer slot is for a
// driver that holds one: HeldWritersStayOnePerNodeOverReopenings), and the new stream
// writes once the module reads again.
TEST_F(UsbKernelNode, StalledNodeOpensAgainAtOnceWhenItsDriverHoldsNoWrite) {
    ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
    ASSERT_TRUE(syncs(stream_));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        sim_->stopReading();
        const tfsim::Bytes block = tfsim::wire(packetsOf(256 * 1024));
        EXPECT_EQ(aStream_Write(stream_, block.data(), block.size()), aErrWrite);
        const auto began = Clock::now();
        EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        EXPECT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone)
            << "the node refused after a close of " << took.count() << " ms";
        std::printf("close after the stall: %lld ms\n", static_cast<long long>(took.count()));
        sim_->resumeReading();
        if (!stream_) break;
        const uint8_t sync[] = {0xAD, 0x00};
        EXPECT_EQ(aStream_Write(stream_, sync, sizeof sync), aErrNone);
    }
}

// The node's writer asks for the batch policy only where its opener runs under the normal
// one; a real-time opener's writer inherits the opener's policy, as any thread it starts
// would, so that its writes are not put behind every normal thread of the machine.
TEST_F(UsbKernelNode, WriterAsksForBatchOnlyUnderANormalCaller) {
    // Each thread of the process by policy.
    auto policies = [] {
        std::map<int, int> counts;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const int policy = sched_getscheduler(std::stoi(task.path().filename().string()));
            if (policy >= 0) counts[policy & ~SCHED_RESET_ON_FORK]++;
        }
        return counts;
    };
    const struct {
        int policy;
        const char* name;
    } cases[] = {{SCHED_OTHER, "SCHED_OTHER"}, {SCHED_FIFO, "SCHED_FIFO"}, {SCHED_RR, "SCHED_RR"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        bool refused = false;
        std::map<int, int> before, after;
        std::thread caller([&] {
            sched_param priority{};
            priority.sched_priority = k.policy == SCHED_OTHER ? 0 : 1;
            if (pthread_setschedparam(pthread_self(), k.policy, &priority) != 0) {
                refused = true;
                return;
            }
            before = policies();
            tfusb_device* device = openDevice();
            if (!device) return;
            EXPECT_TRUE(deviceSyncs(device)) << "the writer has run";
            after = policies();
            EXPECT_EQ(tfusb_close_tessaform_device(device), aErrNone);
            EXPECT_EQ(tfusb_destroy(&device), aErrNone);
        });
        caller.join();
        if (refused) GTEST_SKIP() << k.name << " cannot be set here (no CAP_SYS_NICE)";
        if (k.policy == SCHED_OTHER) {
            EXPECT_EQ(after[SCHED_BATCH], before[SCHED_BATCH] + 1) << "the writer is not batch";
        } else {
            EXPECT_EQ(after[SCHED_BATCH], before[SCHED_BATCH]) << "a real-time caller's writer "
                                                                  "runs as batch";
            EXPECT_EQ(after[k.policy], before[k.policy] + 1) << "the writer left the policy";
        }
    }
}

// Small writes go through the node's writer thread. The module gets every byte once and in
// order, also when the stream is destroyed right after the last write.
TEST_F(UsbKernelNode, SmallWritesArriveInOrderAlsoWhenClosedRightAfter) {
    ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
    const auto packets = packetsOf(4000);
    for (const auto& packet : packets) {
        const tfsim::Bytes bytes = tfsim::wire({packet});
        ASSERT_EQ(aStream_Write(stream_, bytes.data(), bytes.size()), aErrNone);
    }
    EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    ASSERT_TRUE(sim_->waitForPackets(packets.size(), 5s, tfsim::match::prefix(kAddress)));
    EXPECT_EQ(receivedFromHost(*sim_), packets);
}

// A driver that holds a small write (the node full, the module not reading): a caller who
// only reads still learns of it, the device failing as a held write does, and the next write
// fails at once instead of queueing behind it.
TEST_F(UsbKernelNode, HeldSmallWriteFailsTheDeviceForAReader) {
    auto blocking = strictnode_find_switch("strictnode_blocking_writes");
    if (!blocking) GTEST_SKIP() << "needs the strict node double";
    tfusb_device* device = openDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(deviceSyncs(device));
    sim_->stopReading();
    // Filled while the driver still honours O_NONBLOCK, to the last byte (a pty keeps room
    // for a small write after a large one stalls): a stall, not a failure.
    const tfsim::Bytes block = tfsim::wire(packetsOf(256 * 1024));
    EXPECT_EQ(tfusb_write_to_device(device, block.data(), block.size()), aErrWrite);
    const uint8_t sync[] = {0xAD, 0x00};
    aErr filling = aErrNone;
    for (int i = 0; i < 10000 && filling == aErrNone; ++i)
        filling = tfusb_write_to_device(device, sync, sizeof sync);
    ASSERT_EQ(filling, aErrWrite);
    EXPECT_NE(stateOf(device), TFUSB_STATE_FAILED);
    blocking(STRICTNODE_WRITES_BLOCK);
    const aErr written = tfusb_write_to_device(device, sync, sizeof sync);
    EXPECT_TRUE(written == aErrNone || written == aErrIO) << written;
    auto read = tftest::finishesWithin(
        6s,
        [&] {
            uint8_t byte = 0;
            aErr err = aErrNotReady;
            for (int i = 0; i < 10 && err == aErrNotReady; ++i)
                err = tfusb_get_from_device(device, &byte);
            return err;
        },
        [&] { sim_->resumeReading(); });
    blocking(STRICTNODE_WRITES_NONBLOCKING);
    EXPECT_EQ(read.value_or(aErrNone), aErrIO) << "the reader never saw the held write";
    EXPECT_EQ(stateOf(device), TFUSB_STATE_FAILED);
    EXPECT_EQ(tfusb_write_to_device(device, sync, sizeof sync), aErrIO);
    sim_->resumeReading();
    EXPECT_EQ(tfusb_close_tessaform_device(device), aErrNone);
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

size_t entriesIn(const char* dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator{}));
}

// A driver that holds writes keeps a node's writer in its write for as long as the module
// does not read. Reopening the node must not leave one more such thread and descriptor each
// time: while it is held the node is refused as busy at once, another node opens as ever,
// and once the held write ends its node opens again and nothing is left behind.
TEST_F(UsbKernelNode, HeldWritersStayOnePerNodeOverReopenings) {
    auto blocking = strictnode_find_switch("strictnode_blocking_writes");
    if (!blocking) GTEST_SKIP() << "needs the strict node double";
    ASSERT_EQ(aStream_CreateUSB(serial_, &stream_), aErrNone);
    ASSERT_TRUE(syncs(stream_));
    ASSERT_EQ(aStream_Destroy(&stream_), aErrNone);
    const size_t threads = entriesIn("/proc/self/task");
    const size_t descriptors = entriesIn("/proc/self/fd");

    blocking(STRICTNODE_WRITES_BLOCK);
    sim_->stopReading();
    const tfsim::Bytes block = tfsim::wire(packetsOf(256 * 1024));
    constexpr int kCycles = 1000;
    int opened = 0;
    for (int i = 0; i < kCycles; ++i) {
        aStream* stream = nullptr;
        const aErr err = aStream_CreateUSB(serial_, &stream);
        if (err == aErrNone) {
            ++opened;
            EXPECT_EQ(aStream_Write(stream, block.data(), block.size()), aErrIO);
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        } else {
            EXPECT_EQ(err, aErrBusy) << "cycle " << i;
        }
        const size_t nowThreads = entriesIn("/proc/self/task");
        const size_t nowDescriptors = entriesIn("/proc/self/fd");
        if (nowThreads > threads + 2 || nowDescriptors > descriptors + 2) {
            ADD_FAILURE() << "after " << i + 1 << " cycles: threads " << threads << " -> "
                          << nowThreads << ", descriptors " << descriptors << " -> "
                          << nowDescriptors;
            break;
        }
    }
    EXPECT_EQ(opened, 1) << "the node opened again while its writer was held";

    {
        SCOPED_TRACE("another node");
        const uint32_t otherSerial = nextSerial() | 0x00800000u;
        const std::string otherPath = "/dev/tessaform." + hex(otherSerial);
        tfsim::Module other(tfsim::Config{.address = kAddress},
                            std::make_unique<tfsim::PtyEndpoint>(
                                tfsim::PtyOptions{.framing = tfsim::PtyFraming::Raw}));
        ::unlink(otherPath.c_str());
        ASSERT_EQ(::symlink(other.slavePath().c_str(), otherPath.c_str()), 0);
        aStream* stream = nullptr;
        EXPECT_EQ(aStream_CreateUSB(otherSerial, &stream), aErrNone);
        if (stream) {
            EXPECT_TRUE(syncs(stream));
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
        ::unlink(otherPath.c_str());
    }

    blocking(STRICTNODE_WRITES_NONBLOCKING);
    sim_->resumeReading();
    EXPECT_TRUE(
        tftest::eventually([&] { return aStream_CreateUSB(serial_, &stream_) != aErrBusy; }, 10s))
        << "the held write ended and the node stayed refused";
    ASSERT_NE(stream_, nullptr);
    // The held call's piece went out cut, so the module may not answer at once; a write is
    // enough to show the node works.
    const tfsim::Bytes sync = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream_, sync.data(), sync.size()), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    EXPECT_TRUE(tftest::eventually([&] {
        return entriesIn("/proc/self/task") <= threads && entriesIn("/proc/self/fd") <= descriptors;
    })) << "threads "
        << threads << " -> " << entriesIn("/proc/self/task") << ", descriptors " << descriptors
        << " -> " << entriesIn("/proc/self/fd");
}

// The child's half of ForkedChildWritesAndKeepsItsOwnTimers: its exit status says what went
// wrong (0 nothing). Each timer has a signal of its own: ThreadSanitizer keeps one pending slot per
// signal number, so queued instances of one realtime signal that arrive while its runtime defers
// them would merge and lose their values. A timer counts only with its own value.
int childWritesBesideItsTimers(tfusb_device* device) {
    constexpr int kTimers = 8;
    static std::atomic<unsigned> fired{0};
    if (SIGRTMIN + kTimers - 1 > SIGRTMAX) return 10;
    struct sigaction action {};
    action.sa_sigaction = [](int signal, siginfo_t* info, void*) {
        const int timer = signal - SIGRTMIN;
        if (info->si_value.sival_int == timer) fired.fetch_or(1u << timer);
    };
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kTimers; ++i) {
        if (sigaction(SIGRTMIN + i, &action, nullptr) != 0) return 10;
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGRTMIN + i;
        event.sigev_value.sival_int = i;
        timer_t timer{};
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return 11;
        itimerspec when{};
        when.it_value.tv_nsec = (200 + 50 * i) * 1000000L;
        if (timer_settime(timer, 0, &when, nullptr) != 0) return 12;
    }
    const auto packets = tfsim::wire(packetsOf(30));
    if (tfusb_write_to_device(device, packets.data(), packets.size()) != aErrNone) return 20;
    const auto deadline = Clock::now() + 5s;
    while (fired.load() != (1u << kTimers) - 1u && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return fired.load() == (1u << kTimers) - 1u ? 0 : 30;
}

// A fork's child inherits none of the bookkeeping of its parent's node writes: it writes the
// node it inherited, and its own timers, whose ids may repeat the parent's, stay its own.
TEST_F(UsbKernelNode, ForkedChildWritesAndKeepsItsOwnTimers) {
    tfusb_device* device = openDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(deviceSyncs(device));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(childWritesBesideItsTimers(device));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10-12: timers not set up; 20: the write failed; 30: a timer never fired";
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

TEST_F(UsbKernelNode, MissingNodeIsAnIoError) {
    tfusb_device* device = tfusb_create_usb(TFUSB_BACKEND_KERNEL);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(tfusb_open_tessaform_device(device, "00000000"), aErrIO);
    EXPECT_EQ(device->fd, -1);
    EXPECT_EQ(tfusb_destroy(&device), aErrNone);
}

} // namespace
