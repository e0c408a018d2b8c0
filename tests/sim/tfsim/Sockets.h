// Small socket helpers that the simulator's network responders share.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tfsim {

// `address` in network byte order.
inline sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}

inline void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

namespace detail {

// Closes fd and leaves errno as the failure before it set it.
inline void closeKeepingErrno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

inline int boundSocket(uint32_t address, uint16_t port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit the buffer; set before listen so the window offered in the
    // handshake is already the small one.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in at = ipv4(address, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    closeKeepingErrno(fd);
    return -1;
}

inline uint16_t portOf(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0 ? ntohs(at.sin_port) : 0;
}

} // namespace detail

// A listener on address:port (port 0: a free one) that keeps its port for its whole life, also
// while it does not listen (stopListening): a port given back while a module is away could be
// taken by any socket of the machine (a parallel test's connect), and the module could not come
// back where the host looks for it. The kernel keeps a port through a stop only when it was
// bound by number, so a free one is found first and then bound by number beside the finder,
// which holds it meanwhile. -1 with errno set when it cannot be had.
inline int heldListener(uint32_t address, uint16_t port, int backlog, uint16_t& bound,
                        int receiveBuffer = 0) {
    int fd = detail::boundSocket(address, port, receiveBuffer);
    if (fd >= 0 && port == 0) {
        const uint16_t found = detail::portOf(fd);
        int finder = fd;
        fd = found != 0 ? detail::boundSocket(address, found, receiveBuffer) : -1;
        detail::closeKeepingErrno(finder);
    }
    if (fd < 0) return -1;
    bound = detail::portOf(fd);
    if (bound != 0 && ::listen(fd, backlog) == 0) return fd;
    detail::closeKeepingErrno(fd);
    return -1;
}

// Connects are refused from here on, and those not yet accepted are reset, as when nothing
// listens on the port; listen() on the same socket serves it again.
inline void stopListening(int fd) {
    ::shutdown(fd, SHUT_RD);
}

} // namespace tfsim
