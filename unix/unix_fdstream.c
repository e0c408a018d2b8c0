/* Reading ahead and bounded writing on the non-blocking descriptors of the serial port and
 * the USB kernel node. */
#include "unix_fdstream.h"

#include <errno.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <unistd.h>

#include "aTime.h"

/* A hung-up terminal (unplugged adapter, closed pty master) reads nothing, exactly like an
 * idle one; only poll tells them apart. */
static bool sHungUp(short revents) {
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

aErr aFdStream_Fill(int fd, int wakeFd, uint8_t* buffer, size_t size, int waitMs, size_t* got) {
    *got = 0;
    /* Waiting first costs one call less than a read that finds nothing: an idle reader
     * sleeps here, and a burst comes out of a single read. */
    struct pollfd waits[2] = {{.fd = fd, .events = POLLIN}, {.fd = wakeFd, .events = POLLIN}};
    int ready = poll(waits, wakeFd >= 0 ? 2 : 1, waitMs);
    if (ready < 0) return errno == EINTR ? aErrNotReady : aErrIO;
    if (ready == 0) return aErrNotReady;
    if (waits[1].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(wakeFd, &count, sizeof(count));
        (void)ignored;
        return aErrNotReady;
    }
    const struct pollfd wait = waits[0];
    /* The bytes that came before a hang-up are still handed out. */
    if (wait.revents & POLLIN) {
        ssize_t n;
        do {
            n = read(fd, buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            *got = (size_t)n;
            return aErrNone;
        }
        /* EFAULT is how the modules' kernel driver says that nothing is waiting. */
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EFAULT) return aErrIO;
    }
    return sHungUp(wait.revents) ? aErrIO : aErrNotReady;
}

/* One write(2), watched. */
static ssize_t sWriteCall(int fd, const uint8_t* data, size_t count, aFdWriteWatch* watch) {
    if (!watch) return write(fd, data, count);
    if (watch->pieceMax > 0 && count > watch->pieceMax) count = watch->pieceMax;
    atomic_store(&watch->callSince, aTime_GetMonotonicMSTicks());
    ssize_t n = write(fd, data, count);
    int error = errno;
    atomic_store(&watch->callSince, (uint64_t)0);
    errno = error;
    return n;
}

aErr aFdStream_Write(int fd, const uint8_t* data, size_t length, uint64_t stallLimitMs,
                     aFdWriteWatch* watch, size_t* written) {
    uint64_t lastProgress = aTime_GetMonotonicMSTicks();
    size_t ignored = 0;
    size_t* sent = written ? written : &ignored;
    *sent = 0;
    bool claimedRoom = false;
    while (*sent < length) {
        /* Not one more call once abandoned: a driver may hold it. */
        if (watch && atomic_load(&watch->abandon)) return aErrIO;
        ssize_t n = sWriteCall(fd, data + *sent, length - *sent, watch);
        if (n > 0) *sent += (size_t)n;
        if (watch && atomic_load(&watch->abandon)) return aErrIO;
        if (n > 0) {
            lastProgress = aTime_GetMonotonicMSTicks();
            claimedRoom = false;
            continue;
        }
        /* A signal of the program's own ended a write the driver blocked in. */
        if (n < 0 && errno == EINTR) {
            if (aTime_GetMonotonicMSTicks() - lastProgress >= stallLimitMs) return aErrTimeout;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return aErrIO;

        /* A peer that stopped reading must not hold the writer (a link's output thread,
         * which its teardown joins) for ever. */
        uint64_t spent = aTime_GetMonotonicMSTicks() - lastProgress;
        if (spent >= stallLimitMs) return aErrTimeout;
        /* A device whose poll reports room it does not have (a driver without poll
         * support) would turn the wait into a spin. */
        if (claimedRoom) aTime_MSSleep(1);
        struct pollfd waits[2] = {{.fd = fd, .events = POLLOUT},
                                  {.fd = watch ? watch->abandonFd : -1, .events = POLLIN}};
        int ready =
            poll(waits, watch && watch->abandonFd >= 0 ? 2 : 1, (int)(stallLimitMs - spent));
        if (ready < 0 && errno != EINTR) return aErrIO;
        if (watch && atomic_load(&watch->abandon)) return aErrIO;
        if (ready > 0 && sHungUp(waits[0].revents)) return aErrIO;
        claimedRoom = ready > 0 && (waits[0].revents & POLLOUT) != 0;
    }
    return aErrNone;
}
