// The broker thread on the clients' ROUTER, the stream backlog and its fan-out, and the reply path:
// the device link's packet filter, which batches stream packets, sends the module's replies
// straight to the client that asked and, once a request is answered, takes the next one to the
// device link itself, so that a busy module keeps the broker asleep.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "aDebugging.h"
#include "aServerInternal.h"
#include "aUEI.h"
#include "zSysInterruptHandler.h"

namespace tfserver {

namespace {

// Client messages read per turn of the broker, so that replies and stream batches keep moving
// under a flood.
constexpr int FRONTEND_BURST = 256;
// Client messages the packet filter reads after a reply; more are left to the broker.
constexpr int FILTER_BURST = 16;
// Stream batches the broker takes into the backlog per turn before it offers them to the
// clients and looks at its pipe and its clients again.
constexpr int STREAM_BURST = 64;
// Streaming clients sent a batch per hold of the frontend lock, so that a reply waits for no
// more than these.
constexpr size_t FANOUT_BURST = 64;
// Frames of a message beyond those read that are released per hold of the frontend lock.
constexpr int DISCARD_BURST = 1024;
// After a message of more frames than this, the allocator is asked to return what libzmq held.
constexpr uint64_t TRIM_FRAMES = 65536;
// How often the broker looks whether a reset of the device link has cleared its filter.
constexpr uint64_t FILTER_CHECK_MS = 100;
constexpr uint64_t FRONTEND_GRACE_MS = 5;
constexpr size_t BATCH_FULL = 4065; // one more packet of 30 bytes still fits

void wakeBroker(aServer* server) {
    uint64_t one = 1;
    if (write(server->wakeFd, &one, sizeof(one)) != sizeof(one))
        aDebug_Trace(aDEBUG_SERVER, "broker wake-up lost: %d\n", errno);
}

// One message [identity][batch] on the ROUTER without waiting, the batch shared with every
// other client's copy (libzmq counts references to a message's body instead of copying it).
bool sendShared(zsock_t* socket, const Bytes& identity, zmq_msg_t* batch) {
    zmq_msg_t head, body;
    if (zmq_msg_init_size(&head, identity.size()) != 0) return false;
    std::copy(identity.begin(), identity.end(), static_cast<char*>(zmq_msg_data(&head)));
    void* handle = zsock_resolve(socket);
    if (zmq_msg_send(&head, handle, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
        int error = zmq_errno();
        zmq_msg_close(&head);
        errno = error;
        return false;
    }
    // Once the first part is taken, ZeroMQ takes the rest of the message.
    zmq_msg_init(&body);
    zmq_msg_copy(&body, batch);
    if (zmq_msg_send(&body, handle, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&body);
        return false;
    }
    return true;
}

// Takes one stream batch from the filter into the backlog; false when none waits.
bool takeBatch(aServer* server, Broker& broker) {
    zmq_msg_t batch;
    zmq_msg_init(&batch);
    if (zmq_msg_recv(&batch, zsock_resolve(server->streamingBrokerEnd), ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&batch);
        return false;
    }
    {
        std::lock_guard lock(server->frontendLock);
        broker.backlog.push(&batch);
    }
    zmq_msg_close(&batch);
    return true;
}

// Offers a streaming client what its queue takes of the backlog, oldest first. A client whose
// queue was full is offered more when its wait is over, or in a turn that something woke
// (`event`): at once when it took some lately, otherwise once its last try is
// STREAM_STALLED_GAP_MS old (by then, if need be). One with replies held gets none until they
// went. False when the ROUTER no longer knows it.
bool feed(aServer* server, Broker& broker, const Bytes& identity, StreamClient& client,
          uint64_t now, bool event) {
    StreamBacklog& backlog = broker.backlog;
    client.missed = client.lost(backlog);
    client.next = std::max(client.next, backlog.first());
    if (client.next == backlog.end() || broker.held.count(identity)) return true;
    const bool moving = now - client.movedAt < STREAM_MOVING_MS;
    const bool timed = client.retryAt <= now; // its own wait is over (or it was not blocked)
    if (!timed) {
        if (!event) return true;
        if (!moving && now < client.triedAt + STREAM_STALLED_GAP_MS) {
            client.retryAt = std::min(client.retryAt, client.triedAt + STREAM_STALLED_GAP_MS);
            return true;
        }
    }
    bool progress = false;
    for (; client.next < backlog.end(); client.next++, progress = true) {
        if (sendShared(server->frontend, identity, backlog.at(client.next))) continue;
        if (zmq_errno() == EHOSTUNREACH) return false;
        if (zmq_errno() != EAGAIN) aDebug_Trace(aDEBUG_SERVER, "failed to send id");
        if (progress) client.movedAt = now;
        client.triedAt = now;
        // A try that a wake-up started and that found no room leaves the client's own wait as
        // it was: the wake-up may have been another client's.
        if (!progress && !timed) return true;
        client.retryMs =
            progress ? STREAM_RETRY_MS
                     : std::clamp(client.retryMs * 2, STREAM_RETRY_MS, STREAM_RETRY_LIMIT_MS);
        // On a grid of its wait, so that the clients that stopped wake the broker together.
        client.retryAt = (now / client.retryMs + 1) * client.retryMs;
        return true;
    }
    client.movedAt = now;
    client.retryAt = client.retryMs = 0;
    return true;
}

// Offers every streaming client its backlog, a burst of them per hold of the frontend lock so
// that replies pass meanwhile; one the ROUTER no longer knows is forgotten with all it held,
// a burst of them per hold as well. The clients go in the order of their identities, so that
// each burst starts behind the last client served, whoever came or went in between.
void _serverWorker_broker_streaming(aServer* server, Broker& broker, bool event) {
    if (event) {
        broker.eventPending = false;
        broker.stalledPassAt = nowMs() + STREAM_STALLED_GAP_MS;
    }
    std::vector<Bytes> gone;
    Bytes last;
    uint64_t retryAt = 0;
    broker.movingBlocked = false;
    for (bool first = true, more = true; more; first = false) {
        {
            std::lock_guard lock(server->frontendLock);
            const uint64_t now = nowMs();
            auto& entries = broker.streamEntries;
            auto entry = first ? entries.begin() : entries.upper_bound(last);
            for (size_t n = 0; entry != entries.end() && n < FANOUT_BURST; ++entry, n++) {
                last = entry->first;
                if (!feed(server, broker, entry->first, entry->second, now, event))
                    gone.push_back(entry->first);
                else if (const StreamClient& c = entry->second; c.retryAt) {
                    if (!retryAt || c.retryAt < retryAt) retryAt = c.retryAt;
                    if (now - c.movedAt < STREAM_MOVING_MS) broker.movingBlocked = true;
                }
            }
            more = entry != entries.end();
        }
        server->frontendLock.letWaitersIn();
    }
    broker.streamRetryAt = retryAt;
    {
        // The sends may have taken the wake-up that tells of a client's message.
        std::lock_guard lock(server->frontendLock);
        if (zsock_events(server->frontend) & ZMQ_POLLIN) wakeBroker(server);
    }
    for (size_t at = 0; at < gone.size(); server->frontendLock.letWaitersIn()) {
        std::lock_guard lock(server->frontendLock);
        for (size_t end = std::min(gone.size(), at + FANOUT_BURST); at < end; at++) {
            aDebug_Trace(aDEBUG_SERVER, "streaming client gone\n");
            broker.streamEntries.erase(gone[at]);
            dropClient(server, broker, gone[at]);
        }
    }
}

// Whether this turn offers the streaming clients their backlogs: new batches came, a client's
// wait is over, or something woke the broker (libzmq may have told of room) while a client
// that reads waits for room. Clients that stopped are offered more on such a wake-up at most
// every STREAM_STALLED_GAP_MS, each offer a walk of every streaming client: a wake-up that
// comes sooner is kept for then, so that a busy broker does not walk hundreds of stopped
// clients at every request.
bool offerDue(Broker& broker, bool fresh, bool event) {
    const uint64_t now = nowMs();
    if (fresh || (broker.streamRetryAt && now >= broker.streamRetryAt)) return true;
    if (!broker.streamRetryAt || !(event || broker.eventPending)) return false;
    if (broker.movingBlocked || now >= broker.stalledPassAt) return true;
    broker.eventPending = true;
    broker.streamRetryAt = std::min(broker.streamRetryAt, broker.stalledPassAt);
    return false;
}

// How long the broker may sleep: to the end of a reply wait, at most a second; while replies
// are held, until the next try; while requests come, until the next look for a reset of the
// device link (which would leave an awaited reply nowhere to go). While a reply is due soon and
// another request waits, the filter wakes the broker once the reply went out, so the broker
// leaves the clients' messages where they are until then: a busy module costs one broker
// turn a request, not two. A reply late past FRONTEND_GRACE_MS has it read them again, so
// that their arrival times stay true.
int brokerWait(const Broker& broker, bool* listen) {
    *listen = true;
    uint64_t wait = broker.held.empty() ? POLL_MS : broker.heldRetry;
    uint64_t now = nowMs();
    if (broker.streamRetryAt)
        wait = std::min(wait, broker.streamRetryAt > now ? broker.streamRetryAt - now : 0);
    if (broker.current || !broker.turns.empty() || now - broker.lastTaken < POLL_MS)
        wait = std::min(wait, FILTER_CHECK_MS);
    if (!broker.current || !broker.current->deadline) return static_cast<int>(wait);
    uint64_t left = broker.current->deadline > now ? broker.current->deadline - now : 0;
    uint64_t since = broker.current->sent <= now ? now - broker.current->sent : 0;
    wait = std::min(wait, left);
    if (!broker.turns.empty() && since < FRONTEND_GRACE_MS) {
        *listen = false;
        wait = std::min<uint64_t>(wait, FRONTEND_GRACE_MS - since);
    }
    return static_cast<int>(wait);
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
        {
            std::lock_guard lock(server->frontendLock);
            void* socket = zsock_resolve(server->frontend);
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            rest = zsock_rcvmore(server->frontend);
            for (int n = 0; rest && n < DISCARD_BURST; n++) {
                const bool received = zmq_msg_recv(&frame, socket, ZMQ_DONTWAIT) >= 0;
                rest = received && zmq_msg_more(&frame);
                released += received;
            }
            zmq_msg_close(&frame);
        }
        server->frontendLock.letWaitersIn();
    }
    return released;
}

// The filter's use of the frontend may have taken the wake-up that tells of a client's room:
// the broker is woken once a turn for a client that reads or for held replies, and at most
// every STREAM_STALLED_GAP_MS for clients that stopped (each such turn tries them all).
void noteFrontendUse(aServer* server) {
    const uint8_t room = server->awaitingRoom;
    if (room == ROOM_NONE || server->frontendUsed.exchange(true)) return;
    if (room == ROOM_STALLED) {
        const uint64_t now = nowMs();
        if (now < server->stalledWakeAt) {
            server->frontendUsed = false;
            return;
        }
        server->stalledWakeAt = now + STREAM_STALLED_GAP_MS;
    }
    wakeBroker(server);
}

// A flush forgets the client of the request at the module too.
void flush(aServer* server, Broker& broker) {
    aDebug_Trace(aDEBUG_SERVER, "Flushing FIFO");
    std::lock_guard lock(server->frontendLock);
    broker.generation++;
    server->awaited.deliver = false;
}

void setBrokerState(aServer* server, Broker* broker) {
    std::lock_guard lock(server->frontendLock);
    server->brokerState = broker;
    server->brokerDeaf = false;
}

// Whether a message waits on an actor-side socket whose descriptor fired (or may have: `fired`).
bool waiting(void* socket, bool fired) {
    return fired && (zsock_events(socket) & ZMQ_POLLIN);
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
    std::lock_guard lock(server->frontendLock);
    Awaited& awaited = server->awaited;
    if (!awaited.active || awaited.done) return false;
    Broker* broker = server->brokerState;
    const bool held = broker && !broker->held.empty();
    if (awaited.deliver && !awaited.gone &&
        !sendReply(server, broker, awaited.identity, _aPacket_To_zFrame(packet)))
        awaited.gone = true;
    // The broker tries a held reply again; it may be asleep for a second.
    if (!held && broker && !broker->held.empty()) wakeBroker(server);
    if (_doesPacketContinue(packet)) {
        awaited.lastReply = nowMs();
        // This use of the frontend may have taken the wake-up of its descriptor.
        if (zsock_events(server->frontend) & ZMQ_POLLIN) wakeBroker(server);
    } else {
        awaited.done = true;
        server->replyAwaited = false;
        if (server->brokerState)
            moveOn(server, *server->brokerState);
        else
            wakeBroker(server);
    }
    noteFrontendUse(server);
    return true;
}

} // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    zsock_signal(pipe, 0);
    // One poll on the descriptors of what may wake the broker; a socket is asked for its
    // messages only when its descriptor fired, and then until it has none, since the
    // descriptor signals again only after that. The frontend and its monitor, shared with the
    // filter, are drained every turn under the lock: the filter may have taken their wake-ups.
    // The pipe is asked every turn: a look at its events in a turn may have taken its wake-up.
    enum { kWake, kStreaming, kPipe, kBeacon, kMonitor, kFrontend };
    const bool beacon = server->discoveryIsBeacon;
    const int frontendFd = zsock_fd(server->frontend);
    pollfd fds[] = {
        {server->wakeFd, POLLIN, 0},
        {zsock_fd(server->streamingBrokerEnd), POLLIN, 0},
        {zsock_fd(pipe), POLLIN, 0},
        {beacon ? zsock_fd(server->discovery) : -1, POLLIN, 0},
        {zsock_fd(server->monitor), POLLIN, 0},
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
        bool fresh = false; // batches came: every client that was up to date has more
        for (bool any = streamPending || fired(kStreaming);
             (streamPending = waiting(server->streamingBrokerEnd, any));) {
            if (batches++ == STREAM_BURST || waiting(pipe, true)) break;
            fresh |= takeBatch(server, broker);
        }
        if (streamPending) wakeBroker(server);
        bool rest = false;
        // Whatever woke this turn, libzmq may have told of a client's room meanwhile.
        const bool event = first || ready > 0;
        server->frontendUsed = false;
        {
            std::lock_guard lock(server->frontendLock);
            takeConnectionEvents(server, broker);
            sendHeld(server, broker);
            rest = drainFrontend(server, broker, FRONTEND_BURST);
        }
        // After the held replies: what room a client has goes to its replies first.
        if (offerDue(broker, fresh, event))
            _serverWorker_broker_streaming(server, broker, event || broker.eventPending);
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
        bool reset = false;
        uint64_t awaitedSerial = 0; // 0: none awaited
        if (nowMs() - filterChecked >= FILTER_CHECK_MS) {
            {
                // The filter, once back on, may move on to a request the reset left alone.
                std::lock_guard lock(server->frontendLock);
                if (broker.current && broker.current->deadline)
                    awaitedSerial = broker.current->serial;
            }
            keepFilter(server, &reset);
            filterChecked = nowMs();
        }
        {
            std::unique_lock lock(server->frontendLock);
            // The reply awaited went to a FIFO the reset has since replaced: none will come.
            // The request ends at once; a continued reply taken before must not renew its wait.
            if (reset && awaitedSerial && broker.current &&
                broker.current->serial == awaitedSerial && broker.current->deadline) {
                server->awaited.active = false;
                server->awaited.lastReply = 0;
                server->replyAwaited = false;
                broker.current->deadline = nowMs();
            }
            _serverWorker_broker_sync(server, broker, &lock);
            _serverWorker_syncCommands_syncBackend(server, broker, &lock);
            wait = brokerWait(broker, &listen);
            server->brokerDeaf = !listen;
            server->awaitingRoom = broker.movingBlocked || !broker.held.empty() ? ROOM_WANTED
                                   : broker.streamRetryAt                       ? ROOM_STALLED
                                                                                : ROOM_NONE;
        }
        silenceBeacon(server);
    }
    setBrokerState(server, nullptr);
    aDebug_Trace(aDEBUG_SERVER, "broker task exit");
    leaveActor(pipe, server->brokerExit);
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
        if (!frame || zframe_send(&frame, server->streamingFilterEnd, ZFRAME_DONTWAIT) != 0) {
            zframe_destroy(&frame);
            server->batchesUnsent++;
            aDebug_Trace(aDEBUG_SERVER, "Failed to send packet out!");
        }
        server->streamBatchLength = 0;
    }
    return consumed ? 1 : 0;
}

StreamLoss streamLoss(aServer* server) {
    StreamLoss loss;
    loss.unsent = server->batchesUnsent;
    std::lock_guard lock(server->frontendLock);
    if (!server->brokerState) return loss;
    const Broker& broker = *server->brokerState;
    for (const auto& [identity, client] : broker.streamEntries)
        loss.missed[identity] = client.lost(broker.backlog);
    return loss;
}

} // namespace tfserver
