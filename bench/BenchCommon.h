// What the object-layer benches share: lists of counts on the command line ("1,16,64") and a
// Link to the simulated module in the same process over loopback TCP.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Module.h"

inline std::vector<int> parseList(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p;) {
        out.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

// An unshared TCP/IP link to the simulator's port; false when it cannot be made.
inline bool connectOverLoopback(Keldoran::Tessaform::Module& module, uint16_t port, uint32_t serial,
                                uint8_t address) {
    Keldoran::Tessaform::aWeaveConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.moduleAddress = address;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    return module.connectFromSpec(spec) == aErrNone;
}
