// The packet server under load: client links in several threads and processes, each with
// many requests in flight, every reply checked to come back to the client that asked; and a
// server in another process (served_module) found by loopback discovery.
#include <arpa/inet.h>
#include <czmq.h>
#include <malloc.h>
#include <dirent.h>
#include <sys/wait.h>

#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DiscoveryCollect.h"
#include "LinkFixture.h"
#include "ServedLoad.h"
#include "StreamBatches.h"
#include "TestNetwork.h"
#include "aServerInternal.h"
#include "aServer_ZeroMQ.h"
#include "discover.h"

using namespace linktest;
using servedload::ECHO;
using servedload::MODULE;
using servedload::Tally;
using tftest::ChildProcess;
namespace match = tfsim::match;

namespace {

constexpr int REQUESTS = 1000;
constexpr int WINDOW = 8;
// Sanitizer builds are many times slower; nothing here is timed, the limits only stop a hang.
constexpr auto PROGRAM_WAIT = 30s;
constexpr auto LOAD_WAIT = 180s;

testing::AssertionResult cleanRun(const Tally& t, int requests = REQUESTS) {
    if (t.clean(requests)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "answered " << t.answered << " of " << requests << ", lost " << t.lost
           << ", misrouted " << t.misrouted << ", wrong " << t.wrong;
}

bool exitedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A client of the server in a process of its own (served_module client): ready once its
// link runs, then it sends its load when go() says so.
class ChildClient {
  public:
    ChildClient(uint16_t port, uint8_t tag)
        : program_(SERVED_MODULE_PROGRAM,
                   {"client", "--port", std::to_string(port), "--tag", std::to_string(tag),
                    "--requests", std::to_string(REQUESTS), "--window", std::to_string(WINDOW)}) {}

    bool ready() { return program_.readLine(PROGRAM_WAIT) == "ready"; }
    bool go() { return program_.writeLine("go"); }
    // Its tally, and whether it then left with status 0.
    std::optional<Tally> result() {
        auto line = program_.readLine(LOAD_WAIT);
        Tally t;
        if (!line || !servedload::parse(line->c_str(), t)) return std::nullopt;
        return t;
    }
    std::optional<int> finish() { return program_.finish(30s); }

  private:
    ChildProcess program_;
};

// Runs the load on every client link in a thread of its own and in every child client, all
// let go at the same moment; tags are 1, 2, ... in that order.
void loadTogether(const std::vector<uint32_t>& links, std::vector<ChildClient*> children) {
    for (auto* child : children)
        ASSERT_TRUE(child->ready()) << "a child client never got its link running";
    std::vector<Tally> tallies(links.size());
    std::latch start(static_cast<std::ptrdiff_t>(links.size() + 1));
    std::vector<std::thread> threads;
    for (size_t c = 0; c < links.size(); c++)
        threads.emplace_back([&, c] {
            start.arrive_and_wait();
            tallies[c] = servedload::run(links[c], static_cast<uint8_t>(c + 1), REQUESTS, WINDOW);
        });
    start.arrive_and_wait();
    for (auto* child : children)
        EXPECT_TRUE(child->go());
    for (auto& t : threads)
        t.join();
    for (size_t c = 0; c < links.size(); c++)
        EXPECT_TRUE(cleanRun(tallies[c])) << "client link " << c + 1 << " of this process";
    for (size_t c = 0; c < children.size(); c++) {
        auto tally = children[c]->result();
        ASSERT_TRUE(tally) << "child client " << c + 1 << " reported nothing";
        EXPECT_TRUE(cleanRun(*tally)) << "child client " << c + 1;
        EXPECT_TRUE(exitedCleanly(children[c]->finish())) << "child client " << c + 1;
    }
}

// How often consecutive echo requests at the module came from different clients.
int clientChanges(const std::vector<tfsim::Received>& received) {
    int changes = 0;
    int last = -1;
    for (const auto& r : received) {
        if (r.packet.data.size() != 28 || r.packet.data[0] != ECHO) continue;
        if (last >= 0 && r.packet.data[1] != last) changes++;
        last = r.packet.data[1];
    }
    return changes;
}

class ServerLoad : public SimLink {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connect());
        sim->onRequest(match::prefix(MODULE, {ECHO}), echo());
        server = aServer_Create(id, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    }
    void TearDown() override {
        for (auto& link : links)
            aLink_Destroy(&link);
        if (server) {
            EXPECT_EQ(aServer_Destroy(&server), aErrNone);
        }
        SimLink::TearDown();
    }
    void makeClientLinks(size_t count) {
        for (size_t i = 0; i < count; i++) {
            links.push_back(aLink_CreateClient(loopback(), port, 0));
            ASSERT_NE(links.back(), 0u);
        }
    }
    size_t echoesAtModule() const {
        size_t n = 0;
        for (const auto& r : sim->received())
            n += r.packet.address == MODULE && !r.packet.data.empty() && r.packet.data[0] == ECHO;
        return n;
    }

    aServer* server = nullptr;
    uint16_t port = 0;
    std::vector<uint32_t> links;
};

TEST_F(ServerLoad, FourClientLinksInThreadsEachGetEveryReplyOfTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(makeClientLinks(4));
    loadTogether(links, {});
    EXPECT_EQ(echoesAtModule(), 4u * REQUESTS) << "each request reaches the module once";
    EXPECT_GT(clientChanges(sim->received()), 3) << "the clients' requests never interleaved";
}

TEST_F(ServerLoad, AClientInAnotherProcessSharesTheLoad) {
    ASSERT_NO_FATAL_FAILURE(makeClientLinks(3));
    ChildClient other(port, 4);
    loadTogether(links, {&other});
    EXPECT_EQ(echoesAtModule(), 4u * REQUESTS);
}

// What this process's allocator has handed out and not taken back: the server's queues and
// their messages among it. Independent of what else the machine does.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t liveHeapBytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Clients in a process of their own that enable streaming and then read nothing
// (served_module idle).
class IdleClients {
  public:
    IdleClients(uint16_t port, int count)
        : program_(SERVED_MODULE_PROGRAM,
                   {"idle", "--port", std::to_string(port), "--clients", std::to_string(count)}) {}
    bool ready() { return program_.readLine(LOAD_WAIT) == "ready"; }

  private:
    ChildProcess program_;
};

void streamBatches(tfsim::Module& sim, int count) {
    streambatches::streamBatches(sim, MODULE, count);
}

// Reads what comes until nothing did for half a second; the bytes read.
size_t readUntilQuiet(zsock_t* socket) {
    zsock_set_rcvtimeo(socket, 500);
    size_t bytes = 0;
    while (zframe_t* frame = zframe_recv(socket)) {
        bytes += zframe_size(frame);
        zframe_destroy(&frame);
    }
    return bytes;
}

// A streaming client of the test's that reads at full speed whenever the test reads it; once
// it has had a first stream, the server's sockets and queues have their first allocations.
zsock_t* streamingWitness(uint16_t port, tfsim::Module& sim) {
    zsock_t* witness = zsock_new(ZMQ_DEALER);
    EXPECT_EQ(zsock_connect(witness, "tcp://127.0.0.1:%u", unsigned{port}), 0);
    const std::vector<uint8_t> enable = {MODULE, 7, 0x5D, 0x81, 0, 0, 0, 0, 0};
    zframe_t* frame = zframe_new(enable.data(), enable.size());
    EXPECT_EQ(zframe_send(&frame, witness, 0), 0);
    EXPECT_GT(readUntilQuiet(witness), 0u) << "the stream enable was not answered";
    streamBatches(sim, 100);
    readUntilQuiet(witness);
    return witness;
}

// Clients that enable streaming and then read nothing cost the server a bounded amount each,
// however much the module streams: the ROUTER queues at most 1024 messages for a client, and
// every client's queue shares one copy of each batch.
TEST_F(ServerLoad, ClientsThatStopReadingTheStreamCostBoundedMemory) {
    constexpr int SLOW = 200, BATCHES = 2500;
    // Copying every batch into each queue would take about 4 MiB a client.
    constexpr size_t BOUND = 128u << 20;
    sim->onRequest(match::prefix(MODULE, {0x5D}), echo());
    IdleClients slow(port, SLOW);
    ASSERT_TRUE(slow.ready()) << "the idle clients never got their streams";
    zsock_t* witness = nullptr;
    ASSERT_NO_FATAL_FAILURE(witness = streamingWitness(port, *sim));
    const size_t before = liveHeapBytes();
    ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, BATCHES));
    // Once the witness has had the stream, every slow client has been offered it.
    EXPECT_GT(readUntilQuiet(witness), 0u);
    const size_t after = liveHeapBytes();
    EXPECT_LT(after - std::min(after, before), BOUND)
        << "the server holds " << ((after - before) >> 20) << " MiB more for " << SLOW
        << " clients that read nothing";
    zsock_destroy(&witness);
}

// Clients that stop reading at different moments hold no batches of their own: the stream's
// backlog is one, shared, and each client holds no more than its window at the server. Each
// joins well after the one before has been offered more than it could ever hold.
TEST_F(ServerLoad, ClientsThatStopReadingAtDifferentMomentsCostBoundedMemory) {
    constexpr int CLIENTS = 36, APART = 1100;
    // Every client holding batches of its own would take about 4 MiB each, and more than this.
    constexpr size_t BOUND = 64u << 20;
    sim->onRequest(match::prefix(MODULE, {0x5D}), echo());
    zsock_t* witness = nullptr;
    ASSERT_NO_FATAL_FAILURE(witness = streamingWitness(port, *sim));
    const size_t before = liveHeapBytes();
    std::vector<std::unique_ptr<IdleClients>> idle;
    for (int c = 0; c < CLIENTS; c++) {
        idle.push_back(std::make_unique<IdleClients>(port, 1));
        ASSERT_TRUE(idle.back()->ready()) << "idle client " << c << " never got its stream";
        ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, APART));
        // Once the witness has had them, every idle client has been offered them.
        EXPECT_GT(readUntilQuiet(witness), 0u);
    }
    const size_t after = liveHeapBytes();
    EXPECT_LT(after - std::min(after, before), BOUND)
        << "the server holds " << ((after - before) >> 20) << " MiB more for " << CLIENTS
        << " clients that stopped reading at different moments";
    zsock_destroy(&witness);
}

// Client links of the library, each reading the stream at full speed in its filter on its
// input thread, lose no batch at the server through long bursts, and get what they get once
// and in order: the server refills a client's window as soon as libzmq tells of room, not on a
// timer. (A client link's relay drops what its own input thread falls too far behind to take,
// as on a host too busy for them: that loss is the client's, and not counted here.)
TEST_F(ServerLoad, ClientLinksAtFullSpeedLoseNoBatchOfLongBursts) {
    constexpr int LINKS = 4, BURSTS = 3, BURST = 2500;
    sim->onRequest(match::prefix(MODULE, {0x5D}), echo());
    struct Reader {
        numbered::Tally tally; // the link's input thread's
        std::atomic<uint64_t> samples{0};
    };
    std::vector<Reader> readers(LINKS);
    auto count = [](const aPacket* packet, void* ref) -> uint8_t {
        auto* reader = static_cast<Reader*>(ref);
        uint8_t wire[2 + 28] = {packet->address, packet->length};
        std::copy(packet->data, packet->data + packet->length, wire + 2);
        const uint64_t before = reader->tally.samples;
        reader->tally.add(wire, size_t{2} + packet->length);
        reader->samples = reader->tally.samples;
        return reader->tally.samples != before; // replies are the link's
    };
    ASSERT_NO_FATAL_FAILURE(makeClientLinks(LINKS));
    for (size_t i = 0; i < links.size(); i++) {
        ASSERT_TRUE(eventually([&] { return aLink_GetStatus(links[i]) == 2; }, 10s));
        ASSERT_EQ(aLink_InstallUserPacketFilter(links[i], count, &readers[i]), aErrNone);
        const uint8_t enable[] = {0x5D, 0x81, 0, 0, 0, 0, 0};
        aPacket* packet = aPacket_CreateWithData(MODULE, sizeof(enable), enable);
        ASSERT_EQ(aLink_PutPacket(links[i], packet), aErrNone);
        aPacket_Destroy(&packet);
        aPacket* answer = aLink_AwaitPacket(links[i], 10000);
        ASSERT_NE(answer, nullptr) << "the stream enable was not answered";
        aPacket_Destroy(&answer);
    }
    auto least = [&] {
        uint64_t fewest = UINT64_MAX;
        for (const Reader& reader : readers)
            fewest = std::min<uint64_t>(fewest, reader.samples);
        return fewest;
    };
    numbered::Batches stream(MODULE);
    for (int burst = 0; burst < BURSTS; burst++) {
        ASSERT_NO_FATAL_FAILURE(streambatches::sendNumbered(*sim, stream, BURST));
        const uint64_t all = stream.batchesSent() * streambatches::SAMPLES_PER_BATCH;
        using Clock = std::chrono::steady_clock;
        for (auto last = Clock::now(); least() < all && Clock::now() - last < 3s;) {
            const uint64_t before = least();
            std::this_thread::sleep_for(10ms);
            if (least() != before) last = Clock::now();
        }
    }
    for (uint32_t link : links) // the counts are read once the filters are off
        ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
    for (size_t i = 0; i < readers.size(); i++) {
        EXPECT_GT(readers[i].tally.samples, 0u) << "client link " << i;
        EXPECT_EQ(readers[i].tally.backwards, 0u) << "client link " << i;
    }
    const auto loss = tfserver::streamLoss(server);
    EXPECT_EQ(loss.unsent, 0u);
    EXPECT_EQ(loss.missed.size(), size_t{LINKS});
    for (const auto& [identity, missed] : loss.missed)
        EXPECT_EQ(missed, 0u) << "a client link lost batches at the server";
}

// The times this process's threads have blocked and been woken so far: an idle thread that
// wakes on a timer counts one each time.
uint64_t wakeUps() {
    uint64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return total;
}

double wakeUpsPerSecond(std::chrono::seconds span) {
    const uint64_t before = wakeUps();
    std::this_thread::sleep_for(span);
    return static_cast<double>(wakeUps() - before) / static_cast<double>(span.count());
}

// Clients that stopped reading with stream batches waiting for them keep an idle server idle:
// the server offers each its backlog again ever more rarely while it takes nothing, and learns
// of room from libzmq, not from trying. Counted in wake-ups, which a busy host does not change.
TEST_F(ServerLoad, AnIdleServerWithFiveHundredStoppedClientsStaysIdle) {
    constexpr int STOPPED = 500;
    // Timers of the stopped clients' retries every 16 ms would add 60 a second; the limit of
    // about one a second, and the grid that keeps them together, add one or two.
    constexpr double BOUND = 10;
    sim->onRequest(match::prefix(MODULE, {0x5D}), echo());
    zsock_t* witness = nullptr;
    ASSERT_NO_FATAL_FAILURE(witness = streamingWitness(port, *sim));
    const double idle = wakeUpsPerSecond(3s);
    IdleClients stopped(port, STOPPED);
    ASSERT_TRUE(stopped.ready()) << "the stopped clients never got their streams";
    // Far more than each client's window and socket buffers take.
    ASSERT_NO_FATAL_FAILURE(streamBatches(*sim, 200));
    EXPECT_GT(readUntilQuiet(witness), 0u);
    std::this_thread::sleep_for(3s); // the retries have backed off
    const double withStopped = wakeUpsPerSecond(5s);
    EXPECT_LT(withStopped - idle, BOUND)
        << idle << " wake-ups a second idle, " << withStopped << " with " << STOPPED
        << " stopped clients behind the stream";
    zsock_destroy(&witness);
}

uint32_t nextChildSerial() {
    static uint32_t low = 0;
    return 0x5E000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFu) << 8 | (low++ & 0xFFu);
}

// served_module serve in a process of its own: the module, its TCP/IP link and the server.
class ServedModuleProcess : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TEST_NAMESPACE();
        serial = nextChildSerial();
        program = std::make_unique<ChildProcess>(
            SERVED_MODULE_PROGRAM,
            std::vector<std::string>{"serve", "--serial", std::to_string(serial), "--model",
                                     std::to_string(MODEL)});
        auto line = program->readLine(PROGRAM_WAIT);
        ASSERT_TRUE(line) << "served_module said nothing";
        ASSERT_EQ(std::sscanf(line->c_str(), "port %hu", &port), 1) << *line;
    }
    void TearDown() override {
        for (auto& link : links)
            aLink_Destroy(&link);
    }

    static constexpr uint8_t MODEL = 0x2A;
    uint32_t serial = 0;
    uint16_t port = 0;
    std::unique_ptr<ChildProcess> program;
    std::vector<uint32_t> links;
};

TEST_F(ServedModuleProcess, IsFoundByLoopbackDiscoveryAndServesAClientLink) {
    disctest::Seen seen;
    aDiscovery_EnumerateModules(AWEAVE_TCPIP, disctest::collect, &seen, 0);
    const linkSpec* found = nullptr;
    for (const auto& spec : seen.specs)
        if (spec.serialNumber == serial) found = &spec;
    ASSERT_NE(found, nullptr) << seen.specs.size() << " servers found, not this one";
    EXPECT_EQ(found->type, AWEAVE_TCPIP);
    EXPECT_EQ(found->model, MODEL);
    EXPECT_EQ(found->moduleAddress, MODULE);
    EXPECT_EQ(found->t.ip.ipAddress, loopback());
    EXPECT_EQ(found->t.ip.ipPort, port);

    links.push_back(
        aLink_CreateClient(found->t.ip.ipAddress, static_cast<uint16_t>(found->t.ip.ipPort), 0));
    ASSERT_NE(links.back(), 0u);
    EXPECT_TRUE(cleanRun(servedload::run(links.back(), 1, 50, 1), 50));
    aLink_Destroy(&links.back());
    // SIGTERM is how a user stops it: the server and link go down cleanly.
    program->signal(SIGTERM);
    EXPECT_TRUE(exitedCleanly(program->finish(30s)));
}

TEST_F(ServedModuleProcess, ClientsInThisProcessAndTwoOthersShareItsModule) {
    for (int i = 0; i < 2; i++) {
        links.push_back(aLink_CreateClient(loopback(), port, 0));
        ASSERT_NE(links.back(), 0u);
    }
    ChildClient third(port, 3), fourth(port, 4);
    loadTogether(links, {&third, &fourth});
    for (auto& link : links)
        aLink_Destroy(&link);
    // Its input closing ends it too.
    EXPECT_TRUE(exitedCleanly(program->finish(30s)));
}

} // namespace
