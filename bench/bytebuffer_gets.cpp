// Concurrent byte-buffer gets on one Link: a fixed number of gets of one size, shared out
// among 1 to N threads, each thread on an option of its own, against the simulated module in
// this process over loopback TCP. Wall time per run; the median and the spread of the reps.
//   bytebuffer_gets [--gets N] [--bytes B] [--reps R] [--threads 1,2,4,8,16]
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

#include "BenchCommon.h"
#include "Module.h"
#include "autoGen_SystemClass_CPP.h"
#include "tfsim/Module.h"
#include "tfsim/SystemEntity.h"

using namespace Keldoran::Tessaform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kFirstOption = 40; // 16 options of 6 bits, clear of the system entity's own

struct Options {
    int gets = 1600;
    size_t bytes = 300;
    int reps = 3;
    std::vector<int> threads{1, 2, 4, 8, 16};
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--gets")
            o.gets = std::atoi(argv[i + 1]);
        else if (flag == "--bytes")
            o.bytes = static_cast<size_t>(std::atol(argv[i + 1]));
        else if (flag == "--reps")
            o.reps = std::atoi(argv[i + 1]);
        else if (flag == "--threads")
            o.threads = parseList(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return o;
}

// One run: `threads` threads share `gets` gets; false when any get failed or came back wrong.
bool run(Module& module, const std::vector<std::vector<uint8_t>>& values, int threads, int gets,
         double* seconds) {
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            SystemClass system;
            system.init(&module, 0);
            const auto option = static_cast<uint8_t>(kFirstOption + t);
            const std::vector<uint8_t>& want = values[static_cast<size_t>(t)];
            std::vector<uint8_t> got(want.size());
            for (int i = t; i < gets; i += threads) {
                size_t n = 0;
                const aErr result = system.getUEIBytes(option, got.data(), got.size(), &n);
                if (result != aErrNone || n != want.size() || got != want) {
                    if (bad++ == 0)
                        std::fprintf(stderr, "get of option %d: %d, %zu bytes\n", option,
                                     static_cast<int>(result), n);
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return bad == 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const int most = *std::max_element(o.threads.begin(), o.threads.end());
    tfsim::Module sim{tfsim::Config{.address = kAddress}};
    auto table =
        sim.add(std::make_shared<tfsim::SystemEntity>(tfsim::Identity{.module = kAddress}));
    std::vector<std::vector<uint8_t>> values;
    for (int t = 0; t < most; t++) {
        std::vector<uint8_t> value(o.bytes);
        for (size_t i = 0; i < value.size(); i++)
            value[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(t));
        table->defineBytes({.command = 3, .option = static_cast<uint8_t>(kFirstOption + t)}, value,
                           o.bytes);
        values.push_back(std::move(value));
    }
    Module module{kAddress};
    if (!connectOverLoopback(module, sim.port(), 0x5B000001, kAddress)) {
        std::fprintf(stderr, "no link to the simulator\n");
        return 1;
    }
    std::printf("%d gets of %zu bytes, %d reps\n", o.gets, o.bytes, o.reps);
    std::printf("threads   median s   min s   max s\n");
    bool ok = true;
    for (int threads : o.threads) {
        std::vector<double> times;
        for (int rep = 0; rep < o.reps; rep++) {
            double seconds = 0;
            ok = run(module, values, threads, o.gets, &seconds) && ok;
            times.push_back(seconds);
        }
        std::sort(times.begin(), times.end());
        std::printf("%7d   %8.3f   %5.3f   %5.3f\n", threads, times[times.size() / 2],
                    times.front(), times.back());
    }
    if (!ok) std::printf("SOME GETS FAILED OR CAME BACK WRONG\n");
    return ok ? 0 : 1;
}
