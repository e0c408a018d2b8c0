// Store slots and factory data over an unshared TCP/IP link to the simulated module: round
// trips, the limits of slots and buffers, and every malformed or missing answer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ApiTest.h"
#include "Eventually.h"
#include "Link.h"
#include "tfsim/FactoryDataEntity.h"
#include "tfsim/StoreSlotEntity.h"

using namespace apitest;
using namespace Keldoran::Tessaform;
namespace match = tfsim::match;
using tfsim::Fault;

namespace {

// The simulated module's address, used both to configure the simulator and as the target of every
// Link call, so requests can be picked out of the simulator's record by it.
constexpr uint8_t kAddress = 0x06;
// Command byte of every store-slot request; the sub-command below sits in the request's second
// byte, which slotRequests filters on.
constexpr uint8_t kSlotCmd = 4;
// Command byte of factory-data requests; their second byte carries flags in the high nibble and
// the kind in the low one, as FactoryDataRoundTrips checks.
constexpr uint8_t kFactoryCmd = 0x5E;
enum : uint8_t { kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4 };
enum : uint8_t { kRead = 6, kWrite = 7, kClose = 8 };
// An error code of the module's own, outside the host's table.
constexpr uint8_t kCode = 42;
// The same code as the module's answer, typed as the host's error, so a result passed through
// untranslated compares equal to it.
constexpr aErr kModuleError = static_cast<aErr>(kCode);

// Where an empty image starts: a null pointer is refused whatever the length.
const uint8_t* bytesOf(const Bytes& b) {
    // Static so the returned address stays valid after the call; an empty vector's data() is not
    // relied on to be non-null.
    static const uint8_t none = 0;
    return b.empty() ? &none : b.data();
}

class StoreOverTcp : public testing::Test {
  protected:
    void SetUp() override {
        // Order matters: specifier and config before connect, and each ASSERT ends the test at
        // once if the link cannot come up.
        link.setLinkSpecifier(tcpSpec(sim.port(), nextSerial()));
        ASSERT_EQ(link.setConfig(unshared()), aErrNone);
        ASSERT_EQ(link.connect(), aErrNone);
        // Waits until the simulator has seen the connection, so no test starts before the module
        // can answer.
        ASSERT_TRUE(tftest::eventually([&] { return connections(sim) > 0; }));
    }

    // The requests of one command the module got since `since`.
    std::vector<Bytes> requests(uint8_t command, uint64_t since = 0) const {
        std::vector<Bytes> out;
        // Keeps only requests whose first byte is the command, moving each one out of the list
        // requestsTo returned; empty requests are skipped before r[0] is read.
        for (Bytes& r : requestsTo(sim, kAddress, since))
            if (!r.empty() && r[0] == command) out.push_back(std::move(r));
        return out;
    }
    std::vector<Bytes> slotRequests(uint8_t sub, uint64_t since = 0) const {
        std::vector<Bytes> out;
        // The size check guards r[1], so a request shorter than two bytes is dropped, not read
        // past.
        for (Bytes& r : requests(kSlotCmd, since))
            if (r.size() >= 2 && r[1] == sub) out.push_back(std::move(r));
        return out;
    }
    // Every open answered by a close, once the module has seen the last request.
    bool handlesClosed() const {
        // The module may still be handling the last close when the Link call returns, so this
        // polls the open-handle count and yields eventually's verdict instead of checking once.
        return tftest::eventually([&] { return slots->openHandles() == 0; });
    }

    // Declared first so it exists when the two entities below are added to it; members are built
    // in declaration order.
    tfsim::Module sim{tfsim::Config{.address = kAddress}};
    std::shared_ptr<tfsim::StoreSlotEntity> slots =
        sim.add(std::make_shared<tfsim::StoreSlotEntity>());
    std::shared_ptr<tfsim::FactoryDataEntity> factory =
        sim.add(std::make_shared<tfsim::FactoryDataEntity>());
    // Built last, after the module and its entities are in place.
    Link link{"store"};
};

TEST_F(StoreOverTcp, SlotRoundTripsOfEverySize) {
    // Lengths cover empty, one byte, exactly one 25-byte chunk, several chunks, and a fill of the
    // whole 4096-byte slot defined below.
    for (size_t n : {0u, 1u, 25u, 60u, 300u, 4096u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        // A different slot per length: 0, 1, 25, 60, 49 (300 % 251) and 80 (4096 % 251).
        const uint8_t slot = static_cast<uint8_t>(n % 251);
        slots->defineSlot(2, slot, 4096);
        const Bytes image = pattern(n, static_cast<uint8_t>(n));
        // Marks the simulator's record so the counts below see only this iteration's requests.
        const uint64_t since = sim.mark();

        ASSERT_EQ(link.loadStoreSlot(kAddress, 2, slot, bytesOf(image), n), aErrNone);
        EXPECT_EQ(slots->content(2, slot), image);
        const auto writes = slotRequests(kWrite, since);
        // One write per started 25-byte chunk: 60 bytes give (60 + 24) / 25 = 3 writes, and an
        // empty image gives none.
        ASSERT_EQ(writes.size(), (n + 24) / 25);
        for (size_t i = 0; i < writes.size(); i++)
            EXPECT_EQ(writes[i].size(), 3 + std::min<size_t>(25, n - 25 * i)) << "write " << i;
        EXPECT_EQ(slotRequests(kClose, since).size(), 1u);

        // Preset to a value no case expects, so an output the call never wrote fails the check.
        size_t size = 9999;
        ASSERT_EQ(link.storeSlotSize(kAddress, 2, slot, &size), aErrNone);
        EXPECT_EQ(size, n);
        // One byte more than asked for, filled with 0xEE, so a write past the given capacity shows
        // in back[n]; for n = 0 the capacity passed is 0 and the unload still succeeds.
        Bytes back(n + 1, 0xEE);
        size_t read = 9999;
        ASSERT_EQ(link.unloadStoreSlot(kAddress, 2, slot, back.data(), n, &read), aErrNone);
        EXPECT_EQ(read, n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n)), image);
        EXPECT_EQ(back[n], 0xEE) << "nothing past what was read";
        EXPECT_TRUE(handlesClosed());
    }
}

TEST_F(StoreOverTcp, SlotCapacityAndBufferLimits) {
    // Store 1, slot 3, capacity 40.
    slots->defineSlot(1, 3, 40);
    size_t capacity = 0;
    ASSERT_EQ(link.storeSlotCapacity(kAddress, 1, 3, &capacity), aErrNone);
    EXPECT_EQ(capacity, 40u);

    const Bytes full = pattern(40);
    ASSERT_EQ(link.loadStoreSlot(kAddress, 1, 3, full.data(), full.size()), aErrNone)
        << "an exact fill";
    // 41 bytes go as a full 25-byte chunk and then 16 more, the second of which passes the 40-byte
    // capacity.
    const Bytes over = pattern(41, 9);
    // The module's own code for the refused chunk comes back unchanged, not mapped to a host
    // error.
    EXPECT_EQ(link.loadStoreSlot(kAddress, 1, 3, over.data(), over.size()),
              tfsim::StoreSlotEntity::kFull)
        << "the module's code for the chunk that does not fit";
    // The load still closes its handle after the refused write.
    EXPECT_TRUE(handlesClosed()) << "closed after the refused write";

    ASSERT_EQ(link.loadStoreSlot(kAddress, 1, 3, full.data(), full.size()), aErrNone);
    Bytes back(30);
    size_t read = 0;
    // A 30-byte buffer for 40 bytes: the unload fails with aErrOverrun yet reports and copies the
    // 30 bytes that fit.
    EXPECT_EQ(link.unloadStoreSlot(kAddress, 1, 3, back.data(), back.size(), &read), aErrOverrun);
    EXPECT_EQ(read, 30u);
    EXPECT_EQ(back, Bytes(full.begin(), full.begin() + 30));
    EXPECT_TRUE(handlesClosed());

    size_t untouched = 77;
    // An undefined slot: the module's code is returned, and the output keeps its preset 77.
    EXPECT_EQ(link.storeSlotSize(kAddress, 9, 9, &untouched), tfsim::StoreSlotEntity::kNoSuchSlot);
    EXPECT_EQ(untouched, 77u);
}

// One operation and the answer it gets wrong: its result, and whether a close followed.
struct SlotFaultCase {
    const char* name;
    // Sets up the fault before the call; it gets both the module, for scripted replies, and the
    // slot entity, for its faults.
    std::function<void(tfsim::Module&, tfsim::StoreSlotEntity&)> arrange;
    enum { Load, Unload, Size, Capacity } op;
    aErr expected;
    // How many close requests the operation must send: 0 when no handle was ever given.
    size_t closes;
    bool closeAnswered = true; // the module let the handle go
};

TEST_F(StoreOverTcp, SlotReplyFaults) {
    // Fills in the slot command and sub-command on a copy of the given fault, so each case names
    // only the misbehaviour.
    auto fault = [](uint8_t sub, Fault f) {
        f.command = kSlotCmd;
        f.option = sub;
        return [sub, f](tfsim::Module&, tfsim::StoreSlotEntity& s) { s.addFault(f); };
    };
    // Installs a fixed reply to any slot request with that sub-command; `from` lets the reply
    // claim another module's address.
    auto script = [](uint8_t sub, Bytes reply, uint8_t from = kAddress) {
        return [=](tfsim::Module& m, tfsim::StoreSlotEntity&) {
            m.onRequest(match::prefix(kAddress, {kSlotCmd, sub}),
                        tfsim::reply(tfsim::Packet{from, reply}));
        };
    };
    // The three answer shapes the cases reuse: an error with code 42, an error without a code, and
    // no answer at all.
    const Fault coded{.error = Fault::Error::WithCode, .code = kCode};
    const Fault codeless{.error = Fault::Error::WithoutCode};
    const Fault silent{.silent = true};
    // The store and slot below are 0 and 5, the first handle 1.
    const SlotFaultCase cases[] = {
        {"open for writing refused", fault(kOpenWrite, coded), SlotFaultCase::Load, aErrMedia, 0},
        {"open reply without a handle", fault(kOpenWrite, Fault{.length = 4}), SlotFaultCase::Load,
         aErrMedia, 0},
        {"open unanswered", fault(kOpenWrite, silent), SlotFaultCase::Load, aErrMedia, 0},
        {"write refused", fault(kWrite, coded), SlotFaultCase::Load, kModuleError, 1},
        {"write refused without a code", fault(kWrite, codeless), SlotFaultCase::Load, aErrUnknown,
         1},
        {"write sum wrong", script(kWrite, {kSlotCmd, kWrite, 1, 0xEE}), SlotFaultCase::Load,
         aErrIO, 1},
        {"write unanswered", fault(kWrite, silent), SlotFaultCase::Load, aErrTimeout, 1},
        {"close refused", fault(kClose, coded), SlotFaultCase::Load, kModuleError, 1, false},
        {"close reply too long", fault(kClose, Fault{.length = 5}), SlotFaultCase::Load, aErrIO, 1},
        {"close unanswered counts as done", fault(kClose, silent), SlotFaultCase::Load, aErrNone, 1,
         false},
        {"open for reading refused", fault(kOpenRead, coded), SlotFaultCase::Unload, aErrMedia, 0},
        {"close refused after good reads", fault(kClose, coded), SlotFaultCase::Unload,
         kModuleError, 1, false},
        {"close reply too long after good reads", fault(kClose, Fault{.length = 5}),
         SlotFaultCase::Unload, aErrIO, 1},
        {"read refused", fault(kRead, coded), SlotFaultCase::Unload, kModuleError, 1},
        {"read reply without slot bytes", fault(kRead, Fault{.length = 3}), SlotFaultCase::Unload,
         aErrUnknown, 1},
        {"read unanswered", fault(kRead, silent), SlotFaultCase::Unload, aErrTimeout, 1},
        {"size refused", fault(kSize, coded), SlotFaultCase::Unload, kModuleError, 0},
        {"size refused without a code", fault(kSize, codeless), SlotFaultCase::Size, aErrUnknown,
         0},
        {"size reply short", fault(kSize, Fault{.length = 5}), SlotFaultCase::Size, aErrUnknown, 0},
        {"size unanswered", fault(kSize, silent), SlotFaultCase::Size, aErrTimeout, 0},
        {"size from another module", script(kSize, {kSlotCmd, kSize, 0, 5, 0, 9}, 0x08),
         SlotFaultCase::Size, aErrTimeout, 0},
        {"capacity refused", fault(kCapacity, coded), SlotFaultCase::Capacity, kModuleError, 0},
        {"capacity reply short", fault(kCapacity, Fault{.length = 5}), SlotFaultCase::Capacity,
         aErrUnknown, 0},
    };
    // Every failed open ends in aErrMedia with no close; failures after the open pass the module's
    // code through, end in aErrTimeout when unanswered, and still send one close. The size-refused
    // case runs as an unload, and its closes of 0 show that an unload failing on size sends no
    // read.
    const Bytes image = pattern(30);
    for (const SlotFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        slots->clearFaults();
        // Releases handles an earlier case left open when its close was refused or went
        // unanswered.
        slots->closeAll();
        sim.clearRules();
        // Store 0, slot 5, capacity 100, already holding the 30-byte image, so unloads and size
        // queries have something to return.
        slots->defineSlot(0, 5, 100, image);
        c.arrange(sim, *slots);
        // Marked after arrange, so only the operation's own requests are counted.
        const uint64_t since = sim.mark();
        // Sentinels: 12345 must survive a failure, and the 0xEE fill makes stray writes visible.
        size_t out = 12345;
        Bytes buffer(64, 0xEE);
        switch (c.op) {
        case SlotFaultCase::Load:
            EXPECT_EQ(link.loadStoreSlot(kAddress, 0, 5, image.data(), image.size()), c.expected);
            break;
        case SlotFaultCase::Unload:
            EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 5, buffer.data(), buffer.size(), &out),
                      c.expected);
            EXPECT_EQ(out, 12345u) << "no count after a failure";
            break;
        case SlotFaultCase::Size:
            EXPECT_EQ(link.storeSlotSize(kAddress, 0, 5, &out), c.expected);
            EXPECT_EQ(out, 12345u);
            break;
        case SlotFaultCase::Capacity:
            EXPECT_EQ(link.storeSlotCapacity(kAddress, 0, 5, &out), c.expected);
            EXPECT_EQ(out, 12345u);
            break;
        }
        EXPECT_EQ(slotRequests(kClose, since).size(), c.closes);
        if (c.closes == 0) {
            // With no handle given, no read or write may have been sent through one.
            EXPECT_TRUE(slotRequests(kWrite, since).empty() && slotRequests(kRead, since).empty())
                << "nothing sent through a handle that was never given";
        }
        // When the module kept the handle (close refused or unanswered) the open count never
        // drops, so the check runs only when the close was answered.
        if (c.closes == 1 && c.closeAnswered) {
            EXPECT_TRUE(handlesClosed());
        }
    }
}

// An open is given a wait of its own, longer than other replies'.
TEST_F(StoreOverTcp, SlotOpenHasItsOwnWait) {
    Link::Waits waits;
    // A 200 ms reply wait; opens get 900 ms.
    waits.replyMs = 200;
    waits.slotOpenMs = 900;
    link.setWaits(waits);
    const Bytes image = pattern(30);
    slots->defineSlot(0, 5, 100, image);
    const struct {
        std::chrono::milliseconds delay;
        aErr expected;
    } cases[] = {{550ms, aErrNone}, {1300ms, aErrMedia}};
    for (const auto& c : cases) {
        SCOPED_TRACE("open answered after " + std::to_string(c.delay.count()) + " ms");
        // times = 1 delays only this round's open, not later requests.
        slots->addFault(
            Fault{.command = kSlotCmd, .option = kOpenRead, .times = 1, .delay = c.delay});
        Bytes buffer(64);
        size_t read = 0;
        EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 5, buffer.data(), buffer.size(), &read),
                  c.expected);
        if (c.expected == aErrNone) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(read)), image);
        }
    }
}

TEST_F(StoreOverTcp, FactoryDataRoundTrips) {
    // 26 bytes is exactly one chunk, 27 one chunk and one byte; 0 sends no chunk at all.
    for (size_t n : {0u, 1u, 26u, 27u, 300u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        // Kinds are kept within 0 to 15, since kind 16 is refused.
        const uint8_t kind = static_cast<uint8_t>(n % 16);
        factory->define(kind, 512);
        const Bytes data = pattern(n, 3);
        const uint64_t since = sim.mark();

        ASSERT_EQ(link.setFactoryData(kAddress, kind, bytesOf(data), n), aErrNone);
        EXPECT_EQ(factory->data(kind), data);
        const auto sent = requests(kFactoryCmd, since);
        // One request per started 26-byte chunk plus the finish: 27 bytes give 52 / 26 + 1 = 3
        // requests.
        ASSERT_EQ(sent.size(), (n + 25) / 26 + 1);
        for (size_t i = 0; i + 1 < sent.size(); i++) {
            // Every data chunk has 0x10 set and the first also 0x40, over the kind: for n = 27,
            // kind 11, the first is 0x5B and the second 0x1B.
            const uint8_t flags = static_cast<uint8_t>(0x10 | (i == 0 ? 0x40 : 0));
            EXPECT_EQ(sent[i][1], flags | kind) << "chunk " << i;
            EXPECT_EQ(sent[i].size(), 2 + std::min<size_t>(26, n - 26 * i)) << "chunk " << i;
        }
        // The finish is 0x20 and the total high byte first: 300 bytes send 0x01, 0x2C.
        EXPECT_EQ(sent.back(), (Bytes{kFactoryCmd, 0x20, static_cast<uint8_t>(n >> 8),
                                      static_cast<uint8_t>(n)}));

        // Capacity n + 1, since a buffer the data fills exactly is refused.
        Bytes back(n + 1, 0xEE);
        size_t length = 9999;
        ASSERT_EQ(link.getFactoryData(kAddress, kind, back.data(), back.size(), &length), aErrNone);
        EXPECT_EQ(length, n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n)), data);
        EXPECT_EQ(factory->finishes().back(), n) << "the read's finish carries its total";
    }
}

TEST_F(StoreOverTcp, FactoryDataNeedsRoomToSpare) {
    factory->define(3, 64, pattern(26));
    Bytes buffer(27);
    size_t length = 0;
    // 26 bytes into a capacity of 26 fail with aErrOverrun; the buffer itself has a 27th byte, so
    // only the passed capacity decides this.
    EXPECT_EQ(link.getFactoryData(kAddress, 3, buffer.data(), 26, &length), aErrOverrun)
        << "a buffer the data would fill exactly";
    EXPECT_EQ(length, 0u);

    const uint64_t since = sim.mark();
    ASSERT_EQ(link.getFactoryData(kAddress, 3, buffer.data(), 27, &length), aErrNone);
    EXPECT_EQ(length, 26u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 26), pattern(26));
    // 0x43 is the first read (0x40 over kind 3); the full 26-byte answer brings a second read
    // (0x03); its empty answer ends the data, and the finish carries the total 26.
    EXPECT_EQ(
        requests(kFactoryCmd, since),
        (std::vector<Bytes>{{kFactoryCmd, 0x43}, {kFactoryCmd, 0x03}, {kFactoryCmd, 0x20, 0, 26}}))
        << "a full chunk asks for more; the empty one ends the transfer";

    // Kind 4 holds no data, so a capacity of one is enough.
    factory->define(4, 0);
    ASSERT_EQ(link.getFactoryData(kAddress, 4, buffer.data(), 1, &length), aErrNone);
    EXPECT_EQ(length, 0u) << "no data fits a buffer of one";
}

TEST_F(StoreOverTcp, FactoryDataTotalStaysWithinSixteenBits) {
    // 65536 bytes cannot be given as a two-byte total.
    factory->define(5, 70000, pattern(65536, 5));
    Bytes buffer(70000);
    size_t length = 0;
    EXPECT_EQ(link.getFactoryData(kAddress, 5, buffer.data(), buffer.size(), &length), aErrOverrun);
    // Each finish sent here fails the test: an overrun read may send none.
    for (uint16_t total : factory->finishes())
        ADD_FAILURE() << "a finish was sent with a total cut to " << total;

    // 65535, the largest total two bytes hold, reads whole and sends one finish with it.
    factory->define(5, 70000, pattern(65535, 5));
    ASSERT_EQ(link.getFactoryData(kAddress, 5, buffer.data(), buffer.size(), &length), aErrNone);
    EXPECT_EQ(length, 65535u);
    EXPECT_EQ(factory->finishes(), std::vector<uint16_t>{65535});
}

struct FactoryFaultCase {
    const char* name;
    // Which request the fault hits: the plain kind for reads, 0x10 | kind for write chunks, 0x20
    // for either finish.
    uint8_t option; // the fault's: kind, 0x10 | kind, 0x20 the finish
    Fault fault;
    bool write;
    // Passed as the read's capacity; writes ignore it.
    size_t capacity; // of a read
    aErr expected;
};

TEST_F(StoreOverTcp, FactoryDataReplyFaults) {
    const Fault coded{.error = Fault::Error::WithCode, .code = kCode};
    const Fault silent{.silent = true};
    const FactoryFaultCase cases[] = {
        {"read refused", 0x02, coded, false, 64, kModuleError},
        {"read refused into a buffer of one", 0x02, coded, false, 1, kModuleError},
        {"read unanswered", 0x02, silent, false, 64, aErrTimeout},
        {"read finish refused", 0x20, coded, false, 64, kModuleError},
        {"read finish unanswered", 0x20, silent, false, 64, aErrTimeout},
        {"write refused", 0x12, coded, true, 0, kModuleError},
        {"write reply with data", 0x12, Fault{.length = 3}, true, 0, aErrSize},
        {"write unanswered", 0x12, silent, true, 0, aErrTimeout},
        {"write finish refused", 0x20, coded, true, 0, kModuleError},
        {"write finish unanswered", 0x20, silent, true, 0, aErrTimeout},
    };
    const Bytes data = pattern(10);
    for (const FactoryFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        factory->define(2, 64, data);
        Fault f = c.fault;
        f.command = kFactoryCmd;
        f.option = c.option;
        // The fault hits one request only, so it cannot carry over into later cases.
        f.times = 1;
        factory->addFault(f);
        Bytes buffer(64, 0xEE);
        size_t length = 12345;
        if (c.write) {
            EXPECT_EQ(link.setFactoryData(kAddress, 2, data.data(), data.size()), c.expected);
        } else {
            EXPECT_EQ(link.getFactoryData(kAddress, 2, buffer.data(), c.capacity, &length),
                      c.expected);
            EXPECT_EQ(length, 12345u) << "no length after a failure";
        }
    }
}

// Every operation refuses what it cannot use before anything is sent.
TEST_F(StoreOverTcp, RefusedArgumentsSendNothing) {
    Bytes buffer(64);
    size_t out = 0;
    // One byte over the 16-bit limit that loads and factory writes enforce.
    const Bytes big(65536);
    struct Case {
        const char* name;
        std::function<aErr(Link&)> call;
        aErr connected;
        // Slot calls check their arguments even when disconnected, while a null capacity output
        // and the factory calls report aErrConnection first.
        aErr unconnected;
    } cases[] = {
        {"load null data", [](Link& l) { return l.loadStoreSlot(kAddress, 0, 1, nullptr, 0); },
         aErrParam, aErrParam},
        {"load above 65535",
         [&](Link& l) { return l.loadStoreSlot(kAddress, 0, 1, big.data(), big.size()); },
         aErrParam, aErrParam},
        {"unload null buffer",
         [&](Link& l) { return l.unloadStoreSlot(kAddress, 0, 1, nullptr, 8, &out); }, aErrParam,
         aErrParam},
        {"unload null count",
         [&](Link& l) { return l.unloadStoreSlot(kAddress, 0, 1, buffer.data(), 8, nullptr); },
         aErrParam, aErrParam},
        {"size null", [](Link& l) { return l.storeSlotSize(kAddress, 0, 1, nullptr); }, aErrParam,
         aErrParam},
        {"capacity null", [](Link& l) { return l.storeSlotCapacity(kAddress, 0, 1, nullptr); },
         aErrParam, aErrConnection},
        {"get null buffer",
         [&](Link& l) { return l.getFactoryData(kAddress, 1, nullptr, 8, &out); }, aErrParam,
         aErrConnection},
        {"get null length",
         [&](Link& l) { return l.getFactoryData(kAddress, 1, buffer.data(), 8, nullptr); },
         aErrParam, aErrConnection},
        {"get kind 16",
         [&](Link& l) { return l.getFactoryData(kAddress, 16, buffer.data(), 8, &out); }, aErrParam,
         aErrConnection},
        {"set null data", [](Link& l) { return l.setFactoryData(kAddress, 1, nullptr, 0); },
         aErrParam, aErrConnection},
        {"set kind 16", [&](Link& l) { return l.setFactoryData(kAddress, 16, buffer.data(), 8); },
         aErrParam, aErrConnection},
        {"set above 65535",
         [&](Link& l) { return l.setFactoryData(kAddress, 1, big.data(), big.size()); }, aErrParam,
         aErrConnection},
        {"load", [&](Link& l) { return l.loadStoreSlot(kAddress, 0, 1, buffer.data(), 8); },
         aErrMedia, aErrConnection},
        {"get", [&](Link& l) { return l.getFactoryData(kAddress, 1, buffer.data(), 8, &out); },
         aErrNone, aErrConnection},
    };
    // Kind 1 is defined empty, so the valid get below succeeds while the valid load to undefined
    // slot 0/1 fails at its open with aErrMedia.
    factory->define(1, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t since = sim.mark();
        EXPECT_EQ(c.call(link), c.connected);
        // Only argument refusals must send nothing; the two valid calls do reach the module.
        if (c.connected == aErrParam) {
            EXPECT_TRUE(requestsTo(sim, kAddress, since).empty());
        }
    }
    ASSERT_EQ(link.disconnect(), aErrNone);
    const uint64_t since = sim.mark();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(link), c.unconnected);
    }
    // While disconnected no case, valid or not, sends anything.
    EXPECT_TRUE(requestsTo(sim, kAddress, since).empty());
}

} // namespace
