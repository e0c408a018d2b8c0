// The packet server's stream backlog, seen from its clients and from its memory: a client that
// reads slower than the module streams asks echoes and times their replies; idle clients that
// stop reading at different moments, or together, and what the server's process holds for them;
// subscribers that read at full speed through bursts, and what they lost. The simulated module
// is in this process (tfsim's library); the idle clients are in a child process of their own.
//   server_backlog [--phases slow,apart,together,keepup] [--apart-clients 200,500]
//                  [--apart-batches 1100] [--together 200] [--subscribers 16,64,128]
//                  [--requests 40] [--slow-ahead 1]
// Reading the output: bench/README.md.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aServer_ZeroMQ.h"
#include "tfsim/Module.h"

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kEcho = 0x17;
constexpr size_t kSamples = 185, kSampleBytes = 22; // one batch of 4070 bytes
constexpr auto kReplyWait = 2000ms;
const Bytes kEnable = {kAddress, 7, 0x5D, 0x81, 0, 0, 0, 0, 0};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Bytes batchChunk() {
    Bytes chunk;
    for (size_t i = 0; i < kSamples; i++) {
        Bytes data(kSampleBytes - 2, static_cast<uint8_t>(i));
        data[0] = 0x40, data[1] = 0x00, data[2] = 0x40;
        Bytes wire = tfsim::Packet{kAddress, data}.wire();
        chunk.insert(chunk.end(), wire.begin(), wire.end());
    }
    return chunk;
}

// The stream starts at the enable, so a batch may come ahead of its answer.
bool enableAnswered(void* socket) {
    uint8_t reply[16];
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
        const int got = zmq_recv(socket, reply, sizeof reply, 0);
        if (got == int(kEnable.size()) && std::memcmp(reply, kEnable.data(), kEnable.size()) == 0)
            return true;
    }
    return false;
}

// ---- the idle clients' process: lines on its standard input ----
//   join PORT K -> connects K DEALERs that take one message ahead, enables the stream on
//                  each and answers "ready" once all were answered
//   close       -> closes them all, answers "closed"
int idleProcess() {
    void* context = zmq_ctx_new();
    zmq_ctx_set(context, ZMQ_MAX_SOCKETS, 4096);
    std::vector<void*> sockets;
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned port = 0, count = 0;
        if (std::sscanf(line, "join %u %u", &port, &count) == 2) {
            std::vector<void*> fresh;
            const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
            for (unsigned i = 0; i < count; i++) {
                void* socket = zmq_socket(context, ZMQ_DEALER);
                const int one = 1, linger = 0, wait = 10000;
                zmq_setsockopt(socket, ZMQ_RCVHWM, &one, sizeof one);
                zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
                zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof wait);
                zmq_connect(socket, endpoint.c_str());
                zmq_send(socket, kEnable.data(), kEnable.size(), 0);
                fresh.push_back(socket);
            }
            bool all = true;
            for (void* socket : fresh)
                all &= enableAnswered(socket);
            sockets.insert(sockets.end(), fresh.begin(), fresh.end());
            std::printf(all ? "ready\n" : "failed\n");
        } else {
            for (void* socket : sockets)
                zmq_close(socket);
            sockets.clear();
            std::printf("closed\n");
        }
        std::fflush(stdout);
    }
    zmq_ctx_term(context);
    return 0;
}

class IdleHelper {
  public:
    // Forked before any thread of this process starts.
    IdleHelper() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw Failure("no pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]), close(out[0]);
            _exit(idleProcess());
        }
        close(in[0]), close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~IdleHelper() {
        fclose(to_);
        fclose(from_);
        waitpid(pid_, nullptr, 0);
    }
    void join(uint16_t port, int count) {
        ask("join " + std::to_string(port) + " " + std::to_string(count), "ready");
    }
    void closeAll() { ask("close", "closed"); }

  private:
    void ask(const std::string& line, const char* answer) {
        std::fprintf(to_, "%s\n", line.c_str());
        std::fflush(to_);
        char got[64] = "";
        if (!std::fgets(got, sizeof got, from_) || std::strncmp(got, answer, std::strlen(answer)))
            throw Failure("idle clients: " + line + " answered " + got);
    }
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

IdleHelper* idleHelper = nullptr;

// ---- the served module ----

class Served {
  public:
    Served() : sim_({.address = kAddress}) {
        sim_.onRequest(
            [](const tfsim::Packet& p) {
                return p.address == kAddress && !p.data.empty() &&
                       (p.data[0] == kEcho || p.data[0] == 0x5D);
            },
            [](const tfsim::Packet& request) { return request.wire(); });
        static uint32_t serial = 0x5B000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFu) << 8;
        id_ = aLink_CreateTCPIP(++serial, htonl(INADDR_LOOPBACK), sim_.port());
        if (!id_ || !sim_.waitForConnection(1, 5s)) throw Failure("no link to the module");
        server_ = aServer_Create(id_, 0, true);
        if (!server_ || aServer_Start(server_) != aErrNone ||
            aServer_GetPort(server_, &port_) != aErrNone)
            throw Failure("the server did not start");
    }
    ~Served() {
        aServer_Destroy(&server_);
        aLink_Destroy(&id_);
    }
    uint16_t port() const { return port_; }
    tfsim::Module& sim() { return sim_; }
    void stream(int batches) {
        static const Bytes chunk = batchChunk();
        for (int i = 0; i < batches; i++)
            if (!sim_.sendRaw(chunk)) throw Failure("the module could not send");
    }

  private:
    tfsim::Module sim_;
    uint32_t id_ = 0;
    aServer* server_ = nullptr;
    uint16_t port_ = 0;
};

// DEALERs in a context of their own, as another process's would be; each reads at full speed
// on a thread of its own and counts the bytes.
class Readers {
  public:
    Readers(uint16_t port, int count) : context_(zmq_ctx_new()), got_(size_t(count)) {
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        for (int i = 0; i < count; i++) {
            void* socket = zmq_socket(context_, ZMQ_DEALER);
            const int wait = 100, linger = 0;
            zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof wait);
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
            zmq_connect(socket, endpoint.c_str());
            sockets_.push_back(socket);
        }
        for (void* socket : sockets_) {
            zmq_send(socket, kEnable.data(), kEnable.size(), 0);
            if (!enableAnswered(socket)) throw Failure("a stream enable was not answered");
        }
        for (size_t i = 0; i < sockets_.size(); i++)
            threads_.emplace_back([this, i] {
                zmq_msg_t msg;
                zmq_msg_init(&msg);
                while (running_)
                    if (zmq_msg_recv(&msg, sockets_[i], 0) >= 0) got_[i] += zmq_msg_size(&msg);
                zmq_msg_close(&msg);
            });
    }
    ~Readers() {
        running_ = false;
        for (auto& t : threads_)
            t.join();
        for (void* socket : sockets_)
            zmq_close(socket);
        zmq_ctx_term(context_);
    }
    size_t got(size_t i) const { return got_[i]; }
    size_t count() const { return sockets_.size(); }
    size_t total() const {
        size_t sum = 0;
        for (const auto& g : got_)
            sum += g;
        return sum;
    }
    // Waits until every reader has `bytes`, or none made progress for `quiet`.
    void await(size_t bytes, std::chrono::milliseconds quiet = 1000ms) const {
        size_t before = total();
        for (auto last = Clock::now(); Clock::now() - last < quiet;
             std::this_thread::sleep_for(5ms)) {
            bool all = true;
            for (const auto& g : got_)
                all &= g >= bytes;
            if (all) return;
            if (size_t now = total(); now != before) before = now, last = Clock::now();
        }
    }

  private:
    void* context_;
    std::vector<void*> sockets_;
    std::vector<std::atomic<size_t>> got_;
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

struct Memory {
    double heapMiB, rssMiB;
};

Memory memoryNow() {
    struct mallinfo2 info = mallinfo2();
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return {static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20),
            static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20)};
}

// ---- phases ----

// The module streams about 1.1 MB/s, never more than 1 MiB ahead of the full-speed reader;
// one client reads 200 batches a second (about 800 KB/s) with the system's socket buffers,
// one message ahead, and asks an echo every 500 ms once it has read for 3 s.
void slowPhase(int requests, int ahead) {
    Served served;
    Readers witness(served.port(), 1);
    void* context = zmq_ctx_new();
    void* slow = zmq_socket(context, ZMQ_DEALER);
    const int linger = 0, wait = 5;
    zmq_setsockopt(slow, ZMQ_RCVHWM, &ahead, sizeof ahead);
    zmq_setsockopt(slow, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(slow, ZMQ_RCVTIMEO, &wait, sizeof wait);
    zmq_connect(slow, ("tcp://127.0.0.1:" + std::to_string(served.port())).c_str());
    zmq_send(slow, kEnable.data(), kEnable.size(), 0);
    std::atomic<bool> streaming{true};
    std::thread streamer([&] {
        const Bytes chunk = [] {
            Bytes c;
            for (int i = 0; i < 200; i++) {
                Bytes data(20, static_cast<uint8_t>(i));
                data[0] = 0x40, data[1] = 0x00, data[2] = 0x40;
                Bytes wire = tfsim::Packet{kAddress, data}.wire();
                c.insert(c.end(), wire.begin(), wire.end());
            }
            return c;
        }();
        for (size_t sent = 0; streaming; sent += chunk.size()) {
            while (streaming && sent > witness.got(0) + (1u << 20))
                std::this_thread::sleep_for(1ms);
            if (!served.sim().sendRaw(chunk)) return;
            std::this_thread::sleep_for(4ms);
        }
    });
    std::vector<Clock::time_point> asked;
    std::vector<double> took;
    const auto start = Clock::now();
    auto nextAsk = start + 3s, nextRead = start;
    size_t batches = 0;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (took.size() < size_t(requests)) {
        auto now = Clock::now();
        if (asked.size() < size_t(requests) && now >= nextAsk) {
            Bytes echo = {kAddress, 3, kEcho, 0x3A, static_cast<uint8_t>(asked.size())};
            zmq_send(slow, echo.data(), echo.size(), 0);
            asked.push_back(now);
            nextAsk += 500ms;
        }
        if (asked.size() == size_t(requests) && now - asked.back() > 30s) break;
        if (now < nextRead) {
            std::this_thread::sleep_until(
                asked.size() < size_t(requests) ? std::min(nextRead, nextAsk) : nextRead);
            continue;
        }
        int size = zmq_msg_recv(&msg, slow, 0);
        if (size < 0) continue;
        if (size > 8) {
            batches++;
            nextRead = std::max(nextRead + 5ms, Clock::now() - 50ms);
        } else if (size == 5 && took.size() < asked.size()) {
            took.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - asked[took.size()])
                    .count());
        }
    }
    zmq_msg_close(&msg);
    streaming = false;
    streamer.join();
    zmq_close(slow);
    zmq_ctx_term(context);
    std::vector<double> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    const size_t within = size_t(
        std::count_if(took.begin(), took.end(), [](double ms) { return ms < kReplyWait.count(); }));
    std::printf(
        "slow reader (200 batches/s, default buffers, %d ahead): reply p50 %.0f ms  max %.0f ms  "
        "within 2 s %zu of %d  (%zu batches read)\n",
        ahead, sorted.empty() ? 0.0 : sorted[sorted.size() / 2],
        sorted.empty() ? 0.0 : sorted.back(), within, requests, batches);
}

// Idle clients joining `apart` batches apart (or all at once), then the server's growth.
void memoryPhase(int clients, int apart, bool together) {
    Served served;
    Readers witness(served.port(), 1);
    const size_t batchBytes = kSamples * kSampleBytes;
    size_t streamed = 0;
    // A build whose fan-out falls behind loses batches before they reach any client, and the
    // witness then waits for the quiet instead.
    auto stream = [&](int batches) {
        served.stream(batches);
        streamed += size_t(batches) * batchBytes;
        witness.await(streamed, 300ms);
    };
    stream(100);
    malloc_trim(0);
    const Memory before = memoryNow();
    if (together) {
        idleHelper->join(served.port(), clients);
        stream(2500);
    } else {
        for (int c = 0; c < clients; c++) {
            idleHelper->join(served.port(), 1);
            stream(apart);
        }
    }
    const Memory after = memoryNow();
    std::printf("%d idle clients %s: heap +%.0f MiB  RSS +%.0f MiB  (witness lost %zu of %zu "
                "batches)\n",
                clients,
                together ? "stopping together"
                         : ("joining " + std::to_string(apart) + " batches apart").c_str(),
                after.heapMiB - before.heapMiB, after.rssMiB - before.rssMiB,
                (streamed - std::min(streamed, witness.got(0))) / batchBytes,
                streamed / batchBytes);
    idleHelper->closeAll();
}

// Subscribers reading at full speed through 3 bursts of 256 batches; batches lost.
void keepUpPhase(int count) {
    Served served;
    Readers readers(served.port(), count);
    const size_t batchBytes = kSamples * kSampleBytes;
    const size_t enabled = 0; // the enable's answer was read before the count began
    for (size_t burst = 1; burst <= 3; burst++) {
        served.stream(256);
        readers.await(enabled + burst * 256 * batchBytes, 3000ms);
    }
    size_t lost = 0, worst = 0;
    for (size_t i = 0; i < readers.count(); i++) {
        size_t got = (readers.got(i) - enabled) / batchBytes;
        lost += 768 - std::min<size_t>(768, got);
        worst = std::max(worst, 768 - std::min<size_t>(768, got));
    }
    std::printf("%d subscribers keeping up, 3 bursts of 256: lost %zu batches in all, at most "
                "%zu of 768 by one\n",
                count, lost, worst);
}

std::vector<int> numbers(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p;) {
        out.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (!p) break;
        p++;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::string phases = "slow,apart,together,keepup";
    std::vector<int> apartClients = {200, 500}, subscribers = {16, 64, 128};
    int apart = 1100, together = 200, requests = 40, ahead = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--phases")
            phases = argv[i + 1];
        else if (option == "--apart-clients")
            apartClients = numbers(argv[i + 1]);
        else if (option == "--apart-batches")
            apart = std::atoi(argv[i + 1]);
        else if (option == "--together")
            together = std::atoi(argv[i + 1]);
        else if (option == "--subscribers")
            subscribers = numbers(argv[i + 1]);
        else if (option == "--requests")
            requests = std::atoi(argv[i + 1]);
        else if (option == "--slow-ahead")
            ahead = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "server_backlog: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    IdleHelper helper; // before any thread
    idleHelper = &helper;
    ::signal(SIGPIPE, SIG_IGN);
    try {
        if (phases.find("slow") != std::string::npos) slowPhase(requests, ahead);
        if (phases.find("apart") != std::string::npos)
            for (int clients : apartClients)
                memoryPhase(clients, apart, false);
        if (phases.find("together") != std::string::npos) memoryPhase(together, 0, true);
        if (phases.find("keepup") != std::string::npos)
            for (int count : subscribers)
                keepUpPhase(count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server_backlog: %s\n", e.what());
        return 1;
    }
    return 0;
}
