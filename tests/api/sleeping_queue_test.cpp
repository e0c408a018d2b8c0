// The ring whose consumer sleeps when it runs dry: the consumer's sleep against a producer's
// push or a stopper's wake at every point of it, played out one operation at a time on a
// stand-in for the futex word, and one producer and one consumer thread on the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "SleepingQueue.h"

using Keldoran::SleepingQueue;
using namespace std::chrono_literals;

namespace {

// One run of the consumer's sleep with the other side's whole step (a push, or a stop and
// its wake) put before the consumer's operation on the flag numbered `at`, or, when the
// consumer reaches its wait first, while it sleeps there. A futex wait returns only for a
// notify given while it sleeps; one that nothing will give any more is a lost wake-up.
struct Interleaving {
    int at = 0;
    std::function<void()> step;
    int seen = 0;            // the consumer's flag operations so far
    bool stepped = false;    // the step has run
    bool inStep = false;     // the flag operations now are the step's
    bool asleep = false;     // the consumer is in its wait
    bool stepAsleep = false; // the step ran while the consumer was in its wait
    int wakes = 0;           // notifies given while the consumer was in its wait
    int notifies = 0;        // every notify
    bool lost = false;

    void before() {
        if (inStep || stepped || seen++ != at) return;
        run();
    }
    void run() {
        inStep = true;
        step();
        inStep = false;
        stepped = true;
        stepAsleep = asleep;
    }
};

Interleaving* gRun = nullptr;

struct ScheduledFlag {
    int value;
    explicit ScheduledFlag(int v) : value(v) {}
    int load() {
        gRun->before();
        return value;
    }
    void store(int v) {
        gRun->before();
        value = v;
    }
    int exchange(int v) {
        gRun->before();
        return std::exchange(value, v);
    }
    void notify_one() {
        gRun->before();
        gRun->notifies++;
        if (gRun->asleep) gRun->wakes++;
    }
    void wait(int old) {
        gRun->before();
        if (value != old) return;
        gRun->asleep = true;
        if (!gRun->stepped) gRun->run();
        gRun->asleep = false;
        if (gRun->wakes > 0)
            gRun->wakes--;
        else
            gRun->lost = true; // would sleep for ever: return, so that the run ends
    }
};

using ScheduledQueue = SleepingQueue<int, ScheduledFlag>;

// Runs the consumer's sleep with the step at every point in turn; each run's checks get the
// queue and the stop flag.
void everyInterleaving(
    const std::function<void(ScheduledQueue&, bool&)>& step,
    const std::function<void(ScheduledQueue&, bool, const Interleaving&)>& check) {
    for (int at = 0;; at++) {
        SCOPED_TRACE(testing::Message() << "the step before the consumer's flag operation " << at);
        ScheduledQueue queue(8);
        bool stop = false;
        Interleaving run{.at = at, .step = [&] { step(queue, stop); }};
        gRun = &run;
        queue.sleepUntilQueued([&stop] { return stop; });
        gRun = nullptr;
        ASSERT_TRUE(run.stepped);
        EXPECT_FALSE(run.lost) << "the consumer slept through the step";
        check(queue, stop, run);
        // Once the step comes while the consumer sleeps, every later point is the same.
        if (run.stepAsleep) break;
    }
}

} // namespace

TEST(SleepingQueue, APushAtAnyPointOfTheSleepEndsIt) {
    everyInterleaving(
        [](ScheduledQueue& queue, bool&) { ASSERT_TRUE(queue.push(1)); },
        [](ScheduledQueue& queue, bool, const Interleaving&) { EXPECT_FALSE(queue.empty()); });
}

TEST(SleepingQueue, AStopAndItsWakeAtAnyPointOfTheSleepEndIt) {
    everyInterleaving(
        [](ScheduledQueue& queue, bool& stop) {
            stop = true;
            queue.wake();
        },
        [](ScheduledQueue& queue, bool stop, const Interleaving&) {
            EXPECT_TRUE(queue.empty());
            EXPECT_TRUE(stop);
        });
}

// The producer makes its system call once per sleep: later pushes of the same sleep, and
// pushes while the consumer is awake, notify nobody.
TEST(SleepingQueue, OneWakePerSleepNotPerPush) {
    everyInterleaving(
        [](ScheduledQueue& queue, bool&) {
            for (int i = 0; i < 3; i++)
                ASSERT_TRUE(queue.push(i));
        },
        [](ScheduledQueue& queue, bool, const Interleaving& run) {
            EXPECT_LE(run.notifies, 1);
            Interleaving awake{.at = -1};
            gRun = &awake;
            int out = -1;
            while (queue.pop(&out)) {
            }
            EXPECT_TRUE(queue.push(4));
            gRun = nullptr;
            EXPECT_EQ(awake.notifies, 0);
        });
}

// On the real futex word, with the consumer running dry often: nothing is lost or reordered.
// A producer held at a full ring for a long time (a consumer asleep for good) gives up; it
// ends with a stop and wakes until the consumer is done, so the run ends whatever the sleep
// does. The interleavings above are what tell a lost wake-up every time; ThreadSanitizer
// watches this one.
TEST(SleepingQueue, OneProducerAndASleepingConsumerKeepEveryElementInOrder) {
    constexpr int kCount = 20000;
    SleepingQueue<int> queue(16);
    std::atomic<bool> stop{false};
    std::atomic<bool> drained{false};
    std::thread producer([&] {
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        for (int i = 0; i < kCount;) {
            if (!queue.push(i)) {
                if (std::chrono::steady_clock::now() > giveUp) break;
                std::this_thread::yield();
                continue;
            }
            if (++i % 64 == 0) std::this_thread::yield();
        }
        stop = true;
        while (!drained.load()) {
            queue.wake();
            std::this_thread::sleep_for(1ms);
        }
    });
    int expected = 0;
    bool ordered = true;
    for (;;) {
        int out = -1;
        if (queue.pop(&out)) {
            ordered = ordered && out == expected;
            expected++;
            continue;
        }
        if (stop.load() && queue.empty()) {
            drained = true;
            break;
        }
        queue.sleepUntilQueued([&stop] { return stop.load(); });
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
    EXPECT_TRUE(ordered);
}
