// The packet server's records and the rules by which its threads share them; private to the
// server's files (aServer_ZeroMQ.cpp: start, stop and the C interface; aServerRequests.cpp:
// client frames, queues, pools and the request at the module; aServerBroker.cpp: the broker
// loop, the stream fan-out and the reply path on the device link's input thread;
// aServerDiscovery.cpp: discovery responders and the in-process endpoint registry).
//
// Threads: the caller's (create, start, setters, flush, destroy), the broker actor, the
// discovery actor, and the device link's input thread, which runs the server's packet filter.
// Lock order: filterLock, then the link's filter lock, then frontendLock; never the other way.
// - filterLock (filterInstalled, filterRemoved, filterFifo): the start, the stop and the broker
//   put the filter on or off under it. Never taken with frontendLock held: an install waits for
//   a running filter call, and a running filter takes frontendLock.
// - frontendLock: the ROUTER (frontend) and its monitor, the Broker record (queues, turns, the
//   request at the module, stream entries and backlog), the pools, `awaited`, brokerState and
//   brokerDeaf. The broker and the filter each hold it for a bounded burst of work; the broker
//   lets it go while it writes a request to the device link, offers the stream backlog a burst
//   of clients at a time, and releases a long message's frames a burst at a time, letting waiting
//   threads in between.
// - The stream batch is the filter's alone; the streaming pair carries it to the broker. The
//   beacon's publishing state is the broker's alone. Atomics are read without a lock.
// The stop takes the filter off, then waits, without a limit, until the broker has left its
// task: nothing is freed that a thread of the server can still touch.
#ifndef TESSAFORM_ASERVERINTERNAL_H
#define TESSAFORM_ASERVERINTERNAL_H

#include <czmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "discover.h"
#include "packetfifo.h"

namespace tfserver {

constexpr uint32_t SERVER_CHECK = 0x5E4EC0DE;
constexpr uint8_t FLUSH_SIGNAL = 5;
// The broker and the loopback responder wake at least this often.
constexpr int POLL_MS = 1000;
// How soon held replies are tried again at first: the ROUTER does not tell when a client has
// room. Doubled, up to POLL_MS, while none goes out.
constexpr uint64_t HELD_RETRY_MS = 5;
constexpr uint32_t REPLY_WAIT_MS = 2000;
// The longest the library's own callers wait for a reply (the object layer's reply to a large
// byte-buffer transfer): a request that waited its turn longer would only take the module's
// time.
constexpr uint32_t REQUEST_EXPIRY_MS = 4000;
constexpr size_t BATCH_SIZE = 4096;
constexpr int32_t POOL_TTL = 2000;
// What the server hands ZeroMQ and the kernel for one client at a time: messages its ROUTER
// queue holds (ZMQ_SNDHWM), replies and stream batches alike, and the send buffer of its TCP
// connection (ZMQ_SNDBUF; the kernel doubles it). A client's stream backlog stays with the
// server (StreamBacklog), so a reply waits behind no more than this window, however far
// the client is behind the stream, and a client that stops reading holds no more than it.
constexpr int CLIENT_SEND_WINDOW = 16;
constexpr int CLIENT_SEND_BUFFER = 32 * 1024;
// Stream batches kept for the clients that are behind, shared by all of them (about 16 MiB,
// once): a burst of a few thousand batches waits here for every client that reads at full
// speed on average, however a busy host schedules it meanwhile, while a client that fell
// further behind loses the oldest, counted against it.
constexpr size_t STREAM_BACKLOG = 4096;
// Offering a client whose queue was full its backlog again. The ROUTER tells no client's room,
// but libzmq wakes the frontend's descriptor whenever a client's queue drains (among other
// things), so every turn of the broker that something woke offers the blocked clients more:
// at once those that took some lately (a reader that keeps up is refilled as fast as it reads),
// at most every STREAM_STALLED_GAP_MS those that did not (a reader that pauses and comes back
// finds its backlog promptly, while hundreds that stopped cost a busy broker little). Besides,
// a timer offers each again: after STREAM_RETRY_MS, the wait doubling while it takes nothing,
// up to the limit, so that stopped clients keep an idle server idle. Its replies do not wait
// for any of this: once they went, its stream is offered again at once.
constexpr uint64_t STREAM_RETRY_MS = 2;
constexpr uint64_t STREAM_RETRY_LIMIT_MS = 1024;
constexpr uint64_t STREAM_MOVING_MS = 100;
constexpr uint64_t STREAM_STALLED_GAP_MS = 16;
enum : uint8_t { ROOM_NONE, ROOM_STALLED, ROOM_WANTED };
// Requests one client may have waiting, and replies the server holds for it; a flood beyond
// them is that client's loss alone.
constexpr size_t CLIENT_QUEUE_LIMIT = 1000;

using Bytes = std::string;

struct packetPool {
    Bytes identity;
    std::vector<Bytes> packets; // wire form, in order
    uint8_t count = 0;          // continued packets taken after the first
    int32_t ttl = POOL_TTL;
};

// Set by an actor once it no longer touches the record. czmq's threads are detached and its
// pipe signals pass through libzmq, so the stop waits on this instead of trusting them.
struct ActorExit {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    void mark() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    bool await(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return done; });
    }
};

// The frontend lock. A thread that holds it for a long job in bursts (the release of a long
// message's frames) hands it, between bursts, to the threads waiting for it: a std::mutex
// lets its holder take it straight back, and a reply could wait out the whole job.
class FrontendLock {
  public:
    void lock() {
        waiting_.fetch_add(1);
        mutex_.lock();
        waiting_.fetch_sub(1);
    }
    void unlock() { mutex_.unlock(); }
    // Threads waiting in lock() now.
    int waiters() const { return waiting_.load(); }
    // Called without the lock: returns once every thread that waited for it has had it.
    void letWaitersIn() const {
        while (waiters() > 0)
            std::this_thread::yield();
    }

  private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
};

// One client's request: a packet, or a pooled transfer's packets, in wire form.
struct Request {
    std::vector<Bytes> packets;
    uint64_t arrival = 0; // monotonic ms
    uint32_t generation = 0;
};

// The request at the module: its client, what is left of it to put, and its reply wait.
struct Current {
    Bytes identity;
    Request request;
    size_t next = 0;       // the next packet to put
    uint64_t deadline = 0; // 0: not waiting for a reply
    uint64_t sent = 0;     // when the packet that wants a reply was put
    uint64_t serial = 0;   // tells this request from the next one at the module
};

// The reply the packet filter is to take and send on, as the broker set it; under the
// frontend lock.
struct Awaited {
    bool active = false;
    Bytes identity;
    bool deliver = false; // false once a flush forgot the client
    bool done = false;    // the last reply went out
    bool gone = false;    // the ROUTER no longer knows the client
    uint64_t lastReply = 0;
};

// The recent stream batches, in order, numbered from the first ever kept; each is one
// libzmq message whose body every client's queue shares (zmq_msg_copy counts references).
class StreamBacklog {
  public:
    StreamBacklog() = default;
    ~StreamBacklog() {
        while (!batches_.empty())
            dropOldest();
    }
    StreamBacklog(const StreamBacklog&) = delete;
    StreamBacklog& operator=(const StreamBacklog&) = delete;

    // Takes the batch over (`batch` is left empty); the oldest goes beyond the limit.
    void push(zmq_msg_t* batch) {
        batches_.emplace_back();
        zmq_msg_init(&batches_.back());
        zmq_msg_move(&batches_.back(), batch);
        if (batches_.size() > STREAM_BACKLOG) dropOldest();
    }
    uint64_t first() const { return first_; }
    uint64_t end() const { return first_ + batches_.size(); }
    zmq_msg_t* at(uint64_t number) { return &batches_[number - first_]; }

  private:
    void dropOldest() {
        zmq_msg_close(&batches_.front());
        batches_.pop_front();
        first_++;
    }
    std::deque<zmq_msg_t> batches_; // a deque never moves its elements at push or pop
    uint64_t first_ = 0;
};

// A streaming client: where it is in the backlog and what it missed.
struct StreamClient {
    uint64_t next = 0;    // the number of the next batch it is to get
    uint64_t missed = 0;  // batches that left the backlog before it got them
    uint64_t retryAt = 0; // its queue was full: not offered more before this (0: not blocked)
    uint64_t retryMs = 0;
    uint64_t triedAt = 0; // when its queue was last found full
    uint64_t movedAt = 0; // when its queue last took a batch

    uint64_t lost(const StreamBacklog& backlog) const {
        return missed + (next < backlog.first() ? backlog.first() - next : 0);
    }
};

// The broker's state, made and destroyed by the broker thread and used under the frontend
// lock, by the packet filter too.
struct Broker {
    // The streaming clients, each at its place in the backlog.
    std::map<Bytes, StreamClient> streamEntries;
    StreamBacklog backlog;
    // When the stream is next offered to clients whose queues were full or whose replies
    // were held; 0: none waits. The broker's alone.
    uint64_t streamRetryAt = 0;
    // A client that reads found its queue full at the last offer.
    bool movingBlocked = false;
    // A wake-up came that clients which stopped are to be offered more for, at stalledPassAt.
    bool eventPending = false;
    uint64_t stalledPassAt = 0;
    uint32_t generation = 0;
    // Waiting requests by client, and the clients that have any, in turn order.
    std::map<Bytes, std::deque<Request>> queues;
    std::deque<Bytes> turns;
    std::optional<Current> current;
    uint64_t serials = 0;
    // The client of the request at the module while it has more waiting: it goes back into
    // the turns only once that request is done, behind the clients that came meanwhile.
    std::optional<Bytes> returning;
    uint64_t lastTaken = 0; // when a request was last taken to the module
    // Replies the ROUTER had no room for, by client, in order: sent before anything else to
    // that client, whose stream batches wait in the backlog meanwhile.
    struct HeldReply {
        Bytes frame;
        uint64_t at = 0; // when it was held
    };
    std::map<Bytes, std::deque<HeldReply>> held;
    uint64_t heldRetry = HELD_RETRY_MS;
    // The clients of each TCP connection, by its descriptor, as the frontend's monitor tells
    // of connections made and closed: a connection that closes takes its clients' requests
    // with it. A descriptor the monitor has not named is taken for open.
    struct Connection {
        bool open = true;
        std::vector<Bytes> clients;
    };
    std::map<int, Connection> connections;
    std::map<Bytes, int> connectionOf;
};

} // namespace tfserver

struct aServer {
    uint32_t check = tfserver::SERVER_CHECK;
    // The device link, looked up by id at each use: a reset replaces its FIFOs and a
    // teardown frees its table entry.
    uint32_t linkId = 0;
    uint32_t serialNumber = 0; // the device link's first key, for discovery answers
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    uint32_t specType = 0;
    bool localOnly = false;
    uint32_t interfaceAddress = 0;
    int64_t publishStart = 0;
    bool publishing = false;
    zactor_t* broker = nullptr;
    zactor_t* discovery = nullptr;
    bool discoveryIsBeacon = false;
    std::atomic<uint16_t> frontendPort{0}; // read by the discovery responder
    zsock_t* frontend = nullptr;
    zsock_t* monitor = nullptr; // the frontend's connection events; under the frontend lock
    // The frontend's users are the broker and the packet filter; a user that finds client
    // input waiting has taken the wake-up of the frontend's descriptor and reads it or passes
    // it on through wakeFd (an eventfd), as does the filter that leaves the module free to a
    // broker whose poll left the frontend out.
    tfserver::FrontendLock frontendLock;
    tfserver::Awaited awaited;
    tfserver::Broker* brokerState = nullptr; // while the broker runs
    bool brokerDeaf = false;                 // the broker's poll leaves the frontend out
    int wakeFd = -1;
    zsock_t* streamingFilterEnd = nullptr;
    zsock_t* streamingBrokerEnd = nullptr;
    uint8_t streamBatch[tfserver::BATCH_SIZE] = {};
    uint16_t streamBatchLength = 0;
    std::atomic<uint64_t> batchesUnsent{0}; // lost on the way to the broker: every client's
    // Whether stream batches or held replies wait for room in a client's queue (ROOM_...).
    // The filter's own use of the frontend may take the wake-up that tells of room, so it then
    // wakes the broker: once a turn for clients that read, or for held replies; at most every
    // STREAM_STALLED_GAP_MS for clients that stopped.
    std::atomic<uint8_t> awaitingRoom{tfserver::ROOM_NONE};
    std::atomic<bool> frontendUsed{false};
    std::atomic<uint64_t> stalledWakeAt{0};
    uint32_t advertisedAddress = 0;
    std::list<tfserver::packetPool>* pools = nullptr;
    std::atomic<bool> replyAwaited{false}; // the filter's look before it takes the lock
    std::atomic<size_t> queued{0};         // requests waiting their turn
    std::atomic<uint32_t> replyWait{tfserver::REPLY_WAIT_MS};
    std::atomic<uint32_t> requestExpiry{tfserver::REQUEST_EXPIRY_MS};
    bool started = false; // a start was tried: its sockets and actors are this record's
    // The broker puts the filter back after a reset of the device link, which clears it and
    // replaces the link's in-FIFO; the stop takes it off for good.
    std::mutex filterLock;
    bool filterInstalled = false;
    bool filterRemoved = false;
    aPacketFifoId filterFifo = 0;  // the in-FIFO the link had when the filter went on
    tfserver::Bytes localEndpoint; // the frontend's in-process name, registered while it is bound
    tfserver::ActorExit brokerExit;
    tfserver::ActorExit discoveryExit;
};

namespace tfserver {

// aServer_ZeroMQ.cpp
// `reset` (may be NULL) tells whether the filter had to go back on after a reset.
bool keepFilter(aServer* server, bool* reset = nullptr);
bool startActor(zactor_t** actor, zactor_fn* task, aServer* server);
void leaveActor(zsock_t* pipe, ActorExit& exit);

// aServerRequests.cpp
uint64_t nowMs();
Bytes bytesOf(zframe_t* frame);
Bytes _aPacket_To_zFrame(const aPacket* packet);
bool sendParts(zsock_t* socket, const std::vector<Bytes>& parts);
bool sendReply(aServer* server, Broker* broker, const Bytes& identity, const Bytes& frame);
void sendHeld(aServer* server, Broker& broker);
void endCurrent(Broker& broker);
void takeConnectionEvents(aServer* server, Broker& broker);
bool _doesPacketContinue(const aPacket* packet);
void _serverWorker_broker_frontend(aServer* server, Broker& broker);
void dropClient(aServer* server, Broker& broker, const Bytes& identity);
void _serverWorker_syncCommands_syncBackend(aServer* server, Broker& broker,
                                            std::unique_lock<FrontendLock>* writer);
void _serverWorker_broker_sync(aServer* server, Broker& broker,
                               std::unique_lock<FrontendLock>* writer);

// aServerBroker.cpp
void _serverWorker_broker(zsock_t* pipe, void* args);
uint8_t _streamingPacketFilter(const aPacket* packet, void* ref);
// What the stream lost so far: the batches each streaming client missed, by identity, and
// those that never reached the fan-out (missed by every client). Empty while no broker runs.
struct StreamLoss {
    std::map<Bytes, uint64_t> missed;
    uint64_t unsent = 0;
};
StreamLoss streamLoss(aServer* server);

// aServerDiscovery.cpp
bool _configureInterface(aServer* server);
void beaconHeard(aServer* server);
void silenceBeacon(aServer* server);
bool _findPortAndBindSocket(aServer* server);
void publishLocalEndpoint(aServer* server, bool on);

} // namespace tfserver

#endif
