// A program that ends with a subscribed Link open, its stream callback calling back into the
// library all the while: stream requests (sendUEI, the link's writes and its out-FIFO), their
// reply waits, the link's status. Run by api_exit_test, which checks that it exits cleanly;
// its standard error goes to its standard output, for the test to read.
//   exit_with_links_open PORT SERIAL unshared|shared open|static return|exit|callback|fork
// open: the Link is left open; static: it is an object of static storage, destroyed among
// the static destructors. return: main returns; exit: main calls exit(); callback: the stream
// callback calls exit(); fork: main forks children that call exit() while the Link runs,
// then returns.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Link.h"
#include "aLink.h"

using namespace Keldoran::Tessaform;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr int kCallsBeforeExit = 20;
constexpr int kChildren = 3;

// Left open at exit (reachable to the end, so no leak is reported for it), or the static one.
Link* gLink = nullptr;
Link gStaticLink{"static at exit"};
std::atomic<int> gCalls{0};
bool gExitInCallback = false;
bool gForkedChild = false;

unsigned char busy(const aPacket*, void*) {
    const int n = gCalls++;
    if (gExitInCallback && n == kCallsBeforeExit) {
        std::fflush(stdout);
        std::exit(0);
    }
    gLink->enableStream(kAddress, 3, 8, 0, n % 2 == 0);
    gLink->getStatus();
    return 0;
}

} // namespace

// LeakSanitizer's check at a forked child's exit: what its parent's threads hold on their
// stacks, which the child does not have, would read as leaked.
extern "C" int __lsan_is_turned_off() {
    return gForkedChild ? 1 : 0;
}

int main(int argc, char** argv) {
    dup2(1, 2);
    if (argc < 6) return 2;
    const char* how = argv[5];
    gExitInCallback = std::strcmp(how, "callback") == 0;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    spec.moduleAddress = kAddress;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = static_cast<uint16_t>(std::atoi(argv[1]));
    if (std::strcmp(argv[4], "static") == 0) {
        gLink = &gStaticLink;
        gLink->setLinkSpecifier(spec);
    } else {
        gLink = new Link(spec, "open at exit");
    }
    aWeaveConfig config;
    config.enabled = std::strcmp(argv[3], "shared") == 0 ? 1 : 0;
    config.fallback = 0;
    gLink->setConfig(config);
    if (gLink->connect() != aErrNone) {
        std::printf("no link\n");
        return 3;
    }
    if (gLink->registerStreamCallback(kAddress, 3, 7, 0, true, busy, nullptr) != aErrNone) {
        std::printf("no subscription\n");
        return 4;
    }
    for (int i = 0; i < 1000 && gCalls < kCallsBeforeExit; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gExitInCallback) {
        for (;;) // until the callback's exit ends the program
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (gCalls < kCallsBeforeExit) {
        std::printf("no samples\n");
        return 5;
    }
    std::fflush(stdout);
    if (std::strcmp(how, "fork") == 0) {
        for (int i = 0; i < kChildren; i++) {
            const pid_t child = fork();
            if (child < 0) return 6;
            if (child == 0) {
                gForkedChild = true;
                std::exit(0);
            }
            int status = 0;
            if (waitpid(child, &status, 0) != child) return 7;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::printf("a forked child ended with wait status %d\n", status);
                return 8;
            }
        }
    }
    if (std::strcmp(how, "exit") == 0) std::exit(0);
    return 0;
}
