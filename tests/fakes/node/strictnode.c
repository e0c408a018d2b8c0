/* A kernel driver node that offers no more than the modules' driver promises, laid over the
 * pty that plays it: preloaded, it takes over read and poll on every descriptor opened through
 * a "/dev/tessaform.*" path. A read of one byte returns the next byte or fails with EFAULT
 * when none is waiting; a read of more fails (EFAULT when nothing waits, EINVAL otherwise);
 * poll reports such a descriptor ready at once, as for a driver without poll support. Its
 * duplicates are the node too. Other descriptors pass through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "strictnode.h"

#define NODE_PREFIX "/dev/tessaform."
#define MAX_TRACKED_FD 4096

static atomic_bool sIsNode[MAX_TRACKED_FD];
static atomic_ulong sRefused;
static atomic_ulong sOneByte;
static atomic_ulong sPolls;
static atomic_bool sSilentWhenGone;
static atomic_int sBlockingWrites;

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef int (*PollFn)(struct pollfd*, nfds_t, int);
typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*CloseFn)(int);

/* The next definition in the search order (libc's), looked up once; the readers and writers
 * of a link may both ask first. */
static void* sNext(_Atomic(void*)* cache, const char* name) {
    void* fn = atomic_load(cache);
    if (!fn) {
        fn = dlsym(RTLD_NEXT, name);
        atomic_store(cache, fn);
    }
    return fn;
}

static bool sTracked(int fd) {
    return fd >= 0 && fd < MAX_TRACKED_FD && atomic_load(&sIsNode[fd]);
}

static void sTrack(int fd, const char* path) {
    if (fd < 0 || fd >= MAX_TRACKED_FD) return;
    atomic_store(&sIsNode[fd], path && strncmp(path, NODE_PREFIX, strlen(NODE_PREFIX)) == 0);
}

static ssize_t sRealRead(int fd, void* buffer, size_t count) {
    static _Atomic(void*) real;
    return ((ReadFn)sNext(&real, "read"))(fd, buffer, count);
}

static int sRealPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    static _Atomic(void*) next;
    return ((PollFn)sNext(&next, "poll"))(fds, count, timeoutMs);
}

/* The far side of the pty has closed: the module has left. */
static bool sGone(int fd) {
    struct pollfd line = {.fd = fd, .events = POLLIN};
    return sRealPoll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR)) != 0;
}

static ssize_t sNodeRead(int fd, void* buffer, size_t count) {
    if (count != 1) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0) return -1;
        atomic_fetch_add(&sRefused, 1);
        errno = waiting > 0 ? EINVAL : EFAULT;
        return -1;
    }
    atomic_fetch_add(&sOneByte, 1);
    ssize_t n = sRealRead(fd, buffer, 1);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        /* A hung-up pty reads nothing, which the driver would say for an idle node; a node
         * whose module has gone fails its reads instead, unless the double plays a driver
         * that keeps saying "nothing waiting" (all the Part promises). Its writes fail with
         * EIO, as the pty's do. */
        errno = sGone(fd) && !atomic_load(&sSilentWhenGone) ? EIO : EFAULT;
        return -1;
    }
    return n;
}

static ssize_t sRealWrite(int fd, const void* data, size_t count) {
    static _Atomic(void*) real;
    return ((WriteFn)sNext(&real, "write"))(fd, data, count);
}

/* A driver that ignores O_NONBLOCK: a write the line cannot take waits until there is room,
 * ended by a signal (EINTR) as an interruptible wait is, or, restarting, carrying on after
 * one as a wait the kernel restarts does. */
static ssize_t sNodeWrite(int fd, const void* data, size_t count, bool restarting) {
    for (;;) {
        ssize_t n = sRealWrite(fd, data, count);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        struct pollfd room = {.fd = fd, .events = POLLOUT};
        if (sRealPoll(&room, 1, -1) < 0 && errno == EINTR && !restarting) return -1;
    }
}

ssize_t write(int fd, const void* data, size_t count) {
    const int mode = atomic_load(&sBlockingWrites);
    return sTracked(fd) && mode != STRICTNODE_WRITES_NONBLOCKING
               ? sNodeWrite(fd, data, count, mode == STRICTNODE_WRITES_BLOCK_RESTARTING)
               : sRealWrite(fd, data, count);
}

ssize_t read(int fd, void* buffer, size_t count) {
    return sTracked(fd) ? sNodeRead(fd, buffer, count) : sRealRead(fd, buffer, count);
}

ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
    (void)size;
    return read(fd, buffer, count);
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    int nodes = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (!sTracked(fds[i].fd)) continue;
        ++nodes;
        fds[i].fd = ~fds[i].fd; /* poll skips negative descriptors */
    }
    if (nodes == 0) return sRealPoll(fds, count, timeoutMs);
    atomic_fetch_add(&sPolls, 1);
    int ready = sRealPoll(fds, count, 0);
    if (ready < 0) ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd >= 0 || !sTracked(~fds[i].fd)) continue;
        fds[i].fd = ~fds[i].fd;
        fds[i].revents = (short)(fds[i].events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
        if (fds[i].revents) ++ready;
    }
    return ready;
}

int __poll_chk(struct pollfd* fds, nfds_t count, int timeoutMs, size_t size) {
    (void)size;
    return poll(fds, count, timeoutMs);
}

static mode_t sMode(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define STRICTNODE_OPEN(name)                                                                      \
    int name(const char* path, int flags, ...) {                                                   \
        static _Atomic(void*) next;                                                                \
        OpenFn real = (OpenFn)sNext(&next, #name);                                                 \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode_t mode = sMode(flags, args);                                                          \
        va_end(args);                                                                              \
        int fd = real(path, flags, mode);                                                          \
        sTrack(fd, path);                                                                          \
        return fd;                                                                                 \
    }
#define STRICTNODE_OPENAT(name)                                                                    \
    int name(int dir, const char* path, int flags, ...) {                                          \
        static _Atomic(void*) next;                                                                \
        OpenAtFn real = (OpenAtFn)sNext(&next, #name);                                             \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode_t mode = sMode(flags, args);                                                          \
        va_end(args);                                                                              \
        int fd = real(dir, path, flags, mode);                                                     \
        sTrack(fd, path);                                                                          \
        return fd;                                                                                 \
    }
STRICTNODE_OPEN(open)
STRICTNODE_OPEN(open64)
STRICTNODE_OPENAT(openat)
STRICTNODE_OPENAT(openat64)

int __open_2(const char* path, int flags) {
    return open(path, flags);
}

int __open64_2(const char* path, int flags) {
    return open64(path, flags);
}

/* A duplicate is the same node: the driver sees the file, whatever its number. */
static int sCopyTrack(int from, int to) {
    if (to >= 0 && to < MAX_TRACKED_FD) atomic_store(&sIsNode[to], sTracked(from));
    return to;
}

typedef int (*DupFn)(int);
typedef int (*Dup2Fn)(int, int);
typedef int (*Dup3Fn)(int, int, int);
typedef int (*FcntlFn)(int, int, ...);

int dup(int fd) {
    static _Atomic(void*) next;
    return sCopyTrack(fd, ((DupFn)sNext(&next, "dup"))(fd));
}

int dup2(int fd, int to) {
    static _Atomic(void*) next;
    return sCopyTrack(fd, ((Dup2Fn)sNext(&next, "dup2"))(fd, to));
}

int dup3(int fd, int to, int flags) {
    static _Atomic(void*) next;
    return sCopyTrack(fd, ((Dup3Fn)sNext(&next, "dup3"))(fd, to, flags));
}

/* The argument is taken as glibc's own wrapper takes it, whatever the command. */
#define STRICTNODE_FCNTL(name)                                                                     \
    int name(int fd, int cmd, ...) {                                                               \
        static _Atomic(void*) next;                                                                \
        va_list args;                                                                              \
        va_start(args, cmd);                                                                       \
        void* arg = va_arg(args, void*);                                                           \
        va_end(args);                                                                              \
        int rc = ((FcntlFn)sNext(&next, #name))(fd, cmd, arg);                                     \
        if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) sCopyTrack(fd, rc);                          \
        return rc;                                                                                 \
    }
STRICTNODE_FCNTL(fcntl)
STRICTNODE_FCNTL(fcntl64)

int close(int fd) {
    static _Atomic(void*) next;
    CloseFn real = (CloseFn)sNext(&next, "close");
    /* Forgotten first: the number may be handed out again as soon as it is closed. */
    if (fd >= 0 && fd < MAX_TRACKED_FD) atomic_store(&sIsNode[fd], false);
    return real(fd);
}

void strictnode_blocking_writes(int mode) {
    atomic_store(&sBlockingWrites, mode);
}

void strictnode_silent_when_gone(int on) {
    atomic_store(&sSilentWhenGone, on != 0);
}

unsigned long strictnode_refused_reads(void) {
    return atomic_load(&sRefused);
}

unsigned long strictnode_one_byte_reads(void) {
    return atomic_load(&sOneByte);
}

unsigned long strictnode_polls(void) {
    return atomic_load(&sPolls);
}
