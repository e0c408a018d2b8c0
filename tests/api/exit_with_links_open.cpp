// A program that ends with a subscribed Link open, its stream callback calling back into the
// library all the while: stream requests (sendUEI, the link's writes and its out-FIFO), their
// reply waits, the link's status. Run by api_exit_test, which checks that it exits cleanly;
// its standard error goes to its standard output, for the test to read.
//   exit_with_links_open PORT SERIAL unshared|shared open|static|unique return|exit|callback|fork
//                        [CHILD [PORT2 SERIAL2]]
// open: the Link is left open; static: it is an object of static storage, destroyed among
// the static destructors; unique: a global std::unique_ptr holds it. return: main returns;
// exit: main calls exit(); callback: the stream callback calls exit(); fork: main forks
// children one at a time while the Link runs and threads subscribe and unsubscribe on it,
// checks that the Link still exchanges after each, then returns. What a child does (CHILD): exit
// (the default) calls exit(); return returns from main; thread calls exit() from a thread it made;
// _exit calls _exit(); drop destroys the Link it inherited (disconnects the static one) and calls
// exit(); own opens a Link of its own to the module at PORT2, subscribes, exchanges, destroys it
// and calls exit(); keep does the same but leaves its own Link open at its exit. Meanwhile
// another thread of the parent tries to connect a Link to a port where nobody listens, over
// and over, so that a fork often finds a create under way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "aLink.h"

using namespace Keldoran::Tessaform;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr int kCallsBeforeExit = 20;
constexpr int kChildren = 3;
constexpr int kChurners = 3;

// Left open at exit (reachable to the end, so no leak is reported for it), the static one or
// the one the global unique_ptr holds.
Link* gLink = nullptr;
Link gStaticLink{"static at exit"};
std::unique_ptr<Link> gUniqueLink;
std::atomic<int> gCalls{0};
// Threads that subscribe and unsubscribe while the program forks; not destroyed, as a
// forked child has the records but not the threads.
std::vector<std::thread>* const gChurners = new std::vector<std::thread>;
std::atomic<bool> gChurning{true};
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

linkSpec moduleSpec(const char* port, const char* serial) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = static_cast<uint32_t>(std::strtoul(serial, nullptr, 0));
    spec.moduleAddress = kAddress;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = static_cast<uint16_t>(std::atoi(port));
    return spec;
}

aErr connectLink(Link& link, bool shared) {
    aWeaveConfig config;
    config.enabled = shared ? 1 : 0;
    config.fallback = 0;
    link.setConfig(config);
    return link.connect();
}

// Up to 10 s for the callback count to reach `atLeast`.
bool awaitCalls(const std::atomic<int>& calls, int atLeast) {
    for (int i = 0; i < 1000 && calls < atLeast; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return calls >= atLeast;
}

// A stream request and its reply: the Link still exchanges with its module.
bool exchanges(Link& link) {
    unsigned char streaming = 0;
    return link.isLinkStreaming(kAddress, &streaming) == aErrNone;
}

// A Link the child makes itself works, and its destroy, or the exit with it open, ends it as
// in any process.
int runOwnLink(int argc, char** argv, bool shared, bool keep) {
    if (argc < 9) return 20;
    auto own = std::make_unique<Link>(moduleSpec(argv[7], argv[8]), "the child's own");
    if (aErr result = connectLink(*own, shared); result != aErrNone) {
        std::printf("the child's own link did not connect: %d\n", static_cast<int>(result));
        return 21;
    }
    std::atomic<int> samples{0};
    auto count = [&samples](const aPacket*, void*) -> unsigned char {
        samples++;
        return 0;
    };
    if (own->registerStreamCallback(kAddress, 3, 7, 0, true, count, nullptr) != aErrNone) {
        std::printf("the child's own link took no subscription\n");
        return 22;
    }
    if (!awaitCalls(samples, kCallsBeforeExit) || !exchanges(*own)) {
        std::printf("the child's own link did not exchange\n");
        return 23;
    }
    if (keep)
        (void)own.release(); // open at the exit, reachable from nowhere but the library's table
    else
        own.reset();
    return 0;
}

// What a forked child does; its exit status, unless it does not return.
int runChild(const char* what, int argc, char** argv, bool shared) {
    if (std::strcmp(what, "_exit") == 0) _exit(0);
    if (std::strcmp(what, "thread") == 0) {
        std::thread([] { std::exit(0); }).join();
        return 10; // not reached
    }
    if (std::strcmp(what, "drop") == 0) {
        if (gLink == gUniqueLink.get())
            gUniqueLink.reset();
        else if (gLink == &gStaticLink)
            gStaticLink.disconnect();
        else
            delete gLink;
        gLink = nullptr;
    }
    const bool keep = std::strcmp(what, "keep") == 0;
    if (keep || std::strcmp(what, "own") == 0) {
        if (int status = runOwnLink(argc, argv, shared, keep); status != 0) return status;
    }
    if (std::strcmp(what, "return") == 0) return 0;
    std::fflush(stdout);
    std::exit(0);
}

// The child in its own time; its wait status, or -1 when it did not end (it is killed).
int awaitChild(pid_t child) {
    for (int i = 0; i < 3000; i++) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (done < 0) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// Forks the children one at a time; a child returns what it ends with, and `inChild`.
int forkChildren(const char* childDoes, int argc, char** argv, bool shared, bool& inChild) {
    for (int i = 0; i < kChildren; i++) {
        const pid_t child = fork();
        if (child < 0) return 6;
        if (child == 0) {
            gForkedChild = true;
            inChild = true;
            return runChild(childDoes, argc, argv, shared);
        }
        const int status = awaitChild(child);
        if (status == -1) {
            std::printf("a forked child did not end\n");
            return 7;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("a forked child ended with wait status %d\n", status);
            return 8;
        }
        if (!awaitCalls(gCalls, gCalls + kCallsBeforeExit) || !exchanges(*gLink)) {
            std::printf("the link no longer exchanges after a forked child\n");
            return 9;
        }
    }
    return 0;
}

} // namespace

// LeakSanitizer's check at a forked child's exit: what its parent's threads hold on their
// stacks, which the child does not have, would read as leaked.
extern "C" int __lsan_is_turned_off() {
    return gForkedChild ? 1 : 0;
}

// A loopback port bound but not listening: a connect there is refused.
uint16_t sDeadPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return 0;
    return ntohs(at.sin_port); // the socket stays bound to the end
}

int main(int argc, char** argv) {
    dup2(1, 2);
    if (argc < 6) return 2;
    const char* how = argv[5];
    gExitInCallback = std::strcmp(how, "callback") == 0;
    const linkSpec spec = moduleSpec(argv[1], argv[2]);
    const bool shared = std::strcmp(argv[3], "shared") == 0;
    const char* childDoes = argc > 6 ? argv[6] : "exit";
    if (std::strcmp(argv[4], "static") == 0) {
        gLink = &gStaticLink;
        gLink->setLinkSpecifier(spec);
    } else if (std::strcmp(argv[4], "unique") == 0) {
        gUniqueLink = std::make_unique<Link>(spec, "held by a global");
        gLink = gUniqueLink.get();
    } else {
        gLink = new Link(spec, "open at exit");
    }
    if (connectLink(*gLink, shared) != aErrNone) {
        std::printf("no link\n");
        return 3;
    }
    if (gLink->registerStreamCallback(kAddress, 3, 7, 0, true, busy, nullptr) != aErrNone) {
        std::printf("no subscription\n");
        return 4;
    }
    const bool sampled = awaitCalls(gCalls, kCallsBeforeExit);
    if (gExitInCallback) {
        for (;;) // until the callback's exit ends the program
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!sampled) {
        std::printf("no samples\n");
        return 5;
    }
    std::fflush(stdout);
    if (std::strcmp(how, "fork") == 0) {
        // More threads in the library at the fork than the callback alone: each subscribes
        // and unsubscribes, so the process-wide stream state is often in use when it forks.
        for (int i = 0; i < kChurners; i++)
            gChurners->emplace_back([i] {
                for (bool on = true; gChurning; on = !on)
                    gLink->enableStream(kAddress, 3, static_cast<unsigned char>(9 + i), 0, on);
            });
        const std::string deadPort = std::to_string(sDeadPort());
        gChurners->emplace_back([deadPort, shared] {
            while (gChurning) {
                Link refused(moduleSpec(deadPort.c_str(), "0x5C0FFFFF"), "refused");
                connectLink(refused, shared);
            }
        });
        bool inChild = false;
        const int status = forkChildren(childDoes, argc, argv, shared, inChild);
        if (inChild) return status;
        gChurning = false;
        for (auto& t : *gChurners)
            t.join();
        if (status != 0) return status;
    }
    if (std::strcmp(how, "exit") == 0) std::exit(0);
    return 0;
}
