// Stream subscriptions: keys and stream packets, the filter on the core link's input thread,
// the value cache, the callback threads, and the stream requests to the module.
#include "LinkStreams.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "aDebugging.h"
#include "aLink.h"
#include "aUEI.h"

namespace Keldoran::Tessaform {

namespace {

constexpr unsigned char kStreamCommand = 0x5D;
constexpr unsigned char kEnable = 0x81;
constexpr unsigned char kDisable = 0x82;
constexpr unsigned char kIsStreaming = 0x41;
constexpr unsigned char kIsStreamingReply = 0x01;
constexpr unsigned char kSetReply = 0xC0;
constexpr unsigned char kRequestIndex = 0x20;
constexpr uint8_t kIndexError = 0x80;
constexpr uint8_t kOptionBits = 0x3F;
constexpr uint8_t kIndexBits = 0x1F;
constexpr unsigned kElements = 5;
// Bit positions of the elements, by their STREAM_KEY number.
constexpr unsigned kShift[kElements] = {24, 16, 8, 0, 32};

// The key with 0xFF in the elements named by the bits of n + 1: bit 0 the index, bit 1 the
// option, bit 2 the command, bit 3 the subindex. The module is never a wildcard.
uint64_t genericStreamKeyMask(unsigned n) {
    if (n > 14) return 0;
    const unsigned bits = n + 1;
    uint64_t mask = 0;
    if (bits & 1) mask |= 0xFFull << kShift[Link::STREAM_KEY_INDEX];
    if (bits & 2) mask |= 0xFFull << kShift[Link::STREAM_KEY_OPTION];
    if (bits & 4) mask |= 0xFFull << kShift[Link::STREAM_KEY_CMD];
    if (bits & 8) mask |= 0xFFull << kShift[Link::STREAM_KEY_SUBINDEX];
    return mask;
}
constexpr unsigned kMasks = 15;
constexpr int kLooksBeforeSleep = 64;

// The data length of a sample of each kind; 0 where a kind has none.
constexpr uint8_t kSampleLength[] = {0, 14, 15, 17, 0, 15, 16, 18};

bool keyMatches(uint64_t key, const unsigned char (&wanted)[kElements]) {
    for (unsigned e = 0; e < kElements; e++) {
        const auto element = static_cast<unsigned char>(key >> kShift[e]);
        if (wanted[e] != Link::kStreamWildcard && wanted[e] != element) return false;
    }
    return true;
}

bool isConcrete(uint64_t key) {
    for (unsigned e = 0; e < kElements; e++)
        if (static_cast<unsigned char>(key >> kShift[e]) == Link::kStreamWildcard) return false;
    return true;
}

} // namespace

// Keys, packets and samples -------------------------------------------------------------

uint64_t Link::createStreamKey(unsigned char module, unsigned char command, unsigned char option,
                               unsigned char index, unsigned char subindex) {
    return static_cast<uint64_t>(index) << kShift[STREAM_KEY_INDEX] |
           static_cast<uint64_t>(option) << kShift[STREAM_KEY_OPTION] |
           static_cast<uint64_t>(command) << kShift[STREAM_KEY_CMD] |
           static_cast<uint64_t>(module) << kShift[STREAM_KEY_MODULE_ADDRESS] |
           static_cast<uint64_t>(subindex) << kShift[STREAM_KEY_SUBINDEX];
}

unsigned char Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    if (element >= kElements) return 0;
    return static_cast<unsigned char>(key >> kShift[element]);
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind) {
    STREAM_PACKET found = STREAM_PACKET_NONE;
    if (isStreamPacket(packet)) {
        if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet))
            found = STREAM_PACKET_BYTES;
        else if (packet->data[3] >= STREAM_PACKET_U8 &&
                 packet->data[3] <= STREAM_PACKET_SUBINDEX_U32)
            found = static_cast<STREAM_PACKET>(packet->data[3]);
    }
    if (kind != nullptr) *kind = found;
    return found != STREAM_PACKET_NONE;
}

bool Link::isSubindexType(STREAM_PACKET kind) {
    return kind >= STREAM_PACKET_SUBINDEX_U8 && kind <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return false;
    return packet->data[packet->length - 1] == 0 && kSampleLength[kind] != 0 &&
           packet->length == kSampleLength[kind];
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           unsigned char* subindex) {
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return aErrPacket;
    if (kind == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    const uint8_t* d = packet->data;
    const bool withSubindex = isSubindexType(kind);
    const uint8_t* at = d + (withSubindex ? 5 : 4);
    const uint64_t stamp =
        static_cast<uint64_t>(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    at += 8;
    uint32_t v = 0;
    switch (withSubindex ? kind - 4 : kind) {
    case STREAM_PACKET_U8:
        v = at[0];
        break;
    case STREAM_PACKET_U16:
        v = aUEI_RetrieveShort(at);
        break;
    default:
        v = aUEI_RetrieveInt(at);
        break;
    }
    if (timestamp != nullptr) *timestamp = stamp;
    if (value != nullptr) *value = v;
    if (subindex != nullptr) *subindex = withSubindex ? d[4] : 0;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low != nullptr) *low = static_cast<uint32_t>(timestamp);
}

// The queue element and the worker ------------------------------------------------------

LinkStreams::Worker::Worker(std::shared_ptr<Gate> g)
    : asyncQueue(kQueueSlots), gate(std::move(g)) {}

namespace {

// The gate of the Link whose callback this thread runs; null on every other thread.
thread_local const void* tRunningGate = nullptr;

} // namespace

// Elements still queued at the stop are not run; they go with the worker record.
void LinkStreams::asyncWork(std::shared_ptr<Worker> worker) {
    tRunningGate = worker->gate.get();
    asyncPacket item;
    uint64_t finished = 0;
    while (!worker->asyncStop.load()) {
        if (!worker->asyncQueue.pop(&item)) {
            // A few looks before the sleep: a steady stream then rarely needs a wake-up.
            for (int i = 0; i < kLooksBeforeSleep && worker->asyncQueue.empty(); i++)
                std::this_thread::yield();
            worker->asyncQueue.sleepUntilQueued([&worker] { return worker->asyncStop.load(); });
            continue;
        }
        {
            std::lock_guard<Gate> lock(*worker->gate);
            if (worker->asyncStop.load()) break;
            for (const auto& s : *item.fanout) {
                if (!s->live.load()) continue;
                try {
                    s->callback(&item.packet, s->ref);
                } catch (...) {
                    // A callback's exception must not end the process from this thread.
                }
            }
        }
        worker->finished.store(++finished);
    }
}

// The core link's dispatch --------------------------------------------------------------

struct LinkStreams::Dispatch {
    std::mutex lock; // after the core link's filter mutex, before each member's streamLock
    std::vector<LinkStreams*> members;
};

namespace {

std::mutex* sRegistryLock = nullptr;

// The dispatches by core link id. Taken before a core link's filter mutex, never by an input
// thread. Never destroyed, as the registry: callback threads may still subscribe while a
// returning main runs the static destructors. A fork waits for the thread that holds it, so
// that a fork's child, whose own Links subscribe through it, finds it free and the registry
// whole.
std::mutex& registryLock() {
    static std::mutex* const lock = [] {
        sRegistryLock = new std::mutex;
        pthread_atfork([] { sRegistryLock->lock(); }, [] { sRegistryLock->unlock(); },
                       [] { sRegistryLock->unlock(); });
        return sRegistryLock;
    }();
    return *lock;
}

} // namespace

// Under the registry's lock: dispatches that may still be installed on a core link torn down.
std::vector<std::unique_ptr<LinkStreams::Dispatch>>& LinkStreams::orphans() {
    static auto* const kept = new std::vector<std::unique_ptr<Dispatch>>;
    return *kept;
}

// Never destroyed: the input threads of links still open at exit run the dispatches it owns.
std::map<uint32_t, std::unique_ptr<LinkStreams::Dispatch>>& LinkStreams::registry() {
    static auto* const dispatches = new std::map<uint32_t, std::unique_ptr<Dispatch>>;
    return *dispatches;
}

uint8_t LinkStreams::dispatchFilter(const aPacket* packet, void* dispatch) {
    auto& d = *static_cast<Dispatch*>(dispatch);
    std::lock_guard lock(d.lock);
    uint8_t consumed = 0;
    for (LinkStreams* member : d.members)
        consumed |= linkStreamFilter(packet, member);
    return consumed;
}

aErr LinkStreams::joinDispatch(uint32_t id) {
    std::lock_guard lock(registryLock());
    auto& dispatches = registry();
    auto& slot = dispatches[id];
    if (!slot) slot = std::make_unique<Dispatch>();
    Dispatch* d = slot.get();
    bool joined = false;
    {
        std::lock_guard members(d->lock);
        if (std::find(d->members.begin(), d->members.end(), this) == d->members.end()) {
            d->members.push_back(this);
            joined = true;
        }
    }
    // Again on every join: a reset of the core link clears its filter.
    const aErr result = aLink_InstallUserPacketFilter(id, dispatchFilter, d);
    if (result != aErrNone && joined) leaveDispatchLocked(id);
    return result;
}

void LinkStreams::leaveDispatch(uint32_t id) {
    std::lock_guard lock(registryLock());
    leaveDispatchLocked(id);
}

void LinkStreams::leaveDispatchLocked(uint32_t id) {
    auto& dispatches = registry();
    const auto it = dispatches.find(id);
    if (it == dispatches.end()) return;
    Dispatch* d = it->second.get();
    bool empty;
    {
        std::lock_guard members(d->lock);
        std::erase(d->members, this);
        empty = d->members.empty();
    }
    if (!empty) return;
    // Once the removal has returned the input thread no longer runs the dispatch (nor when
    // another user replaced it earlier), so it can go. Not when the id is gone already: the
    // input thread of a core link in its teardown may still run it; it stays, memberless.
    if (aLink_RemoveUserPacketFilter(id, dispatchFilter, d) == aErrParam)
        orphans().push_back(std::move(it->second));
    dispatches.erase(it);
}

std::vector<uint64_t> LinkStreams::othersCoveredBy(uint32_t id, unsigned char module,
                                                   unsigned char command, unsigned char option,
                                                   unsigned char index) {
    const unsigned char disabled[kElements] = {module, command, option, index,
                                               Link::kStreamWildcard};
    std::vector<uint64_t> keys;
    std::lock_guard lock(registryLock());
    auto& dispatches = registry();
    const auto it = dispatches.find(id);
    if (it == dispatches.end()) return keys;
    std::lock_guard members(it->second->lock);
    for (LinkStreams* other : it->second->members) {
        if (other == this) continue;
        std::lock_guard map(other->streamLock);
        for (const auto& [key, entry] : other->streams)
            if (entry.subscription && keyMatches(key, disabled)) keys.push_back(key);
    }
    return keys;
}

// The subscriptions ---------------------------------------------------------------------

LinkStreams::LinkStreams(Link& link, const std::atomic<uint32_t>& id)
    : owner(link), linkId(id), gate(std::make_shared<Gate>()) {}

LinkStreams::~LinkStreams() {
    stop();
}

void LinkStreams::stop() {
    std::vector<std::shared_ptr<Subscriber>> dropped;
    {
        std::lock_guard lock(workerLock);
        closed = true;
        leaveStreams(dropped);
    }
    // Also with nothing dropped: a callback that has just unsubscribed may be about to
    // subscribe again, and must find this stop done, not make a worker after it.
    retire(dropped, true);
    reap();
}

void LinkStreams::reopen() {
    std::lock_guard lock(workerLock);
    closed = false;
}

aErr LinkStreams::joinStreams() {
    const uint32_t id = linkId; // once: a disconnect on another thread may clear it
    if (id == 0 || closed) return aErrConnection;
    if (filterLink != 0 && filterLink != id) leaveDispatch(filterLink);
    filterLink = 0;
    if (aErr result = joinDispatch(id); result != aErrNone) return result;
    filterLink = id;
    if (asyncWorker) return aErrNone;
    auto worker = std::make_shared<Worker>(gate);
    try {
        worker->thread = std::thread(asyncWork, worker);
    } catch (...) {
        return aErrResource;
    }
    {
        std::lock_guard lock(streamLock);
        producing = worker.get();
        pushed = 0;
    }
    asyncWorker = std::move(worker);
    return aErrNone;
}

void LinkStreams::leaveStreams(std::vector<std::shared_ptr<Subscriber>>& dropped) {
    if (filterLink != 0) leaveDispatch(filterLink);
    filterLink = 0;
    {
        std::lock_guard lock(streamLock);
        for (auto& [key, entry] : streams)
            if (entry.subscriber) dropped.push_back(std::move(entry.subscriber));
        streams.clear();
        forgetRoutes();
    }
    stopWorkerLocked();
}

void LinkStreams::stopWorkerLocked() {
    if (!asyncWorker) return;
    {
        std::lock_guard lock(streamLock);
        producing = nullptr;
        // What its ring still holds points into these.
        for (auto& [tag, fanout] : retiring)
            asyncWorker->keep.push_back(std::move(fanout));
        retiring.clear();
    }
    asyncWorker->asyncStop.store(true);
    asyncWorker->asyncQueue.wake();
    retired.push_back(std::move(asyncWorker));
}

void LinkStreams::retire(const std::vector<std::shared_ptr<Subscriber>>& dropped, bool always) {
    if (dropped.empty() && !always) return;
    for (const auto& s : dropped)
        s->live = false;
    // From inside another Link's callback its callback may be the one that waits for this
    // thread: no callback of ours starts any more, and one running ends on its own.
    if (tRunningGate != nullptr && tRunningGate != gate.get()) return;
    // A callback of ours that was running has returned once the gate is ours.
    std::lock_guard<Gate> lock(*gate);
}

void LinkStreams::reap() {
    std::vector<std::shared_ptr<Worker>> joining;
    {
        std::lock_guard lock(workerLock);
        joining.swap(retired);
    }
    // A callback thread joins none: the worker joined could be running a callback that
    // waits for this one. Stopped, they run no callback any more and hold their own records,
    // which go with them: a Link driven by callbacks alone must not keep every ring.
    const bool onCallbackThread = tRunningGate != nullptr;
    for (auto& worker : joining)
        if (onCallbackThread)
            worker->thread.detach();
        else
            worker->thread.join();
}

void LinkStreams::forgetRoutes() {
    for (auto& [key, route] : routes)
        if (route.fanout) retiring.emplace_back(pushed, std::move(route.fanout));
    routes.clear();
    const uint64_t finished = producing ? producing->finished.load() : 0;
    std::erase_if(retiring, [finished](const auto& r) { return r.first <= finished; });
}

const LinkStreams::Route& LinkStreams::routeOf(uint64_t key) {
    const auto known = routes.find(key);
    if (known != routes.end()) return known->second;
    Route route;
    Fanout fanout;
    auto take = [&fanout](const StreamEntry& entry) {
        if (entry.subscriber && entry.subscriber->callback) fanout.push_back(entry.subscriber);
    };
    const auto exact = streams.find(key);
    if (exact != streams.end()) {
        route.exact = &exact->second;
        take(exact->second);
    }
    for (unsigned n = 0; n < kMasks; n++) {
        const auto it = streams.find(key | genericStreamKeyMask(n));
        if (it == streams.end()) continue;
        route.caught = true;
        take(it->second);
    }
    if (!fanout.empty()) route.fanout = std::make_shared<const Fanout>(std::move(fanout));
    return routes.emplace(key, std::move(route)).first->second;
}

void LinkStreams::queueAsyncCallback(const Fanout* fanout, const aPacket* packet) {
    if (producing == nullptr) return;
    if (producing->asyncQueue.push(asyncPacket{fanout, *packet})) {
        pushed++;
        dropping = false;
        return;
    }
    const uint64_t total = droppedCount.fetch_add(fanout->size()) + fanout->size();
    // One line when drops begin, not one per callback on a receive path already behind.
    if (!std::exchange(dropping, true))
        aDebug_Trace(aDEBUG_LINK, "stream callbacks dropped: ring full (%llu so far)\n",
                     static_cast<unsigned long long>(total));
}

uint8_t LinkStreams::linkStreamFilter(const aPacket* packet, void* self) {
    Link::STREAM_PACKET kind;
    if (!Link::getStreamPacketType(packet, &kind)) return 0;
    const uint8_t* d = packet->data;
    const unsigned char subindex = Link::isSubindexType(kind) ? d[4] : 0;
    const uint64_t key = Link::createStreamKey(packet->address, d[0], d[1] & kOptionBits,
                                               d[2] & kIndexBits, subindex);
    uint32_t value = 0;
    const bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    auto& streams = *static_cast<LinkStreams*>(self);
    std::lock_guard lock(streams.streamLock);
    // Found once per key until the subscriptions change: a sample costs one look-up and one
    // push, whatever the number of its subscribers.
    Route& route = const_cast<Route&>(streams.routeOf(key));
    if (route.fanout) streams.queueAsyncCallback(route.fanout.get(), packet);
    if (sample && route.exact) {
        route.exact->value = value;
        route.exact->fresh = true;
    } else if (sample && route.caught) {
        route.exact =
            &streams.streams.emplace(key, StreamEntry{.key = key, .fresh = true, .value = value})
                 .first->second;
    }
    // Every stream packet is ours while the filter is in place, caught or not.
    return 1;
}

void LinkStreams::eraseMatching(unsigned char module, unsigned char command, unsigned char option,
                                unsigned char index,
                                std::vector<std::shared_ptr<Subscriber>>& dropped) {
    const unsigned char wanted[kElements] = {module, command, option, index, Link::kStreamWildcard};
    for (auto it = streams.begin(); it != streams.end();) {
        if (!keyMatches(it->first, wanted)) {
            ++it;
            continue;
        }
        if (it->second.subscriber) dropped.push_back(std::move(it->second.subscriber));
        it = streams.erase(it);
    }
}

aErr LinkStreams::registerStreamCallback(unsigned char module, unsigned char command,
                                         unsigned char option, unsigned char index, bool enable,
                                         streamCallback callback, void* ref) {
    if ((module & 1) != 0) return aErrParam;
    const uint64_t key =
        Link::createStreamKey(module, command, option, index, Link::kStreamWildcard);
    std::vector<std::shared_ptr<Subscriber>> dropped;
    aErr result;
    {
        std::lock_guard lock(workerLock);
        bool any;
        {
            std::lock_guard mapLock(streamLock);
            if (enable) {
                StreamEntry& entry = streams[key];
                // A replaced callback is done with, like a removed one.
                if (entry.subscriber) dropped.push_back(std::move(entry.subscriber));
                entry = StreamEntry{.key = key, .subscription = true};
                if (callback) {
                    entry.subscriber = std::make_shared<Subscriber>();
                    entry.subscriber->callback = std::move(callback);
                    entry.subscriber->ref = ref;
                }
            } else {
                eraseMatching(module, command, option, index, dropped);
            }
            forgetRoutes();
            any = !streams.empty();
        }
        if (any) {
            result = joinStreams();
        } else {
            leaveStreams(dropped);
            result = linkId == 0 ? aErrConnection : aErrNone;
        }
    }
    retire(dropped);
    reap();
    if (result == aErrNone) result = tellModule(module, command, option, index, enable);
    if (result != aErrNone) undo(module, command, option, index);
    if (result == aErrNone && !enable) reenableOthers(module, command, option, index);
    return result;
}

// The module has just stopped what other Links on the same core link still subscribe to.
void LinkStreams::reenableOthers(unsigned char module, unsigned char command, unsigned char option,
                                 unsigned char index) {
    using Element = Link::STREAM_KEY;
    for (uint64_t key : othersCoveredBy(linkId, module, command, option, index)) {
        auto at = [key](Element e) { return Link::getStreamKeyElement(key, e); };
        if (aErr result = tellModule(at(Link::STREAM_KEY_MODULE_ADDRESS), at(Link::STREAM_KEY_CMD),
                                     at(Link::STREAM_KEY_OPTION), at(Link::STREAM_KEY_INDEX), true);
            result != aErrNone)
            aDebug_Trace(aDEBUG_LINK, "stream of a sharing Link not re-enabled: %d\n",
                         static_cast<int>(result));
    }
}

void LinkStreams::undo(unsigned char module, unsigned char command, unsigned char option,
                       unsigned char index) {
    std::vector<std::shared_ptr<Subscriber>> dropped;
    {
        std::lock_guard lock(workerLock);
        bool any;
        {
            std::lock_guard mapLock(streamLock);
            eraseMatching(module, command, option, index, dropped);
            forgetRoutes();
            any = !streams.empty();
        }
        // A filter left in place with nothing subscribed would swallow every stream packet.
        if (!any) leaveStreams(dropped);
    }
    retire(dropped);
    reap();
}

// One request on the stream command and its reply, awaited with `replyOption` and index 0:
// the device's error code, or 0 with the reply decoded into u.
aErr LinkStreams::streamRequest(unsigned char module, unsigned char option,
                                unsigned char replyOption, uei& u) {
    u.module = module;
    u.command = kStreamCommand;
    u.option = option;
    u.index = kRequestIndex;
    if (aErr result = owner.sendUEI(u); result != aErrNone) return result;
    u.option = replyOption;
    u.index = 0;
    u.type = ueiTypeVoid;
    if (aErr result = owner.receiveUEI(module, kStreamCommand, replyOption, 0, &u);
        result != aErrNone)
        return result;
    return (u.index & kIndexError) ? static_cast<aErr>(u.v.byteVal) : aErrNone;
}

// The request carries the key's four low bytes: module, command, option, index.
aErr LinkStreams::tellModule(unsigned char module, unsigned char command, unsigned char option,
                             unsigned char index, bool enable) {
    const unsigned char request = enable ? kEnable : kDisable;
    uei u{};
    u.type = ueiTypeInt;
    u.v.intVal = static_cast<uint32_t>(Link::createStreamKey(module, command, option, index, 0));
    return streamRequest(module, request, static_cast<unsigned char>(request | kSetReply), u);
}

aErr LinkStreams::isLinkStreaming(unsigned char module, unsigned char* streaming) {
    if (streaming == nullptr) return aErrParam;
    uei u{};
    u.type = ueiTypeVoid;
    if (aErr result = streamRequest(module, kIsStreaming, kIsStreamingReply, u); result != aErrNone)
        return result;
    if (u.type != ueiTypeByte) return aErrSize;
    *streaming = u.v.byteVal;
    return aErrNone;
}

aErr LinkStreams::getStreamValue(unsigned char module, unsigned char command, unsigned char option,
                                 unsigned char index, unsigned char subindex, uint32_t* value) {
    if (value == nullptr) return aErrParam;
    const uint64_t key = Link::createStreamKey(module, command, option, index, subindex);
    std::lock_guard lock(streamLock);
    const auto it = streams.find(key);
    // A subscription's own entry holds no sample.
    if (it == streams.end() || it->second.subscription) return aErrNotFound;
    *value = it->second.value;
    return std::exchange(it->second.fresh, false) ? aErrNone : aErrStreamStale;
}

std::vector<uint64_t> LinkStreams::filterActiveStreamKeys(unsigned char module,
                                                          unsigned char command,
                                                          unsigned char option, unsigned char index,
                                                          unsigned char subindex, bool lock) {
    const unsigned char wanted[kElements] = {module, command, option, index, subindex};
    std::unique_lock mapLock(streamLock, std::defer_lock);
    if (lock) mapLock.lock();
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : streams)
        if (keyMatches(key, wanted)) keys.push_back(key);
    return keys;
}

aErr LinkStreams::getStreamStatus(unsigned char module, unsigned char command, unsigned char option,
                                  unsigned char index, unsigned char subindex,
                                  Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
    if (!owner.isConnected()) return aErrConnection;
    if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
    const auto keys = filterActiveStreamKeys(module, command, option, index, subindex, true);
    std::lock_guard lock(streamLock);
    *count = 0;
    for (uint64_t key : keys) {
        const auto it = streams.find(key);
        if (it == streams.end() || !isConcrete(key)) continue;
        if (*count == capacity) return aErrSize;
        entries[(*count)++] = Link::StreamStatusEntry{key, it->second.value};
    }
    return aErrNone;
}

} // namespace Keldoran::Tessaform
