// What other callers waiting for packets cost the one a packet is for: at a FIFO, the time from a
// put to the return of the caller that began to wait last, behind 0 to 64 callers whose
// predicates reject it, a burst of puts for one caller beside them, and a 0 ms wait whose
// packet is queued; on a Link over loopback TCP, one round trip (a one-byte get of the
// simulated module, in this process) alone and beside threads waiting in receiveUEI for
// replies that never come. p50 and p99 of all repetitions.
//   reply_waiters [--samples N] [--reps R] [--ahead 0,16,64] [--trips N] [--beside 32]
//                 [--burst 1000]
// Reading the output: bench/README.md.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "BenchCommon.h"
#include "Link.h"
#include "Module.h"
#include "autoGen_SystemClass_CPP.h"
#include "packetfifo.h"
#include "tfsim/Module.h"
#include "tfsim/SystemEntity.h"

using namespace Keldoran::Tessaform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kBallast = 0; // queued for good: every first look offers it

struct Options {
    int samples = 2000;
    int reps = 3;
    std::vector<int> ahead{0, 16, 64};
    int trips = 2000;
    int beside = 32;
    int burst = 1000;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--ahead") {
            o.ahead = parseList(value);
            continue;
        }
        int* number = flag == "--samples"  ? &o.samples
                      : flag == "--reps"   ? &o.reps
                      : flag == "--trips"  ? &o.trips
                      : flag == "--beside" ? &o.beside
                      : flag == "--burst"  ? &o.burst
                                           : nullptr;
        if (!number) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
        *number = std::atoi(value);
    }
    return o;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// ---- the FIFO ----

std::vector<double> sPutMicros; // how long each put took its caller

struct Looker {
    std::atomic<bool> looked{false};
};

// Notes the caller's first look (the ballast), so the put comes after the caller waits.
bool sRejects(const aPacket* packet, const void* ref) {
    if (packet->data[0] == kBallast)
        const_cast<Looker*>(static_cast<const Looker*>(ref))->looked = true;
    return false;
}

bool sWantsTarget(const aPacket* packet, const void* ref) {
    if (packet->data[0] == kBallast)
        const_cast<Looker*>(static_cast<const Looker*>(ref))->looked = true;
    return packet->data[0] == 1;
}

// A FIFO with the ballast queued and `ahead` callers waiting on it whose predicates reject
// every packet; they leave with the FIFO.
class Crowd {
  public:
    explicit Crowd(int ahead) : fifo_(aPacketFifo_Create()) {
        const uint8_t ballast = kBallast;
        aPacket* packet = aPacket_CreateWithData(0x02, 1, &ballast);
        aPacketFifo_Put(fifo_, packet);
        aPacket_Destroy(&packet);
        const aPacketFifoId id = fifo_;
        for (int i = 0; i < ahead; i++) {
            lookers_.push_back(std::make_unique<Looker>());
            Looker* looker = lookers_.back().get();
            others_.emplace_back([this, id, looker] {
                while (!stop_) {
                    aPacket* got = aPacketFifo_AwaitFirst(id, sRejects, looker, 60'000);
                    if (got) aPacket_Destroy(&got);
                }
            });
            while (!looker->looked)
                std::this_thread::yield();
        }
    }
    ~Crowd() {
        stop_ = true;
        aPacketFifo_Destroy(&fifo_);
        for (std::thread& t : others_)
            t.join();
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    aPacketFifoId id() const { return fifo_; }
    // A full FIFO (a caller slower than the puts) is waited out.
    void put(uint8_t tag) const {
        aPacket* packet = aPacket_CreateWithData(0x02, 1, &tag);
        while (aPacketFifo_Put(fifo_, packet) == aErrOverrun)
            std::this_thread::yield();
        aPacket_Destroy(&packet);
    }

  private:
    aPacketFifoId fifo_;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Looker>> lookers_;
    std::vector<std::thread> others_;
};

// Microseconds from each put to the return of the caller behind `ahead` others; empty when a
// wait failed.
std::vector<double> fifoRun(int ahead, int samples) {
    Crowd crowd(ahead);
    const aPacketFifoId id = crowd.id();
    const uint8_t wanted = 1;
    aPacket* packet = nullptr;
    std::vector<double> out;
    std::atomic<Clock::rep> putAt{0};
    for (int s = 0; s < samples; s++) {
        Looker target;
        double micros = -1;
        std::thread waiter([&] {
            aPacket* got = aPacketFifo_AwaitFirst(id, sWantsTarget, &target, 10'000);
            const Clock::rep now = Clock::now().time_since_epoch().count();
            if (got) {
                micros = static_cast<double>(now - putAt.load()) / 1000.0;
                aPacket_Destroy(&got);
            }
        });
        while (!target.looked)
            std::this_thread::yield();
        packet = aPacket_CreateWithData(0x02, 1, &wanted);
        putAt = Clock::now().time_since_epoch().count();
        aPacketFifo_Put(id, packet);
        sPutMicros.push_back(
            static_cast<double>(Clock::now().time_since_epoch().count() - putAt.load()) / 1000.0);
        aPacket_Destroy(&packet);
        waiter.join();
        if (micros < 0) return {};
        out.push_back(micros);
    }
    return out;
}

// Milliseconds from the first of `packets` puts, back to back, to the last taken by one caller
// that awaits each in turn, beside `ahead` others; negative when a wait failed.
double burstRun(int ahead, int packets) {
    Crowd crowd(ahead);
    Looker target;
    std::atomic<int> taken{0};
    Clock::time_point last;
    std::thread waiter([&] {
        for (int n = 0; n < packets; n++) {
            aPacket* got = aPacketFifo_AwaitFirst(crowd.id(), sWantsTarget, &target, 10'000);
            if (!got) return;
            aPacket_Destroy(&got);
            taken++;
        }
        last = Clock::now();
    });
    while (!target.looked)
        std::this_thread::yield();
    const Clock::time_point first = Clock::now();
    for (int n = 0; n < packets; n++)
        crowd.put(1);
    waiter.join();
    if (taken < packets) return -1;
    return std::chrono::duration<double, std::milli>(last - first).count();
}

// Microseconds a 0 ms wait takes to return the packet queued for it just before, while the
// `ahead` others, asleep until then, wake to judge it; empty when one came back without it.
std::vector<double> zeroWaitRun(int ahead, int samples) {
    Crowd crowd(ahead);
    std::vector<double> out;
    for (int s = 0; s < samples; s++) {
        std::this_thread::sleep_for(std::chrono::microseconds(500)); // the others asleep again
        crowd.put(1); // they wake to judge it as the caller comes
        Looker caller;
        const Clock::time_point begin = Clock::now();
        aPacket* got = aPacketFifo_AwaitFirst(crowd.id(), sWantsTarget, &caller, 0);
        const double micros =
            std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        if (!got) return {};
        aPacket_Destroy(&got);
        out.push_back(micros);
    }
    return out;
}

// ---- the floor ----

// What waking threads costs this machine with nothing else: `threads` threads, each asleep on a
// futex word of its own, woken as a tree (every woken thread wakes the next three, as the FIFO's
// waiters do), from the first wake to the last thread running. Every waiter must run its
// predicate on its own thread, so no FIFO can serve the last of N + 1 waiters faster.
struct alignas(64) Bare {
    std::atomic<uint32_t> word{0};
};

void bareWait(Bare& b, uint32_t seen) {
    while (b.word.load() == seen)
        syscall(SYS_futex, &b.word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void bareWake(Bare& b) {
    b.word.fetch_add(1);
    syscall(SYS_futex, &b.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

std::vector<double> floorRun(int threads, int samples) {
    const size_t count = static_cast<size_t>(threads);
    std::vector<Bare> sleepers(count);
    Bare done;
    std::atomic<size_t> cursor{0};
    std::atomic<int> remaining{0};
    std::atomic<Clock::rep> lastAt{0};
    std::atomic<bool> stop{false};
    const auto fan = [&] {
        for (int k = 0; k < 3; k++) {
            const size_t at = cursor.fetch_add(1);
            if (at >= count) return;
            bareWake(sleepers[at]);
        }
    };
    std::vector<std::thread> pool;
    for (size_t i = 0; i < count; i++)
        pool.emplace_back([&, i] {
            // The next sample begins only once every thread has counted this one.
            for (uint32_t seen = 0;;) {
                bareWait(sleepers[i], seen);
                seen = sleepers[i].word.load();
                if (stop) return;
                fan();
                if (remaining.fetch_sub(1) == 1) {
                    lastAt = Clock::now().time_since_epoch().count();
                    bareWake(done);
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // all asleep
    std::vector<double> out;
    for (int s = 0; s < samples; s++) {
        const uint32_t before = done.word.load();
        remaining = threads;
        cursor = 0;
        const Clock::rep begin = Clock::now().time_since_epoch().count();
        fan();
        bareWait(done, before);
        out.push_back(static_cast<double>(lastAt.load() - begin) / 1000.0);
    }
    stop = true;
    for (Bare& b : sleepers)
        bareWake(b);
    for (std::thread& t : pool)
        t.join();
    return out;
}

// ---- the Link ----

// Round trips in microseconds; false when one failed.
bool trips(Module& module, int count, std::vector<double>& out) {
    SystemClass system;
    system.init(&module, 0);
    for (int i = 0; i < count + 10; i++) {
        uint8_t address = 0;
        const Clock::time_point begin = Clock::now();
        if (system.getModule(&address) != aErrNone || address != kAddress) return false;
        const double micros =
            std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        if (i >= 10) out.push_back(micros);
    }
    return true;
}

// One repetition: round trips alone, then beside `beside` threads waiting for replies to a
// request never made; the waiters go with the link.
bool linkRun(uint16_t port, int count, int beside, std::vector<double>& alone,
             std::vector<double>& crowded) {
    Module module{kAddress};
    if (!connectOverLoopback(module, port, 0x5B000002, kAddress)) return false;
    Link* link = module.getLink();
    Link::Waits waits = link->getWaits();
    waits.replyMs = 60'000;
    link->setWaits(waits);
    bool ok = trips(module, count, alone);
    std::vector<std::thread> waiting;
    for (int i = 0; i < beside; i++)
        waiting.emplace_back([link] {
            uei u{};
            u.module = kAddress;
            u.command = 3;
            u.option = 99; // never asked
            link->receiveUEI(kAddress, 3, 99, 0, &u);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all in their waits
    ok = ok && trips(module, count, crowded);
    module.disconnect();
    for (std::thread& t : waiting)
        t.join();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    bool ok = true;
    std::printf("FIFO: a put to the return of the caller behind N others, %d samples x %d reps\n",
                o.samples, o.reps);
    std::printf("ahead    p50 us    p99 us   p50/lone   put p50 us   floor p50 us   p99 us\n");
    double lone = 0;
    for (int ahead : o.ahead) {
        std::vector<double> all;
        for (int rep = 0; rep < o.reps; rep++) {
            std::vector<double> got = fifoRun(ahead, o.samples);
            if (got.empty()) ok = false;
            all.insert(all.end(), got.begin(), got.end());
        }
        const double p50 = percentile(all, 0.5);
        if (ahead == 0) lone = p50;
        const std::vector<double> bare = floorRun(ahead + 1, o.samples);
        std::printf("%5d  %8.1f  %8.1f   %8.2f   %10.1f   %12.1f %8.1f\n", ahead, p50,
                    percentile(all, 0.99), lone > 0 ? p50 / lone : 0.0, percentile(sPutMicros, 0.5),
                    percentile(bare, 0.5), percentile(bare, 0.99));
        sPutMicros.clear();
    }
    if (o.burst > 0) {
        std::printf("FIFO: %d packets put back to back for one caller beside N others, %d reps\n",
                    o.burst, o.reps);
        std::printf("beside   p50 ms    max ms   p50/alone   0 ms wait p50 us   p99 us\n");
        double alone = 0;
        for (int ahead : o.ahead) {
            std::vector<double> bursts;
            for (int rep = 0; rep < o.reps; rep++) {
                const double ms = burstRun(ahead, o.burst);
                if (ms < 0) ok = false;
                bursts.push_back(ms);
            }
            const std::vector<double> zero = zeroWaitRun(ahead, o.samples / 4 + 1);
            if (zero.empty()) ok = false;
            const double p50 = percentile(bursts, 0.5);
            if (ahead == 0) alone = p50;
            std::printf("%6d  %8.2f  %8.2f   %9.2f   %16.1f %8.1f\n", ahead, p50,
                        percentile(bursts, 1.0), alone > 0 ? p50 / alone : 0.0,
                        percentile(zero, 0.5), percentile(zero, 0.99));
        }
    }
    if (o.trips > 0) {
        tfsim::Module sim{tfsim::Config{.address = kAddress}};
        sim.add(std::make_shared<tfsim::SystemEntity>(tfsim::Identity{.module = kAddress}));
        std::vector<double> alone, crowded;
        for (int rep = 0; rep < o.reps; rep++)
            ok = linkRun(sim.port(), o.trips, o.beside, alone, crowded) && ok;
        std::printf("Link round trip over TCP, %d trips x %d reps\n", o.trips, o.reps);
        std::printf("beside   p50 us    p99 us   p50/alone\n");
        const double p50 = percentile(alone, 0.5);
        std::printf("%6d  %8.1f  %8.1f   %8.2f\n", 0, p50, percentile(alone, 0.99), 1.0);
        std::printf("%6d  %8.1f  %8.1f   %8.2f\n", o.beside, percentile(crowded, 0.5),
                    percentile(crowded, 0.99), p50 > 0 ? percentile(crowded, 0.5) / p50 : 0.0);
    }
    if (!ok) std::printf("SOME WAITS OR ROUND TRIPS FAILED\n");
    return ok ? 0 : 1;
}
