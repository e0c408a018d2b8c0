// Programs that end with a subscribed Link open (or one of static storage, ended by the static
// destructors) while its stream callback keeps calling into the library, by returning from
// main, by exit() from main or from the callback: the library's threads must find what they
// use still there while the static destructors run, so the program exits cleanly (status 0;
// under the sanitizers, no report). A child that the program forks meanwhile and that calls
// exit() must leave its parent's links alone and exit cleanly too. Whether a run crashes
// depends on where the exit meets the threads, so each way is run many times.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "tfsim/Module.h"
#include "tfsim/StreamEmitter.h"
#include "tfsim/StreamEntity.h"
#include "tfsim/SystemEntity.h"

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr int kRuns = 12;
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizingThreads = true;
#else
constexpr bool kSanitizingThreads = false;
#endif
// The sanitizers cannot follow threads made after a multi-threaded fork: ThreadSanitizer's
// record of the parent's threads clashes with the child's new ones, and AddressSanitizer's
// allocator may have been locked by a parent's thread at the fork.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kThreadsAfterFork = false;
#else
constexpr bool kThreadsAfterFork = true;
#endif

struct ChildRun {
    std::optional<int> status;
    std::string output;
};

// The simulated module a program's Link streams from.
struct StreamingModule {
    explicit StreamingModule(uint32_t serial) {
        // A shared link's server learns the module's address and model from it.
        sim.add(std::make_shared<tfsim::SystemEntity>(
            tfsim::Identity{.module = kAddress, .model = 13, .serial = serial}));
        auto streams = sim.add(std::make_shared<tfsim::StreamEntity>(kAddress));
        streams->addSource({.command = 3, .option = 7, .index = 0});
        streams->addSource({.command = 3, .option = 8, .index = 0});
        emitter = std::make_unique<tfsim::StreamEmitter>(sim, *streams);
        emitter->setRate(2000);
    }
    tfsim::Module sim{tfsim::Config{.address = kAddress}};
    std::unique_ptr<tfsim::StreamEmitter> emitter; // after the module, so it stops first
};

// `child`: what the program's forked children do; "own" gives them a module of their own.
ChildRun runChild(const char* mode, const char* kept, const char* how, uint32_t serial,
                  const char* child = "exit") {
    StreamingModule module(serial);
    std::vector<std::string> args{
        std::to_string(module.sim.port()), std::to_string(serial), mode, kept, how, child};
    std::optional<StreamingModule> childsModule;
    if (std::string(child) == "own" || std::string(child) == "keep") {
        childsModule.emplace(serial + 0x1000u);
        args.push_back(std::to_string(childsModule->sim.port()));
        args.push_back(std::to_string(serial + 0x1000u));
    }
    ChildRun run;
    tftest::ChildProcess program(EXIT_CHILD_PROGRAM, args);
    while (auto line = program.readLine(60s))
        run.output += *line + "\n";
    run.status = program.finish(30s);
    return run;
}

void expectCleanRuns(const char* kept, const char* mode, const char* how, int runs,
                     const char* child = "exit") {
    for (int i = 0; i < runs; i++) {
        SCOPED_TRACE(testing::Message() << kept << ", " << mode << ", " << how << ", child "
                                        << child << ", run " << i);
        const ChildRun run =
            runChild(mode, kept, how, 0x5C000100u + static_cast<uint32_t>(i), child);
        ASSERT_TRUE(run.status.has_value()) << "did not end; it said:\n" << run.output;
        EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0)
            << "wait status " << *run.status << "; it said:\n"
            << run.output;
        EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
        if (::testing::Test::HasFailure()) return;
    }
}

} // namespace

TEST(ExitWithLinksOpen, ProgramsExitCleanly) {
    // A Link left open, or one of static storage that the static destructors end.
    for (const char* kept : {"open", "static"})
        for (const char* mode : {"unshared", "shared"})
            for (const char* how : {"return", "exit", "callback"}) {
                expectCleanRuns(kept, mode, how, how == std::string("return") ? kRuns : kRuns / 3);
                if (HasFailure()) return;
            }
}

TEST(ExitWithLinksOpen, AForkedChildThatCallsExitLeavesItsParentsLinksAlone) {
    for (const char* mode : {"shared", "unshared"}) {
        expectCleanRuns("open", mode, "fork", kRuns);
        if (HasFailure()) return;
    }
}

// The parent holds its Link in an object that a child destroys too: a static one, one a
// global unique_ptr holds, or one the child deletes. The child must forget the parent's link
// without stopping it (its threads are not in the child, its sockets are the parent's), and
// the parent's Link must go on exchanging after each child.
TEST(ExitWithLinksOpen, AForkedChildForgetsTheLinksItsParentMadeWhateverItDoes) {
    struct Case {
        const char* kept;
        const char* child;
        bool childThreads; // the child makes threads of its own
    };
    const Case cases[] = {
        {"static", "exit", false},  {"static", "return", false}, {"static", "thread", true},
        {"static", "_exit", false}, {"static", "drop", false},   {"static", "own", true},
        {"unique", "exit", false},  {"unique", "drop", false},   {"unique", "own", true},
        {"open", "drop", false},    {"open", "keep", true},      {"static", "keep", true},
    };
    for (const Case& c : cases) {
        if (!kThreadsAfterFork && c.childThreads) continue;
        for (const char* mode : {"unshared", "shared"}) {
            expectCleanRuns(c.kept, mode, "fork", kSanitizingThreads ? 2 : kRuns / 4, c.child);
            if (HasFailure()) return;
        }
    }
}
