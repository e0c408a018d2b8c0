// A Link's stream subscriptions: the map of subscriptions and cached samples, the filter that
// the core link's input thread runs on every packet, and the thread that runs the callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "SleepingQueue.h"

namespace Keldoran::Tessaform {

// Lock order: gate (held while a callback runs) -> workerLock -> the dispatch registry's
// lock -> the core link's filter mutex -> a dispatch's lock -> streamLock. The input thread
// takes only the last three; nothing waits for a worker while holding any of them. A
// callback thread never waits for another Link's gate nor joins a worker.
class LinkStreams {
  public:
    // `linkId` is the owner's held id, read on the caller's threads only.
    LinkStreams(Link& owner, const std::atomic<uint32_t>& linkId);
    // Ends the subscriptions; waits for the callback threads unless called from one of them.
    ~LinkStreams();
    LinkStreams(const LinkStreams&) = delete;
    LinkStreams& operator=(const LinkStreams&) = delete;

    aErr registerStreamCallback(unsigned char module, unsigned char command, unsigned char option,
                                unsigned char index, bool enable, streamCallback callback,
                                void* ref);
    aErr isLinkStreaming(unsigned char module, unsigned char* streaming);
    aErr getStreamValue(unsigned char module, unsigned char command, unsigned char option,
                        unsigned char index, unsigned char subindex, uint32_t* value);
    std::vector<uint64_t> filterActiveStreamKeys(unsigned char module, unsigned char command,
                                                 unsigned char option, unsigned char index,
                                                 unsigned char subindex, bool lock);
    aErr getStreamStatus(unsigned char module, unsigned char command, unsigned char option,
                         unsigned char index, unsigned char subindex,
                         Link::StreamStatusEntry* entries, size_t capacity, size_t* count);
    // Every subscription ends: the filter goes (when this Link installed it), the map is
    // cleared and the callback thread stops, with or without a link id; a callback running
    // on another thread has returned. Before the link id goes, so that no filter of this Link
    // stays on a core link that others share; subscriptions are refused from then until
    // reopen(), so that a callback cannot put the filter back meanwhile.
    void stop();
    // After the link id went: subscriptions are taken again (the next connect's).
    void reopen();

    static uint8_t linkStreamFilter(const aPacket* packet, void* self);

    // The ring between the input thread and the callback thread, one slot per sample
    // whatever the number of its subscribers. Callbacks that return at once keep up with the
    // fastest stream a module sends; the ring covers the moments the callback thread is not
    // scheduled (about 0.2 s of a module's fastest stream).
    static constexpr unsigned kQueueSlots = LocklessQueue_SPSC<int>::kMaxSlots;
    // Callbacks dropped so far because the ring was full.
    uint64_t droppedCallbacks() const { return droppedCount.load(); }

  private:
    // One subscription's callback. `live` is cleared once the subscription is gone and read
    // under the gate before each call, so a callback already queued never starts after its
    // removal has returned.
    struct Subscriber {
        streamCallback callback;
        void* ref = nullptr;
        std::atomic<bool> live{true};
    };
    // The subscribers one sample of a concrete key goes to, in mask order. Never changed once
    // made: the subscriptions changing make new ones.
    using Fanout = std::vector<std::shared_ptr<Subscriber>>;
    struct StreamEntry {
        uint64_t key = 0;
        bool fresh = false;
        // Null for a cache entry and for a subscription without a callback.
        std::shared_ptr<Subscriber> subscriber;
        uint32_t value = 0;
        bool subscription = false;
    };
    // What the filter found for a concrete key, until the subscriptions change.
    struct Route {
        StreamEntry* exact = nullptr;         // the key's own entry in `streams`, if any
        bool caught = false;                  // a wildcard subscription takes the key
        std::shared_ptr<const Fanout> fanout; // null: no callback
    };
    // One queued sample with its own copy of the packet, held in the ring's slot itself: no
    // allocation, no shared count touched per sample. The fanout outlives the slot (see
    // `retiring`).
    struct asyncPacket {
        const Fanout* fanout = nullptr;
        aPacket packet{};
    };
    using Gate = std::recursive_mutex;
    // A callback thread and what it alone consumes. Shared with the thread, which so never
    // touches the LinkStreams and outlives it when a callback destroys the Link.
    struct Worker {
        explicit Worker(std::shared_ptr<Gate> g);
        SleepingQueue<asyncPacket> asyncQueue;
        std::atomic<bool> asyncStop{false};
        std::shared_ptr<Gate> gate;
        std::thread thread;
        // Samples whose callbacks have all returned, by the worker.
        std::atomic<uint64_t> finished{0};
        // Fanouts of samples that may still be queued when the worker stopped.
        std::vector<std::shared_ptr<const Fanout>> keep;
    };

    static void asyncWork(std::shared_ptr<Worker> worker);
    // Under workerLock. Joining: the core link's dispatch and, when none runs, a worker.
    aErr joinStreams();
    // Under workerLock: the map cleared into `dropped`, the dispatch left, the worker retired.
    void leaveStreams(std::vector<std::shared_ptr<Subscriber>>& dropped);
    void stopWorkerLocked();
    // Under streamLock.
    const Route& routeOf(uint64_t key);
    void forgetRoutes();
    void queueAsyncCallback(const Fanout* fanout, const aPacket* packet);
    void eraseMatching(unsigned char module, unsigned char command, unsigned char option,
                       unsigned char index, std::vector<std::shared_ptr<Subscriber>>& dropped);
    // The removal of a failed request's subscriptions, and the filter with them once none
    // is left.
    void undo(unsigned char module, unsigned char command, unsigned char option,
              unsigned char index);
    // Outside every lock but the gate: no queued callback of these runs afterwards and, when
    // `always` or any was dropped, a callback of this Link running on another thread has
    // returned.
    void retire(const std::vector<std::shared_ptr<Subscriber>>& dropped, bool always = false);
    // Joins the stopped workers; a thread that runs callbacks (of this Link or another: a
    // worker joined could be waiting for it) lets them go instead, to end on their own.
    void reap();
    // The core link's one user filter, shared by every LinkStreams on that core link: each
    // gets every stream packet, so one Link's subscriptions never hide another's. Joining
    // (re)installs it; the last to leave removes it (when it is still ours).
    struct Dispatch;
    // By core link id, under the registry's lock.
    static std::map<uint32_t, std::unique_ptr<Dispatch>>& registry();
    static std::vector<std::unique_ptr<Dispatch>>& orphans();
    static uint8_t dispatchFilter(const aPacket* packet, void* dispatch);
    aErr joinDispatch(uint32_t id);
    void leaveDispatch(uint32_t id);
    void leaveDispatchLocked(uint32_t id); // under the registry's lock
    // The keys (module, command, option, index) of other LinkStreams' subscriptions on the
    // core link `id` that a disable of this key also ends at the module, which keeps one set
    // of enables per link.
    std::vector<uint64_t> othersCoveredBy(uint32_t id, unsigned char module, unsigned char command,
                                          unsigned char option, unsigned char index);
    void reenableOthers(unsigned char module, unsigned char command, unsigned char option,
                        unsigned char index);
    aErr streamRequest(unsigned char module, unsigned char option, unsigned char replyOption,
                       uei& u);
    aErr tellModule(unsigned char module, unsigned char command, unsigned char option,
                    unsigned char index, bool enable);

    Link& owner;
    const std::atomic<uint32_t>& linkId;
    std::shared_ptr<Gate> gate;

    std::mutex workerLock;
    std::shared_ptr<Worker> asyncWorker;          // under workerLock
    std::vector<std::shared_ptr<Worker>> retired; // under workerLock
    uint32_t filterLink = 0;                      // under workerLock: where ours is
    bool closed = false;                          // under workerLock: from stop() to reopen()

    std::mutex streamLock;
    std::map<uint64_t, StreamEntry> streams;    // under streamLock
    Worker* producing = nullptr;                // under streamLock: the ring fed
    bool dropping = false;                      // under streamLock: the last push failed
    std::unordered_map<uint64_t, Route> routes; // under streamLock
    uint64_t pushed = 0;                        // under streamLock: samples queued to `producing`
    // Under streamLock: fanouts of routes forgotten, each with the `pushed` count at that
    // moment; freed once the worker has finished that many samples.
    std::vector<std::pair<uint64_t, std::shared_ptr<const Fanout>>> retiring;
    std::atomic<uint64_t> droppedCount{0};
};

} // namespace Keldoran::Tessaform
