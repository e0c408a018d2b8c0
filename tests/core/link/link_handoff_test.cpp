// Which thread writes a link's packets, and what ends the pipes' waits at a stop, over a
// scripted in-memory transport.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Holders.h"
#include "LinkFixture.h"
#include "aLink.h"

using namespace std::chrono_literals;
using tftest::makePacket;

namespace {

// Reads: what the module answered; an idle read waits readWait for it unless woken (as a
// socket's poll would). Writes: recorded with the writing thread; they fail while failing is
// set. A module address other than 0 answers each sync packet written with that address.
struct ScriptedTransport {
    struct Write {
        std::thread::id thread;
        std::vector<uint8_t> bytes;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Write> writes;
    bool failing = false;
    bool woken = false;
    std::chrono::milliseconds readWait{20};
    uint8_t module = 0;
    std::deque<uint8_t> answers;

    static ScriptedTransport& of(void* ref) { return *static_cast<ScriptedTransport*>(ref); }
    static aErr get(uint8_t* byte, void* ref) {
        ScriptedTransport& self = of(ref);
        std::unique_lock lock(self.mutex);
        self.changed.wait_for(lock, self.readWait,
                              [&] { return self.woken || !self.answers.empty(); });
        if (std::exchange(self.woken, false) || self.answers.empty()) return aErrNotReady;
        *byte = self.answers.front();
        self.answers.pop_front();
        return aErrNone;
    }
    static void wake(void* ref) {
        ScriptedTransport& self = of(ref);
        std::lock_guard lock(self.mutex);
        self.woken = true;
        self.changed.notify_all();
    }
    static aErr write(const uint8_t* data, size_t length, void* ref) {
        ScriptedTransport& self = of(ref);
        std::lock_guard lock(self.mutex);
        self.writes.push_back({std::this_thread::get_id(), {data, data + length}});
        // Whole packets only: a pooled batch holds several.
        for (size_t at = 0; at + 1 < length; at += 2u + data[at + 1])
            if (self.module != 0 && data[at] == 0xAD && data[at + 1] == 0)
                self.answers.insert(self.answers.end(), {self.module, 0});
        self.changed.notify_all();
        return self.failing ? aErrWrite : aErrNone;
    }
    static aErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
    static aErr remove(void*) { return aErrNone; }

    // A link over this transport; its wake operation only when asked for.
    uint32_t link(bool wakeable) {
        aStream* stream = aStream_Create(get, put, write, remove, this);
        if (wakeable) aStream_SetWakeProc(stream, wake);
        return aLink_Create(stream);
    }
    // The thread that wrote the count-th write (from 1), once it has happened.
    std::optional<std::thread::id> writer(size_t count) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 5s, [&] { return writes.size() >= count; })) return {};
        return writes[count - 1].thread;
    }
    void setFailing(bool on) {
        std::lock_guard lock(mutex);
        failing = on;
    }
};

} // namespace

// A caller's packet goes out on the caller's own thread when nothing is queued, so a round
// trip costs one thread hand-off; pooled links, and links whose last write failed, leave
// the writing to the output pipe.
TEST(LinkHandoff, CallerWritesItsOwnPacketUnlessPooledOrTheStreamFailed) {
    ScriptedTransport transport;
    uint32_t id = transport.link(true);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(transport.writer(1)) << "the route command";
    const std::thread::id caller = std::this_thread::get_id();
    auto packet = makePacket(0x06, {0x17, 0x01});

    struct Step {
        const char* name;
        bool pooled;
        bool failing;
        bool byCaller;
    };
    const Step steps[] = {
        {"idle link", false, false, true},
        {"pooled link", true, false, false},
        {"a write that fails", false, true, true},
        {"after a failed write", false, true, false},
        {"while the pipe's writes fail", false, false, false},
        {"once one of the pipe's writes got through", false, false, true},
    };
    size_t written = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::this_thread::sleep_for(50ms); // the last write has returned to its writer
        ASSERT_EQ(aLink_EnablePooledPackets(id, step.pooled), aErrNone);
        transport.setFailing(step.failing);
        ASSERT_EQ(aLink_PutPacket(id, packet.get()), aErrNone);
        auto writer = transport.writer(++written);
        ASSERT_TRUE(writer);
        EXPECT_EQ(*writer == caller, step.byCaller);
        std::lock_guard lock(transport.mutex);
        EXPECT_EQ(transport.writes.back().bytes, (std::vector<uint8_t>{0x06, 0x02, 0x17, 0x01}));
    }
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// An idle link's teardown ends both pipes' waits instead of sitting them out: the reader's
// on its stream (here 3 s) and the writer's on its FIFO.
TEST(LinkHandoff, DestroyWakesTheReaderWaitingOnItsStream) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ScriptedTransport transport;
        transport.readWait = 3s;
        uint32_t id = transport.link(true);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(transport.writer(1));
        std::this_thread::sleep_for(20ms); // both pipes back in their waits
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
}

// A sync wakes the reader out of its wait on the stream: with a stream that waits long for
// input (here 30 s) the sync would otherwise not begin within its own limit (2 s) at all.
TEST(LinkHandoff, SyncWakesTheReaderWaitingOnItsStream) {
    ScriptedTransport transport;
    transport.readWait = 30s;
    transport.module = 0x06;
    uint32_t id = transport.link(true);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(transport.writer(1)) << "the route command";
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}
