// Client frames and what the broker keeps of them: the block list, per-client request queues
// and pooled UEI bytes transfers, and the request at the module, taken from the queues in turn.
// Under the frontend lock throughout (aServerInternal.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "aDebugging.h"
#include "aLinkInternal.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aUEI.h"

namespace tfserver {

namespace {

constexpr uint8_t POOL_START_LENGTH = 28;
constexpr uint8_t STREAM_ENABLE_LENGTH = 7;
// A client request is [identity][packet frame]; frames behind them are not read.
constexpr size_t CLIENT_REQUEST_PARTS = 2;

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

// The one packet at the start of a frame of 2 to 30 bytes; NULL for any other frame.
aPacket* _zFrame_To_aPacket(const Bytes& frame) {
    if (frame.size() < 2 || frame.size() > aPACKET_MAX_BYTES) return nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    if (bytes[1] > frame.size() - 2) return nullptr;
    return aPacket_CreateWithData(bytes[0], bytes[1], bytes + 2);
}

// The first `wanted` frames of one message, and the descriptor of the TCP connection it came
// on (-1 for none); empty when none could be read. Frames behind them
// stay on the socket (its ZMQ_RCVMORE set) for discardRest. A message arrives whole, so its
// frames never wait.
std::vector<Bytes> receiveParts(zsock_t* socket, size_t wanted, int* descriptor) {
    std::vector<Bytes> parts;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    while (parts.size() < wanted &&
           zmq_msg_recv(&frame, zsock_resolve(socket), ZMQ_DONTWAIT) >= 0) {
        // The connection's descriptor comes with the frames it carried, not the identity.
        if (!parts.empty() && *descriptor < 0) *descriptor = zmq_msg_get(&frame, ZMQ_SRCFD);
        parts.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        if (!zmq_msg_more(&frame)) break;
    }
    zmq_msg_close(&frame);
    return parts;
}

// Notes which connection a client came on; false when that connection has closed already.
bool noteConnection(aServer* server, Broker& broker, const Bytes& identity, int descriptor) {
    if (descriptor < 0 || broker.connectionOf.count(identity)) return true; // in-process
    // The connection's opening was told before any of its messages came.
    takeConnectionEvents(server, broker);
    auto& connection = broker.connections[descriptor];
    if (!connection.open) return false;
    connection.clients.push_back(identity);
    broker.connectionOf[identity] = descriptor;
    return true;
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
    // Found by its identity at once: tens of thousands of clients may have come and gone.
    if (broker.streamEntries.emplace(identity, StreamClient{broker.backlog.end()}).second)
        aDebug_Trace(aDEBUG_SERVER, "Added stream entry");
}

// Queues packets as one request of the client, to be taken to the module in its turn. A
// client whose request is at the module takes its turn once that one is done.
void sendRequest(aServer* server, Broker& broker, const Bytes& identity,
                 const std::vector<Bytes>& packets) {
    auto& queue = broker.queues[identity];
    if (queue.size() >= CLIENT_QUEUE_LIMIT) {
        aDebug_Trace(aDEBUG_SERVER, "dropping request: client queue full: %zu\n", queue.size());
        return;
    }
    if (queue.empty()) {
        if (broker.current && broker.current->identity == identity)
            broker.returning = identity;
        else
            broker.turns.push_back(identity);
    }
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

// Puts what is left of the request at the module on the device link, up to a packet that
// wants a reply; with none left the request is done. Under the frontend lock: the broker
// (`writer`, its hold of the lock) writes on its own thread with the lock released, so that
// the filter never waits on the stream; the reply may come, and the filter move on to the
// next request, before that write returns. The filter writes only what the stream takes at
// once and leaves the rest to the output pipe.
void putCurrent(aServer* server, Broker& broker, std::unique_lock<FrontendLock>* writer) {
    bool filterKept = false;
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
            aLink_DrainPackets(server->linkId, nullptr, nullptr);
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
            // After a reset of the device link its reply would pass by a filter not yet back.
            // Looked at once before the packets put together; a reset while they go is the
            // broker's own look's to find.
            if (!filterKept) {
                keepFilter(server);
                filterKept = true;
            }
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
    endCurrent(broker);
}

} // namespace

Bytes bytesOf(zframe_t* frame) {
    return Bytes(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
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

bool _doesPacketContinue(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

void _serverWorker_broker_frontend(aServer* server, Broker& broker) {
    int descriptor = -1;
    std::vector<Bytes> parts = receiveParts(server->frontend, CLIENT_REQUEST_PARTS, &descriptor);
    if (parts.size() < 2) return;
    if (!noteConnection(server, broker, parts[0], descriptor)) {
        aDebug_Trace(aDEBUG_SERVER, "request of a client gone\n");
        return;
    }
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
    if (broker.returning == identity) broker.returning.reset();
    broker.held.erase(identity);
    server->pools->remove_if([&identity](const packetPool& p) { return p.identity == identity; });
    aDebug_Trace(aDEBUG_SERVER, "client gone: dropping its %zu requests\n", dropped);
}

// Takes the frontend monitor's events: a connection made opens its descriptor afresh, one
// closed takes its clients with it.
void takeConnectionEvents(aServer* server, Broker& broker) {
    if (!server->monitor) return;
    void* monitor = zsock_resolve(server->monitor);
    for (;;) {
        zmq_msg_t head, endpoint;
        zmq_msg_init(&head);
        if (zmq_msg_recv(&head, monitor, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&head);
            return;
        }
        uint16_t event = 0;
        int32_t descriptor = -1;
        if (zmq_msg_size(&head) >= sizeof(event) + sizeof(descriptor)) {
            const auto* bytes = static_cast<const uint8_t*>(zmq_msg_data(&head));
            memcpy(&event, bytes, sizeof(event));
            memcpy(&descriptor, bytes + sizeof(event), sizeof(descriptor));
        }
        const bool more = zmq_msg_more(&head);
        zmq_msg_close(&head);
        zmq_msg_init(&endpoint);
        if (more) zmq_msg_recv(&endpoint, monitor, ZMQ_DONTWAIT);
        zmq_msg_close(&endpoint);
        if (event == ZMQ_EVENT_ACCEPTED) {
            broker.connections[descriptor] = {};
        } else if (event == ZMQ_EVENT_DISCONNECTED) {
            auto& connection = broker.connections[descriptor];
            connection.open = false;
            for (const Bytes& identity : connection.clients) {
                broker.connectionOf.erase(identity);
                dropClient(server, broker, identity);
            }
            connection.clients.clear();
        }
    }
}

// The request at the module is done: its client, when it has more waiting, goes back into
// the turns behind those that came while the request was at the module.
void endCurrent(Broker& broker) {
    broker.current.reset();
    if (!broker.returning) return;
    if (broker.queues.count(*broker.returning)) broker.turns.push_back(*broker.returning);
    broker.returning.reset();
}

// Sends a reply on the ROUTER, behind those held for its client; one it has no room for is
// held (up to a queue's worth) until the client reads. Without a broker there is nowhere to
// hold it. False when the ROUTER no longer knows the client.
bool sendReply(aServer* server, Broker* broker, const Bytes& identity, const Bytes& frame) {
    if (broker) {
        auto held = broker->held.find(identity);
        if (held != broker->held.end()) {
            if (held->second.size() < CLIENT_QUEUE_LIMIT)
                held->second.push_back({frame, nowMs()});
            else
                aDebug_Trace(aDEBUG_SERVER, "reply dropped: %zu held\n", held->second.size());
            return true;
        }
    }
    if (sendParts(server->frontend, {identity, frame})) return true;
    if (zmq_errno() == EHOSTUNREACH) return false;
    if (zmq_errno() == EAGAIN && broker) {
        broker->held[identity].push_back({frame, nowMs()});
        broker->heldRetry = HELD_RETRY_MS;
    } else
        aDebug_Trace(aDEBUG_SERVER, "failed to send id");
    return true;
}

// Sends what the ROUTER now has room for of the replies held, each client's in order. A reply
// held longer than a client waits for one (the request expiry) is of no use to it and goes.
// While nothing goes out, the next try comes later each time: a client may never read again.
void sendHeld(aServer* server, Broker& broker) {
    const uint64_t now = nowMs();
    bool sent = false;
    for (auto client = broker.held.begin(); client != broker.held.end();) {
        auto& replies = client->second;
        while (!replies.empty() && now - replies.front().at > server->requestExpiry)
            replies.pop_front();
        while (!replies.empty() &&
               sendParts(server->frontend, {client->first, replies.front().frame})) {
            replies.pop_front();
            sent = true;
        }
        // Its stream batches waited for these, and it reads again.
        if (replies.empty()) {
            broker.streamRetryAt = now;
            if (auto entry = broker.streamEntries.find(client->first);
                entry != broker.streamEntries.end())
                entry->second.retryAt = entry->second.retryMs = 0;
        }
        if (!replies.empty() && zmq_errno() == EHOSTUNREACH) {
            Bytes identity = client->first;
            ++client;
            dropClient(server, broker, identity);
            continue;
        }
        client = replies.empty() ? broker.held.erase(client) : std::next(client);
    }
    broker.heldRetry = sent || broker.held.empty()
                           ? HELD_RETRY_MS
                           : std::min<uint64_t>(broker.heldRetry * 2, POLL_MS);
}

// Takes the next waiting request to the module, the clients in turn, so that no client's
// queue holds up another's request for more than one reply wait. A request that waited
// longer than its client can use a reply is dropped unsent.
void _serverWorker_syncCommands_syncBackend(aServer* server, Broker& broker,
                                            std::unique_lock<FrontendLock>* writer) {
    while (!broker.current && !broker.turns.empty()) {
        Bytes identity = std::move(broker.turns.front());
        broker.turns.pop_front();
        auto queue = broker.queues.find(identity);
        Request request = std::move(queue->second.front());
        queue->second.pop_front();
        server->queued--;
        broker.lastTaken = nowMs();
        if (queue->second.empty())
            broker.queues.erase(queue);
        else
            broker.returning = identity;
        uint64_t waited = nowMs() - request.arrival;
        if (waited > server->requestExpiry) {
            aDebug_Trace(aDEBUG_SERVER, "dropping stale request: waited %llu ms\n",
                         static_cast<unsigned long long>(waited));
            endCurrent(broker);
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
                               std::unique_lock<FrontendLock>* writer) {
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

} // namespace tfserver
