// Entities over an unshared TCP/IP link to the simulated module: SystemClass against the
// simulator's system entity, byte buffers of every length, I2CClass against its I2C
// entity, and what each makes of faulty answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "ApiTest.h"
#include "Module.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#include "tfsim/I2CEntity.h"
#include "tfsim/SystemEntity.h"

using namespace apitest;
using namespace Keldoran::Tessaform;
namespace match = tfsim::match;
using tfsim::Fault;
using tfsim::Key;

namespace {

// The system entity's option that holds the name. Name sets, name gets, the faults aimed at them
// and table->bytes(sys(kName)) all use it.
constexpr uint8_t kName = 32;

// Each test gets a simulated module at address 0x06 holding a system entity and an I2C entity. It
// also gets a Module connected to that simulator over TCP, with SystemClass and I2CClass both
// bound to it at index 0.
class EntityOverTcp : public testing::Test {
  protected:
    void SetUp() override {
        // The unshared config is set before connectFromSpec, so it applies to the connection that
        // call makes.
        ASSERT_EQ(module.setConfig(unshared()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(tcpSpec(sim.port(), nextSerial())), aErrNone);
        // Binding at index 0 is what lets sys() use index 0 for the keys these entities read and
        // write.
        system.init(&module, 0);
        i2c.init(&module, 0);
    }

    // Command 3 is the system entity's. Every system request in these tests starts with that byte.
    Key sys(uint8_t option, uint8_t subindex = 0) {
        return Key{.command = 3, .option = option, .index = 0, .subindex = subindex};
    }

    // The simulator's address matches Module{0x06}, which requestsTo filters on.
    tfsim::Module sim{tfsim::Config{.address = 0x06}};
    // SystemIdentity checks these identity values as they come back. The name's capacity of 2000
    // is the largest size that ByteBuffersOfEveryLength sets.
    std::shared_ptr<tfsim::SystemEntity> table =
        sim.add(std::make_shared<tfsim::SystemEntity>(tfsim::Identity{.module = 0x06,
                                                                      .model = 13,
                                                                      .serial = 0x40F5849A,
                                                                      .name = "ten bytes!",
                                                                      .nameCapacity = 2000}));
    std::shared_ptr<tfsim::I2CEntity> bus = sim.add(std::make_shared<tfsim::I2CEntity>());
    Module module{0x06};
    SystemClass system;
    I2CClass i2c;
};

// Unbound entities answer aErrResource without sending anything. The last check shows that a null
// out-pointer is reported as aErrParam before the missing binding is.
TEST(EntityUnbound, EveryOperationGivesResource) {
    SystemClass s;
    I2CClass i;
    EXPECT_EQ(s.getIndex(), 0);
    uint8_t b = 0;
    uint32_t w = 0;
    size_t n = 0;
    uint8_t buffer[28];
    EXPECT_EQ(s.getModel(&b), aErrResource);
    EXPECT_EQ(s.getSerialNumber(&w), aErrResource);
    EXPECT_EQ(s.setRouter(2), aErrResource);
    EXPECT_EQ(s.reset(), aErrResource);
    EXPECT_EQ(s.getName(buffer, sizeof buffer, &n), aErrResource);
    EXPECT_EQ(s.setName(buffer, 2), aErrResource);
    EXPECT_EQ(s.sendPacket(3, 0, nullptr), aErrResource);
    EXPECT_EQ(s.receivePacket(buffer, &b, buffer), aErrResource);
    EXPECT_EQ(s.awaitUEI32Val(1, &w, 0), aErrResource);
    EXPECT_EQ(s.drainUEI(1), aErrResource);
    EXPECT_EQ(s.saveEntityToStore(), aErrResource);
    EXPECT_EQ(i.read(0x50, 1, buffer), aErrResource);
    EXPECT_EQ(i.write(0x50, 1, buffer), aErrResource);
    EXPECT_EQ(i.setPullup(1), aErrResource);
    EXPECT_EQ(s.getModel(nullptr), aErrParam);
}

TEST_F(EntityOverTcp, SystemIdentity) {
    uint8_t model = 0;
    // mark() sets a point in the simulator's log, so requestsTo returns only the requests made
    // after it.
    uint64_t since = sim.mark();
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 13);
    // A get is the option with 0x40 added: model is option 8, so 0x48.
    EXPECT_EQ(requestsTo(sim, 0x06, since), (std::vector<Bytes>{{3, 0x48, 0x20}}));
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    uint32_t version = 0;
    ASSERT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, 0x2F020F03u);
    uint8_t address = 0;
    ASSERT_EQ(system.getModule(&address), aErrNone);
    EXPECT_EQ(address, 0x06);
    // 0xFFFFFFF6 read as a signed 32-bit value is -10, so the getter must keep the sign.
    table->set(sys(27), 0xFFFFFFF6u);
    int32_t temperature = 0;
    ASSERT_EQ(system.getTemperature(&temperature), aErrNone);
    EXPECT_EQ(temperature, -10);

    uint8_t name[32] = {};
    size_t n = 0;
    ASSERT_EQ(system.getName(name, sizeof name, &n), aErrNone);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(Bytes(name, name + n), Bytes({'t', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '!'}));
}

// Every accessor of the system entity: its option, its operation and its value's width, as
// the module sees the request and as the value comes back or lands.
TEST_F(EntityOverTcp, EverySystemAccessorOnTheWire) {
    // How each accessor is called and how its request looks: gets carry nothing, 8-bit sets add
    // one byte, 32-bit sets add four, calls carry nothing.
    enum class Kind { Get8, Get32, Set8, Set32, Call };
    using Call = std::function<aErr(SystemClass&, uint32_t&)>;
    // Widens the fetched byte into the shared uint32_t.
    auto get8 = [](aErr (SystemClass::*f)(uint8_t*)) -> Call {
        return [f](SystemClass& s, uint32_t& v) {
            uint8_t b = 0;
            aErr r = (s.*f)(&b);
            v = b;
            return r;
        };
    };
    auto get32 = [](aErr (SystemClass::*f)(uint32_t*)) -> Call {
        return [f](SystemClass& s, uint32_t& v) { return (s.*f)(&v); };
    };
    // memcpy keeps the bit pattern, so a negative reading compares equal to the unsigned value
    // stored in the table.
    auto getSigned = [](aErr (SystemClass::*f)(int32_t*)) -> Call {
        return [f](SystemClass& s, uint32_t& v) {
            int32_t i = 0;
            aErr r = (s.*f)(&i);
            std::memcpy(&v, &i, sizeof v);
            return r;
        };
    };
    // Only the low byte of the case's value is passed on.
    auto set8 = [](aErr (SystemClass::*f)(uint8_t)) -> Call {
        return [f](SystemClass& s, uint32_t& v) { return (s.*f)(static_cast<uint8_t>(v)); };
    };
    auto set32 = [](aErr (SystemClass::*f)(uint32_t)) -> Call {
        return [f](SystemClass& s, uint32_t& v) { return (s.*f)(v); };
    };
    // The value is ignored; calls only check the request and the result.
    auto call = [](aErr (SystemClass::*f)()) -> Call {
        return [f](SystemClass& s, uint32_t&) { return (s.*f)(); };
    };
    using S = SystemClass;
    // Options that appear twice (2, 3, 4, 6, 15, 30, 34, 38, 42) have a get and a set that share
    // one option.
    const struct Case {
        const char* name;
        uint8_t option;
        Kind kind;
        Call op;
    } cases[] = {
        {"getModule", 1, Kind::Get8, get8(&S::getModule)},
        {"getRouter", 2, Kind::Get8, get8(&S::getRouter)},
        {"setRouter", 2, Kind::Set8, set8(&S::setRouter)},
        {"getHBInterval", 3, Kind::Get8, get8(&S::getHBInterval)},
        {"setHBInterval", 3, Kind::Set8, set8(&S::setHBInterval)},
        {"getLED", 4, Kind::Get8, get8(&S::getLED)},
        {"setLED", 4, Kind::Set8, set8(&S::setLED)},
        {"getBootSlot", 6, Kind::Get8, get8(&S::getBootSlot)},
        {"setBootSlot", 6, Kind::Set8, set8(&S::setBootSlot)},
        {"getVersion", 7, Kind::Get32, get32(&S::getVersion)},
        {"getModel", 8, Kind::Get8, get8(&S::getModel)},
        {"getSerialNumber", 9, Kind::Get32, get32(&S::getSerialNumber)},
        {"save", 10, Kind::Call, call(&S::save)},
        {"reset", 11, Kind::Call, call(&S::reset)},
        {"getInputVoltage", 12, Kind::Get32, get32(&S::getInputVoltage)},
        {"getModuleHardwareOffset", 13, Kind::Get8, get8(&S::getModuleHardwareOffset)},
        {"getModuleBaseAddress", 14, Kind::Get8, get8(&S::getModuleBaseAddress)},
        {"getModuleSoftwareOffset", 15, Kind::Get8, get8(&S::getModuleSoftwareOffset)},
        {"setModuleSoftwareOffset", 15, Kind::Set8, set8(&S::setModuleSoftwareOffset)},
        {"getRouterAddressSetting", 16, Kind::Get8, get8(&S::getRouterAddressSetting)},
        {"routeToMe", 20, Kind::Set8, set8(&S::routeToMe)},
        {"getInputCurrent", 21, Kind::Get32, get32(&S::getInputCurrent)},
        {"getUptime", 22, Kind::Get32, get32(&S::getUptime)},
        {"getMaximumTemperature", 23, Kind::Get32, getSigned(&S::getMaximumTemperature)},
        {"logEvents", 24, Kind::Call, call(&S::logEvents)},
        {"getUnregulatedVoltage", 25, Kind::Get32, getSigned(&S::getUnregulatedVoltage)},
        {"getUnregulatedCurrent", 26, Kind::Get32, getSigned(&S::getUnregulatedCurrent)},
        {"getTemperature", 27, Kind::Get32, getSigned(&S::getTemperature)},
        {"getMinimumTemperature", 28, Kind::Get32, getSigned(&S::getMinimumTemperature)},
        {"getInputPowerSource", 29, Kind::Get8, get8(&S::getInputPowerSource)},
        {"getInputPowerBehavior", 30, Kind::Get8, get8(&S::getInputPowerBehavior)},
        {"setInputPowerBehavior", 30, Kind::Set8, set8(&S::setInputPowerBehavior)},
        {"getPowerLimit", 33, Kind::Get32, get32(&S::getPowerLimit)},
        {"getPowerLimitMax", 34, Kind::Get32, get32(&S::getPowerLimitMax)},
        {"setPowerLimitMax", 34, Kind::Set32, set32(&S::setPowerLimitMax)},
        {"getPowerLimitState", 35, Kind::Get32, get32(&S::getPowerLimitState)},
        {"resetDeviceToFactoryDefaults", 37, Kind::Call, call(&S::resetDeviceToFactoryDefaults)},
        {"getLinkInterface", 38, Kind::Get8, get8(&S::getLinkInterface)},
        {"setLinkInterface", 38, Kind::Set8, set8(&S::setLinkInterface)},
        {"getHardwareVersion", 40, Kind::Get32, get32(&S::getHardwareVersion)},
        {"getErrors", 41, Kind::Get32, get32(&S::getErrors)},
        {"getLEDMaxBrightness", 42, Kind::Get8, get8(&S::getLEDMaxBrightness)},
        {"setLEDMaxBrightness", 42, Kind::Set8, set8(&S::setLEDMaxBrightness)},
        {"getBuild", 43, Kind::Get32, get32(&S::getBuild)},
        {"getProtocolFeatures", 45, Kind::Get32, get32(&S::getProtocolFeatures)},
    };
    // Reset is answered with no reset action, so the cases after the reset case run against the
    // same simulated state.
    table->setResetAction(tfsim::Action::None);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool get = c.kind == Kind::Get8 || c.kind == Kind::Get32;
        // Decides whether the value takes four bytes on the wire or one.
        const bool wide = c.kind == Kind::Get32 || c.kind == Kind::Set32;
        // A value no other option holds, with a sign bit for the 32-bit ones.
        uint32_t value = wide ? 0x80000000u | (0x010203u * c.option) : 0x80u | c.option;
        // Only gets need the value in the table beforehand; sets put it there.
        if (get) table->set(sys(c.option), value);
        // Gets add 0x40 to the option, sets and calls add 0x80. For example, setRouter goes out as
        // 0x82.
        Bytes wire{3, static_cast<uint8_t>(c.option | (get ? 0x40 : 0x80)), 0x20};
        if (c.kind == Kind::Set8) wire.push_back(static_cast<uint8_t>(value));
        // A 32-bit set's value goes out most significant byte first.
        if (c.kind == Kind::Set32)
            wire.insert(wire.end(),
                        {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                         static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
        const uint64_t since = sim.mark();
        // For sets, got carries the value in. For gets, it starts at zero so a value that never
        // arrives is caught.
        uint32_t got = c.kind == Kind::Set8 || c.kind == Kind::Set32 ? value : 0;
        ASSERT_EQ(c.op(system, got), aErrNone);
        EXPECT_EQ(requestsTo(sim, 0x06, since), std::vector<Bytes>{wire});
        // For gets, compare what came back; for sets, compare what landed in the simulator's
        // table.
        const uint32_t landed = get ? got : table->value(sys(c.option));
        if (c.kind != Kind::Call) {
            EXPECT_EQ(landed, value);
        }
    }
}

// Gets of one option from many threads at once, on one Link and on two Links that share
// one core link: each has its own reply, none times out.
TEST_F(EntityOverTcp, ConcurrentByteBufferGetsEachGetTheirReply) {
    Module sharing{0x06};
    // The second Module reaches the simulator through the fixture's Module's link, not a
    // connection of its own.
    ASSERT_EQ(sharing.connectThroughLinkModule(&module), aErrNone);
    constexpr int kThreads = 8;
    constexpr int kCalls = 60;
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            SystemClass own;
            // Odd threads go through the sharing Module and even threads straight through the
            // fixture's, so both paths run at once.
            own.init(t % 2 ? &sharing : &module, 0);
            for (int i = 0; i < kCalls; i++) {
                uint8_t name[32] = {};
                size_t n = 0;
                // Results are counted in atomics and checked after join, so nothing is asserted
                // from inside the threads.
                if (own.getName(name, sizeof name, &n) != aErrNone)
                    failed++;
                else if (Bytes(name, name + n) !=
                         Bytes{'t', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '!'})
                    wrong++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 0) << "of " << kThreads * kCalls;
    EXPECT_EQ(wrong.load(), 0);
}

// A byte-buffer get that waits for a module that does not answer holds back only gets of
// exactly its option of its module on its core link: a name get of a healthy module, on
// another Link or on the same one, completes while the unanswered get still waits.
TEST_F(EntityOverTcp, UnansweredByteBufferGetHoldsBackOnlyItsOwnOption) {
    // A second byte-buffer option on the fixture's module, so a silent get can stall an option
    // other than the name.
    constexpr uint8_t kOther = 51;
    table->defineBytes(sys(kOther), pattern(30), 30);
    // A separate simulator reached over its own connection, for the case where the silent module
    // is on another Link.
    tfsim::Module silentSim{tfsim::Config{.address = 0x06}};
    auto silentTable = silentSim.add(std::make_shared<tfsim::SystemEntity>(
        tfsim::Identity{.module = 0x06, .model = 13, .serial = 0x40F5849B, .name = "never"}));
    Module silentModule{0x06};
    ASSERT_EQ(silentModule.setConfig(unshared()), aErrNone);
    ASSERT_EQ(silentModule.connectFromSpec(tcpSpec(silentSim.port(), nextSerial())), aErrNone);
    Module sharing{0x06};
    ASSERT_EQ(sharing.connectThroughLinkModule(&module), aErrNone);
    // Long enough that a get held back behind the unanswered one cannot finish before it.
    Link::Waits waits;
    waits.replyMs = 3000;
    // All three Links get the 3 s reply wait, so a name get held behind the silent one would
    // outlast it.
    for (Module* m : {&module, &silentModule, &sharing})
        m->getLink()->setWaits(waits);

    struct Case {
        const char* what;
        Module* silent;
        std::shared_ptr<tfsim::SystemEntity> silentEntity;
        tfsim::Module* silentSide;
        uint8_t silentOption;
    } cases[] = {
        {"another module on a Link of its own", &silentModule, silentTable, &silentSim, kName},
        {"another option of the same module", &module, table, &sim, kOther},
        {"another option on a Link sharing the core link", &sharing, table, &sim, kOther},
    };
    for (const Case& c : cases) {
        // The silent fault holds back the answer to the next request on that option, once.
        c.silentEntity->addFault(
            {.command = 3, .option = c.silentOption, .times = 1, .silent = true});
        const uint64_t since = c.silentSide->mark();
        std::atomic<bool> silentDone{false};
        // The silent get must end in aErrTimeout once the 3 s wait runs out.
        std::thread waiting([&] {
            SystemClass asker;
            asker.init(c.silent, 0);
            uint8_t buffer[64];
            size_t n = 0;
            EXPECT_EQ(asker.getUEIBytes(c.silentOption, buffer, sizeof buffer, &n), aErrTimeout)
                << c.what;
            silentDone = true;
        });
        // The request the silent side must have logged: the silent option plus the get flag 0x40,
        // then 0x20.
        const Bytes request{3, static_cast<uint8_t>(c.silentOption | 0x40), 0x20};
        auto asked = [&] {
            const auto got = requestsTo(*c.silentSide, 0x06, since);
            return std::find(got.begin(), got.end(), request) != got.end();
        };
        // Waits until the silent get is really outstanding, so the name gets below overlap it.
        while (!asked())
            std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 3; i++) {
            uint8_t name[32] = {};
            size_t n = 0;
            // The name gets go through the fixture's Module, which is not the silent one in the
            // first case. In the other two cases it is the same module, or shares its core link.
            ASSERT_EQ(system.getName(name, sizeof name, &n), aErrNone) << c.what;
            EXPECT_EQ(Bytes(name, name + n),
                      Bytes({'t', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '!'}))
                << c.what;
        }
        // If the healthy gets finished while silentDone is still false, they did not wait out the
        // 3 s time-out.
        EXPECT_FALSE(silentDone.load()) << c.what << ": the healthy gets waited for the silent one";
        // Joining before the next case makes sure its fault is used up and its thread is finished.
        waiting.join();
    }
}

TEST(EntityWaits, TheProductsByDefault) {
    const Link::Waits waits = Link("defaults").getWaits();
    EXPECT_EQ(waits.replyMs, 1000u);
    EXPECT_EQ(waits.largeReplyMs, 4000u);
    EXPECT_EQ(waits.slotOpenMs, 3000u);
    EXPECT_EQ(waits.connectPolls, 200u);
}

// The reply to a byte-buffer set of more than 1000 bytes is given the longer wait.
TEST_F(EntityOverTcp, LargeByteBufferSetsWaitLonger) {
    // The short wait is 200 ms and the long one 900 ms, so one 550 ms delay lands between them.
    Link::Waits waits;
    waits.replyMs = 200;
    waits.largeReplyMs = 900;
    module.getLink()->setWaits(waits);
    const struct Case {
        size_t size;
        std::chrono::milliseconds delay;
        aErr expected;
    } cases[] = {
        {1000, 550ms, aErrTimeout}, // the ordinary wait
        {1001, 550ms, aErrNone},    // just inside the long one
        {1001, 1300ms, aErrTimeout},
        {1001, 0ms, aErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, answered after " +
                     std::to_string(c.delay.count()) + " ms");
        // Delays the next answer to the name option, once.
        table->addFault({.command = 3, .option = kName, .times = 1, .delay = c.delay});
        const Bytes name = pattern(c.size);
        EXPECT_EQ(system.setName(name.data(), name.size()), c.expected);
        if (c.expected != aErrNone) {
            // The late reply is nobody's.
            std::this_thread::sleep_for(c.delay);
            // drainUEI is given the option with both flag bits set: 0xC0 | 32 = 0xE0.
            system.drainUEI(0xC0 | kName);
        }
    }
}

TEST_F(EntityOverTcp, SetsCallsAndSubindexOnTheWire) {
    uint64_t since = sim.mark();
    ASSERT_EQ(system.setRouter(0x04), aErrNone);
    EXPECT_EQ(table->value(sys(2)), 0x04u);
    ASSERT_EQ(system.setPowerLimitMax(0x01020304), aErrNone);
    EXPECT_EQ(table->value(sys(34)), 0x01020304u);
    table->setResetAction(tfsim::Action::None);
    // With no reset action, the simulator counts the reset and still answers it.
    ASSERT_EQ(system.reset(), aErrNone);
    EXPECT_EQ(table->resets(), 1u);
    uint32_t id = 0;
    // A subindex goes after the 0x20 byte: option 39 | 0x40 = 0x67, then 3.
    ASSERT_EQ(system.getUEI32(39, 3, &id), aErrNone);
    EXPECT_EQ(id, 0x44444444u) << "the unique id's fourth word";
    // Defined as 16 bits, so setUEI16 sends two bytes: 50 | 0x80 = 0xB2, then 0x12 0x34.
    table->define({.command = 3, .option = 50}, tfsim::Width::U16, 0);
    ASSERT_EQ(system.setUEI16(50, 0x1234), aErrNone);
    EXPECT_EQ(table->value(sys(50)), 0x1234u);
    // Option 20 with the set flag is 0x94.
    ASSERT_EQ(system.routeToMe(1), aErrNone);
    EXPECT_TRUE(table->routing());
    EXPECT_EQ(requestsTo(sim, 0x06, since), (std::vector<Bytes>{
                                                {3, 0x82, 0x20, 0x04},
                                                {3, 0xA2, 0x20, 1, 2, 3, 4},
                                                {3, 0x8B, 0x20},
                                                {3, 0x67, 0x20, 3},
                                                {3, 0xB2, 0x20, 0x12, 0x34},
                                                {3, 0x94, 0x20, 1},
                                            }));
}

TEST_F(EntityOverTcp, StoreOperationsNameTheEntity) {
    I2CClass second;
    // An I2C entity at index 1, so the store requests must name index 1 and not the bound object
    // at index 0.
    second.init(&module, 1);
    uint64_t since = sim.mark();
    ASSERT_EQ(second.saveEntityToStore(), aErrNone);
    ASSERT_EQ(second.resetEntityToFactoryDefaults(), aErrNone);
    ASSERT_EQ(second.loadEntityFromStore(), aErrNone);
    for (uint8_t option : {uint8_t{0}, uint8_t{1}, uint8_t{2}})
        EXPECT_EQ(table->value({.command = 92, .option = option}), 0x801u) << int(option);
    // Store operations go to command 92, options 0 to 2 with the set flag. Their payload is
    // 0x00000801: the I2C command 8 and index 1.
    EXPECT_EQ(requestsTo(sim, 0x06, since), (std::vector<Bytes>{{92, 0x80, 0x20, 0, 0, 8, 1},
                                                                {92, 0x81, 0x20, 0, 0, 8, 1},
                                                                {92, 0x82, 0x20, 0, 0, 8, 1}}));
    table->addFault(
        {.command = 92, .option = 0, .times = 1, .error = Fault::Error::WithCode, .code = 28});
    EXPECT_EQ(second.saveEntityToStore(), aErrInvalidEntity) << "the device's code passes through";
}

TEST_F(EntityOverTcp, ByteBuffersOfEveryLength) {
    // The sizes straddle 24-byte packets (23, 24, 25, 48, 49), 1000 and 1001 on either side of the
    // longer reply wait, and the name's capacity (2000).
    for (size_t size : {1u, 2u, 23u, 24u, 25u, 48u, 49u, 1000u, 1001u, 1999u, 2000u}) {
        Bytes name = pattern(size, static_cast<uint8_t>(size));
        ASSERT_EQ(system.setName(name.data(), name.size()), aErrNone) << size;
        EXPECT_EQ(table->bytes(sys(kName)), name) << size;
        // The buffer is always the full capacity; n alone says how much came.
        Bytes back(2000, 0);
        size_t n = 0;
        ASSERT_EQ(system.getName(back.data(), back.size(), &n), aErrNone) << size;
        ASSERT_EQ(n, size);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n)), name) << size;
    }
    // 200 packets: the sequence numbers wrap after 127.
    Bytes big = pattern(4800, 3);
    table->defineBytes(sys(51), big, 4800);
    Bytes back(4800);
    size_t n = 0;
    // 4800 bytes is 200 packets of 24.
    ASSERT_EQ(system.getUEIBytes(51, back.data(), back.size(), &n), aErrNone);
    EXPECT_EQ(n, 4800u);
    EXPECT_EQ(back, big);
}

// A name that overflows the caller's buffer.
TEST_F(EntityOverTcp, ByteBufferGetThatDoesNotFit) {
    Bytes fifty = pattern(50);
    table->setBytes(sys(kName), fifty);
    Bytes back(40, 0xEE);
    size_t n = 0;
    // With 50 bytes and room for 40, the first 24-byte packet fits, but a second would reach 48.
    // The get gives aErrMemory and keeps the 24.
    EXPECT_EQ(system.getName(back.data(), back.size(), &n), aErrMemory);
    EXPECT_EQ(n, 24u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 24), Bytes(fifty.begin(), fifty.begin() + 24));
    EXPECT_EQ(back[24], 0xEE) << "nothing past what fitted";
    // A null buffer, a zero size or a null count is refused as aErrPar.
    EXPECT_EQ(system.getName(nullptr, 4, &n), aErrParam);
    EXPECT_EQ(system.getName(back.data(), 0, &n), aErrParam);
    EXPECT_EQ(system.getName(back.data(), 4, nullptr), aErrParam);
}

TEST_F(EntityOverTcp, ByteBufferSequenceFaults) {
    Bytes name = pattern(100);
    table->setBytes(sys(kName), name);
    // Swapped and duplicated packets, at the first packet and at the third, must still reassemble
    // the 100 bytes in order.
    for (auto sequence : {Fault::Sequence::Swapped, Fault::Sequence::Duplicated}) {
        for (size_t at : {0u, 2u}) {
            table->addFault(
                {.command = 3, .option = kName, .times = 1, .sequence = sequence, .at = at});
            Bytes back(200);
            size_t n = 0;
            ASSERT_EQ(system.getName(back.data(), back.size(), &n), aErrNone) << at;
            ASSERT_EQ(n, 100u);
            EXPECT_EQ(Bytes(back.begin(), back.begin() + 100), name);
        }
    }
    // A duplicate left behind is not taken for the next transfer's first packet.
    table->setBytes(sys(kName), pattern(30, 9));
    Bytes back(200);
    size_t n = 0;
    ASSERT_EQ(system.getName(back.data(), back.size(), &n), aErrNone);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n)), pattern(30, 9));
}

TEST_F(EntityOverTcp, ArrayOfWords) {
    // Option 31's 8 bytes come back as 2 words.
    table->setBytes(sys(31), pattern(8));
    uint32_t values[4] = {};
    size_t n = 0;
    ASSERT_EQ(system.getInputPowerBehaviorConfig(values, 4, &n), aErrNone);
    EXPECT_EQ(n, 2u);
    // 6 bytes is not a whole number of 4-byte words, so the get gives aErrMemory.
    table->setBytes(sys(31), pattern(6));
    EXPECT_EQ(system.getInputPowerBehaviorConfig(values, 4, &n), aErrMemory);
    const uint32_t words[2] = {0x01020304, 0x0A0B0C0D};
    ASSERT_EQ(system.setInputPowerBehaviorConfig(words, 2), aErrNone);
    // The set sends the words in host memory order, not in the most-significant-first order that
    // single 32-bit sets use.
    const auto* raw = reinterpret_cast<const uint8_t*>(words);
    EXPECT_EQ(table->bytes(sys(31)), Bytes(raw, raw + 8)) << "as the words lie in memory";

    size_t count = 12;
    // Converts a byte count into a word count in place: 12 bytes over 4-byte words gives 3.
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrNone);
    EXPECT_EQ(count, 3u);
    // 13 bytes do not divide by 4, so the count is left as it was.
    count = 13;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrMemory);
    EXPECT_EQ(count, 13u);
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

// Faulty answers to a get: the device's code, or an error of this layer, never success.
TEST_F(EntityOverTcp, FaultyAnswersToGets) {
    struct Case {
        const char* what;
        uint8_t option;
        Fault fault;
        aErr expected;
    } cases[] = {
        {"error with a code", 8, {.error = Fault::Error::WithCode, .code = 29}, aErrInvalidOption},
        {"error without a code", 8, {.error = Fault::Error::WithoutCode}, aErrUnknown},
        {"error code 0", 8, {.error = Fault::Error::WithCode, .code = 0}, aErrUnknown},
        {"8 bits answered as 16", 8, {.length = 5}, aErrSize},
        {"8 bits answered without a value", 8, {.length = 3}, aErrSize},
        {"32 bits answered as 8", 9, {.length = 4}, aErrSize},
        {"32 bits in 6 bytes", 9, {.length = 6}, aErrSize},
        {"another option echoed", 8, {.echoOption = 7}, aErrTimeout},
        {"another index echoed", 8, {.echoIndex = 1}, aErrTimeout},
        {"silent", 8, {.silent = true}, aErrTimeout},
        {"late", 8, {.delay = 1500ms}, aErrTimeout},
    };
    // Taken by value, so the fault's command, option and count can be filled in per case.
    for (Case c : cases) {
        c.fault.command = 3;
        c.fault.option = c.option;
        c.fault.times = 1;
        table->addFault(c.fault);
        uint32_t value = 0xAAAAAAAA;
        uint8_t byte = 0xAA;
        // Both variables start at 0xAA patterns and are both checked, whichever getter ran.
        aErr result = c.option == 8 ? system.getModel(&byte) : system.getSerialNumber(&value);
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(byte, 0xAA) << c.what << ": the caller's variable is untouched";
        EXPECT_EQ(value, 0xAAAAAAAAu) << c.what;
        system.drainUEI(c.option); // a late answer is nobody's
    }
}

TEST_F(EntityOverTcp, FaultyAnswersToSetsAndBuffers) {
    table->addFault({.command = 3, .option = 2, .times = 1, .error = Fault::Error::WithoutCode});
    EXPECT_EQ(system.setRouter(4), aErrUnknown);
    // An answer carrying the set flag 0x82 looks like the request itself, so it is not accepted.
    table->addFault({.command = 3, .option = 2, .times = 1, .echoOption = 0x82});
    EXPECT_EQ(system.setRouter(4), aErrTimeout) << "the request's flags are no set reply";
    uint8_t back[64];
    size_t n = 0;
    // Device code 26 maps to aErrIndexRange.
    table->addFault(
        {.command = 3, .option = kName, .times = 1, .error = Fault::Error::WithCode, .code = 26});
    EXPECT_EQ(system.getName(back, sizeof back, &n), aErrIndexRange);
    table->addFault(
        {.command = 3, .option = kName, .times = 1, .error = Fault::Error::WithoutCode});
    EXPECT_EQ(system.getName(back, sizeof back, &n), aErrUnknown);
    // A packet too short for a trailer is no part of a transfer.
    sim.self().onRequest(match::prefix(0x06, {3, 0x60}),
                         tfsim::reply(tfsim::Packet{0x06, {3, 32, 0}}), {.times = 1});
    EXPECT_EQ(system.getName(back, sizeof back, &n), aErrTimeout);
    // n comes back 0, not whatever a partial transfer held.
    EXPECT_EQ(n, 0u);
}

TEST_F(EntityOverTcp, AwaitsAnUnaskedValue) {
    uint32_t value = 0;
    EXPECT_EQ(system.awaitUEI32Val(9, nullptr, 0), aErrParam);
    // An unasked packet for option 9 with four value bytes gives 0x01020304, most significant byte
    // first.
    ASSERT_TRUE(sim.send({0x06, {3, 9, 0, 1, 2, 3, 4}}));
    ASSERT_EQ(system.awaitUEI32Val(9, &value, 0), aErrNone);
    EXPECT_EQ(value, 0x01020304u);
    ASSERT_TRUE(sim.send({0x06, {3, 9, 0, 0x7F}}));
    ASSERT_EQ(system.awaitUEI32Val(0x109, &value, 0), aErrNone) << "the low 8 bits name it";
    EXPECT_EQ(value, 0x7Fu) << "widened from 8 bits";
    // 0x80 in the third byte marks an error. Its code, 21, comes back as the result.
    ASSERT_TRUE(sim.send({0x06, {3, 9, 0x80, 21}}));
    EXPECT_EQ(system.awaitUEI32Val(9, &value, 0), 21);
    // A packet for the option with no value gives aErrSize.
    ASSERT_TRUE(sim.send({0x06, {3, 9, 0}}));
    EXPECT_EQ(system.awaitUEI32Val(9, &value, 0), aErrSize);
    // Nothing is left queued, and with a wait of 0 the call gives aErrTimeout.
    EXPECT_EQ(system.awaitUEI32Val(9, &value, 0), aErrTimeout);
}

TEST_F(EntityOverTcp, I2CReadAndWrite) {
    bus->addDevice(0x50, {0xAA, 0xBB, 0xCC});
    ASSERT_EQ(i2c.setSpeed(1), aErrNone);
    uint8_t buffer[23] = {};
    uint64_t since = sim.mark();
    ASSERT_EQ(i2c.read(0x50, 2, buffer), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xAA, 0xBB}));
    // A read sends the address with its low bit set (0x51), the count, then the speed set just
    // before.
    EXPECT_EQ(requestsTo(sim, 0x06, since), (std::vector<Bytes>{{8, 0, 0x51, 2, 1}}));

    const Bytes bytes = pattern(23);
    ASSERT_EQ(i2c.write(0x50, 23, bytes.data()), aErrNone);
    auto transfers = bus->transfers();
    // The simulated bus records the earlier read and this write, in that order.
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[1].address, 0x50);
    EXPECT_EQ(transfers[1].speed, 1);
    EXPECT_EQ(transfers[1].bytes, bytes);
    ASSERT_EQ(i2c.read(0x50, 23, buffer), aErrNone);

    since = sim.mark();
    // 24 bytes is one more than a transfer takes. The call is refused locally, as the empty
    // request log below confirms.
    EXPECT_EQ(i2c.read(0x50, 24, buffer), aErrSize);
    EXPECT_EQ(i2c.write(0x50, 24, bytes.data()), aErrSize);
    EXPECT_TRUE(requestsTo(sim, 0x06, since).empty());

    EXPECT_EQ(i2c.write(0x60, 1, bytes.data()), aErrIO) << "nobody at 0x60: status 0x86";
    EXPECT_EQ(i2c.read(0x60, 1, buffer), aErrIO);
}

TEST_F(EntityOverTcp, I2CFaults) {
    bus->addDevice(0x50, {0xAA, 0xBB, 0xCC, 0xDD});
    struct Case {
        const char* what;
        bool read;
        Fault fault;
        aErr expected;
    } cases[] = {
        {"write: device error 5", false, {.error = Fault::Error::WithCode, .code = 5}, aErrBusy},
        {"write: error status without a code",
         false,
         {.error = Fault::Error::WithCode, .code = 0},
         aErrUnknown},
        {"write: reply of 4 bytes", false, {.error = Fault::Error::WithoutCode}, aErrPacket},
        {"write: silent", false, {.silent = true}, aErrTimeout},
        {"read: reply of 4 bytes", true, {.length = 4}, aErrPacket},
        {"read: fewer bytes than asked", true, {.length = 7}, aErrSize},
        {"read: another address echoed", true, {.echoOption = 0x53}, aErrTimeout},
    };
    for (Case c : cases) {
        c.fault.command = 8;
        // Faults are keyed on the address byte the request carries: 0x51 for reads, 0x50 for
        // writes.
        c.fault.option = c.read ? 0x51 : 0x50;
        c.fault.times = 1;
        bus->addFault(c.fault);
        uint8_t buffer[8];
        std::fill(std::begin(buffer), std::end(buffer), 0xEE);
        const uint8_t one = 1;
        aErr result = c.read ? i2c.read(0x50, 4, buffer) : i2c.write(0x50, 1, &one);
        EXPECT_EQ(result, c.expected) << c.what;
        // A read reply starts with 5 bytes before its data, so length 7 carries 2 of the 4 asked.
        // The two that came are copied, and the result is aErrSize. A reply of 4 bytes is short
        // even of that header and gives aErrPacket.
        if (c.fault.length == 7u) {
            EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xAA, 0xBB, 0xEE})) << "two bytes came";
        }
    }
    // The reply announces more than was asked: only what was asked is copied.
    sim.self().onRequest(match::prefix(0x06, {8, 0, 0x51}),
                         tfsim::reply(tfsim::Packet{0x06, {8, 0, 0x51, 6, 0, 1, 2, 3, 4, 5, 6}}),
                         {.times = 1});
    uint8_t two[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(i2c.read(0x50, 2, two), aErrNone);
    EXPECT_EQ(Bytes(two, two + 3), (Bytes{1, 2, 0xEE}));
}

TEST_F(EntityOverTcp, I2CSpeedAndPullups) {
    I2CClass fresh;
    // An unbound I2CClass still answers getSpeed with 0 and aErrNone, unlike the operations that
    // give aErrResource.
    uint8_t speed = 9;
    ASSERT_EQ(fresh.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
    ASSERT_EQ(i2c.setSpeed(2), aErrNone);
    // Speed 4 is refused and the stored speed stays 2.
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    ASSERT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 2) << "kept";

    uint64_t since = sim.mark();
    // Any nonzero pull-up value turns it on. The request carries 1, not 7.
    ASSERT_EQ(i2c.setPullup(7), aErrNone);
    EXPECT_EQ(bus->pullup(), std::optional<bool>(true));
    ASSERT_EQ(i2c.setPullup(0), aErrNone);
    EXPECT_EQ(bus->pullup(), std::optional<bool>(false));
    EXPECT_EQ(requestsTo(sim, 0x06, since), (std::vector<Bytes>{{8, 0, 1, 1, 2}, {8, 0, 1, 0, 2}}));
}

} // namespace
