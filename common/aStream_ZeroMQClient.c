/* The ZeroMQ client stream: one DEALER to the packet server, shared by the link's reader and
 * writer under a lock. The reader sleeps on the socket's own descriptor, never inside
 * ZeroMQ, so a writer is never held up by a waiting reader; a writer that finds input on its
 * way (its call took the socket's wake-up) hands the reader an eventfd instead. */
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "aDebugging.h"
#include "aMutex.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "zSysInterruptHandler.h"

#define SEND_TRIES 100
#define SEND_RETRY_DELAY_MS 1
#define ENDPOINT_SIZE 64 /* "tcp://255.255.255.255:65535", or a local server's inproc name */

/* The server connection as the monitor last told. Only a connection that was made and then
 * lost is a failure: a server that has not come up yet is a quiet one. */
enum { kServerNotYet = 0, kServerUp = 1, kServerLost = 2 };

typedef struct aZeroMQClientStream {
    zsock_t* client;
    aMutex* lock;      /* every call on the client socket */
    int clientFd;      /* ZMQ_FD of the client socket: readable when it has news */
    int wakeFd;        /* eventfd: a writer saw input waiting, or a stop wants the reader */
    atomic_bool woken; /* aStream_WakeReader: the reader's wait ends with aErrNotReady */
    zmq_msg_t frame;   /* the frame being read; the reader's */
    bool hasFrame;
    uint64_t readPosition;
    uint64_t frameSize;
    /* Connection events of the client socket (a PAIR on its monitor); the reader's alone.
     * ZeroMQ reconnects silently, so without them a vanished server would only ever look
     * quiet. */
    zsock_t* monitor;
    atomic_int server; /* kServer... */
} aZeroMQClientStream;

static bool _aVALIDStream(const aZeroMQClientStream* state) {
    return state != NULL && state->client != NULL;
}

/* ZeroMQ's descriptor is edge-triggered: a call that finds input waiting has taken the wake-up
 * the reader may be sleeping on, so it must pass it on. Called under the lock. */
static void sPassOnInput(aZeroMQClientStream* state) {
    if (!(zsock_events(state->client) & ZMQ_POLLIN)) return;
    uint64_t one = 1;
    if (write(state->wakeFd, &one, sizeof(one)) != sizeof(one))
        aDebug_Trace(aDEBUG_CLIENT, "Client: wake-up lost: %d\n", errno);
}

/* Tries a don't-wait send up to tries times, 1 ms apart, the lock let go in between. */
static int sSendFrame(aZeroMQClientStream* state, const uint8_t* data, size_t length, int tries) {
    int rc = -1;
    for (int i = 0; i < tries; i++) {
        aMutex_Lock(state->lock);
        rc = zmq_send(zsock_resolve(state->client), data, length, ZMQ_DONTWAIT);
        sPassOnInput(state);
        aMutex_Unlock(state->lock);
        if (rc >= 0) return 0;
        if (i + 1 < tries) aTime_MSSleep(SEND_RETRY_DELAY_MS);
    }
    return rc;
}

static void sNoteServerEvent(aZeroMQClientStream* state) {
    zmsg_t* event = zmsg_recv(state->monitor);
    zframe_t* head = event ? zmsg_first(event) : NULL;
    if (head && zframe_size(head) >= sizeof(uint16_t)) {
        uint16_t code = 0;
        memcpy(&code, zframe_data(head), sizeof(code));
        if (code == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            atomic_store(&state->server, kServerUp);
            aDebug_Trace(aDEBUG_CLIENT, "Client: server connection up\n");
        } else if (code == ZMQ_EVENT_DISCONNECTED && atomic_load(&state->server) == kServerUp) {
            atomic_store(&state->server, kServerLost);
            aDebug_Trace(aDEBUG_CLIENT, "Client: server connection lost\n");
        }
    }
    zmsg_destroy(&event);
}

/* The next frame the server sent, without waiting: aErrNotReady when there is none yet. */
static aErr sTakeFrame(aZeroMQClientStream* state) {
    for (;;) {
        aMutex_Lock(state->lock);
        int rc = zmq_msg_recv(&state->frame, zsock_resolve(state->client), ZMQ_DONTWAIT);
        int error = zmq_errno();
        aMutex_Unlock(state->lock);
        if (rc < 0) return error == EAGAIN ? aErrNotReady : aErrIO;
        /* An empty frame would leave nothing to read and must not become the current one. */
        if (rc == 0) continue;
        state->hasFrame = true;
        state->readPosition = 0;
        state->frameSize = (uint64_t)rc;
        return aErrNone;
    }
}

/* Waits up to the read wait for the socket's descriptor, a writer's wake-up or a connection
 * event, and takes what came. */
static aErr sAwaitFrame(aZeroMQClientStream* state) {
    uint64_t deadline = aTime_GetMonotonicMSTicks() + aZMQCLIENT_READ_WAIT_MS;
    for (;;) {
        aErr result = sTakeFrame(state);
        if (result != aErrNotReady) return result;
        if (atomic_exchange(&state->woken, false)) return aErrNotReady;
        uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline)
            return atomic_load(&state->server) == kServerLost ? aErrConnection : aErrNotReady;
        zmq_pollitem_t items[3] = {{NULL, state->clientFd, ZMQ_POLLIN, 0},
                                   {NULL, state->wakeFd, ZMQ_POLLIN, 0},
                                   {zsock_resolve(state->monitor), 0, ZMQ_POLLIN, 0}};
        int ready = zmq_poll(items, 3, (long)(deadline - now));
        zSysInterruptHandler_process();
        if (ready < 0 && zmq_errno() != EINTR) return aErrUnknown;
        if (ready <= 0) continue;
        if (items[1].revents & ZMQ_POLLIN) {
            uint64_t count = 0;
            if (read(state->wakeFd, &count, sizeof(count)) < 0)
                aDebug_Trace(aDEBUG_CLIENT, "Client: wake-up not read: %d\n", errno);
        }
        while (zsock_events(state->monitor) & ZMQ_POLLIN)
            sNoteServerEvent(state);
    }
}

static aErr _sZeroMQStreamGet(uint8_t* byte, void* ref) {
    aZeroMQClientStream* state = (aZeroMQClientStream*)ref;
    if (!_aVALIDStream(state) || !byte) return aErrParam;
    if (!state->hasFrame) {
        aErr result = sAwaitFrame(state);
        if (result != aErrNone) return result;
    }
    if (state->readPosition >= state->frameSize) return aErrIndexRange;
    *byte = ((const uint8_t*)zmq_msg_data(&state->frame))[state->readPosition++];
    if (state->readPosition >= state->frameSize) {
        state->hasFrame = false;
        state->readPosition = 0;
        state->frameSize = 0;
    }
    return aErrNone;
}

static void _sZeroMQStreamWake(void* ref) {
    aZeroMQClientStream* state = (aZeroMQClientStream*)ref;
    if (!_aVALIDStream(state)) return;
    atomic_store(&state->woken, true);
    uint64_t one = 1;
    if (write(state->wakeFd, &one, sizeof(one)) != sizeof(one))
        aDebug_Trace(aDEBUG_CLIENT, "Client: wake-up lost: %d\n", errno);
}

static aErr _sZeroMQStreamPut(const uint8_t* byte, void* ref) {
    (void)byte;
    (void)ref;
    return aErrUnimplemented;
}

/* Bytes of the packet in wire form that starts the run, or the whole run when that packet
 * does not fit in it. */
static size_t sPacketSpan(const uint8_t* data, size_t length) {
    if (length < 2) return length;
    size_t span = 2u + data[1];
    return span < length ? span : length;
}

/* The server reads every frame as one packet and ignores the rest of it, so a pooled
 * batch must go out as one frame per packet. */
static aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* ref) {
    aZeroMQClientStream* state = (aZeroMQClientStream*)ref;
    if (!_aVALIDStream(state) || (!data && length)) return aErrParam;
    size_t offset = 0;
    while (offset < length) {
        size_t span = sPacketSpan(data + offset, length - offset);
        if (sSendFrame(state, data + offset, span, SEND_TRIES) != 0)
            aDebug_Trace(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
        offset += span;
    }
    return aErrNone;
}

static void sRelease(aZeroMQClientStream* state) {
    if (state->client && state->monitor) zmq_socket_monitor(zsock_resolve(state->client), NULL, 0);
    zsock_destroy(&state->client);
    zsock_destroy(&state->monitor);
    zmq_msg_close(&state->frame);
    if (state->wakeFd >= 0) close(state->wakeFd);
    if (state->lock) aMutex_Destroy(&state->lock);
    free(state);
}

static aErr _sZeroMQStreamDelete(void* ref) {
    aZeroMQClientStream* state = (aZeroMQClientStream*)ref;
    if (!_aVALIDStream(state)) return aErrIO;
    aDebug_Trace(aDEBUG_CLIENT, "Client delete: start");
    sRelease(state);
    aDebug_Trace(aDEBUG_CLIENT, "Client delete: end");
    return aErrNone;
}

/* The monitor must be listening before the client connects, or the first connection's
 * events are lost. */
static aErr sConnectClient(aZeroMQClientStream* state, uint32_t address, uint16_t port) {
    static atomic_uint monitors;
    state->client = zsock_new(ZMQ_DEALER);
    state->monitor = zsock_new(ZMQ_PAIR);
    if (!state->client || !state->monitor) return aErrMemory;
    zsock_set_heartbeat_ivl(state->client, aZMQCLIENT_HEARTBEAT_IVL_MS);
    zsock_set_heartbeat_timeout(state->client, aZMQCLIENT_HEARTBEAT_TIMEOUT_MS);
    zsock_set_heartbeat_ttl(state->client, aZMQCLIENT_HEARTBEAT_TTL_MS);

    char monitorEndpoint[64];
    snprintf(monitorEndpoint, sizeof(monitorEndpoint), "inproc://tessaform-client-%u",
             atomic_fetch_add(&monitors, 1u));
    if (zmq_socket_monitor(zsock_resolve(state->client), monitorEndpoint,
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0 ||
        zsock_connect(state->monitor, "%s", monitorEndpoint) != 0)
        return aErrMemory;

    struct in_addr in = {.s_addr = address};
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in, dotted, sizeof(dotted));
    aDebug_Trace(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", dotted);
    /* A server of this process is reached in-process: the same ROUTER, without the loopback
     * TCP crossing each way. */
    char endpoint[ENDPOINT_SIZE];
    if (!aServer_LocalEndpoint(address, port, endpoint, sizeof(endpoint)))
        snprintf(endpoint, sizeof(endpoint), "tcp://%s:%d", dotted, port);
    int rc = zsock_connect(state->client, "%s", endpoint);
    if (rc != 0) {
        aDebug_Trace(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDebug_Trace(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", port, rc);
    return aErrNone;
}

static aErr sBuild(aZeroMQClientStream* state, uint32_t address, uint16_t port) {
    state->lock = aMutex_Create("aZeroMQClientStream");
    state->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!state->lock || state->wakeFd < 0) return aErrMemory;
    aErr result = sConnectClient(state, address, port);
    if (result != aErrNone) return result;
    state->clientFd = zsock_fd(state->client);
    return state->clientFd >= 0 ? aErrNone : aErrMemory;
}

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** out) {
    if (!out) return aErrParam;
    *out = NULL;
    aZeroMQClientStream* state = (aZeroMQClientStream*)calloc(1, sizeof(*state));
    if (!state) return aErrMemory;
    atomic_init(&state->server, kServerNotYet);
    atomic_init(&state->woken, false);
    zmq_msg_init(&state->frame);
    state->wakeFd = -1;
    aErr result = sBuild(state, address, port);
    if (result != aErrNone) {
        sRelease(state);
        return result;
    }
    *out = aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite,
                          _sZeroMQStreamDelete, state);
    if (!*out) {
        sRelease(state);
        return aErrResource;
    }
    aStream_SetWakeProc(*out, _sZeroMQStreamWake);
    return aErrNone;
}
