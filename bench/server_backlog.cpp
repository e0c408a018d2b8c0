// The packet server's stream backlog, seen from its clients and from its memory: a client that
// reads slower than the module streams asks echoes and times their replies; idle clients that
// stop reading at different moments, or together, and what the server's process holds for them
// and spends on them once the stream stops; subscribers that read at full speed through bursts,
// and a reader that pauses and comes back, and what they lost. The simulated module
// is in this process (tfsim's library); the idle clients are in a child process of their own.
//   server_backlog [--phases slow,apart,together,keepup,burst,pause] [--apart-clients 200,500]
//                  [--apart-batches 1100] [--together 200] [--idle 5] [--subscribers 16,64,128]
//                  [--requests 40] [--slow-ahead 1] [--slow-buffers 0,65536]
//                  [--burst-readers 1,16] [--burst-ahead 0] [--burst-links 1,16] [--burst 2500]
//                  [--pauses 600,1400,400,2200,270,3300]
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
#include "aPacket.h"
#include "NumberedStream.h"
#include "aServer_ZeroMQ.h"
#include "tfsim/Module.h"

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// The served module's request handler answers only packets sent to this address, and every sample,
// echo and enable here carries it.
constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kEcho = 0x17;
// batchChunk gives each sample 20 data bytes and assumes the wire form adds two, so a batch is 185
// × 22 = 4070 bytes; the phases divide byte counts by this to get whole batches.
constexpr size_t kSamples = 185, kSampleBytes = 22; // one batch of 4070 bytes
// Used only in slowPhase to count the echo replies that came back faster than 2000 ms.
constexpr auto kReplyWait = 2000ms;
// The served module answers a request by sending back its own wire bytes, so the answer to these
// bytes is these same bytes; burstLinkPhase rebuilds them as a packet from the first byte as
// address and the bytes from index 2 on as its 7 data bytes.
const Bytes kEnable = {kAddress, 7, 0x5D, 0x81, 0, 0, 0, 0, 0};

// Thrown for any setup or protocol failure; main catches it through std::exception and ends the
// run with status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds one batch as a single buffer, so one sendRaw delivers all 185 samples back to back;
// Served::stream builds it once and keeps it in a static.
Bytes batchChunk() {
    Bytes chunk;
    for (size_t i = 0; i < kSamples; i++) {
        // Each sample is filled with its index, cast to a byte, so samples differ; its first three
        // bytes are then overwritten.
        Bytes data(kSampleBytes - 2, static_cast<uint8_t>(i));
        data[0] = 0x40, data[1] = 0x00, data[2] = 0x40;
        Bytes wire = tfsim::Packet{kAddress, data}.wire();
        chunk.insert(chunk.end(), wire.begin(), wire.end());
    }
    return chunk;
}

using numbered::Tally;

// The stream starts at the enable, so a batch may come ahead of its answer.
bool enableAnswered(void* socket) {
    // zmq_recv truncates longer messages but returns their full size, so a 4070-byte batch
    // arriving first gives 4070 here and is skipped, not taken for the answer.
    uint8_t reply[16];
    // The deadline is checked only between receives, so one blocking zmq_recv under the socket's
    // RCVTIMEO (10 s in idleProcess) can use up the whole 10 s.
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
        const int got = zmq_recv(socket, reply, sizeof reply, 0);
        if (got == int(kEnable.size()) && std::memcmp(reply, kEnable.data(), kEnable.size()) == 0)
            return true;
    }
    // Batches read while waiting are dropped, so no byte counting begins until the answer has been
    // read.
    return false;
}

// ---- the idle clients' process: lines on its standard input ----
//   join PORT K -> connects K DEALERs that take one message ahead, enables the stream on
//                  each and answers "ready" once all were answered
//   close       -> closes them all, answers "closed"
int idleProcess() {
    // The context's socket limit is raised because every idle client of every join stays open here
    // until a close.
    void* context = zmq_ctx_new();
    zmq_ctx_set(context, ZMQ_MAX_SOCKETS, 4096);
    std::vector<void*> sockets;
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned port = 0, count = 0;
        // Any line that doesn't parse as a join, including a malformed one, falls to the close
        // branch.
        if (std::sscanf(line, "join %u %u", &port, &count) == 2) {
            std::vector<void*> fresh;
            const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
            for (unsigned i = 0; i < count; i++) {
                void* socket = zmq_socket(context, ZMQ_DEALER);
                const int one = 1, linger = 0, wait = 10000;
                // One message ahead: each client stops taking the stream once it holds one
                // message, so what follows builds up on the server's side.
                zmq_setsockopt(socket, ZMQ_RCVHWM, &one, sizeof one);
                // Linger 0 lets close and zmq_ctx_term drop pending messages without waiting on
                // them.
                zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
                zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof wait);
                zmq_connect(socket, endpoint.c_str());
                // Every enable is sent before any answer is awaited, so all streams of one join
                // start close together.
                zmq_send(socket, kEnable.data(), kEnable.size(), 0);
                fresh.push_back(socket);
            }
            // One unanswered enable makes the whole join answer "failed", which IdleHelper::ask
            // turns into a Failure.
            bool all = true;
            for (void* socket : fresh)
                all &= enableAnswered(socket);
            // Sockets from a failed join are kept as well, so the next close still closes them.
            sockets.insert(sockets.end(), fresh.begin(), fresh.end());
            std::printf(all ? "ready\n" : "failed\n");
        } else {
            for (void* socket : sockets)
                zmq_close(socket);
            sockets.clear();
            std::printf("closed\n");
        }
        // stdout here is a pipe and so fully buffered; without the flush the parent would block in
        // fgets on an answer still in the buffer.
        std::fflush(stdout);
    }
    // Reached at end of input, which ~IdleHelper causes by closing its end of the pipe.
    zmq_ctx_term(context);
    return 0;
}

// Parent side of the line protocol with the idle-clients child: each command blocks until the
// child's one-line answer.
class IdleHelper {
  public:
    // Forked before any thread of this process starts.
    IdleHelper() {
        // in carries commands from parent to child, out carries the child's answers back.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw Failure("no pipe");
        // fork copies only the calling thread, so it has to happen before zmq, the simulator or
        // the server start threads; the child then makes its own zmq context.
        pid_ = fork();
        if (pid_ == 0) {
            // The child reads commands as its stdin and writes answers as its stdout, then closes
            // the pipe ends it doesn't use.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]), close(out[0]);
            // _exit ends the child without running the parent's static destructors or atexit
            // handlers.
            _exit(idleProcess());
        }
        // With the child's ends closed here, fgets on from_ sees end of file if the child exits,
        // and ask throws.
        close(in[0]), close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    // to_ must be closed before waitpid: the child leaves its loop only on end of input, so
    // waiting first would block forever.
    ~IdleHelper() {
        fclose(to_);
        fclose(from_);
        waitpid(pid_, nullptr, 0);
    }
    // Returns only after the child reports every new client's enable answered.
    void join(uint16_t port, int count) {
        ask("join " + std::to_string(port) + " " + std::to_string(count), "ready");
    }
    void closeAll() { ask("close", "closed"); }

  private:
    // Sends one line and reads one line; end of file or an answer not starting with the expected
    // word throws Failure with that answer in its text.
    void ask(const std::string& line, const char* answer) {
        std::fprintf(to_, "%s\n", line.c_str());
        std::fflush(to_);
        // Starts empty so the error text holds nothing when fgets fails.
        char got[64] = "";
        if (!std::fgets(got, sizeof got, from_) || std::strncmp(got, answer, std::strlen(answer)))
            throw Failure("idle clients: " + line + " answered " + got);
    }
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Points at main's one helper for the phases to use; set before any phase runs.
IdleHelper* idleHelper = nullptr;

// ---- the served module ----

class Served {
  public:
    // The handler answers packets to kAddress whose first data byte is kEcho or 0x5D with the
    // request's own wire bytes, so echoes and enables come back unchanged; other requests get
    // nothing from it.
    Served() : sim_({.address = kAddress}) {
        sim_.onRequest(
            [](const tfsim::Packet& p) {
                return p.address == kAddress && !p.data.empty() &&
                       (p.data[0] == kEcho || p.data[0] == 0x5D);
            },
            [](const tfsim::Packet& request) { return request.wire(); });
        // Each Served uses the next serial: the low 16 bits of the pid go into bits 8 to 23, e.g.
        // pid 0x12345 gives 0x5B234500, first used as 0x5B234501.
        static uint32_t serial = 0x5B000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFu) << 8;
        id_ = aLink_CreateTCPIP(++serial, htonl(INADDR_LOOPBACK), sim_.port());
        // The link must exist and the simulator must see one connection within 5 s, or
        // construction fails.
        if (!id_ || !sim_.waitForConnection(1, 5s)) throw Failure("no link to the module");
        server_ = aServer_Create(id_, 0, true);
        if (!server_ || aServer_Start(server_) != aErrNone ||
            aServer_GetPort(server_, &port_) != aErrNone)
            throw Failure("the server did not start");
    }
    // The server goes before the link it serves.
    ~Served() {
        aServer_Destroy(&server_);
        aLink_Destroy(&id_);
    }
    uint16_t port() const { return port_; }
    tfsim::Module& sim() { return sim_; }
    // The chunk is a function-local static, built on first use and shared by every Served.
    void stream(int batches) {
        static const Bytes chunk = batchChunk();
        for (int i = 0; i < batches; i++)
            if (!sim_.sendRaw(chunk)) throw Failure("the module could not send");
    }
    // Each next() is a fresh numbered batch; numberedSent is what the phases compare readers'
    // tallies against.
    void streamNumbered(int batches) {
        for (int i = 0; i < batches; i++)
            if (!sim_.sendRaw(numbered_.next())) throw Failure("the module could not send");
    }
    uint64_t numberedSent() const { return numbered_.batchesSent(); }

  private:
    tfsim::Module sim_;
    numbered::Batches numbered_{kAddress};
    uint32_t id_ = 0;
    aServer* server_ = nullptr;
    uint16_t port_ = 0;
};

// DEALERs in a context of their own, as another process's would be; each reads at full speed
// on a thread of its own and counts the bytes.
class Readers {
  public:
    // `ahead`: the messages each takes in ahead of its reads (ZMQ_RCVHWM; 0: libzmq's default)
    // with a 4 KiB socket buffer.
    Readers(uint16_t port, int count, int ahead = 0)
        : context_(zmq_ctx_new()), got_(size_t(count)), tallies_(size_t(count)) {
        // Each reader gets its own socket and thread; got_ and tallies_ are sized up front so each
        // thread owns one slot by index.
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        for (int i = 0; i < count; i++) {
            void* socket = zmq_socket(context_, ZMQ_DEALER);
            // The 100 ms receive timeout makes each thread recheck running_ and paused_ at least
            // that often, so stop() returns within about 100 ms.
            const int wait = 100, linger = 0, buffer = 4096;
            zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof wait);
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
            // With ahead 0 both options keep their defaults; otherwise the reader holds little,
            // and most of its backlog stays on the server.
            if (ahead) {
                zmq_setsockopt(socket, ZMQ_RCVHWM, &ahead, sizeof ahead);
                zmq_setsockopt(socket, ZMQ_RCVBUF, &buffer, sizeof buffer);
            }
            zmq_connect(socket, endpoint.c_str());
            sockets_.push_back(socket);
        }
        // Enables are sent and answered one socket at a time before any thread starts, so the
        // answers are consumed here and never reach got_ or the tallies.
        for (void* socket : sockets_) {
            zmq_send(socket, kEnable.data(), kEnable.size(), 0);
            if (!enableAnswered(socket)) throw Failure("a stream enable was not answered");
        }
        for (size_t i = 0; i < sockets_.size(); i++)
            threads_.emplace_back([this, i] {
                zmq_msg_t msg;
                zmq_msg_init(&msg);
                // A paused thread receives nothing, so messages build up behind it as pausePhase
                // needs.
                while (running_)
                    if (paused_)
                        std::this_thread::sleep_for(1ms);
                    else if (zmq_msg_recv(&msg, sockets_[i], 0) >= 0) {
                        // Only thread i touches tallies_[i] until stop() joins it; got_ is atomic
                        // so await and got() can read it meanwhile.
                        tallies_[i].add(static_cast<const uint8_t*>(zmq_msg_data(&msg)),
                                        zmq_msg_size(&msg));
                        got_[i] += zmq_msg_size(&msg);
                    }
                zmq_msg_close(&msg);
            });
    }
    // Threads are joined before their sockets close; a second stop() is harmless since threads_ is
    // cleared.
    ~Readers() {
        stop();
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
            // Progress by any one reader resets the quiet timer, so one stalled reader among
            // moving ones doesn't end the wait.
            if (size_t now = total(); now != before) before = now, last = Clock::now();
        }
    }

    void pause(bool on) { paused_ = on; }
    // Ends the reading; what each made of the numbered samples.
    const std::vector<Tally>& stop() {
        running_ = false;
        for (auto& t : threads_)
            t.join();
        threads_.clear();
        return tallies_;
    }

  private:
    void* context_;
    std::vector<void*> sockets_;
    std::vector<std::atomic<size_t>> got_;
    std::vector<Tally> tallies_; // each its reader's until stop()
    std::atomic<bool> running_{true}, paused_{false};
    std::vector<std::thread> threads_;
};

// Both in MiB.
struct Memory {
    double heapMiB, rssMiB;
};

// Heap in use is glibc's uordblks plus hblkhd (mmap'd blocks); resident pages are the second field
// of /proc/self/statm times the page size; both divide by 1048576.
Memory memoryNow() {
    struct mallinfo2 info = mallinfo2();
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return {static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20),
            static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20)};
}

// This process's CPU time, every thread's.
double cpuSeconds() {
    // Includes the simulator's and server's threads, which run in this process, but not the idle
    // clients, which run in the child.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- phases ----

// The module streams about 1.1 MB/s, never more than 1 MiB ahead of the full-speed reader;
// one client reads 200 batches a second (about 800 KB/s) with the system's socket buffers,
// one message ahead, and asks an echo every 500 ms once it has read for 3 s.
void slowPhase(int requests, int ahead, int buffer) {
    // The witness reads at full speed, and the streamer paces itself against it.
    Served served;
    Readers witness(served.port(), 1);
    void* context = zmq_ctx_new();
    void* slow = zmq_socket(context, ZMQ_DEALER);
    // The 5 ms receive timeout lets the loop send echoes on time even while no message comes.
    const int linger = 0, wait = 5;
    zmq_setsockopt(slow, ZMQ_RCVHWM, &ahead, sizeof ahead);
    if (buffer) zmq_setsockopt(slow, ZMQ_RCVBUF, &buffer, sizeof buffer);
    zmq_setsockopt(slow, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(slow, ZMQ_RCVTIMEO, &wait, sizeof wait);
    zmq_connect(slow, ("tcp://127.0.0.1:" + std::to_string(served.port())).c_str());
    zmq_send(slow, kEnable.data(), kEnable.size(), 0);
    std::atomic<bool> streaming{true};
    std::thread streamer([&] {
        // 200 samples of 22 wire bytes make a 4400-byte chunk; one every 4 ms is about 1.1 MB/s.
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
        // sent counts bytes handed to the module; it holds back while more than 1048576 bytes
        // ahead of the witness, checking streaming so it can still stop.
        for (size_t sent = 0; streaming; sent += chunk.size()) {
            while (streaming && sent > witness.got(0) + (1u << 20))
                std::this_thread::sleep_for(1ms);
            // A failed send ends the streamer without reporting it.
            if (!served.sim().sendRaw(chunk)) return;
            std::this_thread::sleep_for(4ms);
        }
    });
    std::vector<Clock::time_point> asked;
    std::vector<double> took;
    const auto start = Clock::now();
    // First echo after 3 s, then one every 500 ms; reads start at once.
    auto nextAsk = start + 3s, nextRead = start;
    size_t batches = 0;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    // Ends when every echo is answered, or by the break 30 s after the last one.
    while (took.size() < size_t(requests)) {
        auto now = Clock::now();
        if (asked.size() < size_t(requests) && now >= nextAsk) {
            // The echo reply is these same 5 bytes, which is how a 5-byte message is recognized;
            // the last byte is the request's index cast to a byte and isn't checked on reply.
            Bytes echo = {kAddress, 3, kEcho, 0x3A, static_cast<uint8_t>(asked.size())};
            zmq_send(slow, echo.data(), echo.size(), 0);
            asked.push_back(now);
            nextAsk += 500ms;
        }
        if (asked.size() == size_t(requests) && now - asked.back() > 30s) break;
        if (now < nextRead) {
            // Sleeps until the next read, or the next ask if one is still due, whichever comes
            // first.
            std::this_thread::sleep_until(
                asked.size() < size_t(requests) ? std::min(nextRead, nextAsk) : nextRead);
            continue;
        }
        int size = zmq_msg_recv(&msg, slow, 0);
        if (size < 0) continue;
        if (size > 8) {
            batches++;
            // Each batch moves the next read 5 ms on, giving 200 a second; the max keeps catch-up
            // credit to 50 ms, so after a 200 ms stall about 10 batches are read back to back, not
            // 40.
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
    // p50 is sorted[size/2] and the max the last element; with no replies both print 0.
    std::vector<double> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    const size_t within = size_t(
        std::count_if(took.begin(), took.end(), [](double ms) { return ms < kReplyWait.count(); }));
    std::printf(
        "slow reader (200 batches/s, %s socket buffer, %d ahead): reply p50 %.0f ms  max %.0f ms  "
        "within 2 s %zu of %d  (%zu batches read)\n",
        buffer ? (std::to_string(buffer) + " bytes").c_str() : "default", ahead,
        sorted.empty() ? 0.0 : sorted[sorted.size() / 2], sorted.empty() ? 0.0 : sorted.back(),
        within, requests, batches);
}

// Idle clients joining `apart` batches apart (or all at once), then the server's growth.
void memoryPhase(int clients, int apart, bool together, double idleSeconds) {
    // A witness reading at full speed marks how far the stream has got, so each step waits until
    // it has been delivered.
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
    // 100 batches warm up the server; malloc_trim returns freed heap to the system so the baseline
    // isn't inflated by earlier phases.
    stream(100);
    malloc_trim(0);
    const Memory before = memoryNow();
    // Together, all clients join at once and then 2500 batches follow; apart, each joins after the
    // previous one's `apart` batches, e.g. 200 clients × 1100 is 220000 batches, about 895 MB.
    if (together) {
        idleHelper->join(served.port(), clients);
        stream(2500);
    } else {
        for (int c = 0; c < clients; c++) {
            idleHelper->join(served.port(), 1);
            stream(apart);
        }
    }
    // Taken before the idle window, so it reflects the backlog, not the idle time.
    const Memory after = memoryNow();
    // The stream stops; the clients stay behind it. What the server costs now is its retries.
    double idleCpu = 0;
    if (idleSeconds > 0) {
        // After 2 s to settle, CPU seconds over the idle span become a percentage: 0.05 s over 5 s
        // gives 1.00%.
        std::this_thread::sleep_for(2s);
        const double cpu = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        idleCpu = (cpuSeconds() - cpu) / idleSeconds * 100.0;
    }
    std::printf("%d idle clients %s: heap +%.0f MiB  RSS +%.0f MiB  (witness lost %zu of %zu "
                "batches)  idle CPU %.2f%%\n",
                clients,
                together ? "stopping together"
                         : ("joining " + std::to_string(apart) + " batches apart").c_str(),
                after.heapMiB - before.heapMiB, after.rssMiB - before.rssMiB,
                (streamed - std::min(streamed, witness.got(0))) / batchBytes, streamed / batchBytes,
                idleCpu);
    // Every idle client closes, so the next phase starts without them.
    idleHelper->closeAll();
}

// Subscribers reading at full speed through 3 bursts of 256 batches; batches lost.
void keepUpPhase(int count) {
    // The readers' enables were answered in their constructor, so counting starts at zero.
    Served served;
    Readers readers(served.port(), count);
    const size_t batchBytes = kSamples * kSampleBytes;
    const size_t enabled = 0; // the enable's answer was read before the count began
    for (size_t burst = 1; burst <= 3; burst++) {
        served.stream(256);
        // Each burst waits until every reader has all bytes so far, or no reader moved for 3 s.
        readers.await(enabled + burst * 256 * batchBytes, 3000ms);
    }
    size_t lost = 0, worst = 0;
    for (size_t i = 0; i < readers.count(); i++) {
        // Whole batches per reader; the min keeps a reader with extra bytes from wrapping the
        // unsigned loss. 768 is 3 × 256.
        size_t got = (readers.got(i) - enabled) / batchBytes;
        lost += 768 - std::min<size_t>(768, got);
        worst = std::max(worst, 768 - std::min<size_t>(768, got));
    }
    std::printf("%d subscribers keeping up, 3 bursts of 256: lost %zu batches in all, at most "
                "%zu of 768 by one\n",
                count, lost, worst);
}

// Readers at full speed through 3 unpaced bursts of `batches`: batches lost (missing from the
// numbering), doubled or reordered.
void burstPhase(int count, int batches, int ahead) {
    Served served;
    Readers readers(served.port(), count, ahead);
    const size_t batchBytes = kSamples * kSampleBytes;
    for (int burst = 1; burst <= 3; burst++) {
        served.streamNumbered(batches);
        // The target is cumulative: after burst 2 it is 2 × batches × 4070 bytes.
        readers.await(size_t(burst) * size_t(batches) * batchBytes, 2000ms);
    }
    // stop() joins the threads, so the tallies are final; they are read before readers is
    // destroyed.
    const auto& tallies = readers.stop();
    uint64_t lost = 0, worst = 0, backwards = 0;
    for (const Tally& t : tallies) {
        // Missing samples are turned into whole batches by integer division, so a shortfall under
        // 185 samples counts as none.
        const uint64_t missing = (served.numberedSent() * kSamples - t.samples) / kSamples;
        lost += missing, worst = std::max(worst, missing), backwards += t.backwards;
    }
    std::printf("%d reader%s at full speed (%s), 3 bursts of %d: lost %lu batches in all, at most "
                "%lu of %lu by one; %lu samples doubled or out of order\n",
                count, count == 1 ? "" : "s",
                ahead ? (std::to_string(ahead) + " ahead").c_str() : "default buffers", batches,
                (unsigned long)lost, (unsigned long)worst, (unsigned long)served.numberedSent(),
                (unsigned long)backwards);
}

// Client links of the library (the client stream, its relay and the link's input thread)
// reading at full speed through 3 unpaced bursts: each counts the numbered samples in its
// link's filter. Batches lost, doubled or reordered.
void burstLinkPhase(int count, int batches) {
    Served served;
    // samples mirrors the tally's count in an atomic because the filter runs on the link's thread
    // while this thread polls least().
    struct Reader {
        uint32_t link = 0;
        Tally tally;
        std::atomic<uint64_t> samples{0};
    };
    // Sized once and never resized, so the Reader addresses given to the filters stay valid.
    std::vector<Reader> readers(static_cast<size_t>(count));
    auto filter = [](const aPacket* packet, void* ref) -> uint8_t {
        auto* reader = static_cast<Reader*>(ref);
        // Rebuilds the wire form, address then length then data, that Tally::add takes; the buffer
        // holds the two header bytes and up to 28 data bytes.
        uint8_t wire[2 + 28] = {packet->address, packet->length};
        std::memcpy(wire + 2, packet->data, packet->length);
        reader->tally.add(wire, size_t{2} + packet->length);
        reader->samples = reader->tally.samples;
        return 1;
    };
    for (Reader& reader : readers) {
        // Polls every 1 ms until the link reports status 2 or 5 s pass; a link that never reaches
        // it isn't rejected here.
        reader.link = aLink_CreateClient(htonl(INADDR_LOOPBACK), served.port(), 0);
        if (!reader.link) throw Failure("no client link");
        for (auto until = Clock::now() + 5s;
             aLink_GetStatus(reader.link) != 2 && Clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        // Installed before the enable, so its answer and every batch pass through the filter.
        aLink_InstallUserPacketFilter(reader.link, filter, &reader);
        // Address kAddress, length 7 and data from kEnable's third byte on.
        aPacket* enable =
            aPacket_CreateWithData(kAddress, uint8_t(kEnable.size() - 2), kEnable.data() + 2);
        aLink_PutPacket(reader.link, enable);
        aPacket_Destroy(&enable);
    }
    // A fixed 500 ms is allowed for the answers; nothing checks that they came.
    std::this_thread::sleep_for(500ms); // the enables answered
    // The fewest samples counted by any one link.
    auto least = [&] {
        uint64_t fewest = UINT64_MAX;
        for (const Reader& reader : readers)
            fewest = std::min<uint64_t>(fewest, reader.samples);
        return fewest;
    };
    // Each burst waits until every link has every sample sent so far, or the slowest link made no
    // progress for 2 s.
    for (int burst = 1; burst <= 3; burst++) {
        served.streamNumbered(batches);
        uint64_t seen = least();
        for (auto last = Clock::now();
             least() < served.numberedSent() * kSamples && Clock::now() - last < 2s;
             std::this_thread::sleep_for(5ms))
            if (least() != seen) seen = least(), last = Clock::now();
    }
    uint64_t lost = 0, worst = 0, backwards = 0;
    for (Reader& reader : readers) {
        // The filter is removed before the final count and the link's destruction, so it stops
        // writing to the Reader.
        aLink_InstallUserPacketFilter(reader.link, nullptr, nullptr);
        const uint64_t missing = (served.numberedSent() * kSamples - reader.samples) / kSamples;
        lost += missing, worst = std::max(worst, missing), backwards += reader.tally.backwards;
        aLink_Destroy(&reader.link);
    }
    std::printf("%d client link%s at full speed, 3 bursts of %d: lost %lu batches in all, at most "
                "%lu of %lu by one; %lu samples doubled or out of order\n",
                count, count == 1 ? "" : "s", batches, (unsigned long)lost, (unsigned long)worst,
                (unsigned long)served.numberedSent(), (unsigned long)backwards);
}

// A reader taking one message ahead pauses for `pause` while the module streams `rate`
// batches a second, then reads at full speed while the module streams on for 2 s: lost.
void pausePhase(int rate, std::chrono::milliseconds pause) {
    Served served;
    Readers reader(served.port(), 1, 1);
    // Every 10 ms tick tops the total since base up to rate × elapsed time including this tick: at
    // 600 batches/s the first tick sends 6 and after 100 ms the due count is base + 66; the min
    // sends none when already ahead.
    auto streamFor = [&](std::chrono::milliseconds span) {
        const auto start = Clock::now();
        const uint64_t base = served.numberedSent();
        for (auto tick = start; tick < start + span; tick += 10ms) {
            std::this_thread::sleep_until(tick);
            const auto due =
                base + uint64_t(std::chrono::duration<double>(tick - start + 10ms).count() * rate);
            served.streamNumbered(int(due - std::min(due, served.numberedSent())));
        }
    };
    const size_t batchBytes = kSamples * kSampleBytes;
    streamFor(500ms);
    reader.pause(true);
    // Counted in whole batches once the pause is set.
    const size_t had = reader.got(0) / batchBytes;
    streamFor(pause);
    // The min keeps it from wrapping should had exceed what was sent.
    const uint64_t behind = served.numberedSent() - std::min<uint64_t>(served.numberedSent(), had);
    reader.pause(false);
    streamFor(2000ms);
    // Waits for the reader to reach every batch sent, or for 2 s without progress.
    reader.await(served.numberedSent() * batchBytes, 2000ms);
    const auto& tallies = reader.stop();
    std::printf("reader pausing %.1f s at %d batches/s (%lu behind at its return): lost %lu of %lu "
                "batches, %lu samples doubled or out of order\n",
                double(pause.count()) / 1000.0, rate, (unsigned long)behind,
                (unsigned long)((served.numberedSent() * kSamples - tallies[0].samples) / kSamples),
                (unsigned long)served.numberedSent(), (unsigned long)tallies[0].backwards);
}

// Splits on commas with atoi: a non-number gives 0, ",2" gives 0 and 2, "1," gives just 1, and an
// empty text gives no entries.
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
    std::string phases = "slow,apart,together,keepup,burst,pause";
    std::vector<int> apartClients = {200, 500}, subscribers = {16, 64, 128}, burstReaders = {1, 16},
                     burstLinks = {1, 16}, burstAhead = {0};
    int apart = 1100, together = 200, requests = 40, ahead = 1, burst = 2500;
    double idleSeconds = 5;
    std::vector<int> pauses = {600, 1400, 400, 2200, 270, 3300}, slowBuffers = {0, 65536};
    // Options come in flag and value pairs; a trailing flag without a value is ignored.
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
        else if (option == "--idle")
            idleSeconds = std::atof(argv[i + 1]);
        else if (option == "--slow-buffers")
            slowBuffers = numbers(argv[i + 1]);
        else if (option == "--burst-readers")
            burstReaders = numbers(argv[i + 1]);
        else if (option == "--burst-ahead")
            burstAhead = numbers(argv[i + 1]);
        else if (option == "--burst-links")
            burstLinks = numbers(argv[i + 1]);
        else if (option == "--burst")
            burst = std::atoi(argv[i + 1]);
        else if (option == "--pauses")
            pauses = numbers(argv[i + 1]);
        else {
            std::fprintf(stderr, "server_backlog: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Constructed before any Served or Readers, since its constructor forks and must do so before
    // threads start.
    IdleHelper helper; // before any thread
    idleHelper = &helper;
    ::signal(SIGPIPE, SIG_IGN);
    try {
        // Phases are chosen by substring, so any text containing "burst" runs both the reader and
        // the client-link burst runs.
        if (phases.find("slow") != std::string::npos)
            for (int buffer : slowBuffers)
                slowPhase(requests, ahead, buffer);
        if (phases.find("apart") != std::string::npos)
            for (int clients : apartClients)
                memoryPhase(clients, apart, false, idleSeconds);
        if (phases.find("together") != std::string::npos)
            memoryPhase(together, 0, true, idleSeconds);
        if (phases.find("keepup") != std::string::npos)
            for (int count : subscribers)
                keepUpPhase(count);
        if (phases.find("burst") != std::string::npos) {
            for (int readAhead : burstAhead)
                for (int count : burstReaders)
                    burstPhase(count, burst, readAhead);
            // Client-link bursts run after every reader-ahead and reader-count combination.
            for (int count : burstLinks)
                burstLinkPhase(count, burst);
        }
        // Pauses are read as rate and milliseconds pairs: the defaults are 600 batches/s for 1.4
        // s, 400 for 2.2 s and 270 for 3.3 s; an odd last entry is ignored.
        if (phases.find("pause") != std::string::npos)
            for (size_t p = 0; p + 1 < pauses.size(); p += 2)
                pausePhase(pauses[p], std::chrono::milliseconds(pauses[p + 1]));
    } catch (const std::exception& e) {
        // The first failure ends the run and skips every later phase.
        std::fprintf(stderr, "server_backlog: %s\n", e.what());
        return 1;
    }
    return 0;
}
