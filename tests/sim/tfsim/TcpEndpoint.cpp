// TCP listener and connection of the simulated module, driven by one poll loop.
#include "tfsim/TcpEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tfsim/Sockets.h"

namespace tfsim {

namespace {

// Throws with the current errno, so it must be called straight after the failing call, before
// anything else can change errno.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

const char* toString(LinkEventKind kind) {
    switch (kind) {
    case LinkEventKind::Connected:
        return "connected";
    case LinkEventKind::PeerClosed:
        return "peer closed";
    case LinkEventKind::PeerReset:
        return "peer reset";
    case LinkEventKind::ClosedHere:
        return "closed here";
    case LinkEventKind::ResetHere:
        return "reset here";
    case LinkEventKind::Replaced:
        return "replaced";
    }
    // Reached only for a value outside the listed kinds, such as one made by a cast.
    return "?";
}

TcpEndpoint::TcpEndpoint(Options options) : options_(options) {
    openListener();
}

TcpEndpoint::~TcpEndpoint() {
    // The endpoint is stopped before either descriptor is closed.
    stop();
    if (connFd_ >= 0) ::close(connFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

void TcpEndpoint::openListener() {
    uint16_t bound = 0;
    int fd = heldListener(htonl(INADDR_LOOPBACK), options_.port, 8, bound, options_.receiveBuffer);
    if (fd < 0) fail("bind/listen");
    port_ = bound;
    listenFd_ = fd;
    listening_ = true;
}

void TcpEndpoint::listenAgain() {
    // Listens again on the same descriptor, so the port stays held while connects are refused.
    if (::listen(listenFd_, 8) < 0) fail("listen");
    listening_ = true;
}

void TcpEndpoint::stopListening() {
    tfsim::stopListening(listenFd_);
    listening_ = false;
    // Clearing acceptAt_ drops any accept still waiting out its delay.
    acceptAt_.reset();
}

void TcpEndpoint::applyAcceptingBeforeStart(bool accepting) {
    if (!accepting && listening_)
        stopListening();
    else if (accepting && !listening_)
        listenAgain();
}

// Unlike the before-start path, a failure here is only logged. accepting_ is reset under mutex_ so
// that it reports the listener as it really is.
void TcpEndpoint::applyAccepting(bool accepting) {
    if (accepting && !listening_) {
        try {
            listenAgain();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "tfsim: cannot listen again on port %u: %s\n", unsigned{port_},
                         e.what());
            std::lock_guard lock(mutex_);
            accepting_ = false;
        }
    } else if (!accepting && listening_) {
        stopListening();
    }
}

void TcpEndpoint::drop(LinkEventKind why, bool linger0) {
    if (connFd_ < 0) return;
    // A linger of {1, 0} makes the close reset the connection instead of ending it in order. It is
    // used for ResetHere and Replaced.
    if (linger0) {
        linger lg{1, 0};
        setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(connFd_);
    connFd_ = -1;
    endConnection(why);
}

void TcpEndpoint::onWatchReady() {
    // With a delay, watchFd returns -1 until onTimer fires, so the same ready listener is not
    // reported again. For example, an acceptDelay of 200 ms accepts 200 ms after readiness.
    if (options_.acceptDelay.count() > 0)
        acceptAt_ = std::chrono::steady_clock::now() + options_.acceptDelay;
    else
        acceptOne();
}

void TcpEndpoint::onTimer() {
    acceptAt_.reset();
    acceptOne();
}

void TcpEndpoint::acceptOne() {
    if (!listening_) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return; // EAGAIN, or the client gave up in between
    int one = 1;
    // Each write is to leave as written, so split packets really arrive split.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The older connection is reset and reported as Replaced before the new descriptor takes its
    // place.
    if (connFd_ >= 0) drop(LinkEventKind::Replaced, true);
    connFd_ = fd;
    beginConnection();
}

ssize_t TcpEndpoint::writeSome(const uint8_t* bytes, size_t size) {
    // A host gone away must fail the write, not kill the process with SIGPIPE.
    return ::send(connFd_, bytes, size, MSG_NOSIGNAL);
}

void TcpEndpoint::peerHungUp() {
    int err = 0;
    socklen_t len = sizeof err;
    // A pending socket error, such as a reset, tells a reset peer from one that closed in order.
    getsockopt(connFd_, SOL_SOCKET, SO_ERROR, &err, &len);
    drop(err ? LinkEventKind::PeerReset : LinkEventKind::PeerClosed, false);
}

void TcpEndpoint::closeOrderly(const std::shared_ptr<Ticket>& ticket) {
    ::shutdown(connFd_, SHUT_WR);
    drainInput();
    drop(LinkEventKind::ClosedHere, false);
    finish(ticket, true);
}

} // namespace tfsim
