/* The kernel driver's back end: the module's device node "/dev/tessaform.%08X", read ahead
 * while the driver serves that, one byte per read or paced where it does not. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* ppoll: a paced reader's pauses are shorter than a millisecond */
#endif
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "aTime.h"
#include "tfusb_backend.h"
#include "unix_fdstream.h"

#define TFUSB_NODE_FORMAT "/dev/tessaform.%s"
/* As long as a serial line may take nothing before its write gives up. */
#define TFUSB_NODE_STALL_MS 1000u
/* The longest a closed stream's writer goes on delivering a cut block's rest, holding the node
 * meanwhile: the block's own writer was told it failed, so this bounds how long another program
 * may find the node busy, not whether a caller learns anything. */
#define TFUSB_NODE_REST_LIFE_MS 10000u
/* A close waits for a cut block's rest while the module takes it, until it takes nothing for
 * this long (or the write time-out passes): a program that closes and exits at once still
 * finishes the block, and the close of a module that does not read waits for nothing. */
#define TFUSB_NODE_REST_STALL_MS 100u
/* A write call still in the driver this long after the close abandoned it is held: a driver
 * that honours O_NONBLOCK returns from it at once. */
#define TFUSB_NODE_CALL_HELD_MS 200u
/* A module answers within a fraction of a millisecond; so soon after a write a paced reader
 * looks again. */
#define TFUSB_NODE_MIN_PAUSE_US 100u

struct tfusb_node_rest;
static bool sNodeHeld(const char* path);
static struct tfusb_node_rest* sNodeReclaimRest(const char* path, bool* busy);
static void sRestDrop(struct tfusb_node_rest* rest);
static struct tfusb_node_writer* sWriterStart(tfusb_device* device, struct tfusb_node_rest* rest);

static void sNodePath(const tfusb_device* device, char path[TFUSB_NODE_PATH_SIZE]) {
    snprintf(path, TFUSB_NODE_PATH_SIZE, TFUSB_NODE_FORMAT, device->serial);
}

static aErr sNodeOpen(tfusb_device* device, const char* serial) {
    tfusb_copy_serial(device, serial);
    char path[TFUSB_NODE_PATH_SIZE];
    sNodePath(device, path);
    /* Its writer would be another thread and descriptor left to the driver. */
    if (sNodeHeld(path)) return aErrBusy;
    /* Taken before the open: the closed stream's writer holds the node while it delivers. */
    bool busy = false;
    struct tfusb_node_rest* rest = sNodeReclaimRest(path, &busy);
    if (busy) return aErrBusy;
    int fd;
    do {
        /* Non-blocking, so that a module that stops reading cannot hold a write. */
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int why = errno;
        sRestDrop(rest);
        return why == EBUSY ? aErrBusy : aErrIO;
    }
    device->fd = fd;
    /* Without it a paced reader merely sleeps its pauses out. */
    if (device->wakeFd < 0) device->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    /* Started here, before the reader and the writer share the device, since both use it. */
    device->nodeWriter = sWriterStart(device, rest);
    if (!device->nodeWriter) {
        close(device->fd);
        device->fd = -1;
        return aErrResource;
    }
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
 * driver that ignores it holds a write while the module stops reading, and with it the
 * link's output pipe and teardown. So the node is written by a thread of the device's own,
 * which blocks every signal; nobody waits on a write the driver holds for longer than the
 * stall limit: it fails the device and is left to finish on that thread. Nothing depends on
 * a signal reaching anyone, and the program's signals, handlers and timers are left alone.
 * The caller waits for its block: a write returns its own result. (Returning before the
 * writer had the block cost a quiet machine's round trip more than the wait: a writer woken
 * from an idle core.) A block that a stall cut keeps its unsent rest, which goes ahead of
 * the next block: the module never reads a cut block followed by later bytes. A close leaves
 * the writer delivering that rest for a while, holding the node, so that no other opener's
 * bytes and no later session's come between (see sWriterStop). */
typedef struct tfusb_node_writer {
    pthread_mutex_t lock;
    pthread_cond_t changed; /* a job posted, done, or the end asked for */
    pthread_t thread;
    pid_t pid;      /* the process whose thread it is: a fork's child has none */
    int fd;         /* the writer's own duplicate, so that no close can hand its number on */
    uint8_t* bytes; /* a copy: a caller that gave up must not have its buffer written */
    size_t capacity;
    size_t length;
    size_t kept;      /* at the front of `bytes`: the unsent rest of a block that a stall cut */
    uint64_t stallMs; /* the job's stall limit */
    bool batch;       /* asks for the batch policy: its opener runs under the normal one */
    bool posted;      /* a job not yet taken */
    bool pending;     /* a job posted and not yet done */
    aErr result;      /* the last job's, while unreported */
    bool unreported;  /* a job that nobody waited for failed: the next write says so */
    bool quit;        /* the device closes: end after the write under way */
    bool abandoned;   /* the thread frees the writer when it ends */
    /* The stream closed with a cut block's rest kept: the thread delivers it until
     * `restEndMs`, unless an opener of the node claims it (under sHeldLock: out of the
     * delivering list) and asks it to yield (`yieldAsked`, under the writer's lock), then takes
     * the rest on once the thread has `yielded`. */
    bool delivering;
    uint64_t restEndMs;
    bool claimed;
    bool yieldAsked;
    bool yielded;
    /* The close waits for the rest; a delivery that ends meanwhile leaves the writer `delivered`
     * for the close to free. */
    bool closerWaits;
    bool delivered;
    struct tfusb_node_writer* nextDelivering;
    bool writerWaits; /* asleep on `changed` for a job */
    bool callerWaits; /* asleep on `changed` for a job to be done */
    /* In the held list (below) from when its write was held past the stall limit, or left
     * under way by a close, until that write ends. */
    bool held;
    struct tfusb_node_writer* nextHeld;
    tfusb_device* device; /* failed when the node fails a write; not touched after quit */
    char path[TFUSB_NODE_PATH_SIZE];
    aFdWriteWatch watch;
} tfusb_node_writer;

/* A held call shows within this many bytes; a block of at most this many is not waited for. */
#define TFUSB_NODE_WRITE_PIECE 1024u

/* The writers that a driver holds in a write, by node. While one is, its node is not opened
 * again (aErrBusy): a driver that holds writes leaves at most one thread and one descriptor
 * per node behind, however often the node is reopened. A fork's child has none of them. */
static pthread_mutex_t sHeldLock = PTHREAD_MUTEX_INITIALIZER;
static tfusb_node_writer* sHeldWriters;
static pthread_once_t sHeldForkOnce = PTHREAD_ONCE_INIT;

static void sHeldLockTake(void) {
    pthread_mutex_lock(&sHeldLock);
}

static void sHeldLockGive(void) {
    pthread_mutex_unlock(&sHeldLock);
}

/* The writers of closed streams that deliver a cut block's rest, by node. */
static tfusb_node_writer* sDelivering;
/* Bytes of such rests that the module did not take in time. */
static _Atomic uint64_t sRestDropped;

/* A rest taken from a delivering writer for the node's next open; the node may have been made
 * anew meanwhile (the module plugged in again), so it names the file it was cut on. */
typedef struct tfusb_node_rest {
    dev_t device;
    ino_t inode;
    uint8_t* bytes;
    size_t length;
} tfusb_node_rest;

static void sHeldForgetInChild(void) {
    sHeldWriters = NULL;
    /* The parent's: its threads deliver them. No stream of the child refers to them, so the
     * child's copies of their descriptors go, or the node would stay open for its life. */
    for (tfusb_node_writer* w = sDelivering; w; w = w->nextDelivering) {
        if (w->fd >= 0) close(w->fd);
        if (w->watch.abandonFd >= 0) close(w->watch.abandonFd);
        /* A stream whose close was under way at the fork still points at it. */
        w->fd = -1;
        w->watch.abandonFd = -1;
    }
    sDelivering = NULL;
    pthread_mutex_unlock(&sHeldLock);
}

/* So that a fork's child never inherits the list's lock held by a thread it does not have. */
static void sHeldWatchForks(void) {
    pthread_atfork(sHeldLockTake, sHeldLockGive, sHeldForgetInChild);
}

static bool sNodeHeld(const char* path) {
    pthread_once(&sHeldForkOnce, sHeldWatchForks);
    pthread_mutex_lock(&sHeldLock);
    bool held = false;
    for (const tfusb_node_writer* w = sHeldWriters; w && !held; w = w->nextHeld)
        held = strcmp(w->path, path) == 0;
    pthread_mutex_unlock(&sHeldLock);
    return held;
}

/* Both under the writer's lock: from a write held or left under way, until it ends. */
static void sWriterHold(tfusb_node_writer* writer) {
    if (writer->held) return;
    pthread_once(&sHeldForkOnce, sHeldWatchForks);
    pthread_mutex_lock(&sHeldLock);
    writer->nextHeld = sHeldWriters;
    sHeldWriters = writer;
    pthread_mutex_unlock(&sHeldLock);
    writer->held = true;
}

static void sWriterUnhold(tfusb_node_writer* writer) {
    if (!writer->held) return;
    pthread_mutex_lock(&sHeldLock);
    for (tfusb_node_writer** at = &sHeldWriters; *at; at = &(*at)->nextHeld) {
        if (*at == writer) {
            *at = writer->nextHeld;
            break;
        }
    }
    pthread_mutex_unlock(&sHeldLock);
    writer->held = false;
}

/* Fails the device and wakes the reader to see it. */
static aErr sNodeFail(tfusb_device* device) {
    tfusb_set_state(device, TFUSB_STATE_FAILED);
    sNodeWake(device);
    return aErrIO;
}

static void sRestDrop(tfusb_node_rest* rest) {
    if (!rest) return;
    atomic_fetch_add(&sRestDropped, (uint64_t)rest->length);
    free(rest->bytes);
    free(rest);
}

uint64_t tfusb_node_rest_dropped(void) {
    return atomic_load(&sRestDropped);
}

static void sWriterFree(tfusb_node_writer* writer) {
    if (writer->fd >= 0) close(writer->fd);
    if (writer->watch.abandonFd >= 0) close(writer->watch.abandonFd);
    pthread_cond_destroy(&writer->changed);
    pthread_mutex_destroy(&writer->lock);
    free(writer->bytes);
    free(writer);
}

/* Under the writer's lock, after a job that sent `sent` bytes of [kept rest, new block]: a
 * stall that cut a block keeps the block's unsent rest, to go before any later byte. A
 * block of which nothing went leaves no gap and is dropped whole, as is a new block behind
 * a rest that did not all go. A failed node takes nothing more, so nothing is kept. */
static void sWriterKeepCutRest(tfusb_node_writer* writer, aErr result, size_t sent) {
    size_t from = 0;
    size_t to = 0;
    if (result == aErrTimeout && sent < writer->kept) {
        from = sent;
        to = writer->kept;
    } else if (result == aErrTimeout && sent > writer->kept && sent < writer->length) {
        from = sent;
        to = writer->length;
    }
    if (to > from) memmove(writer->bytes, writer->bytes + from, to - from);
    writer->kept = to - from;
}

/* On the writer's thread, under its lock, the stream closed: sends the kept rest while the
 * module takes it, until it has all gone, the module took nothing for the stall limit, the
 * rest's time is up, or an opener of the node asks for it. What the module did not take is
 * dropped and counted, unless the opener takes it on. */
static void sWriterDeliverRest(tfusb_node_writer* writer) {
    while (writer->kept > 0 && !writer->yieldAsked) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= writer->restEndMs) break;
        /* A piece at a time, so that a close waiting for it sees the progress. */
        const size_t slice =
            writer->kept < TFUSB_NODE_WRITE_PIECE ? writer->kept : TFUSB_NODE_WRITE_PIECE;
        pthread_mutex_unlock(&writer->lock);
        size_t sent = 0;
        const aErr result = aFdStream_Write(writer->fd, writer->bytes, slice,
                                            writer->restEndMs - now, &writer->watch, &sent);
        pthread_mutex_lock(&writer->lock);
        if (sent > 0) memmove(writer->bytes, writer->bytes + sent, writer->kept - sent);
        writer->kept -= sent;
        pthread_cond_broadcast(&writer->changed);
        if (result != aErrNone) break;
    }
    writer->pending = false;
    pthread_cond_broadcast(&writer->changed);
}

/* Under the writer's lock, its delivery over: false when the thread must not touch the writer
 * again. Unclaimed, it leaves the delivering list and frees itself, or leaves that to a close
 * still waiting for it; claimed, the opener joins it and takes what is left. A call the driver
 * holds may have made the opener give up its claim: then the node stays held until the thread ends
 * here. */
static bool sWriterEndDelivery(tfusb_node_writer* writer) {
    pthread_mutex_lock(&sHeldLock);
    if (!writer->claimed) {
        for (tfusb_node_writer** at = &sDelivering; *at; at = &(*at)->nextDelivering) {
            if (*at == writer) {
                *at = writer->nextDelivering;
                break;
            }
        }
    }
    const bool claimed = writer->claimed;
    pthread_mutex_unlock(&sHeldLock);
    sWriterUnhold(writer);
    if (!claimed) {
        atomic_fetch_add(&sRestDropped, (uint64_t)writer->kept);
        writer->kept = 0;
    }
    if (claimed) {
        writer->yielded = true;
        pthread_cond_broadcast(&writer->changed);
        pthread_mutex_unlock(&writer->lock);
        return false;
    }
    pthread_detach(pthread_self());
    if (writer->closerWaits) {
        writer->delivered = true;
        pthread_mutex_unlock(&writer->lock);
        return false;
    }
    return true;
}

static void* sWriterRun(void* arg) {
    tfusb_node_writer* writer = arg;
    /* A batch thread does not preempt the caller that wakes it, only to find the lock held
     * and switch back: it runs once the caller sleeps, on the caller's core, two context
     * switches fewer per write. Where the policy is refused the writer works as well. A
     * real-time caller's writer keeps the policy it inherited: batch would put its writes
     * behind every normal thread of the machine. */
    if (writer->batch) {
        const struct sched_param none = {0};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
    }
    pthread_mutex_lock(&writer->lock);
    for (;;) {
        while (!writer->posted && !writer->quit && !writer->delivering) {
            writer->writerWaits = true;
            pthread_cond_wait(&writer->changed, &writer->lock);
            writer->writerWaits = false;
        }
        if (writer->delivering) {
            sWriterDeliverRest(writer);
            if (!sWriterEndDelivery(writer)) return NULL;
            break;
        }
        if (writer->quit) break;
        writer->posted = false;
        pthread_mutex_unlock(&writer->lock);
        size_t sent = 0;
        aErr result = aFdStream_Write(writer->fd, writer->bytes, writer->length, writer->stallMs,
                                      &writer->watch, &sent);
        pthread_mutex_lock(&writer->lock);
        sWriterKeepCutRest(writer, result, sent);
        writer->result = result;
        writer->unreported = result != aErrNone;
        writer->pending = false;
        /* The node failed it (the module has gone), or it was held: the reader must see it
         * at once, whether or not anyone writes again. */
        if (result == aErrIO && !writer->quit) sNodeFail(writer->device);
        /* The node may be opened again. */
        sWriterUnhold(writer);
        /* Woken after the lock is let go, for the same reason. The thread outlives the
         * wake-up: its writer is freed only after it has ended. */
        if (writer->callerWaits) {
            pthread_mutex_unlock(&writer->lock);
            pthread_cond_broadcast(&writer->changed);
            pthread_mutex_lock(&writer->lock);
        }
    }
    bool mine = writer->abandoned;
    pthread_mutex_unlock(&writer->lock);
    if (mine) sWriterFree(writer);
    return NULL;
}

/* The thread starts with every signal blocked, so that none is ever delivered to it. */
static tfusb_node_writer* sWriterStart(tfusb_device* device, tfusb_node_rest* rest) {
    tfusb_node_writer* writer = calloc(1, sizeof(*writer));
    if (!writer) {
        sRestDrop(rest);
        return NULL;
    }
    writer->fd = fcntl(device->fd, F_DUPFD_CLOEXEC, 0);
    writer->pid = getpid();
    writer->device = device;
    writer->watch.pieceMax = TFUSB_NODE_WRITE_PIECE;
    writer->watch.abandonFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    writer->stallMs = TFUSB_NODE_STALL_MS;
    int policy = SCHED_OTHER;
    struct sched_param priority;
    writer->batch =
        pthread_getschedparam(pthread_self(), &policy, &priority) == 0 && policy == SCHED_OTHER;
    sNodePath(device, writer->path);
    struct stat node;
    if (rest && writer->fd >= 0 && fstat(writer->fd, &node) == 0 && node.st_rdev == rest->device &&
        node.st_ino == rest->inode) {
        writer->bytes = rest->bytes;
        writer->capacity = writer->kept = rest->length;
        rest->bytes = NULL;
        rest->length = 0;
    }
    sRestDrop(rest);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&writer->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&writer->lock, NULL);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int rc = writer->fd >= 0 ? pthread_create(&writer->thread, NULL, sWriterRun, writer) : -1;
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    if (rc != 0) {
        sWriterFree(writer);
        return NULL;
    }
    return writer;
}

static void sWriterSignalAbandon(tfusb_node_writer* writer) {
    if (writer->watch.abandonFd < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = write(writer->watch.abandonFd, &one, sizeof(one));
    (void)ignored;
}

static void sTimespecAt(struct timespec* at, uint64_t monotonicMs) {
    at->tv_sec = (time_t)(monotonicMs / 1000u);
    at->tv_nsec = (long)(monotonicMs % 1000u) * 1000000L;
}

/* True when the write call under way has been held for the stall limit. The writer thread
 * stamps `since` outside any lock; an unsigned difference needs `now` read after it. */
static bool sWriterCallHeld(tfusb_node_writer* writer, uint64_t* since) {
    *since = atomic_load(&writer->watch.callSince);
    const uint64_t now = aTime_GetMonotonicMSTicks();
    return *since != 0 && now >= *since && now - *since >= TFUSB_NODE_STALL_MS;
}

/* Under the writer's lock: waits until no job is pending (aErrNone), a write call has been
 * held for the stall limit (aErrIO: whatever the held call may yet take, the rest is not for
 * a failed device, and the writer keeps its node's slot until the call ends), or, with
 * giveUpMs above 0, that monotonic millisecond has come (aErrTimeout). */
static aErr sWriterAwaitDone(tfusb_node_writer* writer, uint64_t giveUpMs) {
    for (;;) {
        if (!writer->pending) return aErrNone;
        uint64_t since;
        if (sWriterCallHeld(writer, &since)) {
            atomic_store(&writer->watch.abandon, true);
            sWriterHold(writer);
            return aErrIO;
        }
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (giveUpMs != 0 && now >= giveUpMs) return aErrTimeout;
        /* Outside a call the writer keeps its own stall limit; inside one it is watched. */
        uint64_t wakeMs = (since != 0 ? since : now) + TFUSB_NODE_STALL_MS;
        if (giveUpMs != 0 && giveUpMs < wakeMs) wakeMs = giveUpMs;
        struct timespec at;
        sTimespecAt(&at, wakeMs);
        writer->callerWaits = true;
        pthread_cond_timedwait(&writer->changed, &writer->lock, &at);
        writer->callerWaits = false;
    }
}

/* Under the writer's lock, its job abandoned: true when a write call of it is held by the
 * driver, false once the job has ended. A driver that honours O_NONBLOCK lets the writer go at
 * once (the abandon ends its wait for room), so that only a driver that holds a write keeps
 * the thread, and with it the node's slot. */
static bool sWriterHeldAtStop(tfusb_node_writer* writer) {
    for (;;) {
        if (!writer->pending) return false;
        const uint64_t since = atomic_load(&writer->watch.callSince);
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (since != 0 && now >= since && now - since >= TFUSB_NODE_CALL_HELD_MS) return true;
        struct timespec at;
        sTimespecAt(&at, (since != 0 && since <= now ? since : now) + TFUSB_NODE_CALL_HELD_MS);
        writer->callerWaits = true;
        pthread_cond_timedwait(&writer->changed, &writer->lock, &at);
        writer->callerWaits = false;
    }
}

/* True when the node has room for a write now. */
static bool sNodeTakesNow(int fd) {
    struct pollfd room = {.fd = fd, .events = POLLOUT};
    return poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0;
}

/* Under the writer's lock, its rest being delivered: waits while the module takes it, until it
 * has all gone, the module took nothing for TFUSB_NODE_REST_STALL_MS, or giveUpMs. */
static void sWriterAwaitRest(tfusb_node_writer* writer, uint64_t giveUpMs) {
    uint64_t progressMs = aTime_GetMonotonicMSTicks();
    size_t left = writer->kept;
    while (writer->pending && writer->kept > 0) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (writer->kept < left) {
            left = writer->kept;
            progressMs = now;
        }
        const uint64_t stallMs = progressMs + TFUSB_NODE_REST_STALL_MS;
        if (now >= giveUpMs || now >= stallMs) return;
        struct timespec at;
        sTimespecAt(&at, stallMs < giveUpMs ? stallMs : giveUpMs);
        pthread_cond_timedwait(&writer->changed, &writer->lock, &at);
    }
}

/* Under the writer's lock: the thread goes on delivering the kept rest after the close, holding
 * the node, and frees itself when done. */
static void sWriterDeliverAfterClose(tfusb_node_writer* writer) {
    writer->device = NULL;
    writer->restEndMs = aTime_GetMonotonicMSTicks() + TFUSB_NODE_REST_LIFE_MS;
    writer->abandoned = true;
    writer->pending = true;
    pthread_mutex_lock(&sHeldLock);
    writer->nextDelivering = sDelivering;
    sDelivering = writer;
    pthread_mutex_unlock(&sHeldLock);
    writer->delivering = true;
    if (writer->writerWaits) pthread_cond_signal(&writer->changed);
}

/* Ends the writer: joined once its job is done, else left to finish the write the driver
 * holds, which keeps its node from being opened again until it ends. A job still under way is
 * given the stall limit to finish, so that a close right after a write sends it. A cut block's
 * kept rest is not dropped with the stream, nor left to whoever opens the node next: the thread
 * goes on sending it as soon as the module reads again, holding the node meanwhile, so that the
 * module never reads another opener's bytes after a gap in it, and the close waits for none of
 * it. */
static void sWriterStop(tfusb_node_writer* writer) {
    if (writer->pid != getpid()) {
        /* The parent's: in a fork's child its thread does not exist, and its lock may have
         * been copied held. Only the child's copies of its memory and descriptor go. */
        if (writer->fd >= 0) close(writer->fd);
        if (writer->watch.abandonFd >= 0) close(writer->watch.abandonFd);
        free(writer->bytes);
        free(writer);
        return;
    }
    pthread_once(&sHeldForkOnce, sHeldWatchForks);
    pthread_mutex_lock(&writer->lock);
    const uint64_t giveUpMs = aTime_GetMonotonicMSTicks() + TFUSB_NODE_STALL_MS;
    sWriterAwaitDone(writer, giveUpMs);
    if (!writer->pending && writer->kept > 0 && tfusb_state(writer->device) != TFUSB_STATE_FAILED) {
        const bool takes = sNodeTakesNow(writer->fd);
        sWriterDeliverAfterClose(writer);
        bool mine = false;
        if (takes) {
            writer->closerWaits = true;
            sWriterAwaitRest(writer, giveUpMs);
            writer->closerWaits = false;
            mine = writer->delivered;
            pthread_cond_broadcast(&writer->changed);
        }
        pthread_mutex_unlock(&writer->lock);
        if (mine) sWriterFree(writer);
        return;
    }
    writer->quit = true;
    atomic_store(&writer->watch.abandon, true);
    sWriterSignalAbandon(writer);
    pthread_cond_broadcast(&writer->changed);
    const bool underWay = sWriterHeldAtStop(writer);
    writer->abandoned = underWay;
    if (underWay) sWriterHold(writer);
    const pthread_t thread = writer->thread;
    pthread_mutex_unlock(&writer->lock);
    if (underWay) {
        pthread_detach(thread);
        return;
    }
    pthread_join(thread, NULL);
    sWriterFree(writer);
}

/* The rest a closed stream's writer is delivering on `path`, taken over for the node's next
 * open: the writer stops at once and ends, letting go of the node. NULL when there is none;
 * `busy` when the driver holds that writer's call, which keeps the node busy until it ends. */
static tfusb_node_rest* sNodeReclaimRest(const char* path, bool* busy) {
    pthread_once(&sHeldForkOnce, sHeldWatchForks);
    pthread_mutex_lock(&sHeldLock);
    tfusb_node_writer* writer = NULL;
    for (tfusb_node_writer** at = &sDelivering; *at; at = &(*at)->nextDelivering) {
        if (strcmp((*at)->path, path) == 0) {
            writer = *at;
            *at = writer->nextDelivering;
            writer->claimed = true;
            break;
        }
    }
    pthread_mutex_unlock(&sHeldLock);
    if (!writer) return NULL;
    pthread_mutex_lock(&writer->lock);
    writer->yieldAsked = true;
    atomic_store(&writer->watch.abandon, true);
    sWriterSignalAbandon(writer);
    if (sWriterHeldAtStop(writer)) {
        /* Its thread frees it once the driver lets the call go. */
        writer->claimed = false;
        sWriterHold(writer);
        pthread_mutex_unlock(&writer->lock);
        *busy = true;
        return NULL;
    }
    /* A close of another thread may still be waiting on it. */
    while (!writer->yielded || writer->closerWaits)
        pthread_cond_wait(&writer->changed, &writer->lock);
    pthread_mutex_unlock(&writer->lock);
    pthread_join(writer->thread, NULL);
    tfusb_node_rest* rest = calloc(1, sizeof(*rest));
    struct stat node;
    if (rest && writer->kept > 0 && fstat(writer->fd, &node) == 0) {
        rest->device = node.st_rdev;
        rest->inode = node.st_ino;
        rest->bytes = writer->bytes;
        rest->length = writer->kept;
        writer->bytes = NULL;
    } else {
        atomic_fetch_add(&sRestDropped, (uint64_t)writer->kept);
        free(rest);
        rest = NULL;
    }
    sWriterFree(writer);
    return rest;
}

/* Hands the block to the writer, behind the kept rest of a cut block if there is one, and
 * waits until it is written. Any earlier job is
 * waited for first, and its failure reported instead (the block is then not written): aErrIO
 * when a call was held past the stall limit (the writer stays busy for as long as the driver
 * holds it, so the device cannot write again). */
static aErr sWriterWrite(tfusb_node_writer* writer, const uint8_t* data, size_t count) {
    pthread_mutex_lock(&writer->lock);
    aErr result = sWriterAwaitDone(writer, 0);
    if (result == aErrNone && writer->unreported) result = writer->result;
    writer->unreported = false;
    if (result != aErrNone) {
        pthread_mutex_unlock(&writer->lock);
        return result;
    }
    const size_t length = writer->kept + count;
    if (length > writer->capacity) {
        uint8_t* grown = realloc(writer->bytes, length);
        if (!grown) {
            pthread_mutex_unlock(&writer->lock);
            return aErrMemory;
        }
        writer->bytes = grown;
        writer->capacity = length;
    }
    if (count > 0) memcpy(writer->bytes + writer->kept, data, count);
    writer->length = length;
    writer->stallMs = TFUSB_NODE_STALL_MS;
    writer->pending = true;
    writer->posted = true;
    if (writer->writerWaits) pthread_cond_signal(&writer->changed);
    result = sWriterAwaitDone(writer, 0);
    if (result == aErrNone) result = writer->result;
    writer->unreported = false;
    pthread_mutex_unlock(&writer->lock);
    return result;
}

/* True when the device's write under way has been held past the stall limit: the reader
 * fails the device then, so that a caller who only reads learns of it. `nextCheckMs` is
 * lowered to when the call under way would be held that long. */
static bool sNodeWriteHeld(tfusb_device* device, int64_t* nextCheckMs) {
    tfusb_node_writer* writer = device->nodeWriter;
    if (!writer || writer->pid != getpid()) return false;
    uint64_t since;
    if (sWriterCallHeld(writer, &since)) return true;
    if (since != 0 && (int64_t)(since + TFUSB_NODE_STALL_MS) < *nextCheckMs)
        *nextCheckMs = (int64_t)(since + TFUSB_NODE_STALL_MS);
    return false;
}

static aErr sNodeWrite(tfusb_device* device, const uint8_t* data, size_t count) {
    if (device->fd < 0) return aErrMode;
    if (tfusb_state(device) == TFUSB_STATE_FAILED) return aErrIO;
    tfusb_node_writer* writer = device->nodeWriter;
    if (writer && writer->pid != getpid()) {
        sWriterStop(writer);
        writer = device->nodeWriter = sWriterStart(device, NULL);
    }
    if (!writer) return aErrResource;
    aErr err = sWriterWrite(writer, data, count);
    /* A write the driver holds, or one the node fails (EIO, ENODEV: the module has gone),
     * fails the device: a driver may answer the reads of a gone module with "nothing
     * waiting" for ever. A module that merely stops reading is a stall instead. */
    if (err == aErrIO) return sNodeFail(device);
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
static aErr sNodeRefillPolled(tfusb_device* device, int64_t deadline) {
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

/* A write nobody waits for may be held: the reader wakes in time to fail the device then. */
static aErr sNodeRefill(tfusb_device* device) {
    if (device->fd < 0) return aErrMode;
    int64_t deadline = (int64_t)aTime_GetMonotonicMSTicks() + TFUSB_READ_TIMEOUT_MS;
    if (sNodeWriteHeld(device, &deadline)) return sNodeFail(device);
    aErr err = atomic_load(&device->nodePollLies) ? sNodeRefillPaced(device, deadline)
                                                  : sNodeRefillPolled(device, deadline);
    int64_t ignored = deadline;
    if (err == aErrNotReady && sNodeWriteHeld(device, &ignored)) return sNodeFail(device);
    return err;
}

static void sNodeStopWriter(tfusb_device* device) {
    if (device->nodeWriter) sWriterStop(device->nodeWriter);
    device->nodeWriter = NULL;
}

static aErr sNodeClose(tfusb_device* device) {
    sNodeStopWriter(device);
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
    sNodeStopWriter(device);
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
