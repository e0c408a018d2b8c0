/* The libusb back end: the module's vendor interface, claimed, and its two bulk endpoints. */
#include <errno.h>
#include <libusb.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Tessaform-C.h"
#include "aTime.h"
#include "tfusb_backend.h"

#define TFUSB_VENDOR_CLASS 0xFF
#define TFUSB_VENDOR_SUBCLASS 0x88
#define TFUSB_VENDOR_PROTOCOL 0x10

#define TFUSB_WRITE_TIMEOUT_MS 50u
#define TFUSB_WRITE_MAX_FAILURES 10
/* The stream's write time-out: as long as a write waits while the module takes nothing. A
 * close waits this long at most for the bytes still queued. */
#define TFUSB_WRITE_GIVE_UP_MS (TFUSB_WRITE_MAX_FAILURES * TFUSB_WRITE_TIMEOUT_MS)
/* The queue's own event thread steps in only when no thread of the stream has handled events
 * for this long with a transfer in flight: a reader that merely hands out what it read comes
 * back well within it, so a link's chunks never wait for a hand-off to that thread. */
#define TFUSB_PUMP_GRACE_US 2000u
/* The event thread's longest handling, so that it looks at its stream again. */
#define TFUSB_PUMP_HANDLING_MS 100

/* The result of a transfer attempted in a state other than ready. */
static aErr sStateError(uint32_t state) {
    switch (state) {
    case TFUSB_STATE_CLOSED:
        return aErrConnection;
    case TFUSB_STATE_CREATED:
    case TFUSB_STATE_FOUND:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

static uint16_t sMaxPacket(int size) {
    return size > 0 ? (uint16_t)(size > 0xFFFF ? 0xFFFF : size) : 0;
}

int find_usb_endpoints(tfusb_device* device) {
    if (!device || !device->handle) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* usb = libusb_get_device(device->handle);
    struct libusb_device_descriptor descriptor;
    int rc = libusb_get_device_descriptor(usb, &descriptor);
    if (rc != 0) return rc;
    struct libusb_config_descriptor* config = NULL;
    rc = libusb_get_config_descriptor(usb, 0, &config);
    if (rc != 0) return rc;

    /* The endpoints come from one setting, the last complete one: a pair put together
     * from two interfaces would send to one and read from another. */
    bool found = false;
    uint8_t number = 0, in = 0, out = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const struct libusb_interface* interface = &config->interface[i];
        for (int a = 0; a < interface->num_altsetting; ++a) {
            const struct libusb_interface_descriptor* setting = &interface->altsetting[a];
            if (setting->bInterfaceClass != TFUSB_VENDOR_CLASS ||
                setting->bInterfaceSubClass != TFUSB_VENDOR_SUBCLASS ||
                setting->bInterfaceProtocol != TFUSB_VENDOR_PROTOCOL)
                continue;
            uint8_t settingIn = 0, settingOut = 0;
            for (int e = 0; e < setting->bNumEndpoints; ++e) {
                const struct libusb_endpoint_descriptor* endpoint = &setting->endpoint[e];
                if ((endpoint->bmAttributes & 0x02u) == 0) continue; /* bulk or interrupt */
                if (endpoint->bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    settingIn = endpoint->bEndpointAddress;
                else
                    settingOut = endpoint->bEndpointAddress;
            }
            if (settingIn && settingOut) {
                found = true;
                number = setting->bInterfaceNumber;
                in = settingIn;
                out = settingOut;
            }
        }
    }
    libusb_free_config_descriptor(config);
    if (!found) return LIBUSB_ERROR_NO_DEVICE;

    int inSize = libusb_get_max_packet_size(usb, in);
    if (inSize < 0) return inSize;
    int outSize = libusb_get_max_packet_size(usb, out);
    if (outSize < 0) return outSize;
    device->interfaceNumber = number;
    device->inEndpoint = in;
    device->outEndpoint = out;
    device->inMaxPacket = sMaxPacket(inSize);
    device->outMaxPacket = sMaxPacket(outSize);
    return 0;
}

/* True when the opened device's serial-number string is exactly the text. */
static bool sSerialMatches(libusb_device* usb, libusb_device_handle* handle, const char* serial) {
    struct libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(usb, &descriptor) != 0) return false;
    unsigned char text[TFUSB_SERIAL_SIZE];
    memset(text, 0, sizeof(text));
    if (descriptor.iSerialNumber == 0 ||
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                           (int)sizeof(text) - 1) < 0)
        return false;
    return strcmp((const char*)text, serial) == 0;
}

static aErr sClaimError(int rc) {
    switch (rc) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

static bool sUsbOutStop(tfusb_device* device);
static struct tfusb_out_queue* sUsbOutQueue(tfusb_device* device);
static void sUsbOutFree(tfusb_device* device);

/* Forks this process has been through, as a child: counted rather than asking for the process
 * id, which is a system call, on every read and write. */
static atomic_uint sForks;
static pthread_once_t sForkWatchOnce = PTHREAD_ONCE_INIT;

static void sUsbForked(void) {
    atomic_fetch_add_explicit(&sForks, 1u, memory_order_relaxed);
}

static void sUsbWatchForks(void) {
    pthread_atfork(NULL, NULL, sUsbForked);
}

/* True in a fork's child of the process that opened the handle. */
static bool sUsbInChild(const tfusb_device* device) {
    return device->handle &&
           device->openerForks != atomic_load_explicit(&sForks, memory_order_relaxed);
}

static void sUsbForgetInChild(tfusb_device* device);

/* True when the close dropped bytes: some still queued, or a give-up no writer heard of. */
static bool sUsbCloseHandle(tfusb_device* device) {
    const bool dropped = sUsbOutStop(device);
    sUsbOutFree(device);
    if (device->inTransfer) libusb_free_transfer(device->inTransfer);
    device->inTransfer = NULL;
    libusb_close(device->handle);
    device->handle = NULL;
    Tessaform_libusb_release(device->context);
    device->context = NULL;
    tfusb_set_state(device, TFUSB_STATE_CLOSED);
    return dropped;
}

/* The matched device: endpoints, then the claim. */
static aErr sUsbTake(tfusb_device* device, libusb_device_handle* handle, const char* serial) {
    tfusb_copy_serial(device, serial);
    device->handle = handle;
    tfusb_set_state(device, TFUSB_STATE_FOUND);
    if (find_usb_endpoints(device) != 0) {
        sUsbCloseHandle(device);
        return aErrConfiguration;
    }
    int rc = libusb_claim_interface(device->handle, device->interfaceNumber);
    if (rc != 0) {
        sUsbCloseHandle(device);
        return sClaimError(rc);
    }
    atomic_store(&device->errorCount, (uint8_t)0);
    pthread_once(&sForkWatchOnce, sUsbWatchForks);
    device->openerForks = atomic_load_explicit(&sForks, memory_order_relaxed);
    /* Without it (no memory) the writes are synchronous. */
    if (device->outMaxPacket > 0) sUsbOutQueue(device);
    tfusb_set_state(device, TFUSB_STATE_READY);
    return aErrNone;
}

static aErr sUsbOpen(tfusb_device* device, const char* serial) {
    libusb_context* context = Tessaform_libusb_acquire();
    if (!context) return aErrNotFound;
    libusb_device** list = NULL;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        Tessaform_libusb_release(context);
        return aErrNotFound;
    }
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_tessaform_device(list[i])) continue;
        libusb_device_handle* handle = NULL;
        if (libusb_open(list[i], &handle) != 0 || !handle) continue;
        if (!sSerialMatches(list[i], handle, serial)) {
            libusb_close(handle);
            continue;
        }
        result = sUsbTake(device, handle, serial);
        break;
    }
    libusb_free_device_list(list, 1);
    /* The search's use of the context passes to the open handle. */
    if (device->handle)
        device->context = context;
    else
        Tessaform_libusb_release(context);
    return result;
}

aErr _handleErrorTolerance(tfusb_device* device, aErr result) {
    /* Failed stays failed: a success after the failure (a byte still buffered, a write
     * that raced it) must not count the device back to "tolerated". */
    if (tfusb_state(device) == TFUSB_STATE_FAILED) return aErrIO;
    if (result != aErrIO) {
        atomic_store(&device->errorCount, (uint8_t)0);
        return result;
    }
    /* Saturates: a failed device must not count its way round to "tolerated" again. */
    uint8_t before = atomic_load(&device->errorCount);
    uint8_t after;
    do {
        after = before == UINT8_MAX ? UINT8_MAX : (uint8_t)(before + 1u);
    } while (!atomic_compare_exchange_weak(&device->errorCount, &before, after));
    if (before < TFUSB_TOLERATED_ERRORS) return aErrNotReady;
    tfusb_set_state(device, TFUSB_STATE_FAILED);
    return aErrIO;
}

/* A chunk of the bytes left: at most the OUT maximum packet size, never exactly 512 bytes. */
static size_t sUsbChunk(const tfusb_device* device, size_t left) {
    size_t chunk = left < device->outMaxPacket ? left : device->outMaxPacket;
    return chunk == 512 ? 511 : chunk;
}

/* One synchronous transfer per chunk, under the failure rules: the writes of a handle without
 * a queue (an OUT maximum packet size of 0, or no memory for one). */
static aErr sUsbWriteChunks(tfusb_device* device, const uint8_t* data, size_t count) {
    aErr result = aErrNone;
    size_t sent = 0;
    int failures = 0;
    while (sent < count && failures < TFUSB_WRITE_MAX_FAILURES) {
        size_t chunk = sUsbChunk(device, count - sent);
        int moved = 0;
        int rc = libusb_bulk_transfer(device->handle, device->outEndpoint, (uint8_t*)data + sent,
                                      (int)chunk, &moved, TFUSB_WRITE_TIMEOUT_MS);
        /* Bytes that reached the module stay sent even when the transfer failed:
         * sending them again would duplicate them in the stream. */
        size_t done = moved > 0 ? (size_t)moved : 0;
        if (done > chunk) done = chunk;
        sent += done;
        if (rc == 0 && done > 0) continue;
        /* A success that moved nothing (a maximum packet size of 0) is no progress. */
        ++failures;
        if (rc == LIBUSB_ERROR_PIPE && libusb_clear_halt(device->handle, device->outEndpoint) != 0)
            result = aErrIO;
    }
    if (sent < count && result == aErrNone) result = aErrWrite;
    if (sent == count) result = aErrNone;
    return result;
}

/* Queued writes. Waiting for each chunk's transfer (a synchronous transfer) costs two thread
 * hand-offs per chunk while the link's reader handles events, and a link writes a packet at a
 * time; so a write copies its bytes into a ring and returns, and its chunks go out as
 * asynchronous OUT transfers, one at a time: each transfer's callback, on whichever thread
 * handles events (the link's reader, waiting in its IN transfer), submits the next chunk
 * itself. Only one is ever in flight, because a host controller moves on to the next queued
 * transfer as soon as one fails or is timed out, before anybody could cancel it: with several
 * in flight, bytes would reach the module after a gap. A chunk that failed is sent again from
 * the byte where it stopped (its actual_length), before any later byte; after ten failed
 * transfers in a row every byte not yet moved is dropped and the failure is reported by the
 * next read or write of the stream, and by every write that was under way, whoever reported it
 * first. While no thread of the stream handles events (a program that only writes, a link's
 * reader in its pause or a slow filter) the queue's own thread does, so that written bytes
 * never wait for a call. The close lets the queue go for at most the write time-out. */
#define TFUSB_OUT_RING_SIZE 16384u

typedef struct tfusb_out_queue {
    pthread_mutex_t lock;
    struct libusb_transfer* transfer;
    uint8_t* chunk; /* the transfer's buffer */
    size_t chunkMax;
    uint8_t ring[TFUSB_OUT_RING_SIZE]; /* written and not yet moved: `count` from `start` */
    size_t start;
    size_t count;
    int length;        /* of the chunk in flight */
    bool inFlight;     /* submitted, its callback not yet run */
    int failures;      /* failed transfers in a row */
    bool haltStuck;    /* a halt among them could not be cleared */
    bool progressed;   /* a chunk went out since a write last looked */
    aErr pending;      /* a failure nobody has reported yet */
    atomic_int failed; /* pending is set: the reader looks without the lock */
    /* Give-ups so far, the latest one's failure, and the give-ups the writers have been told
     * of: a write queued or under way when one came lost its bytes with the rest, and the
     * writers' side learns of it once, also when the reader took `pending` first. */
    unsigned giveUps;
    aErr gaveUp;
    unsigned writersTold;
    bool closing;  /* the close ended the transfer in flight: nothing more is submitted */
    int ended;     /* set by each callback: the `completed` flag of the waits */
    int pumpEnded; /* the same for the queue's own thread */
    /* Threads of the stream in their event handling (the reader in its IN transfer, a write
     * or the close waiting): the queue's thread handles events only while there is none. */
    int handlers;
    pthread_cond_t pumpWake;
    pthread_t pump;
    bool pumpStarted;
    bool pumpIdle; /* asleep until a transfer is in flight with nobody handling events */
    bool pumpQuit;
} tfusb_out_queue;

static void sUsbOutFree(tfusb_device* device) {
    tfusb_out_queue* queue = device->outQueue;
    if (!queue) return;
    if (queue->transfer) libusb_free_transfer(queue->transfer);
    free(queue->chunk);
    pthread_cond_destroy(&queue->pumpWake);
    pthread_mutex_destroy(&queue->lock);
    free(queue);
    device->outQueue = NULL;
}

/* Under the lock: wakes the queue's thread for a transfer in flight that nobody reaps. */
static void sUsbPumpNudge(tfusb_out_queue* queue) {
    if (queue->pumpIdle && queue->inFlight && queue->handlers == 0)
        pthread_cond_signal(&queue->pumpWake);
}

static void sUsbHandlerEnter(tfusb_out_queue* queue) {
    if (!queue) return;
    pthread_mutex_lock(&queue->lock);
    queue->handlers++;
    pthread_mutex_unlock(&queue->lock);
}

static void sUsbHandlerLeave(tfusb_out_queue* queue) {
    if (!queue) return;
    pthread_mutex_lock(&queue->lock);
    queue->handlers--;
    sUsbPumpNudge(queue);
    pthread_mutex_unlock(&queue->lock);
}

/* Runs the callbacks of the transfers that have ended, without waiting for any. */
static void sUsbReap(tfusb_device* device) {
    struct timeval none = {.tv_sec = 0, .tv_usec = 0};
    sUsbHandlerEnter(device->outQueue);
    libusb_handle_events_timeout_completed(device->context, &none, NULL);
    sUsbHandlerLeave(device->outQueue);
}

static bool sUsbPumpNeeded(const tfusb_out_queue* queue) {
    return !queue->pumpQuit && queue->inFlight && queue->handlers == 0;
}

/* The queue's own event thread, as libusb advises for a program whose other threads may stop
 * handling events. It steps in only after a grace in which no thread of the stream has
 * handled events with a transfer in flight, and stops as soon as one does, so that on a busy
 * link the reader still reaps every callback itself, with no hand-off. */
static void* sUsbPumpRun(void* arg) {
    tfusb_device* device = arg;
    tfusb_out_queue* queue = device->outQueue;
    pthread_mutex_lock(&queue->lock);
    while (!queue->pumpQuit) {
        if (!sUsbPumpNeeded(queue)) {
            queue->pumpIdle = true;
            pthread_cond_wait(&queue->pumpWake, &queue->lock);
            queue->pumpIdle = false;
            continue;
        }
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_nsec += (long)TFUSB_PUMP_GRACE_US * 1000L;
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000L;
        }
        while (!queue->pumpQuit &&
               pthread_cond_timedwait(&queue->pumpWake, &queue->lock, &at) != ETIMEDOUT) {
        }
        libusb_context* context = device->context;
        while (sUsbPumpNeeded(queue)) {
            __atomic_store_n(&queue->pumpEnded, 0, __ATOMIC_RELAXED);
            pthread_mutex_unlock(&queue->lock);
            struct timeval wait = {.tv_sec = 0, .tv_usec = TFUSB_PUMP_HANDLING_MS * 1000};
            libusb_handle_events_timeout_completed(context, &wait, &queue->pumpEnded);
            pthread_mutex_lock(&queue->lock);
        }
    }
    pthread_mutex_unlock(&queue->lock);
    return NULL;
}

/* Made by the open, so that the reader never sees it appear. Its thread starts with every
 * signal blocked, so that none of the program's is ever delivered to it. */
static tfusb_out_queue* sUsbOutQueue(tfusb_device* device) {
    if (device->outQueue) return device->outQueue;
    tfusb_out_queue* queue = calloc(1, sizeof(*queue));
    if (!queue) return NULL;
    pthread_mutex_init(&queue->lock, NULL);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&queue->pumpWake, &attributes);
    pthread_condattr_destroy(&attributes);
    device->outQueue = queue;
    queue->chunkMax = sUsbChunk(device, SIZE_MAX);
    queue->transfer = libusb_alloc_transfer(0);
    queue->chunk = malloc(queue->chunkMax);
    int rc = -1;
    if (queue->transfer && queue->chunk) {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        rc = pthread_create(&queue->pump, NULL, sUsbPumpRun, device);
        pthread_sigmask(SIG_SETMASK, &before, NULL);
    }
    if (rc != 0) {
        sUsbOutFree(device);
        return NULL;
    }
    queue->pumpStarted = true;
    return queue;
}

/* Every byte not yet moved is dropped; the failure waits for the next read or write. */
static void sUsbOutGiveUp(tfusb_out_queue* queue, aErr why) {
    queue->start = 0;
    queue->count = 0;
    queue->failures = 0;
    queue->gaveUp = queue->haltStuck ? aErrIO : why;
    queue->giveUps++;
    if (queue->pending == aErrNone) queue->pending = queue->gaveUp;
    queue->haltStuck = false;
    atomic_store(&queue->failed, 1);
}

static void LIBUSB_CALL sUsbOutDone(struct libusb_transfer* transfer);

/* Sends a chunk of the oldest bytes not yet moved. Under the lock. */
static void sUsbOutSubmit(tfusb_device* device, tfusb_out_queue* queue) {
    const size_t chunk = sUsbChunk(device, queue->count);
    const size_t first = TFUSB_OUT_RING_SIZE - queue->start;
    if (chunk <= first) {
        memcpy(queue->chunk, queue->ring + queue->start, chunk);
    } else {
        memcpy(queue->chunk, queue->ring + queue->start, first);
        memcpy(queue->chunk + first, queue->ring, chunk - first);
    }
    queue->length = (int)chunk;
    libusb_fill_bulk_transfer(queue->transfer, device->handle, device->outEndpoint, queue->chunk,
                              (int)chunk, sUsbOutDone, device, TFUSB_WRITE_TIMEOUT_MS);
    if (libusb_submit_transfer(queue->transfer) == 0)
        queue->inFlight = true;
    else
        sUsbOutGiveUp(queue, aErrWrite);
}

/* libusb.h: status and length are for the callback alone. The bytes the transfer moved are
 * gone from the ring whether it failed or not: sending them again would repeat them. */
static void LIBUSB_CALL sUsbOutDone(struct libusb_transfer* transfer) {
    tfusb_device* device = transfer->user_data;
    tfusb_out_queue* queue = device->outQueue;
    pthread_mutex_lock(&queue->lock);
    const int length = queue->length;
    const int reported = transfer->actual_length;
    const size_t moved = reported <= 0 ? 0 : (size_t)(reported < length ? reported : length);
    queue->start = (queue->start + moved) % TFUSB_OUT_RING_SIZE;
    queue->count -= moved;
    queue->inFlight = false;
    if (queue->closing) {
        /* Ended by the close, which drops the rest. */
    } else if (transfer->status == LIBUSB_TRANSFER_COMPLETED && moved > 0) {
        /* A transfer that ended short without an error moved bytes: no failure, as in the
         * loop. */
        queue->failures = 0;
        queue->haltStuck = false;
        queue->progressed = true;
    } else {
        queue->failures++;
        /* Clearing a halt is one ioctl, with no event handling: a callback may do it. */
        if (transfer->status == LIBUSB_TRANSFER_STALL &&
            libusb_clear_halt(device->handle, device->outEndpoint) != 0)
            queue->haltStuck = true;
        if (queue->failures >= TFUSB_WRITE_MAX_FAILURES) sUsbOutGiveUp(queue, aErrWrite);
    }
    if (queue->count > 0 && !queue->closing) sUsbOutSubmit(device, queue);
    __atomic_store_n(&queue->ended, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&queue->pumpEnded, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&queue->lock);
}

/* Lets the transfer in flight end: handles events, or waits for the thread that does, until a
 * callback has run or waitMs have passed. Called and returns with the lock held. */
static void sUsbOutWait(tfusb_device* device, tfusb_out_queue* queue, uint32_t waitMs) {
    /* Only a callback sets it, and only under the lock: none is lost. */
    __atomic_store_n(&queue->ended, 0, __ATOMIC_RELAXED);
    queue->handlers++;
    pthread_mutex_unlock(&queue->lock);
    struct timeval wait = {.tv_sec = (time_t)(waitMs / 1000u),
                           .tv_usec = (suseconds_t)(waitMs % 1000u) * 1000};
    int rc = libusb_handle_events_timeout_completed(device->context, &wait, &queue->ended);
    pthread_mutex_lock(&queue->lock);
    queue->handlers--;
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED && queue->inFlight)
        libusb_cancel_transfer(queue->transfer);
    sUsbPumpNudge(queue);
}

/* The failure nobody has reported yet, taken; `news` is set when there is one or when chunks
 * went out since the last look (a write that merely queued leaves the error count alone).
 * Under the lock. */
static aErr sUsbOutTake(tfusb_out_queue* queue, bool* news) {
    const aErr result = queue->pending;
    if (result != aErrNone || queue->progressed) *news = true;
    queue->pending = aErrNone;
    queue->progressed = false;
    atomic_store(&queue->failed, 0);
    return result;
}

/* What a write reports now: a failure nobody has reported, or a give-up the writers have not
 * been told of whose failure the reader took (the bytes of this write or an earlier one went
 * with the rest all the same). aErrNone when neither. Under the lock. */
static aErr sUsbOutLost(tfusb_out_queue* queue, bool* news) {
    const bool told = queue->writersTold == queue->giveUps;
    queue->writersTold = queue->giveUps;
    if (atomic_load(&queue->failed)) return sUsbOutTake(queue, news);
    if (told) return aErrNone;
    *news = true;
    return queue->gaveUp;
}

/* A failure of earlier bytes is this write's result, and its own bytes are then not sent
 * (nothing goes after what was dropped); so is one that comes while it waits for room. An
 * empty write waits until every byte has gone or been dropped. */
static aErr sUsbWriteQueuedLocked(tfusb_device* device, tfusb_out_queue* queue, const uint8_t* data,
                                  size_t count, bool* news) {
    size_t done = 0;
    while (done < count) {
        const aErr lost = sUsbOutLost(queue, news);
        if (lost != aErrNone) return lost;
        const size_t room = TFUSB_OUT_RING_SIZE - queue->count;
        if (room == 0) {
            sUsbOutWait(device, queue, 1000);
            continue;
        }
        size_t n = count - done < room ? count - done : room;
        const size_t at = (queue->start + queue->count) % TFUSB_OUT_RING_SIZE;
        const size_t first = TFUSB_OUT_RING_SIZE - at;
        if (n <= first) {
            memcpy(queue->ring + at, data + done, n);
        } else {
            memcpy(queue->ring + at, data + done, first);
            memcpy(queue->ring, data + done + first, n - first);
        }
        queue->count += n;
        done += n;
        if (!queue->inFlight) sUsbOutSubmit(device, queue);
    }
    while (count == 0 && queue->inFlight)
        sUsbOutWait(device, queue, 1000);
    if (count == 0) *news = true;
    const aErr lost = sUsbOutLost(queue, news);
    return lost != aErrNone ? lost : sUsbOutTake(queue, news);
}

/* The failure a write left for the stream, reported by a read that has nothing else to
 * report; aErrNone when there is none. */
static aErr sUsbOutFailure(tfusb_device* device) {
    tfusb_out_queue* queue = device->outQueue;
    if (!queue || !atomic_load(&queue->failed)) return aErrNone;
    bool news = false;
    pthread_mutex_lock(&queue->lock);
    const aErr result = queue->pending;
    if (result != aErrNone) sUsbOutTake(queue, &news);
    pthread_mutex_unlock(&queue->lock);
    return result;
}

static bool sUsbOutFailed(tfusb_device* device) {
    return device->outQueue && atomic_load(&device->outQueue->failed);
}

static aErr sUsbWriteQueued(tfusb_device* device, const uint8_t* data, size_t count, bool* news) {
    tfusb_out_queue* queue = device->outQueue;
    *news = false;
    if (!queue) {
        *news = true;
        return sUsbWriteChunks(device, data, count);
    }
    pthread_mutex_lock(&queue->lock);
    aErr result = sUsbWriteQueuedLocked(device, queue, data, count, news);
    const bool moving = queue->inFlight;
    sUsbPumpNudge(queue);
    pthread_mutex_unlock(&queue->lock);
    if (!moving || count == 0 || result != aErrNone) return result;
    /* The queue moves on in whichever thread handles events; when none does (a reader at work,
     * or one whose transfers fail without waiting), this write reaps what has ended, and a
     * failure found so is its result: its own bytes were dropped with the rest. */
    sUsbReap(device);
    pthread_mutex_lock(&queue->lock);
    result = sUsbOutLost(queue, news);
    pthread_mutex_unlock(&queue->lock);
    return result;
}

static aErr sUsbWrite(tfusb_device* device, const uint8_t* data, size_t count) {
    /* As on a closed handle: not this process's to use. */
    if (sUsbInChild(device)) return aErrConnection;
    uint32_t state = tfusb_state(device);
    aErr result;
    bool news = true;
    if (state != TFUSB_STATE_READY)
        result = sStateError(state);
    else if (device->outMaxPacket == 0)
        result = sUsbWriteChunks(device, data, count);
    else
        result = sUsbWriteQueued(device, data, count, &news);
    if (!news) return result;
    aErr reported = _handleErrorTolerance(device, result);
    return (result == aErrIO && reported == aErrNotReady) ? aErrNone : reported;
}

/* Lets the queued bytes go for at most the stream's write time-out, then ends the transfer in
 * flight and drops the rest, so that a slow module cannot hold a close (a link's destroy or
 * reset) for as long as it takes to read them; then ends the queue's thread, so that no
 * transfer or callback outlives the handle. True when bytes were dropped: some still queued,
 * or a give-up or failure that no writer was told of (the close is a program's last word with
 * the stream). */
static bool sUsbOutStop(tfusb_device* device) {
    tfusb_out_queue* queue = device->outQueue;
    if (!queue) return false;
    bool dropped = false;
    pthread_mutex_lock(&queue->lock);
    if (device->handle) {
        const uint64_t giveUpMs = aTime_GetMonotonicMSTicks() + TFUSB_WRITE_GIVE_UP_MS;
        for (uint64_t now = aTime_GetMonotonicMSTicks(); queue->inFlight && now < giveUpMs;
             now = aTime_GetMonotonicMSTicks())
            sUsbOutWait(device, queue, (uint32_t)(giveUpMs - now));
        if (queue->inFlight) {
            queue->closing = true;
            libusb_cancel_transfer(queue->transfer);
            /* A callback comes for every transfer, cancelled or not. */
            while (queue->inFlight)
                sUsbOutWait(device, queue, 1000);
        }
        dropped = queue->count > 0;
        queue->start = 0;
        queue->count = 0;
    }
    if (atomic_load(&queue->failed) || queue->writersTold != queue->giveUps) dropped = true;
    queue->writersTold = queue->giveUps;
    queue->pending = aErrNone;
    atomic_store(&queue->failed, 0);
    queue->pumpQuit = true;
    pthread_cond_broadcast(&queue->pumpWake);
    const bool started = queue->pumpStarted;
    queue->pumpStarted = false;
    pthread_mutex_unlock(&queue->lock);
    if (started) pthread_join(queue->pump, NULL);
    return dropped;
}

/* One packet per IN transfer: a bulk transfer ends only on a short packet, a full buffer or
 * its time-out, and a module that sends no zero-length packet after a reply that fills its
 * last packet would leave a larger buffer waiting out the time-out. */
static int sInTransferSize(const tfusb_device* device) {
    return device->inMaxPacket > 0 && device->inMaxPacket < TFUSB_READ_BUFFER_SIZE
               ? device->inMaxPacket
               : TFUSB_READ_BUFFER_SIZE;
}

/* A stalled IN endpoint has its halt cleared. One that stalls again on the very next
 * transfer would have the reader clearing it as fast as it can: from the second halt in a
 * row each counts as an I/O error, and past the tolerance the device fails even when the
 * writer's successes keep resetting the shared count. */
static aErr sUsbInHalted(tfusb_device* device) {
    if (device->inHalts < UINT8_MAX) device->inHalts++;
    if (libusb_clear_halt(device->handle, device->inEndpoint) != 0)
        /* An endpoint that cannot be unstalled fails every transfer at once; counted as
         * I/O errors, it fails the device instead of spinning the reader. */
        return aErrIO;
    if (device->inHalts == 1) return aErrNotReady;
    if (device->inHalts > TFUSB_TOLERATED_ERRORS + 1u) tfusb_set_state(device, TFUSB_STATE_FAILED);
    return aErrIO;
}

/* libusb.h: a transfer's status and length are only for use within its callback. */
static void LIBUSB_CALL sUsbInDone(struct libusb_transfer* transfer) {
    tfusb_device* device = transfer->user_data;
    pthread_mutex_lock(&device->inLock);
    device->inStatus = (int)transfer->status;
    device->inMoved = transfer->actual_length;
    /* Atomic as well: the event handling of another thread reads it as its `completed`. */
    __atomic_store_n(&device->inDone, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&device->inLock);
}

static bool sUsbInEnded(tfusb_device* device) {
    pthread_mutex_lock(&device->inLock);
    bool done = __atomic_load_n(&device->inDone, __ATOMIC_ACQUIRE) != 0;
    pthread_mutex_unlock(&device->inLock);
    return done;
}

/* Cancels the pending IN transfer, if any. The wake is set under the lock: a read either
 * finds it before it submits or has its transfer cancelled. */
static void sUsbCancelIn(tfusb_device* device, bool wake) {
    pthread_mutex_lock(&device->inLock);
    if (wake) atomic_store(&device->wakeRequested, (uint8_t)1);
    if (device->inPending) libusb_cancel_transfer(device->inTransfer);
    pthread_mutex_unlock(&device->inLock);
}

/* As a synchronous IN transfer of one packet with the read time-out, but submitted so that
 * tfusb_wake_reader can cancel it: LIBUSB_ERROR_INTERRUPTED when woken, with the bytes
 * moved before the cancel. The writer's waits handle events on the same context, so the
 * callback may run on its thread; it only marks the end, under the lock. */
static int sUsbReadPacket(tfusb_device* device, int* moved) {
    if (!device->inTransfer) device->inTransfer = libusb_alloc_transfer(0);
    struct libusb_transfer* transfer = device->inTransfer;
    if (!transfer) return LIBUSB_ERROR_NO_MEM;
    libusb_fill_bulk_transfer(transfer, device->handle, device->inEndpoint, device->readBuffer,
                              sInTransferSize(device), sUsbInDone, device, TFUSB_READ_TIMEOUT_MS);
    pthread_mutex_lock(&device->inLock);
    __atomic_store_n(&device->inDone, 0, __ATOMIC_RELAXED);
    int rc = atomic_exchange(&device->wakeRequested, (uint8_t)0) ? LIBUSB_ERROR_INTERRUPTED
                                                                 : libusb_submit_transfer(transfer);
    device->inPending = rc == 0;
    pthread_mutex_unlock(&device->inLock);
    if (rc != 0) {
        /* A reader that will not wait (a device gone) still collects the writes' ends. */
        if (rc != LIBUSB_ERROR_INTERRUPTED) sUsbReap(device);
        return rc;
    }
    /* The transfer must end before its buffer is read or the transfer reused. A write's
     * failure that a callback here (or on the writer's thread) records ends the wait, so that
     * a caller who only reads learns of it at once. */
    bool cut = false;
    sUsbHandlerEnter(device->outQueue);
    while (!sUsbInEnded(device)) {
        struct timeval wait = {.tv_sec = 1, .tv_usec = 0};
        rc = libusb_handle_events_timeout_completed(device->context, &wait, &device->inDone);
        if ((rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) || (!cut && sUsbOutFailed(device))) {
            sUsbCancelIn(device, false);
            cut = true;
        }
    }
    sUsbHandlerLeave(device->outQueue);
    pthread_mutex_lock(&device->inLock);
    device->inPending = 0;
    const int status = device->inStatus;
    *moved = device->inMoved;
    pthread_mutex_unlock(&device->inLock);
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        /* The wake is spent by this not-ready read; after bytes it is left for the next
         * read, which then returns at once. */
        if (*moved == 0) atomic_store(&device->wakeRequested, (uint8_t)0);
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

static aErr sUsbRefill(tfusb_device* device) {
    if (sUsbInChild(device)) return aErrConnection;
    uint32_t state = tfusb_state(device);
    if (state != TFUSB_STATE_READY) return sStateError(state);
    /* A write's failure first (sUsbSettle reports it). */
    if (sUsbOutFailed(device)) return aErrNotReady;
    int moved = 0;
    int rc = sUsbReadPacket(device, &moved);
    if (rc == LIBUSB_ERROR_PIPE) return sUsbInHalted(device);
    device->inHalts = 0;
    /* Woken: like a time-out, what had come is kept. */
    if (rc == LIBUSB_ERROR_INTERRUPTED) rc = LIBUSB_ERROR_TIMEOUT;
    if (rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && moved > 0)) {
        if (moved < 0) moved = 0;
        if (moved > TFUSB_READ_BUFFER_SIZE) moved = TFUSB_READ_BUFFER_SIZE;
        tfusb_hold(device, (size_t)moved);
        return device->avail > 0 ? aErrNone : aErrNotReady;
    }
    if (rc == LIBUSB_ERROR_TIMEOUT) return aErrNotReady;
    return aErrIO;
}

/* What a read reports: a write's failure that nobody has reported yet comes first, unless the
 * read has a failure of its own; both pass the error tolerance. */
static aErr sUsbSettle(tfusb_device* device, aErr result) {
    if (result == aErrNone || result == aErrNotReady) {
        const aErr written = sUsbOutFailure(device);
        if (written != aErrNone) result = written;
    }
    return _handleErrorTolerance(device, result);
}

/* In a fork's child: the handle, its transfers, the queue's thread and its locks (which may
 * have been copied held) are the parent's, and the usbfs descriptor is shared with it, so
 * nothing of them is touched; only the child's copies of plain memory go. */
static void sUsbForgetInChild(tfusb_device* device) {
    if (device->outQueue) {
        free(device->outQueue->chunk);
        free(device->outQueue);
        device->outQueue = NULL;
    }
    device->inTransfer = NULL;
    device->handle = NULL;
    device->context = NULL;
    tfusb_set_state(device, TFUSB_STATE_CLOSED);
}

/* aErrWrite when queued bytes were dropped: the module did not take them within the write
 * time-out. The handle is closed all the same. */
static aErr sUsbClose(tfusb_device* device) {
    if (!device->handle) return aErrMode;
    if (sUsbInChild(device)) {
        sUsbForgetInChild(device);
        return aErrNone;
    }
    /* Releasing the interface kills its pending transfers: a write's last bytes go first. */
    const bool dropped = sUsbOutStop(device);
    libusb_release_interface(device->handle, device->interfaceNumber);
    sUsbCloseHandle(device);
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    return dropped ? aErrWrite : aErrNone;
}

/* The open reports no device when this fails; libusb must never see a NULL context, which
 * would mean its default one. */
static void sUsbCreated(tfusb_device* device) {
    (void)device;
    Tessaform_libusb_init();
}

static void sUsbRelease(tfusb_device* device) {
    if (sUsbInChild(device)) sUsbForgetInChild(device);
    sUsbOutStop(device);
    sUsbOutFree(device);
    /* The reader's transfer is never in flight outside its read. */
    if (device->inTransfer) libusb_free_transfer(device->inTransfer);
    device->inTransfer = NULL;
    if (device->handle) libusb_close(device->handle);
    device->handle = NULL;
    Tessaform_libusb_release(device->context);
    device->context = NULL;
}

static void sUsbWake(tfusb_device* device) {
    if (sUsbInChild(device)) return;
    sUsbCancelIn(device, true);
}

const tfusb_ops tfusb_libusb_ops = {
    .created = sUsbCreated,
    .open = sUsbOpen,
    .write = sUsbWrite,
    .refill = sUsbRefill,
    .settle = sUsbSettle,
    .wake = sUsbWake,
    .close = sUsbClose,
    .release = sUsbRelease,
};
