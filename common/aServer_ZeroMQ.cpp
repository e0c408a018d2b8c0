// The ZeroMQ packet server: shares one device link with any number of DEALER clients. This
// file starts and stops it and holds its C interface; aServerInternal.h says how its threads
// share the record.
//
// Neither the broker nor the device link's packet filter blocks on the module: a request goes
// on the device link and the reply comes to the filter, or the broker's reply wait ends. A
// flush raises the broker's generation: requests queued or at the module before it are still
// made, their replies dropped.
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

#include "aDebugging.h"
#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"

namespace tfserver {

namespace {

constexpr int STOP_TIMEOUT_MS = 250;
// A task answers a stop within a turn; a stop that waits longer says so, and waits on: the
// record must outlive every task that may touch it.
constexpr std::chrono::milliseconds STOP_LIMIT{10000};
// The largest frame a client link writes is a pooled batch of 4096 bytes (the server takes
// only the packet at its start); a longer frame drops its sender's connection before libzmq
// buffers it.
constexpr int CLIENT_FRAME_LIMIT = 4096;

// The device link's in-FIFO now; 0 when the link is gone or has none.
aPacketFifoId linkInFifo(const aServer* server) {
    aLinkPin pin;
    return sPinLink(server->linkId, &pin) ? pin.link->inFifo.load() : 0;
}

} // namespace

// Installs the filter at the start, and again once a reset of the device link has cleared it
// (without it no reply would reach a client again); the broker looks outside the frontend
// lock. A reset clears the filter before it replaces the in-FIFO, so the FIFO is read before
// the install: a reset after that read is seen at the next look.
bool keepFilter(aServer* server, bool* reset) {
    std::lock_guard<std::mutex> lock(server->filterLock);
    if (server->filterRemoved) return false;
    aPacketFifoId fifo = linkInFifo(server);
    if (server->filterInstalled && (fifo == 0 || fifo == server->filterFifo)) return true;
    if (aLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) != aErrNone)
        return false;
    if (server->filterInstalled) {
        aDebug_Trace(aDEBUG_SERVER, "filter back after a reset of the device link");
        if (reset) *reset = true;
    }
    server->filterInstalled = true;
    server->filterFifo = fifo;
    return true;
}

// Starts an actor and waits for it to have its poller: its second signal, 0 when ready.
bool startActor(zactor_t** actor, zactor_fn* task, aServer* server) {
    *actor = zactor_new(task, server);
    return *actor && zsock_wait(*actor) == 0;
}

// An actor's last words: after them it touches nothing of the server.
void leaveActor(zsock_t* pipe, ActorExit& exit) {
    exit.mark();
    zsock_signal(pipe, 0);
}

namespace {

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

// The frontend's monitor: TCP connections accepted and closed, by descriptor. A client that
// goes is otherwise found out only when a reply or batch to it fails.
bool watchConnections(aServer* server) {
    static std::atomic<unsigned> monitors{0};
    char endpoint[64];
    snprintf(endpoint, sizeof(endpoint), "inproc://tessaform-server-monitor-%u", monitors++);
    server->monitor = zsock_new_checked(ZMQ_PAIR, __FILE__, __LINE__);
    return server->monitor &&
           zmq_socket_monitor(zsock_resolve(server->frontend), endpoint,
                              ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) == 0 &&
           zsock_connect(server->monitor, "%s", endpoint) == 0;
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
    zsock_set_sndhwm(server->frontend, CLIENT_SEND_WINDOW);
    zsock_set_sndbuf(server->frontend, CLIENT_SEND_BUFFER);
    // Listening before the bind, so that every connection's opening is told.
    if (!watchConnections(server)) return false;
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
    aLink_DrainPackets(server->linkId, nullptr, nullptr);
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
    if (server->frontend && server->monitor)
        zmq_socket_monitor(zsock_resolve(server->frontend), nullptr, 0);
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->monitor);
    if (server->wakeFd >= 0) close(server->wakeFd);
    server->wakeFd = -1;
    delete server->pools;
    server->pools = nullptr;
}

bool valid(const aServer* server) {
    return server && server->check == SERVER_CHECK;
}

} // namespace

} // namespace tfserver

using namespace tfserver;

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

extern "C" aErr aServer_FlushFIFO(aServer* server) {
    if (!valid(server)) return aErrParam;
    aDebug_Trace(aDEBUG_SERVER, "aServer_FlushFIFO");
    if (server->broker) zsock_signal(server->broker, FLUSH_SIGNAL);
    return aErrNone;
}
