// The fake libusb used the way the product's USB code uses libusb, with the
// module simulator behind the bulk endpoints.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "fakeusb.h"
#include "tfsim/Module.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tfsim::Bytes;
using tfsim::Packet;

constexpr uint16_t kVendor = 0x1C5A;
constexpr std::chrono::milliseconds kWait = 3000ms;

class FakeUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeusb_reset();
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override {
        for (libusb_device_handle* h : handles_)
            libusb_close(h);
        if (ctx_) libusb_exit(ctx_);
        // The fake's own bookkeeping balances when its client's does.
        EXPECT_EQ(fakeusb_open_handles(), 0u);
        EXPECT_EQ(fakeusb_live_device_lists(), 0u);
        EXPECT_EQ(fakeusb_live_config_descriptors(), 0u);
        EXPECT_EQ(fakeusb_misuse_count(), expectedMisuse_);
    }

    fakeusb_device* add(const char* serial, uint16_t pid = 0x0112, uint16_t port = 0) {
        fakeusb_device_config c;
        fakeusb_config_init(&c, kVendor, pid, serial);
        c.backing_port = port;
        return fakeusb_add_device(&c);
    }

    // Devices on the bus as (serial string, product id); serial "" when unreadable.
    std::vector<std::pair<std::string, uint16_t>> enumerate() {
        std::vector<std::pair<std::string, uint16_t>> found;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        EXPECT_GE(n, 0);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            EXPECT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
            std::string serial;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) == 0) {
                unsigned char buf[256] = {};
                if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof buf) > 0)
                    serial = reinterpret_cast<char*>(buf);
                libusb_close(h);
            }
            found.emplace_back(serial, d.idProduct);
        }
        libusb_free_device_list(list, 1);
        return found;
    }

    // Opens the device with `serial` and claims its interface; null on failure.
    libusb_device_handle* openSerial(const std::string& serial, int* claim = nullptr) {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device_handle* found = nullptr;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d{};
            libusb_device_handle* h = nullptr;
            if (libusb_get_device_descriptor(list[i], &d) != 0 || libusb_open(list[i], &h) != 0)
                continue;
            unsigned char buf[256] = {};
            libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof buf);
            if (serial == reinterpret_cast<char*>(buf))
                found = h;
            else
                libusb_close(h);
        }
        libusb_free_device_list(list, 1);
        if (!found) return nullptr;
        int r = libusb_claim_interface(found, 0);
        if (claim) *claim = r;
        if (r != 0) {
            libusb_close(found);
            return nullptr;
        }
        handles_.push_back(found);
        return found;
    }

    void close(libusb_device_handle* h) {
        libusb_release_interface(h, 0);
        libusb_close(h);
        std::erase(handles_, h);
    }

    libusb_context* ctx_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
    unsigned expectedMisuse_ = 0;
};

int out(libusb_device_handle* h, Bytes bytes, int* moved, unsigned timeout = 1000) {
    return libusb_bulk_transfer(h, 0x01, bytes.data(), static_cast<int>(bytes.size()), moved,
                                timeout);
}

// Reads until `want` bytes arrived or a transfer fails.
Bytes in(libusb_device_handle* h, size_t want, unsigned timeout = 1000) {
    Bytes got;
    unsigned char buf[1024];
    while (got.size() < want) {
        int n = 0;
        if (libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, timeout) != 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST_F(FakeUsb, PresentsTheConfiguredDescriptors) {
    struct Case {
        const char* name;
        uint8_t decoys;
        fakeusb_endpoint_config inEp, outEp;
    };
    const Case cases[] = {
        {"bulk 64",
         0,
         {0x81, LIBUSB_TRANSFER_TYPE_BULK, 64},
         {0x01, LIBUSB_TRANSFER_TYPE_BULK, 64}},
        {"interrupt after decoys",
         2,
         {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 512},
         {0x04, LIBUSB_TRANSFER_TYPE_INTERRUPT, 512}},
        {"max packet 0",
         0,
         {0x81, LIBUSB_TRANSFER_TYPE_BULK, 0},
         {0x02, LIBUSB_TRANSFER_TYPE_BULK, 0}},
        {"no OUT endpoint", 0, {0x81, LIBUSB_TRANSFER_TYPE_BULK, 64}, {0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fakeusb_reset();
        fakeusb_device_config c;
        fakeusb_config_init(&c, kVendor, 0x8112, "40F5849A");
        c.bcd_device = 0x0203;
        c.decoy_interfaces = k.decoys;
        c.in = k.inEp;
        c.out = k.outEp;
        fakeusb_add_device(&c);

        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
        libusb_device* dev = list[0];
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        EXPECT_EQ(d.idVendor, kVendor);
        EXPECT_EQ(d.idProduct, 0x8112); // bit 15 is the product's business
        EXPECT_EQ(d.bcdDevice, 0x0203);
        EXPECT_EQ(d.bNumConfigurations, 1);
        EXPECT_NE(d.iSerialNumber, 0);
        EXPECT_EQ(libusb_get_bus_number(dev), 1);
        EXPECT_NE(libusb_get_device_address(dev), 0);

        libusb_config_descriptor* cfg = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
        EXPECT_EQ(libusb_get_config_descriptor(dev, 1, &cfg), LIBUSB_ERROR_NOT_FOUND);
        ASSERT_EQ(cfg->bNumInterfaces, k.decoys + 1);
        // The walk a client makes: every interface, every setting, every endpoint.
        int vendorSettings = 0;
        std::vector<libusb_endpoint_descriptor> eps;
        for (int i = 0; i < cfg->bNumInterfaces; ++i)
            for (int a = 0; a < cfg->interface[i].num_altsetting; ++a) {
                const libusb_interface_descriptor& s = cfg->interface[i].altsetting[a];
                if (s.bInterfaceClass != 0xFF) {
                    EXPECT_EQ(s.bNumEndpoints, 2);
                    continue;
                }
                ++vendorSettings;
                EXPECT_EQ(s.bInterfaceNumber, 0);
                EXPECT_EQ(s.bInterfaceSubClass, 0x88);
                EXPECT_EQ(s.bInterfaceProtocol, 0x10);
                eps.assign(s.endpoint, s.endpoint + s.bNumEndpoints);
            }
        libusb_free_config_descriptor(cfg);
        EXPECT_EQ(vendorSettings, 1);
        std::vector<fakeusb_endpoint_config> want{k.inEp};
        if (k.outEp.address) want.push_back(k.outEp);
        ASSERT_EQ(eps.size(), want.size());
        for (size_t i = 0; i < eps.size(); ++i) {
            EXPECT_EQ(eps[i].bEndpointAddress, want[i].address);
            EXPECT_EQ(eps[i].bmAttributes, want[i].attributes);
            EXPECT_EQ(eps[i].wMaxPacketSize, want[i].max_packet_size);
            EXPECT_EQ(libusb_get_max_packet_size(dev, want[i].address), want[i].max_packet_size);
        }
        EXPECT_EQ(libusb_get_max_packet_size(dev, 0x85), LIBUSB_ERROR_NOT_FOUND);
        libusb_free_device_list(list, 1);
    }
}

TEST_F(FakeUsb, SerialStringIsReturnedAsConfiguredAndCutToTheBuffer) {
    add("40f5849a");
    fakeusb_device_config c;
    fakeusb_config_init(&c, kVendor, 0x0113, nullptr);
    fakeusb_add_device(&c);

    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 2);
    libusb_device_descriptor d{};
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    unsigned char buf[32];
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof buf), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "40f5849a"); // lower case kept
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, 5), 4);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "40f5");
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 0, buf, sizeof buf),
              LIBUSB_ERROR_INVALID_PARAM);
    libusb_close(h);

    ASSERT_EQ(libusb_get_device_descriptor(list[1], &d), 0);
    EXPECT_EQ(d.iSerialNumber, 0);
    ASSERT_EQ(libusb_open(list[1], &h), 0);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, buf, sizeof buf), LIBUSB_ERROR_PIPE);
    libusb_close(h);
    libusb_free_device_list(list, 1);
}

TEST_F(FakeUsb, ScriptedOpenDescriptorAndClaimFailures) {
    struct Case {
        fakeusb_op op;
        int error;
    };
    const Case cases[] = {
        {FAKEUSB_OP_OPEN, LIBUSB_ERROR_ACCESS},
        {FAKEUSB_OP_DEVICE_DESCRIPTOR, LIBUSB_ERROR_IO},
        {FAKEUSB_OP_STRING_DESCRIPTOR, LIBUSB_ERROR_PIPE},
        {FAKEUSB_OP_CLAIM, LIBUSB_ERROR_BUSY},
        {FAKEUSB_OP_CLAIM, LIBUSB_ERROR_ACCESS},
        {FAKEUSB_OP_CLAIM, LIBUSB_ERROR_NO_DEVICE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(libusb_error_name(k.error));
        fakeusb_reset();
        fakeusb_device* dev = add("0000ABCD");
        fakeusb_fail(dev, k.op, k.error, 1);
        int claim = 0;
        libusb_device_handle* h = openSerial("0000ABCD", &claim);
        EXPECT_EQ(h, nullptr);
        if (k.op == FAKEUSB_OP_CLAIM) {
            EXPECT_EQ(claim, k.error);
        }
        // One time only: the next attempt succeeds.
        h = openSerial("0000ABCD", &claim);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(fakeusb_call_count(dev, k.op), 2u);
        close(h);
    }
}

TEST_F(FakeUsb, InterfaceIsClaimedByOneHandleAtATime) {
    add("00000001");
    libusb_device_handle* first = openSerial("00000001");
    ASSERT_NE(first, nullptr);
    int claim = 0;
    EXPECT_EQ(openSerial("00000001", &claim), nullptr);
    EXPECT_EQ(claim, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(first, 7), LIBUSB_ERROR_NOT_FOUND);
    close(first);
    EXPECT_NE(openSerial("00000001"), nullptr);
}

TEST_F(FakeUsb, BulkTransfersCarryTheStreamToTheSimulatorAndBack) {
    tfsim::Module sim({.address = 0x06});
    fakeusb_device* dev = add("0000BEEF", 0x0112, sim.port());
    libusb_device_handle* h = openSerial("0000BEEF");
    ASSERT_NE(h, nullptr);

    int moved = -1;
    ASSERT_EQ(out(h, Packet{0xAD, {}}.wire(), &moved), 0);
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(in(h, 2), (Bytes{0x06, 0x00}));
    ASSERT_TRUE(sim.waitForPacket(tfsim::match::sync(), kWait));

    // A zero-length OUT transfer (what a max packet size of 0 leads to) moves nothing.
    ASSERT_EQ(out(h, {}, &moved, 50), 0);
    EXPECT_EQ(moved, 0);

    std::vector<fakeusb_transfer> log(8);
    log.resize(std::min(log.size(), fakeusb_transfers(dev, log.data(), log.size())));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].endpoint, 0x01);
    EXPECT_EQ(log[0].length, 2);
    EXPECT_EQ(log[0].timeout, 1000u);
    EXPECT_EQ(log[1].endpoint, 0x81);
    EXPECT_EQ(log[1].length, 1024);
    EXPECT_EQ(log.back().length, 0);
    EXPECT_EQ(log.back().timeout, 50u);

    // Transfers off the claimed interface's endpoints are refused and flagged.
    unsigned char b[4];
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, b, 4, &moved, 10), LIBUSB_ERROR_INVALID_PARAM);
    expectedMisuse_ = 1;
}

TEST_F(FakeUsb, InTransferWaitsForDataUpToItsTimeout) {
    tfsim::Module sim({.address = 0x06});
    add("00000002", 0x0112, sim.port());
    libusb_device_handle* h = openSerial("00000002");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sim.waitForConnection(1, kWait));
    unsigned char buf[1024];
    int n = -1;

    auto start = Clock::now();
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 195ms);
    EXPECT_EQ(n, 0);

    // Bytes that arrive during the wait end it.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(sim.sendRaw({1, 2, 3}));
    });
    start = Clock::now();
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 10000), 0);
    EXPECT_LT(Clock::now() - start, 5000ms);
    EXPECT_EQ(n, 3);
}

// Waits until `n` bytes the module sent wait for an IN transfer: the simulator sends on a thread
// of its own, and a transfer with a short time-out must not depend on how soon that runs.
bool arrived(fakeusb_device* dev, size_t n) {
    const auto deadline = Clock::now() + kWait;
    while (fakeusb_in_waiting(dev) < n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A bulk IN transfer as a host controller ends it: on a short packet, on a full buffer, or
// at its time-out; the module sends no zero-length packet, and a packet larger than the room
// left overflows.
TEST_F(FakeUsb, InTransfersEndOnAShortPacketAFullBufferOrTheTimeOut) {
    struct Case {
        const char* what;
        uint16_t maxPacket;
        size_t sent;
        int length;
        int result;
        int transferred;
    } cases[] = {
        {"short packet", 64, 30, 1024, 0, 30},
        {"full packets, then a short one", 64, 100, 1024, 0, 100},
        {"exactly one packet", 64, 64, 1024, LIBUSB_ERROR_TIMEOUT, 64},
        {"exactly two packets", 512, 1024, 2048, LIBUSB_ERROR_TIMEOUT, 1024},
        {"buffer of one packet filled", 64, 64, 64, 0, 64},
        {"buffer filled inside a packet", 64, 100, 80, LIBUSB_ERROR_OVERFLOW, 64},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tfsim::Module sim({.address = 0x06});
        fakeusb_reset();
        fakeusb_device_config c;
        fakeusb_config_init(&c, kVendor, 0x0112, "00000006");
        c.backing_port = sim.port();
        c.in.max_packet_size = k.maxPacket;
        fakeusb_device* dev = fakeusb_add_device(&c);
        libusb_device_handle* h = openSerial("00000006");
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(tftest::eventually([&] { return sim.sendRaw(Bytes(k.sent, 0x5A)); }));
        std::vector<unsigned char> buf(static_cast<size_t>(k.length));
        int n = -1;
        ASSERT_TRUE(arrived(dev, k.sent)); // the bytes are in before the transfer starts
        const auto start = Clock::now();
        EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf.data(), k.length, &n, 200), k.result);
        EXPECT_EQ(n, k.transferred);
        if (k.result == LIBUSB_ERROR_TIMEOUT) {
            EXPECT_GE(Clock::now() - start, 195ms);
        }
        close(h);
    }
}

TEST_F(FakeUsb, ScriptedTransferFaults) {
    tfsim::Module sim({.address = 0x06});
    fakeusb_device* dev = add("00000003", 0x0112, sim.port());
    libusb_device_handle* h = openSerial("00000003");
    ASSERT_NE(h, nullptr);
    int n = -1;
    const Bytes sync = Packet{0xAD, {}}.wire();

    // OUT time-out after one byte: that byte reached the module; the time-out was sat out.
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 1, 1);
    auto start = Clock::now();
    EXPECT_EQ(out(h, sync, &n, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 95ms);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(out(h, {0x00}, &n), 0); // completes the sync on the stream
    EXPECT_EQ(in(h, 2), (Bytes{0x06, 0x00}));

    // IN time-out that delivers part of what the module sent.
    ASSERT_TRUE(sim.sendRaw({9, 8, 7, 6}));
    ASSERT_TRUE(arrived(dev, 4));
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_TIMEOUT, 3, 1);
    unsigned char buf[1024];
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 100), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{9, 8, 7}));
    EXPECT_EQ(in(h, 1), (Bytes{6}));

    // I/O errors with a success between them, in script order.
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_IO, 0, 2);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, 0, 0, 1);
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_IO, 0, 1);
    std::vector<int> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(out(h, sync, &n));
    EXPECT_EQ(results, (std::vector<int>{LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, 0, LIBUSB_ERROR_IO, 0}));
    EXPECT_EQ(in(h, 4), (Bytes{0x06, 0x00, 0x06, 0x00}));

    // A stall lasts until the halt is cleared; a failed clear leaves it.
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_PIPE, 0, 1);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 100), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 100), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(out(h, sync, &n), 0); // the other direction is not stalled
    fakeusb_fail(dev, FAKEUSB_OP_CLEAR_HALT, LIBUSB_ERROR_IO, 1);
    EXPECT_EQ(libusb_clear_halt(h, 0x81), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 100), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(h, 0x81), 0);
    EXPECT_EQ(in(h, 2), (Bytes{0x06, 0x00}));
    fakeusb_stall(dev, 0x01);
    EXPECT_EQ(out(h, sync, &n), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(h, 0x01), 0);
    EXPECT_EQ(out(h, sync, &n), 0);
    EXPECT_EQ(fakeusb_call_count(dev, FAKEUSB_OP_CLEAR_HALT), 3u);
}

TEST_F(FakeUsb, UnpluggedDeviceWakesItsTransfersAndReturnsAsANewDevice) {
    tfsim::Module sim({.address = 0x06});
    fakeusb_device* dev = add("00000004", 0x0112, sim.port());
    libusb_device_handle* h = openSerial("00000004");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sim.waitForConnection(1, kWait));
    const uint8_t address = libusb_get_device_address(libusb_get_device(h));

    auto blocked = std::async(std::launch::async, [h] {
        unsigned char buf[1024];
        int n = 0;
        return libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 0); // no time-out
    });
    std::this_thread::sleep_for(100ms);
    fakeusb_unplug(dev);
    ASSERT_EQ(blocked.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(blocked.get(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(sim.journal().waitForLinkEvent(tfsim::LinkEventKind::PeerClosed, kWait));
    int n = 0;
    EXPECT_EQ(out(h, {0xAD, 0x00}, &n), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_clear_halt(h, 0x81), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(enumerate().empty());

    // Back from a reboot, as a loader with another product id.
    fakeusb_device_config c;
    fakeusb_config_init(&c, kVendor, 0x0001, "00000004");
    c.backing_port = sim.port();
    fakeusb_reconfigure(dev, &c);
    fakeusb_plug(dev);
    EXPECT_EQ(enumerate(), (std::vector<std::pair<std::string, uint16_t>>{{"00000004", 0x0001}}));
    EXPECT_EQ(out(h, {0xAD, 0x00}, &n), LIBUSB_ERROR_NO_DEVICE); // the old handle stays dead
    close(h);
    h = openSerial("00000004");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(libusb_get_device_address(libusb_get_device(h)), address);
    ASSERT_TRUE(sim.waitForConnection(2, kWait));
    ASSERT_EQ(out(h, {0xAD, 0x00}, &n), 0);
    EXPECT_EQ(in(h, 2), (Bytes{0x06, 0x00}));

    // The simulator ending the stream is the device going away under its handle.
    ASSERT_TRUE(sim.reset());
    unsigned char buf[16];
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 1000), LIBUSB_ERROR_NO_DEVICE);
}

// What the callback of an asynchronous transfer saw; `done` is the flag event handling
// stops on.
struct Completion {
    int done = 0;
    int calls = 0;
    int status = -1;
    int length = -1;
};

void LIBUSB_CALL recordCompletion(libusb_transfer* t) {
    auto* c = static_cast<Completion*>(t->user_data);
    c->done = 1;
    ++c->calls;
    c->status = t->status;
    c->length = t->actual_length;
}

// An IN transfer into buf, recorded in `c`.
int submitIn(libusb_device_handle* h, libusb_transfer* t, unsigned char* buf, int size,
             unsigned timeout, Completion& c) {
    c = Completion{};
    libusb_fill_bulk_transfer(t, h, 0x81, buf, size, recordCompletion, &c, timeout);
    return libusb_submit_transfer(t);
}

// Handles events as a client waits for one transfer: until it completed or `limit` passed.
bool completes(libusb_context* ctx, Completion& c, std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (!c.done && Clock::now() < deadline) {
        timeval tv{0, 100000};
        EXPECT_EQ(libusb_handle_events_timeout_completed(ctx, &tv, &c.done), 0);
    }
    return c.done != 0;
}

// A claimed device behind a simulator, and an asynchronous transfer to use on it.
class FakeUsbAsync : public FakeUsb {
  protected:
    void SetUp() override {
        FakeUsb::SetUp();
        dev = add("0000A5A5", 0x0112, sim.port());
        h = openSerial("0000A5A5");
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(sim.waitForConnection(1, kWait));
        t = libusb_alloc_transfer(0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(fakeusb_live_transfers(), 1u);
    }

    tfsim::Module sim{{.address = 0x06}};
    fakeusb_device* dev = nullptr;
    libusb_device_handle* h = nullptr;
    libusb_transfer* t = nullptr;
};

// An asynchronous transfer ends on the bus as a synchronous one would, and completes exactly
// once, through its callback, and only inside an event handling of its context.
TEST_F(FakeUsbAsync, CompletesOnceThroughItsCallbackInEventHandling) {
    // As long as the wait for completion: bytes on their way may come late on a busy host.
    constexpr auto kLateMs = static_cast<unsigned>(kWait.count());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        unsigned timeout;
        int status;
        Bytes got;
    };
    const Case cases[] = {
        {"data",
         [&] {
             ASSERT_TRUE(sim.sendRaw({1, 2, 3}));
             ASSERT_TRUE(arrived(dev, 3));
         },
         kLateMs,
         LIBUSB_TRANSFER_COMPLETED,
         {1, 2, 3}},
        {"nothing", [] {}, 100, LIBUSB_TRANSFER_TIMED_OUT, {}},
        {"part before the time-out",
         [&] {
             ASSERT_TRUE(sim.sendRaw({4, 5, 6}));
             ASSERT_TRUE(arrived(dev, 3));
             fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_TIMEOUT, 2, 1);
         },
         100,
         LIBUSB_TRANSFER_TIMED_OUT,
         {4, 5}},
        {"the rest", [] {}, kLateMs, LIBUSB_TRANSFER_COMPLETED, {6}},
        {"stall", [&] { fakeusb_stall(dev, 0x81); }, kLateMs, LIBUSB_TRANSFER_STALL, {}},
    };
    unsigned char buf[64];
    Completion c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.arrange();
        ASSERT_EQ(submitIn(h, t, buf, sizeof buf, k.timeout, c), 0);
        EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY) << "already in flight";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(k.timeout, 100u) + 100));
        EXPECT_EQ(c.calls, 0) << "ended on the bus, completed by event handling only";
        ASSERT_TRUE(completes(ctx_, c));
        timeval none{0, 0};
        EXPECT_EQ(libusb_handle_events_timeout_completed(ctx_, &none, nullptr), 0);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.status, k.status);
        ASSERT_EQ(c.length, static_cast<int>(k.got.size()));
        EXPECT_EQ(Bytes(buf, buf + c.length), k.got);
    }
    EXPECT_EQ(libusb_clear_halt(h, 0x81), 0);

    // A synchronous transfer handles events too, as libusb's do: the callback may run there.
    ASSERT_TRUE(sim.sendRaw({1}));
    ASSERT_TRUE(arrived(dev, 1));
    ASSERT_EQ(submitIn(h, t, buf, sizeof buf, 5000, c), 0);
    std::this_thread::sleep_for(100ms);
    int n = 0;
    ASSERT_EQ(out(h, Packet{0xAD, {}}.wire(), &n), 0);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(in(h, 2), (Bytes{0x06, 0x00})) << "the sync's answer";

    // A device that goes away ends a transfer that would wait for ever.
    ASSERT_EQ(submitIn(h, t, buf, sizeof buf, 0, c), 0);
    fakeusb_unplug(dev);
    ASSERT_TRUE(completes(ctx_, c));
    EXPECT_EQ(c.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(submitIn(h, t, buf, sizeof buf, 0, c), LIBUSB_ERROR_NO_DEVICE);
    libusb_free_transfer(t);
    EXPECT_EQ(fakeusb_live_transfers(), 0u);
}

// A cancel ends a transfer in flight with what it had moved; a transfer not in flight, or one
// already being cancelled, cannot be cancelled; freeing one in flight is caught.
TEST_F(FakeUsbAsync, CancelEndsATransferInFlightOnly) {
    unsigned char buf[64];
    Completion c;
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "never submitted";

    ASSERT_TRUE(sim.sendRaw({7, 8, 9}));
    ASSERT_TRUE(arrived(dev, 3));
    for (int partial : {0, 2}) {
        SCOPED_TRACE(partial);
        // A transfer that would wait for ever after moving `partial` of the bytes waiting.
        fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_IN, LIBUSB_ERROR_TIMEOUT, partial, 1);
        ASSERT_EQ(submitIn(h, t, buf, sizeof buf, 0, c), 0);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(libusb_cancel_transfer(t), 0);
        EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "being cancelled";
        ASSERT_TRUE(completes(ctx_, c));
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.status, LIBUSB_TRANSFER_CANCELLED);
        EXPECT_EQ(Bytes(buf, buf + c.length), Bytes(partial ? Bytes{7, 8} : Bytes{}));
        EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "completed";
    }
    // The transfer is reusable after its cancel, and the byte left is still there.
    ASSERT_EQ(submitIn(h, t, buf, sizeof buf, 1000, c), 0);
    ASSERT_TRUE(completes(ctx_, c));
    EXPECT_EQ(Bytes(buf, buf + c.length), Bytes{9});

    ASSERT_EQ(submitIn(h, t, buf, sizeof buf, 0, c), 0);
    libusb_free_transfer(t);
    EXPECT_EQ(fakeusb_misuse_count(), 1u) << "freed in flight";
    EXPECT_EQ(fakeusb_live_transfers(), 1u) << "kept, as it is still in flight";
    expectedMisuse_ = 1;
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_TRUE(completes(ctx_, c));
    libusb_free_transfer(t);
    EXPECT_EQ(fakeusb_live_transfers(), 0u);
}

// A thread already handling events reaps a transfer submitted after it began, when its bytes
// arrive or its cancel comes, within that same handling: nothing else runs the transfer.
TEST_F(FakeUsbAsync, HandlingUnderWayReapsATransferSubmittedMeanwhile) {
    struct Case {
        const char* name;
        std::function<void()> end;
        int status;
        Bytes got;
    };
    const Case cases[] = {
        {"bytes arrive",
         [&] {
             ASSERT_TRUE(sim.sendRaw({1, 2}));
         },
         LIBUSB_TRANSFER_COMPLETED,
         {1, 2}},
        {"cancelled",
         [&] { EXPECT_EQ(libusb_cancel_transfer(t), 0); },
         LIBUSB_TRANSFER_CANCELLED,
         {}},
    };
    unsigned char buf[64];
    Completion c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c = Completion{};
        // One handling, long enough that only the transfer's end can finish it in time.
        std::thread handler([&] {
            timeval tv{10, 0};
            EXPECT_EQ(libusb_handle_events_timeout_completed(ctx_, &tv, &c.done), 0);
        });
        std::this_thread::sleep_for(50ms);
        // Not submitIn: the handling thread already watches `c`.
        libusb_fill_bulk_transfer(t, h, 0x81, buf, sizeof buf, recordCompletion, &c, 0);
        EXPECT_EQ(libusb_submit_transfer(t), 0);
        std::this_thread::sleep_for(50ms);
        k.end();
        handler.join();
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.status, k.status);
        EXPECT_EQ(Bytes(buf, buf + std::max(c.length, 0)), k.got);
    }
    libusb_free_transfer(t);
    EXPECT_EQ(fakeusb_live_transfers(), 0u);
}

// Each transfer's time-out runs from its submission, as libusb's timer does: OUT transfers
// queued behind one that stalls on the wire time out as well, at their own time, with nothing
// moved, while the stalled one keeps what it had moved; and the queue then runs again.
TEST_F(FakeUsbAsync, OutTransfersQueuedBehindAStalledOneTimeOutFromTheirSubmission) {
    constexpr int kQueued = 3;
    libusb_transfer* more[kQueued] = {t, libusb_alloc_transfer(0), libusb_alloc_transfer(0)};
    unsigned char bufs[kQueued][64];
    Completion done[kQueued];
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 20, 1);
    fakeusb_clear_transfers(dev);
    // The stalled one's time-out is the longest, so that those behind it run out first.
    const unsigned timeouts[kQueued] = {600, 150, 150};
    const auto start = Clock::now();
    for (int i = 0; i < kQueued; ++i) {
        std::memset(bufs[i], 0x40 + i, sizeof bufs[i]);
        libusb_fill_bulk_transfer(more[i], h, 0x01, bufs[i], sizeof bufs[i], recordCompletion,
                                  &done[i], timeouts[i]);
        ASSERT_EQ(libusb_submit_transfer(more[i]), 0) << i;
    }
    for (int i : {1, 2, 0}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(completes(ctx_, done[i]));
        const auto ended = Clock::now() - start;
        EXPECT_GE(ended, std::chrono::milliseconds(timeouts[i] - 5)) << "before its time-out";
        if (i > 0) {
            EXPECT_EQ(done[0].calls, 0) << "the stalled one ended first";
        }
        EXPECT_EQ(done[i].status, LIBUSB_TRANSFER_TIMED_OUT);
        EXPECT_EQ(done[i].length, i == 0 ? 20 : 0);
    }
    std::vector<fakeusb_transfer> log(fakeusb_transfers(dev, nullptr, 0));
    log.resize(fakeusb_transfers(dev, log.data(), log.size()));
    ASSERT_EQ(log.size(), 3u);
    for (const fakeusb_transfer& r : log) {
        EXPECT_EQ(r.endpoint, 0x01);
        EXPECT_EQ(r.result, LIBUSB_ERROR_TIMEOUT);
    }
    EXPECT_EQ(log[0].transferred + log[1].transferred + log[2].transferred, 20);

    // Without a time-out a queued transfer waits its turn for as long as it takes.
    fakeusb_script_transfer(dev, FAKEUSB_OP_BULK_OUT, LIBUSB_ERROR_TIMEOUT, 0, 1);
    const Bytes sync = Packet{0xAD, {}}.wire();
    std::memcpy(bufs[1], sync.data(), sync.size());
    libusb_fill_bulk_transfer(more[0], h, 0x01, bufs[0], 44, recordCompletion, &done[0], 300);
    libusb_fill_bulk_transfer(more[1], h, 0x01, bufs[1], static_cast<int>(sync.size()),
                              recordCompletion, &done[1], 0);
    done[0] = done[1] = Completion{};
    ASSERT_EQ(libusb_submit_transfer(more[0]), 0);
    ASSERT_EQ(libusb_submit_transfer(more[1]), 0);
    ASSERT_TRUE(completes(ctx_, done[0]));
    EXPECT_EQ(done[0].status, LIBUSB_TRANSFER_TIMED_OUT);
    ASSERT_TRUE(completes(ctx_, done[1]));
    EXPECT_EQ(done[1].status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(done[1].length, static_cast<int>(sync.size()));
    for (libusb_transfer* x : more)
        libusb_free_transfer(x);
    EXPECT_EQ(fakeusb_live_transfers(), 0u);
}

// libusb_exit frees what the context's handles use: past it, a handle of that context is
// misused by anything but its close, and does not go on working.
TEST_F(FakeUsb, HandleOfAnExitedContextStopsWorking) {
    tfsim::Module sim({.address = 0x06});
    add("0000CAFE", 0x0112, sim.port());
    libusb_device_handle* h = openSerial("0000CAFE");
    ASSERT_NE(h, nullptr);
    libusb_exit(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ(fakeusb_exits_with_open_handles(), 1u);
    int moved = -1;
    EXPECT_NE(out(h, Packet{0xAD, {}}.wire(), &moved), 0);
    EXPECT_NE(libusb_clear_halt(h, 0x81), 0);
    EXPECT_NE(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    std::erase(handles_, h);
    // The exit, the transfer, the clear, the release and the close.
    expectedMisuse_ = 5;
    EXPECT_EQ(fakeusb_misuse_count(), expectedMisuse_);
    EXPECT_TRUE(sim.received().empty()) << "bytes went out through a dead handle";
}

TEST_F(FakeUsb, CountsContextsAndFailsInitOnRequest) {
    EXPECT_EQ(fakeusb_init_count(), 1u);
    EXPECT_EQ(fakeusb_live_contexts(), 1u);
    libusb_exit(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ(fakeusb_exit_count(), 1u);
    EXPECT_EQ(fakeusb_live_contexts(), 0u);

    fakeusb_fail(nullptr, FAKEUSB_OP_INIT, LIBUSB_ERROR_NO_MEM, 1);
    libusb_context* c = nullptr;
    EXPECT_EQ(libusb_init(&c), LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(fakeusb_live_contexts(), 0u);
    ASSERT_EQ(libusb_init(&ctx_), 0); // a new context after the release
    EXPECT_EQ(fakeusb_init_count(), 3u);

    // The default context is shared and counted like libusb's.
    ASSERT_EQ(libusb_init(nullptr), 0);
    ASSERT_EQ(libusb_init(nullptr), 0);
    add("00000005");
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 1);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    EXPECT_EQ(fakeusb_live_contexts(), 2u);
    libusb_exit(nullptr);
    EXPECT_EQ(fakeusb_live_contexts(), 1u);
    EXPECT_EQ(fakeusb_exit_count(), 3u);
}

} // namespace
