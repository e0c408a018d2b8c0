// The ZeroMQ packet server: a broker thread on the clients' ROUTER that queues each client's
// requests and takes them to the device link one at a time, the clients in turn; and the
// device link's packet filter, which batches stream packets, sends the module's replies
// straight to the client that asked and, once a request is answered, takes the next one to
// the device link itself, so that a busy module keeps the broker asleep.
//
// Neither blocks on the module: a request goes on the device link (the filter's to its
// out-FIFO) and the reply comes to the filter, or the broker's reply wait ends. The ROUTER and
// the queues are shared by the two threads under a lock; the broker sleeps on descriptors,
// never inside ZeroMQ. A flush raises the broker's generation: requests queued or at the
// module before it are still made, their replies dropped.
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aDebugging.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aPacket.h"
#include "aTime.h"
#include "aUEI.h"
#include "zBeaconInterface.h"
#include "zSysInterruptHandler.h"

namespace {

constexpr uint32_t SERVER_CHECK = 0x5E4EC0DE;
constexpr uint8_t ROUTE_ADDRESS = 0xAF;
constexpr uint8_t FLUSH_SIGNAL = 5;
constexpr int POLL_MS = 1000;
constexpr uint32_t REPLY_WAIT_MS = 2000;
// The longest the library's own callers wait for a reply (the object layer's reply to a large
// byte-buffer transfer): a request that waited its turn longer would only take the module's
// time.
constexpr uint32_t REQUEST_EXPIRY_MS = 4000;
// Requests one client may have waiting; a flood beyond it is that client's loss alone.
constexpr size_t CLIENT_QUEUE_LIMIT = 1000;
// Client messages read per turn of the broker, so that replies and stream batches keep moving
// under a flood.
constexpr int FRONTEND_BURST = 256;
// Client messages the packet filter reads after a reply; more are left to the broker.
constexpr int FILTER_BURST = 16;
// Stream batches the broker fans out per turn before it looks at its pipe and its clients again.
constexpr int STREAM_BURST = 8;
// Streaming clients sent a batch per hold of the frontend lock, so that a reply waits for no
// more than these.
constexpr size_t FANOUT_BURST = 64;
// Frames of a message beyond those read that are released per hold of the frontend lock.
constexpr int DISCARD_BURST = 4096;
// After a message of more frames than this, the allocator is asked to return what libzmq held.
constexpr uint64_t TRIM_FRAMES = 65536;
// How often the broker looks whether a reset of the device link has cleared its filter.
constexpr uint64_t FILTER_CHECK_MS = 100;
constexpr uint64_t FRONTEND_GRACE_MS = 5;
constexpr size_t BATCH_SIZE = 4096;
constexpr size_t BATCH_FULL = 4065; // one more packet of 30 bytes still fits
constexpr int32_t POOL_TTL = 2000;
constexpr uint8_t POOL_START_LENGTH = 28;
constexpr int STOP_TIMEOUT_MS = 250;
// A task answers a stop within a turn; a stop that waits longer says so, and waits on: the
// record must outlive every task that may touch it.
constexpr std::chrono::milliseconds STOP_LIMIT{10000};
constexpr uint8_t STREAM_ENABLE_LENGTH = 7;
// The largest frame a client link writes is a pooled batch of 4096 bytes (the server takes
// only the packet at its start); a longer frame drops its sender's connection before libzmq
// buffers it.
constexpr int CLIENT_FRAME_LIMIT = 4096;
// A client request is [identity][packet frame]; frames behind them are not read.
constexpr size_t CLIENT_REQUEST_PARTS = 2;
// Loopback discovery: a query on 9850+k is answered on 9950+k, k the first free query port.
constexpr uint32_t LOOPBACK_GROUP = 0xE0000007; // 224.0.0.7, host order
constexpr uint16_t QUERY_PORT = 9850;
constexpr uint16_t ANSWER_PORT = 9950;
constexpr int PORT_COUNT = 50;
constexpr int SETUP_ATTEMPTS = 50;
constexpr uint32_t DISCOVERY_MAGIC = 0xABCDDCBA; // little-endian on the wire
// Network discovery: a czmq beacon that hears the discovery text and then publishes the
// server's linkSpec every 100 ms for a little over two seconds.
constexpr int BEACON_PORT = 8585;
constexpr char DISCOVERY_BEACON_FILTER[] = "Tessaform2-Discovery";
constexpr size_t BEACON_FILTER_LENGTH = sizeof(DISCOVERY_BEACON_FILTER) - 1;
constexpr int PUBLISH_INTERVAL_MS = 100;
constexpr int64_t PUBLISH_WINDOW_MS = 2000;
constexpr int BEACON_RECEIVE_MS = 100;
constexpr int MAX_INTERFACES = 50;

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

// The broker's state, made and destroyed by the broker thread and used under the frontend
// lock, by the packet filter too.
struct Broker {
    std::vector<Bytes> streamEntries;
    uint32_t generation = 0;
    // Waiting requests by client, and the clients that have any, in turn order.
    std::map<Bytes, std::deque<Request>> queues;
    std::deque<Bytes> turns;
    std::optional<Current> current;
    uint64_t serials = 0;
};

} // namespace

struct aServer {
    uint32_t check = SERVER_CHECK;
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
    // The frontend's users are the broker and the packet filter; a user that finds client
    // input waiting has taken the wake-up of the frontend's descriptor and reads it or passes
    // it on through wakeFd (an eventfd), as does the filter that leaves the module free to a
    // broker whose poll left the frontend out.
    std::mutex frontendLock;
    Awaited awaited;
    Broker* brokerState = nullptr; // while the broker runs
    bool brokerDeaf = false;       // the broker's poll leaves the frontend out
    int wakeFd = -1;
    zsock_t* streamingFilterEnd = nullptr;
    zsock_t* streamingBrokerEnd = nullptr;
    uint8_t streamBatch[BATCH_SIZE] = {};
    uint16_t streamBatchLength = 0;
    uint32_t advertisedAddress = 0;
    std::list<packetPool>* pools = nullptr;
    std::atomic<bool> replyAwaited{false}; // the filter's look before it takes the lock
    std::atomic<size_t> queued{0};         // requests waiting their turn
    std::atomic<uint32_t> replyWait{REPLY_WAIT_MS};
    std::atomic<uint32_t> requestExpiry{REQUEST_EXPIRY_MS};
    bool started = false; // a start was tried: its sockets and actors are this record's
    // The broker puts the filter back after a reset of the device link, which clears it and
    // replaces the link's in-FIFO; the stop takes it off for good. Both under filterLock,
    // never taken with the frontend lock held (an install waits for a running filter call).
    std::mutex filterLock;
    bool filterInstalled = false;
    bool filterRemoved = false;
    aPacketFifoId filterFifo = 0; // the in-FIFO the link had when the filter went on
    Bytes localEndpoint;          // the frontend's in-process name, registered while it is bound
    ActorExit brokerExit;
    ActorExit discoveryExit;
};

namespace {

bool drainAll(const aPacket*, const void*) {
    return true;
}

void _printTFPacket(const aPacket* packet) {
    if (packet->length < 2) {
        aDebug_Trace(aDEBUG_SERVER, "Weird Packet: Address: %d, Size: %d\n", packet->address,
                     packet->length);
        return;
    }
    char line[256];
    int used = snprintf(line, sizeof(line), "Address: %d, Size: %d Data: ", packet->address,
                        packet->length);
    for (uint8_t i = 0; i < packet->length && used > 0 && size_t(used) < sizeof(line); i++)
        used += snprintf(line + used, sizeof(line) - size_t(used), "0x%X ", packet->data[i]);
    aDebug_Trace(aDEBUG_SERVER, "%s\n", line);
}

Bytes bytesOf(zframe_t* frame) {
    return Bytes(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

// The one packet at the start of a frame of 2 to 30 bytes; NULL for any other frame.
aPacket* _zFrame_To_aPacket(const Bytes& frame) {
    if (frame.size() < 2 || frame.size() > aPACKET_MAX_BYTES) return nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    if (bytes[1] > frame.size() - 2) return nullptr;
    return aPacket_CreateWithData(bytes[0], bytes[1], bytes + 2);
}

Bytes _aPacket_To_zFrame(const aPacket* packet) {
    Bytes frame;
    frame.push_back(static_cast<char>(packet->address));
    frame.push_back(static_cast<char>(packet->length));
    frame.append(reinterpret_cast<const char*>(packet->data), packet->length);
    return frame;
}

// One message of the given parts, queued without waiting; false when it was not queued.
// ZeroMQ takes the parts of a message all or none once the first is accepted.
bool sendParts(zsock_t* socket, const std::vector<Bytes>& parts) {
    for (size_t i = 0; i < parts.size(); i++) {
        zframe_t* frame = zframe_new(parts[i].data(), parts[i].size());
        if (!frame) return false;
        int flags = ZFRAME_DONTWAIT | (i + 1 < parts.size() ? ZFRAME_MORE : 0);
        if (zframe_send(&frame, socket, flags) != 0) {
            zframe_destroy(&frame);
            return false;
        }
    }
    return true;
}

// The first `wanted` frames of one message; empty when none could be read. Frames behind them
// stay on the socket (its ZMQ_RCVMORE set) for discardRest. A message arrives whole, so its
// frames never wait.
std::vector<Bytes> receiveParts(zsock_t* socket, size_t wanted) {
    std::vector<Bytes> parts;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    while (parts.size() < wanted &&
           zmq_msg_recv(&frame, zsock_resolve(socket), ZMQ_DONTWAIT) >= 0) {
        parts.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        if (!zmq_msg_more(&frame)) break;
    }
    zmq_msg_close(&frame);
    return parts;
}

bool _doesPacketContinue(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

bool _isResponseRequired(const aPacket* packet, bool checkContinuation) {
    if (!packet || packet->address == ROUTE_ADDRESS) return false;
    return !(checkContinuation && _doesPacketContinue(packet));
}

// Clients may neither route the module's bus nor talk to address 0 (the host's own).
bool _isBlacklistedPacket(const aPacket* packet) {
    return packet->address == ROUTE_ADDRESS || packet->address == 0;
}

void traceBlocked(const aPacket* packet) {
    if (packet->address == ROUTE_ADDRESS && packet->length == 1)
        aDebug_Trace(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
    else
        aDebug_Trace(aDEBUG_SERVER, "Blocking packet to address %d from remote client\n",
                     packet->address);
}

void _handleStreamEnable(Broker& broker, const Bytes& identity, const aPacket* packet) {
    if (packet->length != STREAM_ENABLE_LENGTH || packet->data[0] != 0x5D) return;
    aDebug_Trace(aDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", identity.size());
    if (packet->data[1] != 0x81) {
        aDebug_Trace(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return;
    }
    auto& entries = broker.streamEntries;
    if (std::find(entries.begin(), entries.end(), identity) != entries.end()) return;
    entries.push_back(identity);
    aDebug_Trace(aDEBUG_SERVER, "Added stream entry");
}

// Queues packets as one request of the client, to be taken to the module in its turn.
void sendRequest(aServer* server, Broker& broker, const Bytes& identity,
                 const std::vector<Bytes>& packets) {
    auto& queue = broker.queues[identity];
    if (queue.size() >= CLIENT_QUEUE_LIMIT) {
        aDebug_Trace(aDEBUG_SERVER, "dropping request: client queue full: %zu\n", queue.size());
        return;
    }
    if (queue.empty()) broker.turns.push_back(identity);
    queue.push_back({packets, aTime_GetMonotonicMSTicks(), broker.generation});
    server->queued++;
}

void _packetPool_Create(aServer* server, const Bytes& identity, const aPacket* packet) {
    packetPool pool;
    pool.identity = identity;
    pool.packets.push_back(_aPacket_To_zFrame(packet));
    server->pools->push_back(std::move(pool));
}

void _packetPool_Destroy(aServer* server, std::list<packetPool>::iterator pool) {
    server->pools->erase(pool);
}

bool isPoolStart(const aPacket* packet) {
    return packet->length == POOL_START_LENGTH && aUEI_getBytesContinue(packet) &&
           aUEI_getBytesSequence(packet) == 0;
}

// Pools a client's multi-packet UEI bytes transfer so that it reaches the module unbroken.
// True when the packet was taken.
bool _handleSetUEIBytes(aServer* server, Broker& broker, const Bytes& identity,
                        const aPacket* packet) {
    if (aUEI_isNotUEIPayload(packet)) return false;
    auto& pools = *server->pools;
    for (auto it = pools.begin(); it != pools.end();) {
        if (it->ttl == 0) {
            aDebug_Trace(aDEBUG_SERVER, "setUEIBytes is stale, destroying");
            it = pools.erase(it);
        } else {
            --it->ttl;
            ++it;
        }
    }
    auto pool = std::find_if(pools.begin(), pools.end(),
                             [&identity](const packetPool& p) { return p.identity == identity; });
    if (pool != pools.end()) {
        // Sequence numbers are 7 bits, as the module counts them.
        if (aUEI_getBytesSequence(packet) == ((pool->count + 1) & 0x7F)) {
            pool->packets.push_back(_aPacket_To_zFrame(packet));
            aDebug_Trace(aDEBUG_SERVER, "Pool Packet: %d\n", pool->count);
            if (aUEI_getBytesContinue(packet) && aUEI_getBytesFullPacket(packet)) {
                pool->count++;
                return true;
            }
            aDebug_Trace(aDEBUG_SERVER, "UEIBytes");
            sendRequest(server, broker, identity, pool->packets);
            _packetPool_Destroy(server, pool);
            return true;
        }
        // Out of sequence: the transfer is broken, whatever else arrives for it.
        aDebug_Trace(aDEBUG_SERVER, "BOOM: Sequence mix up. ");
        _packetPool_Destroy(server, pool);
        if (!isPoolStart(packet)) return true;
    } else if (!isPoolStart(packet)) {
        return false;
    }
    _packetPool_Create(server, identity, packet);
    return true;
}

void _serverWorker_broker_frontend(aServer* server, Broker& broker) {
    std::vector<Bytes> parts = receiveParts(server->frontend, CLIENT_REQUEST_PARTS);
    if (parts.size() < 2) return;
    aPacket* packet = _zFrame_To_aPacket(parts[1]);
    if (!packet) {
        aDebug_Trace(aDEBUG_SERVER, "your content has no content!");
        return;
    }
    _printTFPacket(packet);
    const Bytes& identity = parts[0];
    // Blocked before anything else looks at it, so that no pool can carry it to the module.
    if (_isBlacklistedPacket(packet)) {
        traceBlocked(packet);
    } else {
        _handleStreamEnable(broker, identity, packet);
        if (!_handleSetUEIBytes(server, broker, identity, packet))
            sendRequest(server, broker, identity, {_aPacket_To_zFrame(packet)});
    }
    aPacket_Destroy(&packet);
}

uint64_t nowMs() {
    return aTime_GetMonotonicMSTicks();
}

// A client the ROUTER no longer knows has gone: nothing it queued or pooled is of use to
// anybody. Its stream entry goes at the next batch it fails to take.
void dropClient(aServer* server, Broker& broker, const Bytes& identity) {
    auto queue = broker.queues.find(identity);
    size_t dropped = queue == broker.queues.end() ? 0 : queue->second.size();
    server->queued -= dropped;
    if (queue != broker.queues.end()) broker.queues.erase(queue);
    if (dropped)
        broker.turns.erase(std::remove(broker.turns.begin(), broker.turns.end(), identity),
                           broker.turns.end());
    server->pools->remove_if([&identity](const packetPool& p) { return p.identity == identity; });
    aDebug_Trace(aDEBUG_SERVER, "client gone: dropping its %zu requests\n", dropped);
}

void wakeBroker(aServer* server) {
    uint64_t one = 1;
    if (write(server->wakeFd, &one, sizeof(one)) != sizeof(one))
        aDebug_Trace(aDEBUG_SERVER, "broker wake-up lost: %d\n", errno);
}

// Puts what is left of the request at the module on the device link, up to a packet that
// wants a reply; with none left the request is done. Under the frontend lock: the broker
// (`writer`, its hold of the lock) writes on its own thread with the lock released, so that
// the filter never waits on the stream; the reply may come, and the filter move on to the
// next request, before that write returns. The filter writes only what the stream takes at
// once and leaves the rest to the output pipe.
void putCurrent(aServer* server, Broker& broker, std::unique_lock<std::mutex>* writer) {
    while (broker.current && broker.current->next < broker.current->request.packets.size()) {
        Current& current = *broker.current;
        aPacket* packet = _zFrame_To_aPacket(current.request.packets[current.next++]);
        if (!packet) {
            aDebug_Trace(aDEBUG_SERVER, "bad-packet");
            continue;
        }
        const uint64_t serial = current.serial;
        bool wait = _isResponseRequired(packet, true);
        if (wait) {
            // A late reply to an earlier request must not pass for this one's.
            aLink_DrainPackets(server->linkId, drainAll, nullptr);
            server->awaited = {true,
                               current.identity,
                               current.request.generation == broker.generation,
                               false,
                               false,
                               0};
            server->replyAwaited = true;
            current.sent = nowMs();
            current.deadline = current.sent + server->replyWait;
        }
        aErr result = aErrNone;
        if (writer) {
            writer->unlock();
            result = aLink_PutPacket(server->linkId, packet);
            writer->lock();
        } else {
            result = aLink_PutPacketNoWait(server->linkId, packet);
        }
        aPacket_Destroy(&packet);
        if (!broker.current || broker.current->serial != serial) return; // the filter moved on
        if (result != aErrNone) {
            aDebug_Trace(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", result);
            if (wait) {
                server->awaited.active = false;
                server->replyAwaited = false;
                broker.current->deadline = 0;
            }
            continue;
        }
        if (wait) return;
        aDebug_Trace(aDEBUG_SERVER, "don't wait on this packet");
    }
    broker.current.reset();
}

// Takes the next waiting request to the module, the clients in turn, so that no client's
// queue holds up another's request for more than one reply wait. A request that waited
// longer than its client can use a reply is dropped unsent.
void _serverWorker_syncCommands_syncBackend(aServer* server, Broker& broker,
                                            std::unique_lock<std::mutex>* writer) {
    while (!broker.current && !broker.turns.empty()) {
        Bytes identity = std::move(broker.turns.front());
        broker.turns.pop_front();
        auto queue = broker.queues.find(identity);
        Request request = std::move(queue->second.front());
        queue->second.pop_front();
        server->queued--;
        if (queue->second.empty())
            broker.queues.erase(queue);
        else
            broker.turns.push_back(identity);
        uint64_t waited = nowMs() - request.arrival;
        if (waited > server->requestExpiry) {
            aDebug_Trace(aDEBUG_SERVER, "dropping stale request: waited %llu ms\n",
                         static_cast<unsigned long long>(waited));
            continue;
        }
        broker.current =
            Current{std::move(identity), std::move(request), 0, 0, 0, ++broker.serials};
        putCurrent(server, broker, writer);
    }
}

// What the filter did with the request at the module: its last reply went out (a client the
// ROUTER no longer knows takes its queue with it), a continued one restarted the reply wait,
// or, at the wait's end, nothing came and the request is given up.
void _serverWorker_broker_sync(aServer* server, Broker& broker,
                               std::unique_lock<std::mutex>* writer) {
    if (!broker.current || !broker.current->deadline) return;
    Current& current = *broker.current;
    Awaited& awaited = server->awaited;
    bool finished = false, gone = false;
    if (awaited.lastReply) current.deadline = awaited.lastReply + server->replyWait;
    if (awaited.done) {
        finished = true;
        gone = awaited.gone;
    } else if (nowMs() >= current.deadline) {
        aDebug_Trace(aDEBUG_SERVER, "DROPPED PACKET!");
        aDebug_Trace(aDEBUG_SERVER, "dropping id: fifo size: %d\n",
                     static_cast<int>(server->queued.load()));
        finished = true;
    }
    if (!finished) return;
    awaited.active = false;
    server->replyAwaited = false;
    if (gone) dropClient(server, broker, current.identity);
    current.deadline = 0;
    putCurrent(server, broker, writer);
}

// Sends one stream batch to every streaming client, a burst of them per hold of the frontend
// lock so that replies pass meanwhile. A client that takes nothing for now (its queue full)
// misses the batch; one the ROUTER no longer knows is forgotten with all it held. Only this
// removes stream entries, so that the indices hold between the bursts.
void _serverWorker_broker_streaming(aServer* server, Broker& broker) {
    zframe_t* frame = zframe_recv(server->streamingBrokerEnd);
    if (!frame) return;
    const Bytes batch = bytesOf(frame);
    zframe_destroy(&frame);
    std::vector<Bytes> gone;
    for (size_t at = 0;;) {
        std::lock_guard<std::mutex> lock(server->frontendLock);
        auto& entries = broker.streamEntries;
        if (at < entries.size()) {
            for (size_t end = std::min(entries.size(), at + FANOUT_BURST); at < end; at++)
                if (!sendParts(server->frontend, {entries[at], batch})) {
                    if (zmq_errno() == EHOSTUNREACH)
                        gone.push_back(entries[at]);
                    else
                        aDebug_Trace(aDEBUG_SERVER, "failed to send id");
                }
            continue;
        }
        if (gone.empty()) return;
        std::sort(gone.begin(), gone.end());
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&gone](const Bytes& identity) {
                                         return std::binary_search(gone.begin(), gone.end(),
                                                                   identity);
                                     }),
                      entries.end());
        for (const Bytes& identity : gone) {
            aDebug_Trace(aDEBUG_SERVER, "streaming client gone\n");
            dropClient(server, broker, identity);
        }
        return;
    }
}

// An actor's last words: after them it touches nothing of the server.
void leaveActor(zsock_t* pipe, ActorExit& exit) {
    exit.mark();
    zsock_signal(pipe, 0);
}

linkSpec _createNetworkSpec(const aServer* server);
bool _isDiscoveryConfigured(const aServer* server);
bool keepFilter(aServer* server);

// A beacon delivers [sender address][content]; the discovery text opens a publishing window.
void _serverWorker_broker_beacon(aServer* server, const linkSpec& spec) {
    char* sender = zstr_recv(server->discovery);
    if (!sender) return;
    zframe_t* content = zframe_recv(server->discovery);
    if (content && zframe_size(content) >= BEACON_FILTER_LENGTH &&
        memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, BEACON_FILTER_LENGTH) == 0 &&
        !server->publishing) {
        zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof(spec), PUBLISH_INTERVAL_MS);
        server->publishStart = static_cast<int64_t>(aTime_GetMSTicks());
        server->publishing = true;
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

void beaconHeard(aServer* server) {
    // A beacon with no address to advertise answers nobody.
    if (!_isDiscoveryConfigured(server) || server->advertisedAddress == 0) {
        aDebug_Trace(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.");
        char* sender = zstr_recv(server->discovery);
        zframe_t* content = sender ? zframe_recv(server->discovery) : nullptr;
        zframe_destroy(&content);
        zstr_free(&sender);
        return;
    }
    _serverWorker_broker_beacon(server, _createNetworkSpec(server));
}

void silenceBeacon(aServer* server) {
    if (!server->publishing ||
        static_cast<int64_t>(aTime_GetMSTicks()) - server->publishStart <= PUBLISH_WINDOW_MS)
        return;
    zstr_send(server->discovery, "SILENCE");
    server->publishing = false;
    aDebug_Trace(aDEBUG_SERVER, "Beacon silenced");
}

// How long the broker may sleep: to the end of a reply wait, at most a second. While a reply
// is due soon and another request waits, the filter wakes the broker once the reply went out,
// so the broker leaves the clients' messages where they are until then: a busy module costs
// one broker turn a request, not two. A reply late past FRONTEND_GRACE_MS has it read them
// again, so that their arrival times stay true.
int brokerWait(const Broker& broker, bool* listen) {
    *listen = true;
    if (!broker.current || !broker.current->deadline) return POLL_MS;
    uint64_t now = nowMs();
    uint64_t left = broker.current->deadline > now ? broker.current->deadline - now : 0;
    uint64_t since = broker.current->sent <= now ? now - broker.current->sent : 0;
    if (!broker.turns.empty() && since < FRONTEND_GRACE_MS) {
        *listen = false;
        left = std::min<uint64_t>(left, FRONTEND_GRACE_MS - since);
    }
    return static_cast<int>(std::min<uint64_t>(left, POLL_MS));
}

// Takes the clients' messages, up to a burst, under the frontend lock; a frontend left with
// input, or with the rest of a message to release, wakes the broker again at once. True when
// a message's rest is left to discardRest.
bool drainFrontend(aServer* server, Broker& broker, int burst) {
    for (int n = 0; !zsock_rcvmore(server->frontend); n++) {
        if (!(zsock_events(server->frontend) & ZMQ_POLLIN)) return false;
        if (n == burst) {
            wakeBroker(server);
            return false;
        }
        _serverWorker_broker_frontend(server, broker);
    }
    wakeBroker(server);
    return true;
}

// Releases the frames of a message behind those read, a burst per hold of the frontend lock,
// so that a message of very many frames holds up no reply; the broker's alone, the other users
// of the frontend leave it to the broker. Stops early for a stop or flush on the broker's pipe.
// Returns the frames released.
uint64_t discardRest(aServer* server, zsock_t* pipe) {
    uint64_t released = 0;
    for (bool rest = true; rest && !(zsock_events(pipe) & ZMQ_POLLIN);) {
        std::lock_guard<std::mutex> lock(server->frontendLock);
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        for (int n = 0; n < DISCARD_BURST && (rest = zsock_rcvmore(server->frontend)); n++) {
            rest = zmq_msg_recv(&frame, zsock_resolve(server->frontend), ZMQ_DONTWAIT) >= 0;
            if (!rest) break;
            released++;
        }
        zmq_msg_close(&frame);
        rest = rest && zsock_rcvmore(server->frontend);
    }
    return released;
}

// A flush forgets the client of the request at the module too.
void flush(aServer* server, Broker& broker) {
    aDebug_Trace(aDEBUG_SERVER, "Flushing FIFO");
    std::lock_guard<std::mutex> lock(server->frontendLock);
    broker.generation++;
    server->awaited.deliver = false;
}

void setBrokerState(aServer* server, Broker* broker) {
    std::lock_guard<std::mutex> lock(server->frontendLock);
    server->brokerState = broker;
    server->brokerDeaf = false;
}

// Whether a message waits on an actor-side socket whose descriptor fired (or may have: `fired`).
bool waiting(void* socket, bool fired) {
    return fired && (zsock_events(socket) & ZMQ_POLLIN);
}

void _serverWorker_broker(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    zsock_signal(pipe, 0);
    // One poll on the descriptors of what may wake the broker; a socket is asked for its
    // messages only when its descriptor fired, and then until it has none, since the
    // descriptor signals again only after that. The frontend, shared with the filter, is
    // drained every turn under the lock: the filter may have taken its wake-up. The pipe is
    // asked every turn: a look at its events in a turn may have taken its wake-up.
    enum { kWake, kStreaming, kPipe, kBeacon, kFrontend };
    const bool beacon = server->discoveryIsBeacon;
    const int frontendFd = zsock_fd(server->frontend);
    pollfd fds[] = {
        {server->wakeFd, POLLIN, 0}, {zsock_fd(server->streamingBrokerEnd), POLLIN, 0},
        {zsock_fd(pipe), POLLIN, 0}, {beacon ? zsock_fd(server->discovery) : -1, POLLIN, 0},
        {frontendFd, POLLIN, 0},
    };
    server->publishStart = 0;
    server->publishing = false;
    Broker broker;
    setBrokerState(server, &broker);
    zsock_signal(pipe, 0);
    aDebug_Trace(aDEBUG_SERVER, "broker create");
    bool first = true;          // what came before the first poll has no signal of its own
    bool streamPending = false; // batches left for the next turn
    bool stop = false, listen = true;
    int wait = POLL_MS;
    uint64_t filterChecked = nowMs();
    while (!stop) {
        fds[kFrontend].fd = listen ? frontendFd : -1;
        int ready = first ? 0 : poll(fds, kFrontend + 1, wait);
        zSysInterruptHandler_process();
        if (ready < 0 && (errno != EINTR || zsys_interrupted)) break;
        auto fired = [&](int item) { return first || (ready > 0 && (fds[item].revents & POLLIN)); };
        if (fired(kWake)) {
            uint64_t wakes = 0;
            if (read(server->wakeFd, &wakes, sizeof(wakes)) < 0 && errno != EAGAIN)
                aDebug_Trace(aDEBUG_SERVER, "broker wake-up not read: %d\n", errno);
        }
        int batches = 0;
        for (bool any = streamPending || fired(kStreaming);
             (streamPending = waiting(server->streamingBrokerEnd, any));) {
            if (batches++ == STREAM_BURST || waiting(pipe, true)) break;
            _serverWorker_broker_streaming(server, broker);
        }
        if (streamPending) wakeBroker(server);
        bool rest = false;
        {
            std::lock_guard<std::mutex> lock(server->frontendLock);
            rest = drainFrontend(server, broker, FRONTEND_BURST);
        }
        // libzmq held that message whole; glibc keeps what it freed unless asked.
        if (rest && discardRest(server, pipe) > TRIM_FRAMES) malloc_trim(0);
        for (bool any = beacon && fired(kBeacon); waiting(server->discovery, any);)
            beaconHeard(server);
        while (!stop && waiting(pipe, true)) {
            zframe_t* frame = zframe_recv(pipe);
            bool flushing =
                frame && zframe_size(frame) == 8 && zframe_data(frame)[0] == FLUSH_SIGNAL;
            stop = frame && !flushing;
            zframe_destroy(&frame);
            if (flushing) flush(server, broker);
        }
        first = false;
        if (stop) break;
        if (nowMs() - filterChecked >= FILTER_CHECK_MS) {
            keepFilter(server);
            filterChecked = nowMs();
        }
        {
            std::unique_lock<std::mutex> lock(server->frontendLock);
            _serverWorker_broker_sync(server, broker, &lock);
            _serverWorker_syncCommands_syncBackend(server, broker, &lock);
            wait = brokerWait(broker, &listen);
            server->brokerDeaf = !listen;
        }
        silenceBeacon(server);
    }
    setBrokerState(server, nullptr);
    aDebug_Trace(aDEBUG_SERVER, "broker task exit");
    leaveActor(pipe, server->brokerExit);
}

// On the input pipe, under the frontend lock, once the request at the module is answered:
// the next one goes to the output pipe at once and the clients' new messages are read here,
// so that while the module is busy the broker sleeps. A broker that left the frontend out of
// its poll is woken when the module is left free.
void moveOn(aServer* server, Broker& broker) {
    _serverWorker_broker_sync(server, broker, nullptr);
    _serverWorker_syncCommands_syncBackend(server, broker, nullptr);
    drainFrontend(server, broker, FILTER_BURST);
    _serverWorker_syncCommands_syncBackend(server, broker, nullptr);
    if (server->brokerDeaf && !(broker.current && broker.current->deadline)) wakeBroker(server);
}

// The module's reply to the request at it goes straight to its client. A packet nobody
// awaits is left to the link.
bool takeReply(aServer* server, const aPacket* packet) {
    if (!server->replyAwaited) return false;
    std::lock_guard<std::mutex> lock(server->frontendLock);
    Awaited& awaited = server->awaited;
    if (!awaited.active || awaited.done) return false;
    if (awaited.deliver && !awaited.gone &&
        !sendParts(server->frontend, {awaited.identity, _aPacket_To_zFrame(packet)})) {
        if (zmq_errno() == EHOSTUNREACH)
            awaited.gone = true;
        else
            aDebug_Trace(aDEBUG_SERVER, "failed to send id");
    }
    if (_doesPacketContinue(packet)) {
        awaited.lastReply = nowMs();
        // This use of the frontend may have taken the wake-up of its descriptor.
        if (zsock_events(server->frontend) & ZMQ_POLLIN) wakeBroker(server);
        return true;
    }
    awaited.done = true;
    server->replyAwaited = false;
    if (server->brokerState)
        moveOn(server, *server->brokerState);
    else
        wakeBroker(server);
    return true;
}

// Runs on the device link's input thread, under its filter lock.
uint8_t _streamingPacketFilter(const aPacket* packet, void* ref) {
    auto* server = static_cast<aServer*>(ref);
    bool consumed = false;
    if (aUEI_isStreamPacket(packet)) {
        uint8_t* end = server->streamBatch + server->streamBatchLength;
        end[0] = packet->address;
        end[1] = packet->length;
        std::copy(packet->data, packet->data + packet->length, end + 2);
        server->streamBatchLength =
            static_cast<uint16_t>(server->streamBatchLength + 2 + packet->length);
        consumed = true;
    }
    bool heartbeat = packet->length == 2 && packet->data[0] == 0;
    // Heartbeats are the link's own; any other packet may be the awaited reply.
    if (!consumed && !heartbeat) consumed = takeReply(server, packet);
    if (server->streamBatchLength && (heartbeat || server->streamBatchLength > BATCH_FULL)) {
        zframe_t* frame = zframe_new(server->streamBatch, server->streamBatchLength);
        if (frame && zframe_send(&frame, server->streamingFilterEnd, ZFRAME_DONTWAIT) != 0) {
            zframe_destroy(&frame);
            aDebug_Trace(aDEBUG_SERVER, "Failed to send packet out!");
        }
        server->streamBatchLength = 0;
    }
    return consumed ? 1 : 0;
}

// The device link's in-FIFO now; 0 when the link is gone or has none.
aPacketFifoId linkInFifo(const aServer* server) {
    aLinkPin pin;
    return sPinLink(server->linkId, &pin) ? pin.link->inFifo.load() : 0;
}

// Installs the filter at the start, and again once a reset of the device link has cleared it
// (without it no reply would reach a client again); the broker looks outside the frontend
// lock. A reset clears the filter before it replaces the in-FIFO, so the FIFO is read before
// the install: a reset after that read is seen at the next look.
bool keepFilter(aServer* server) {
    std::lock_guard<std::mutex> lock(server->filterLock);
    if (server->filterRemoved) return false;
    aPacketFifoId fifo = linkInFifo(server);
    if (server->filterInstalled && (fifo == 0 || fifo == server->filterFifo)) return true;
    if (aLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) != aErrNone)
        return false;
    if (server->filterInstalled)
        aDebug_Trace(aDEBUG_SERVER, "filter back after a reset of the device link");
    server->filterInstalled = true;
    server->filterFifo = fifo;
    return true;
}

// Starts an actor and waits for it to have its poller: its second signal, 0 when ready.
bool startActor(zactor_t** actor, zactor_fn* task, aServer* server) {
    *actor = zactor_new(task, server);
    return *actor && zsock_wait(*actor) == 0;
}

bool _isDiscoveryConfigured(const aServer* server) {
    return server->model != 0;
}

linkSpec _createNetworkSpec(const aServer* server) {
    linkSpec spec;
    memset(&spec, 0, sizeof(spec));
    spec.type = static_cast<linkType>(server->specType);
    spec.serialNumber = server->serialNumber;
    spec.moduleAddress = server->moduleAddress;
    spec.model = server->model;
    spec.t.ip.ipAddress = server->advertisedAddress;
    spec.t.ip.ipPort = server->frontendPort;
    aDebug_Trace(aDEBUG_BEACON_LOCK, "Creating Network Spec: Address: %d, Port: %d\n",
                 static_cast<int>(spec.t.ip.ipAddress), static_cast<int>(spec.t.ip.ipPort));
    return spec;
}

// Takes the first free query port (a receiver refuses a port another server holds) and the
// answer port beside it; with no receiver the responder runs without answering.
void takeDiscoveryPorts(aMulticast** receiver, aMulticast** sender) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK), group = htonl(LOOPBACK_GROUP);
    for (int attempt = 0; attempt < SETUP_ATTEMPTS && !*sender; attempt++) {
        int k = 0;
        for (; k < PORT_COUNT && !*receiver; k++)
            *receiver =
                aMulticast_Create(loopback, group, static_cast<uint16_t>(QUERY_PORT + k), false);
        k = *receiver ? k - 1 : PORT_COUNT - 1;
        aDebug_Trace(aDEBUG_SERVER, "Discovery port offset: %d\n", k);
        *sender = aMulticast_Create(loopback, group, static_cast<uint16_t>(ANSWER_PORT + k), true);
        if (!*sender) aMulticast_Destroy(receiver);
    }
}

void answerQuery(aServer* server, aMulticast* receiver, aMulticast* sender) {
    uint8_t query[4] = {};
    long got = aMulticast_Receive(receiver, query, sizeof(query));
    uint32_t magic = uint32_t(query[0]) | uint32_t(query[1]) << 8 | uint32_t(query[2]) << 16 |
                     uint32_t(query[3]) << 24;
    if (got != 4 || magic != DISCOVERY_MAGIC) {
        aDebug_Trace(aDEBUG_SERVER, "We something else on multicast");
        return;
    }
    aDebug_Trace(aDEBUG_SERVER, "We got the multicast magic value");
    if (!_isDiscoveryConfigured(server)) {
        aDebug_Trace(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.");
        return;
    }
    linkSpec spec = _createNetworkSpec(server);
    long sent = aMulticast_Send(sender, &spec, sizeof(spec));
    aDebug_Trace(aDEBUG_SERVER, "Sent: %d to the reply port\n", static_cast<int>(sent));
}

// The loopback responder. It waits on its pipe and its query socket together, so a stop is
// seen at once rather than after the socket's receive time-out.
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    zsock_signal(pipe, 0);
    aDebug_Trace(aDEBUG_SERVER, "multicast task start");
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    takeDiscoveryPorts(&receiver, &sender);
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, aMulticast_Descriptor(receiver), ZMQ_POLLIN, 0}};
    const int count = receiver && sender ? 2 : 1;
    for (;;) {
        int ready = zmq_poll(items, count, POLL_MS);
        zSysInterruptHandler_process();
        if (ready < 0 && (errno != EINTR || zsys_interrupted)) break;
        if (ready <= 0) continue;
        if (items[0].revents & ZMQ_POLLIN) {
            zframe_t* frame = zframe_recv(pipe);
            zframe_destroy(&frame);
            break;
        }
        if (count == 2 && (items[1].revents & ZMQ_POLLIN)) answerQuery(server, receiver, sender);
    }
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
    aDebug_Trace(aDEBUG_SERVER, "multicast task exit");
    leaveActor(pipe, server->discoveryExit);
}

// Starts czmq's beacon on the interface. The interface lock is held until the beacon has
// answered its configuration, since czmq reads the interface setting only then.
bool _createBeacon(aServer* server, const char* interfaceText) {
    if (!zBeaconInterface_setAndLock(interfaceText)) return false;
    server->discovery = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (server->discovery && zsock_send(server->discovery, "si", "CONFIGURE", BEACON_PORT) == 0)
        host = zstr_recv(server->discovery);
    zBeaconInterface_unlock();
    if (!server->discovery) return false;
    server->discoveryIsBeacon = true;
    aDebug_Trace(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", host ? host : "",
                 BEACON_PORT);
    in_addr address{};
    server->advertisedAddress =
        host && inet_pton(AF_INET, host, &address) == 1 ? address.s_addr : 0;
    zstr_free(&host);
    zsock_send(server->discovery, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, BEACON_FILTER_LENGTH);
    zsock_set_rcvtimeo(server->discovery, BEACON_RECEIVE_MS);
    return true;
}

// Chooses the discovery responder: a beacon on a real interface, else loopback multicast
// (a local-only server, or a host without a usable interface), which advertises 127.0.0.1.
bool _configureInterface(aServer* server) {
    uint32_t interfaces[MAX_INTERFACES];
    int count = aDiscovery_GetIPv4Interfaces(interfaces, MAX_INTERFACES);
    aDebug_Trace(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", count);
    if (!server->localOnly && count > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == htonl(INADDR_LOOPBACK))
            server->interfaceAddress = interfaces[0];
        char text[16] = "";
        aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof(text));
        aDebug_Trace(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text,
                     static_cast<int>(server->interfaceAddress));
        return _createBeacon(server, text);
    }
    server->advertisedAddress = htonl(INADDR_LOOPBACK);
    server->discoveryIsBeacon = false;
    return startActor(&server->discovery, _serverWorker_multicastDiscovery, server);
}

Bytes dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

// In-process names of the started servers' frontends by served address and port, so that a
// client stream of the same process skips the loopback TCP hop (some 100 us a crossing).
std::mutex localEndpointsLock;
std::map<std::pair<uint32_t, uint16_t>, Bytes> localEndpoints;

bool _findPortAndBindSocket(aServer* server) {
    if (server->localOnly) server->interfaceAddress = htonl(INADDR_LOOPBACK);
    Bytes where = dotted(server->interfaceAddress);
    int port = zsock_bind(server->frontend, "tcp://%s:*", where.c_str());
    aDebug_Trace(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, where.c_str());
    if (port <= 0) return false;
    server->frontendPort = static_cast<uint16_t>(port);
    static std::atomic<unsigned> names{0}; // a closed endpoint's name may linger a while
    char local[64];
    snprintf(local, sizeof(local), "inproc://tessaform-server-%s-%d-%u", where.c_str(), port,
             names++);
    if (zsock_bind(server->frontend, "%s", local) == 0) server->localEndpoint = local;
    return true;
}

void publishLocalEndpoint(aServer* server, bool on) {
    if (server->localEndpoint.empty()) return;
    std::lock_guard<std::mutex> lock(localEndpointsLock);
    auto key = std::make_pair(server->interfaceAddress, server->frontendPort.load());
    if (on)
        localEndpoints[key] = server->localEndpoint;
    else if (localEndpoints[key] == server->localEndpoint)
        localEndpoints.erase(key);
}

// Binds the broker's end of an internal pair and connects the other end to it. The pairs stay
// inside the process (inproc): over loopback TCP each message crossed ZeroMQ's I/O thread and
// the kernel, some 100 us a crossing, and any local process could connect and take requests.
bool bindPair(zsock_t* bound, zsock_t* connected, const char* name) {
    static std::atomic<unsigned> pairs{0}; // a closed endpoint's name may linger a while
    char endpoint[64];
    snprintf(endpoint, sizeof(endpoint), "inproc://tessaform-server-%s-%u", name, pairs++);
    aDebug_Trace(aDEBUG_SERVER, "_initServer: %s\n", endpoint);
    return zsock_bind(bound, "%s", endpoint) == 0 && zsock_connect(connected, "%s", endpoint) == 0;
}

bool _initServer(aServer* server) {
    aDebug_Trace(aDEBUG_SERVER, "_initServer:");
    server->frontend = zsock_new_checked(ZMQ_ROUTER, __FILE__, __LINE__);
    // A reply to a client that has gone fails instead of vanishing: its queue goes with it.
    if (server->frontend) zsock_set_router_mandatory(server->frontend, 1);
    server->streamingFilterEnd = zsock_new_checked(ZMQ_DEALER, __FILE__, __LINE__);
    server->streamingBrokerEnd = zsock_new_checked(ZMQ_DEALER, __FILE__, __LINE__);
    server->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    server->pools = new (std::nothrow) std::list<packetPool>();
    if (!server->frontend || !server->streamingFilterEnd || !server->streamingBrokerEnd ||
        server->wakeFd < 0 || !server->pools)
        return false;
    zsock_set_maxmsgsize(server->frontend, CLIENT_FRAME_LIMIT);
    if (!_configureInterface(server)) return false;
    if (!_findPortAndBindSocket(server)) {
        aDebug_Trace(aDEBUG_SERVER, "Could not find open port");
        return false;
    }
    aDebug_Trace(aDEBUG_SERVER, "_initServer: server->frontendPort: %d\n",
                 server->frontendPort.load());
    if (!bindPair(server->streamingBrokerEnd, server->streamingFilterEnd, "streaming"))
        return false;
    if (!startActor(&server->broker, _serverWorker_broker, server)) return false;
    if (!keepFilter(server)) return false;
    aLink_DrainPackets(server->linkId, drainAll, nullptr);
    publishLocalEndpoint(server, true);
    return true;
}

// Asks the actor to stop, takes its answering signal, and waits until it has left its task
// (a busy worker leaves any wait within a slice); only then does czmq's own destroy run,
// with a send time-out that cannot hang on a pipe whose far end is gone.
void _signalWaitDestroyActor(zactor_t** actor, ActorExit* exit) {
    if (!*actor) return;
    zsock_set_sndtimeo(*actor, STOP_TIMEOUT_MS);
    zsock_set_rcvtimeo(*actor, STOP_TIMEOUT_MS);
    if (zsock_signal(*actor, 0) == 0) zsock_wait(*actor);
    while (exit && !exit->await(STOP_LIMIT))
        aDebug_Trace(aDEBUG_SERVER, "server task did not stop\n");
    zsock_set_sndtimeo(*actor, 0);
    zactor_destroy(actor);
}

void _deinitServer(aServer* server) {
    publishLocalEndpoint(server, false);
    {
        std::lock_guard<std::mutex> lock(server->filterLock);
        if (server->filterInstalled)
            aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
        server->filterInstalled = false;
        server->filterRemoved = true;
    }
    _signalWaitDestroyActor(&server->broker, &server->brokerExit);
    if (server->discoveryIsBeacon)
        zactor_destroy(&server->discovery);
    else
        _signalWaitDestroyActor(&server->discovery, &server->discoveryExit);
    zsock_destroy(&server->streamingBrokerEnd);
    zsock_destroy(&server->streamingFilterEnd);
    zsock_destroy(&server->frontend);
    if (server->wakeFd >= 0) close(server->wakeFd);
    server->wakeFd = -1;
    delete server->pools;
    server->pools = nullptr;
}

bool valid(const aServer* server) {
    return server && server->check == SERVER_CHECK;
}

} // namespace

extern "C" aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly) {
    aLinkPin pin;
    if (!sPinLink(linkId, &pin)) {
        aDebug_Trace(aDEBUG_SERVER, "Could not find device Item");
        return nullptr;
    }
    uint32_t specType = 0;
    switch (pin.type) {
    case USB:
        specType = AWEAVE_USB;
        break;
    case TCPIP:
        specType = AWEAVE_TCPIP;
        break;
    case SERIAL:
        specType = AWEAVE_SERIAL;
        break;
    default:
        aDebug_Trace(aDEBUG_SERVER, "Unhandled linkType: %d\n", pin.type);
        return nullptr;
    }
    auto* server = new (std::nothrow) aServer();
    if (!server) return nullptr;
    server->linkId = linkId;
    server->serialNumber = pin.ident0;
    server->specType = specType;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
    return server;
}

extern "C" aErr aServer_Start(aServer* server) {
    if (!valid(server)) return aErrParam;
    // A second start would orphan the first one's sockets and actors.
    if (server->started) return aErrBusy;
    server->started = true;
    return _initServer(server) ? aErrNone : aErrResource;
}

extern "C" aErr aServer_Destroy(aServer** server) {
    if (!server || !valid(*server)) return aErrParam;
    _deinitServer(*server);
    (*server)->check = 0;
    delete *server;
    *server = nullptr;
    return aErrNone;
}

extern "C" aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!valid(server) || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

extern "C" aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress) {
    if (!valid(server) || !interfaceAddress) return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

extern "C" aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!valid(server)) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

extern "C" aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!valid(server)) return aErrParam;
    server->model = model;
    return aErrNone;
}

namespace {

using Limit = std::atomic<uint32_t> aServer::*;

aErr setLimit(aServer* server, Limit limit, uint32_t ms) {
    if (!valid(server)) return aErrParam;
    (server->*limit) = ms;
    return aErrNone;
}

uint32_t getLimit(aServer* server, Limit limit) {
    return valid(server) ? (server->*limit).load() : 0;
}

} // namespace

extern "C" aErr aServer_SetReplyWait(aServer* server, uint32_t ms) {
    return setLimit(server, &aServer::replyWait, ms);
}

extern "C" uint32_t aServer_GetReplyWait(aServer* server) {
    return getLimit(server, &aServer::replyWait);
}

extern "C" aErr aServer_SetRequestExpiry(aServer* server, uint32_t ms) {
    return setLimit(server, &aServer::requestExpiry, ms);
}

extern "C" uint32_t aServer_GetRequestExpiry(aServer* server) {
    return getLimit(server, &aServer::requestExpiry);
}

extern "C" bool aServer_LocalEndpoint(uint32_t address, uint16_t port, char* endpoint,
                                      size_t size) {
    std::lock_guard<std::mutex> lock(localEndpointsLock);
    auto found = localEndpoints.find(std::make_pair(address, port));
    if (found == localEndpoints.end() || !endpoint || found->second.size() >= size) return false;
    memcpy(endpoint, found->second.c_str(), found->second.size() + 1);
    return true;
}

extern "C" aErr aServer_FlushFIFO(aServer* server) {
    if (!valid(server)) return aErrParam;
    aDebug_Trace(aDEBUG_SERVER, "aServer_FlushFIFO");
    if (server->broker) zsock_signal(server->broker, FLUSH_SIGNAL);
    return aErrNone;
}
