// How other processes find a server: a czmq beacon on a real interface, answered from the
// broker's loop, or the loopback multicast responder (an actor of its own); and the registry of
// the started servers' in-process endpoints, for client streams of the same process.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "aDebugging.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "discover_wire.h"
#include "zBeaconInterface.h"
#include "zSysInterruptHandler.h"

namespace tfserver {

namespace {

// Loopback discovery: a query on 9850+k is answered on 9950+k, k the first free query port.
constexpr int SETUP_ATTEMPTS = 50;
// Network discovery: a czmq beacon that hears the discovery text and then publishes the
// server's linkSpec every 100 ms for a little over two seconds.
constexpr int64_t PUBLISH_WINDOW_MS = 2000;
constexpr int BEACON_RECEIVE_MS = 100;
constexpr int MAX_INTERFACES = 50;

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

// A beacon delivers [sender address][content]; the discovery text opens a publishing window.
void _serverWorker_broker_beacon(aServer* server, const linkSpec& spec) {
    char* sender = zstr_recv(server->discovery);
    if (!sender) return;
    zframe_t* content = zframe_recv(server->discovery);
    if (content && zframe_size(content) >= aDISCOVERY_BEACON_TEXT_LENGTH &&
        memcmp(zframe_data(content), aDISCOVERY_BEACON_TEXT, aDISCOVERY_BEACON_TEXT_LENGTH) == 0 &&
        !server->publishing) {
        zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof(spec),
                   aDISCOVERY_BEACON_INTERVAL_MS);
        server->publishStart = static_cast<int64_t>(aTime_GetMSTicks());
        server->publishing = true;
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

// Takes the first free query port (a receiver refuses a port another server holds) and the
// answer port beside it; with no receiver the responder runs without answering.
void takeDiscoveryPorts(aMulticast** receiver, aMulticast** sender) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK), group = htonl(aDISCOVERY_LOOPBACK_GROUP);
    for (int attempt = 0; attempt < SETUP_ATTEMPTS && !*sender; attempt++) {
        int k = 0;
        for (; k < aDISCOVERY_PORT_COUNT && !*receiver; k++)
            *receiver = aMulticast_Create(loopback, group,
                                          static_cast<uint16_t>(aDISCOVERY_QUERY_PORT + k), false);
        k = *receiver ? k - 1 : aDISCOVERY_PORT_COUNT - 1;
        aDebug_Trace(aDEBUG_SERVER, "Discovery port offset: %d\n", k);
        *sender = aMulticast_Create(loopback, group,
                                    static_cast<uint16_t>(aDISCOVERY_ANSWER_PORT + k), true);
        if (!*sender) aMulticast_Destroy(receiver);
    }
}

void answerQuery(aServer* server, aMulticast* receiver, aMulticast* sender) {
    uint8_t query[4] = {};
    long got = aMulticast_Receive(receiver, query, sizeof(query));
    uint32_t magic = uint32_t(query[0]) | uint32_t(query[1]) << 8 | uint32_t(query[2]) << 16 |
                     uint32_t(query[3]) << 24;
    if (got != 4 || magic != aDISCOVERY_MAGIC) {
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
    if (server->discovery &&
        zsock_send(server->discovery, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT) == 0)
        host = zstr_recv(server->discovery);
    zBeaconInterface_unlock();
    if (!server->discovery) return false;
    server->discoveryIsBeacon = true;
    aDebug_Trace(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", host ? host : "",
                 aDISCOVERY_BEACON_PORT);
    in_addr address{};
    server->advertisedAddress =
        host && inet_pton(AF_INET, host, &address) == 1 ? address.s_addr : 0;
    zstr_free(&host);
    zsock_send(server->discovery, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_TEXT,
               aDISCOVERY_BEACON_TEXT_LENGTH);
    zsock_set_rcvtimeo(server->discovery, BEACON_RECEIVE_MS);
    return true;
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
// Never destroyed: links may still be made or torn down on other threads while a returning
// main runs the static destructors.
struct LocalEndpoints {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint16_t>, Bytes> byAddress;
};

LocalEndpoints& localEndpoints() {
    static LocalEndpoints* const endpoints = new LocalEndpoints;
    return *endpoints;
}

} // namespace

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
    LocalEndpoints& endpoints = localEndpoints();
    std::lock_guard<std::mutex> lock(endpoints.lock);
    auto key = std::make_pair(server->interfaceAddress, server->frontendPort.load());
    if (on)
        endpoints.byAddress[key] = server->localEndpoint;
    else if (endpoints.byAddress[key] == server->localEndpoint)
        endpoints.byAddress.erase(key);
}

} // namespace tfserver

using namespace tfserver;

extern "C" bool aServer_LocalEndpoint(uint32_t address, uint16_t port, char* endpoint,
                                      size_t size) {
    LocalEndpoints& endpoints = localEndpoints();
    std::lock_guard<std::mutex> lock(endpoints.lock);
    auto found = endpoints.byAddress.find(std::make_pair(address, port));
    if (found == endpoints.byAddress.end() || !endpoint || found->second.size() >= size)
        return false;
    memcpy(endpoint, found->second.c_str(), found->second.size() + 1);
    return true;
}
