/* The kernel driver's back end: the module's device node "/dev/tessaform.%08X", read ahead
 * while the driver serves that, one byte per read or paced where it does not. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* ppoll: a paced reader's pauses are shorter than a millisecond */
#endif
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "aTime.h"
#include "tfusb_backend.h"
#include "unix_fdstream.h"

#define TFUSB_NODE_FORMAT "/dev/tessaform.%s"
/* As long as a serial line may take nothing before its write gives up. */
#define TFUSB_NODE_STALL_MS 1000u
/* A module answers within a fraction of a millisecond; so soon after a write a paced reader
 * looks again. */
#define TFUSB_NODE_MIN_PAUSE_US 100u

static aErr sNodeOpen(tfusb_device* device, const char* serial) {
    tfusb_copy_serial(device, serial);
    char path[TFUSB_NODE_PATH_SIZE];
    snprintf(path, sizeof(path), TFUSB_NODE_FORMAT, device->serial);
    int fd;
    do {
        /* Non-blocking, so that a module that stops reading cannot hold a write. */
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
    device->fd = fd;
    /* Without it a paced reader merely sleeps its pauses out. */
    if (device->wakeFd < 0) device->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return aErrNone;
}

static void sNodeWake(tfusb_device* device) {
    if (device->wakeFd < 0) return;
    atomic_store(&device->wakeRequested, (uint8_t)1);
    const uint64_t one = 1;
    ssize_t ignored = write(device->wakeFd, &one, sizeof(one));
    (void)ignored;
}

/* The node's writes rely on O_NONBLOCK, which the driver's contract does not promise: a
 * driver that ignores it blocks a write while the module stops reading, and with it the
 * link's output pipe and teardown. Such a write is bounded by a timer of the writing thread
 * that interrupts it with a signal, whose handler does nothing and is installed without
 * SA_RESTART, and only where the process has left the signal at its default. */
#define TFUSB_NODE_WRITE_SIGNAL (SIGRTMAX - 3)
/* After the stall limit, the timer fires again at this pace until the write gives up. */
#define TFUSB_NODE_WRITE_REPEAT_MS 100u

static pthread_once_t sInterruptOnce = PTHREAD_ONCE_INIT;
static bool sInterruptReady;
static pthread_key_t sTimerKey;

static void sInterrupted(int signo) {
    (void)signo;
}

static void sDeleteTimer(void* held) {
    timer_delete(*(timer_t*)held);
    free(held);
}

static void sInstallInterrupt(void) {
    struct sigaction current;
    if (sigaction(TFUSB_NODE_WRITE_SIGNAL, NULL, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO))
        return;
    if (pthread_key_create(&sTimerKey, sDeleteTimer) != 0) return;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sInterrupted;
    sigemptyset(&action.sa_mask);
    sInterruptReady = sigaction(TFUSB_NODE_WRITE_SIGNAL, &action, NULL) == 0;
}

/* The calling thread's timer, made at its first node write and deleted when the thread ends;
 * NULL where writes cannot be bounded. Kept on the heap: a timer id may be 0, which a
 * thread-specific value cannot be. */
static timer_t* sThreadTimer(void) {
    static __thread timer_t* held;
    pthread_once(&sInterruptOnce, sInstallInterrupt);
    if (!sInterruptReady) return NULL;
    if (held) return held;
    timer_t* timer = malloc(sizeof(*timer));
    if (!timer) return NULL;
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = TFUSB_NODE_WRITE_SIGNAL;
    event._sigev_un._tid = gettid();
    if (timer_create(CLOCK_MONOTONIC, &event, timer) != 0) {
        free(timer);
        return NULL;
    }
    pthread_setspecific(sTimerKey, timer);
    held = timer;
    return held;
}

static void sArm(timer_t* timer, uint32_t firstMs, uint32_t repeatMs) {
    if (!timer) return;
    struct itimerspec when;
    memset(&when, 0, sizeof(when));
    when.it_value.tv_sec = (time_t)(firstMs / 1000u);
    when.it_value.tv_nsec = (long)(firstMs % 1000u) * 1000000L;
    when.it_interval.tv_sec = (time_t)(repeatMs / 1000u);
    when.it_interval.tv_nsec = (long)(repeatMs % 1000u) * 1000000L;
    timer_settime(*timer, 0, &when, NULL);
}

static aErr sNodeWrite(tfusb_device* device, const uint8_t* data, size_t count) {
    if (device->fd < 0) return aErrMode;
    if (tfusb_state(device) == TFUSB_STATE_FAILED) return aErrIO;
    timer_t* bound = sThreadTimer();
    sArm(bound, TFUSB_NODE_STALL_MS, TFUSB_NODE_WRITE_REPEAT_MS);
    aErr err = aFdStream_Write(device->fd, data, count, TFUSB_NODE_STALL_MS);
    sArm(bound, 0, 0);
    if (err == aErrIO) {
        /* A write the node fails (EIO, ENODEV: the module has gone) fails the device: a
         * driver may answer the reads of a gone module with "nothing waiting" for ever. The
         * reader is woken to see it. A module that merely stops reading is a stall instead. */
        tfusb_set_state(device, TFUSB_STATE_FAILED);
        sNodeWake(device);
        return aErrIO;
    }
    /* A paced reader is told that an answer may be on its way. */
    if (atomic_load(&device->nodePollLies) && device->wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(device->wakeFd, &one, sizeof(one));
        (void)ignored;
    }
    /* A module that takes nothing is what the libusb back end reports after its OUT
     * transfers time out. */
    return err == aErrTimeout ? aErrWrite : err;
}

static int sNodeMsLeft(int64_t deadline) {
    int64_t left = deadline - (int64_t)aTime_GetMonotonicMSTicks();
    return left > 0 ? (int)left : 0;
}

/* Reads one byte per call, all that the driver promises to serve, until the node has no more
 * or the buffer is full. A read of one byte finds nothing as 0 bytes or EFAULT. */
static aErr sNodeReadSingles(tfusb_device* device) {
    size_t got = 0;
    while (got < sizeof(device->readBuffer)) {
        ssize_t n = read(device->fd, device->readBuffer + got, 1);
        if (n == 1) {
            ++got;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EFAULT || errno == EAGAIN || errno == EWOULDBLOCK) break;
        /* The bytes before a failure are handed out; the next read meets the failure again. */
        if (got == 0) return aErrIO;
        break;
    }
    if (got == 0) return aErrNotReady;
    tfusb_hold(device, got);
    return aErrNone;
}

/* Waits for the writer's signal at most waitUs: true when it came. */
static bool sNodeWaitForWrite(tfusb_device* device, uint32_t waitUs) {
    struct pollfd wake = {.fd = device->wakeFd, .events = POLLIN};
    const struct timespec wait = {.tv_sec = (time_t)(waitUs / 1000000u),
                                  .tv_nsec = (long)(waitUs % 1000000u) * 1000L};
    int ready = ppoll(&wake, device->wakeFd >= 0 ? 1 : 0, &wait, NULL);
    if (ready <= 0) return false;
    uint64_t count;
    ssize_t ignored = read(device->wakeFd, &count, sizeof(count));
    (void)ignored;
    return true;
}

/* A node whose poll claims input it does not have: read, and pause while it is empty. The
 * pauses grow while the link is idle and start short again after bytes or a write, so that
 * an idle link sleeps and an answer is picked up soon after it comes. */
static aErr sNodeRefillPaced(tfusb_device* device, int64_t deadline) {
    for (;;) {
        aErr err = sNodeReadSingles(device);
        if (err != aErrNotReady) {
            device->nodePauseUs = TFUSB_NODE_MIN_PAUSE_US;
            return err;
        }
        if (atomic_exchange(&device->wakeRequested, (uint8_t)0)) return aErrNotReady;
        int left = sNodeMsLeft(deadline);
        if (left == 0) return aErrNotReady;
        uint32_t pause = device->nodePauseUs;
        if (pause > (uint32_t)left * 1000u) pause = (uint32_t)left * 1000u;
        if (sNodeWaitForWrite(device, pause)) {
            device->nodePauseUs = TFUSB_NODE_MIN_PAUSE_US;
        } else {
            uint32_t longest = device->nodeMaxPauseMs * 1000u;
            uint32_t next = device->nodePauseUs * 2u;
            device->nodePauseUs = next < longest ? next : longest;
            if (device->nodePauseUs == 0) device->nodePauseUs = TFUSB_NODE_MIN_PAUSE_US;
        }
    }
}

/* Fills the read buffer, waiting as the libusb read waits in its transfer, so that an idle
 * link sleeps here instead of spinning on empty reads. The node is read ahead for speed
 * while it serves that; the driver promises one-byte reads only, so the first refused or
 * empty multi-byte read after poll claimed input turns the device to one-byte reads, and
 * the first empty one of those to paced reads. */
static aErr sNodeRefill(tfusb_device* device) {
    if (device->fd < 0) return aErrMode;
    const int64_t deadline = (int64_t)aTime_GetMonotonicMSTicks() + TFUSB_READ_TIMEOUT_MS;
    if (atomic_load(&device->nodePollLies)) return sNodeRefillPaced(device, deadline);
    for (;;) {
        struct pollfd waits[2] = {{.fd = device->fd, .events = POLLIN},
                                  {.fd = device->wakeFd, .events = POLLIN}};
        int ready = poll(waits, device->wakeFd >= 0 ? 2 : 1, sNodeMsLeft(deadline));
        if (ready < 0 && errno != EINTR) return aErrIO;
        if (ready == 0) return aErrNotReady;
        if (ready < 0) continue;
        if (waits[1].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = read(device->wakeFd, &count, sizeof(count));
            (void)ignored;
            if (atomic_exchange(&device->wakeRequested, (uint8_t)0)) return aErrNotReady;
        }
        const struct pollfd wait = waits[0];
        /* A hung-up node reads nothing, exactly like an idle one; only poll tells them apart,
         * and the bytes that came before the hang-up are still handed out. */
        const bool hungUp = (wait.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!(wait.revents & POLLIN)) return hungUp ? aErrIO : aErrNotReady;
        if (!device->nodeOneByte) {
            ssize_t n;
            do {
                n = read(device->fd, device->readBuffer, sizeof(device->readBuffer));
            } while (n < 0 && errno == EINTR);
            if (n > 0) {
                tfusb_hold(device, (size_t)n);
                return aErrNone;
            }
            if (hungUp) return aErrIO;
            device->nodeOneByte = 1;
        }
        aErr err = sNodeReadSingles(device);
        if (err != aErrNotReady) return err;
        if (hungUp) return aErrIO;
        atomic_store(&device->nodePollLies, (uint8_t)1);
        return sNodeRefillPaced(device, deadline);
    }
}

static aErr sNodeClose(tfusb_device* device) {
    if (device->fd < 0) return aErrNone;
    int rc = close(device->fd);
    /* Linux releases the descriptor even when close fails; closing it again could close
     * a descriptor another thread has been given meanwhile. */
    device->fd = -1;
    if (device->wakeFd >= 0) close(device->wakeFd);
    device->wakeFd = -1;
    tfusb_set_state(device, TFUSB_STATE_CLOSED);
    return rc != 0 ? aErrCancel : aErrNone;
}

static void sNodeCreated(tfusb_device* device) {
    device->nodePauseUs = TFUSB_NODE_MIN_PAUSE_US;
    device->nodeMaxPauseMs = TFUSB_NODE_MAX_PAUSE_MS;
}

static void sNodeRelease(tfusb_device* device) {
    if (device->fd >= 0) close(device->fd);
    if (device->wakeFd >= 0) close(device->wakeFd);
    device->fd = -1;
    device->wakeFd = -1;
}

const tfusb_ops tfusb_node_ops = {
    .created = sNodeCreated,
    .open = sNodeOpen,
    .write = sNodeWrite,
    .refill = sNodeRefill,
    .settle = NULL,
    .wake = sNodeWake,
    .close = sNodeClose,
    .release = sNodeRelease,
};
