// A Link's stream subscriptions: the map of subscriptions and cached samples, the filter that
// the core link's input thread runs on every packet, and the thread that runs the callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"
#include "LocklessQueue_SPSC.h"

namespace Keldoran::Tessaform {

// Lock order: gate (held while a callback runs) -> workerLock -> the dispatch registry's
// lock -> the core link's filter mutex -> a dispatch's lock -> streamLock. The input thread
// takes only the last three; nothing waits for a worker while holding any of them.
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
    // cleared and the callback thread stops, with or without a link id. Before the link id
    // goes, so that no filter of this Link stays on a core link that others share.
    void stop();

    static uint8_t linkStreamFilter(const aPacket* packet, void* self);

    // The ring between the input thread and the callback thread. Callbacks that return at
    // once keep up with the fastest stream a module sends; the ring covers the moments the
    // callback thread is not scheduled.
    static constexpr unsigned kQueueSlots = 16384;
    // Callbacks dropped so far because the ring was full.
    uint64_t droppedCallbacks() const { return droppedCount.load(); }

  private:
    // One subscription's callback. `live` is cleared under the gate once the subscription
    // is gone, so a callback already queued never runs after its removal has returned.
    struct Subscriber {
        streamCallback callback;
        void* ref = nullptr;
        bool live = true;
    };
    struct StreamEntry {
        uint64_t key = 0;
        bool fresh = false;
        // Null for a cache entry and for a subscription without a callback.
        std::shared_ptr<Subscriber> subscriber;
        uint32_t value = 0;
        bool subscription = false;
    };
    // One queued callback with its own copy of the packet, held in the ring's slot itself:
    // no allocation per callback on the input thread, no free on the callback thread.
    struct asyncPacket {
        std::shared_ptr<Subscriber> subscriber;
        aPacket packet{};
    };
    using Gate = std::recursive_mutex;
    // A callback thread and what it alone consumes. Shared with the thread, which so never
    // touches the LinkStreams and outlives it when a callback destroys the Link.
    struct Worker {
        explicit Worker(std::shared_ptr<Gate> g);
        // The worker's wait for the ring, until something is queued or the stop is given.
        void sleepUntilQueued();
        // The producer's after a push, the stopper's after the stop: wakes a sleeping worker.
        void wakeUp();
        LocklessQueue_SPSC<asyncPacket> asyncQueue;
        std::atomic<bool> asyncStop{false};
        std::shared_ptr<Gate> gate;
        std::thread thread;
        // Up while the worker waits; the push that lowers it wakes the worker, so the
        // producer takes wakeLock once per sleep, not per sample.
        std::atomic<bool> sleeping{false};
        std::mutex wakeLock;
        std::condition_variable wake;
    };

    static void asyncWork(std::shared_ptr<Worker> worker);
    // Under workerLock. Install: the filter and, when none runs, a worker. Removal: the
    // map cleared into `dropped`, the worker retired.
    aErr installStreamFilter(bool install, std::vector<std::shared_ptr<Subscriber>>& dropped);
    void stopWorkerLocked();
    // Under streamLock.
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    void eraseMatching(unsigned char module, unsigned char command, unsigned char option,
                       unsigned char index, std::vector<std::shared_ptr<Subscriber>>& dropped);
    // The removal of a failed request's subscriptions, and the filter with them once none
    // is left.
    void undo(unsigned char module, unsigned char command, unsigned char option,
              unsigned char index);
    // Outside every lock but the gate: no queued callback of these runs afterwards.
    void retire(const std::vector<std::shared_ptr<Subscriber>>& dropped);
    // Joins the stopped workers, unless this thread is a worker of this Link (one could be
    // waiting for the gate this thread holds): their join waits for a later call.
    void reap();
    // The core link's one user filter, shared by every LinkStreams on that core link: each
    // gets every stream packet, so one Link's subscriptions never hide another's. Joining
    // (re)installs it; the last to leave removes it (when it is still ours).
    struct Dispatch;
    // By core link id, under the registry's lock.
    static std::map<uint32_t, std::unique_ptr<Dispatch>>& registry();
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
    std::vector<std::thread::id> workerThreads;   // under workerLock

    std::mutex streamLock;
    std::map<uint64_t, StreamEntry> streams; // under streamLock
    Worker* producing = nullptr;             // under streamLock: the ring fed
    bool dropping = false;                   // under streamLock: the last push failed
    std::atomic<uint64_t> droppedCount{0};
};

} // namespace Keldoran::Tessaform
