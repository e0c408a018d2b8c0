// Which thread writes a link's packets, and what ends the pipes' waits at a stop, over a
// scripted in-memory transport.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "Holders.h"
#include "LinkFixture.h"
#include "aLink.h"

using namespace std::chrono_literals;
using tftest::makePacket;

namespace {

// Reads: nothing; an idle read waits readWait unless woken (as a socket's poll would).
// Writes: recorded with the writing thread; they fail while failing is set.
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

    static ScriptedTransport& of(void* ref) { return *static_cast<ScriptedTransport*>(ref); }
    static aErr get(uint8_t*, void* ref) {
        ScriptedTransport& self = of(ref);
        std::unique_lock lock(self.mutex);
        self.changed.wait_for(lock, self.readWait, [&] { return self.woken; });
        self.woken = false;
        return aErrNotReady;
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
