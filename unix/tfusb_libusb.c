/* The libusb back end: the module's vendor interface, claimed, and its two bulk endpoints. */
#include <libusb.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "Tessaform-C.h"
#include "tfusb_backend.h"

#define TFUSB_VENDOR_CLASS 0xFF
#define TFUSB_VENDOR_SUBCLASS 0x88
#define TFUSB_VENDOR_PROTOCOL 0x10

#define TFUSB_WRITE_TIMEOUT_MS 50u
#define TFUSB_WRITE_MAX_FAILURES 10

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

static void sUsbOutDrain(tfusb_device* device);
static struct tfusb_out_queue* sUsbOutQueue(tfusb_device* device);
static void sUsbOutFree(tfusb_device* device);

static void sUsbCloseHandle(tfusb_device* device) {
    sUsbOutDrain(device);
    sUsbOutFree(device);
    if (device->inTransfer) libusb_free_transfer(device->inTransfer);
    device->inTransfer = NULL;
    libusb_close(device->handle);
    device->handle = NULL;
    Tessaform_libusb_release(device->context);
    device->context = NULL;
    tfusb_set_state(device, TFUSB_STATE_CLOSED);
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

/* One synchronous transfer per chunk, under the failure rules: the loop that queued writes
 * fall back on for what a failed transfer left. `failures` counts those already spent on
 * these bytes. */
static aErr sUsbWriteChunks(tfusb_device* device, const uint8_t* data, size_t count, int failures) {
    aErr result = aErrNone;
    size_t sent = 0;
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

/* Queued writes. A write's chunks go out as asynchronous OUT transfers, up to
 * TFUSB_OUT_SLOTS in flight, and the write returns once they are submitted: waiting for each
 * (a synchronous transfer) costs two thread hand-offs per chunk while the link's reader
 * handles events, and a link writes a packet at a time. The endpoint runs them in order, so
 * the module sees the same packets in the same order. Their ends are collected, oldest first,
 * by the next write (which waits only for a free slot), by an empty write and by the close.
 * A failed transfer cancels those behind it; what it and they left is then sent through the
 * synchronous loop, under the same failure rules, and the result is that write's. */
#define TFUSB_OUT_SLOTS 32u

typedef struct tfusb_out_slot {
    struct libusb_transfer* transfer;
    uint8_t* bytes;
    int length;
    int done; /* the callback has run; atomic, the event handling's `completed` */
    int status;
    int moved;
    atomic_int* failed; /* the queue's */
} tfusb_out_slot;

/* The writer holds `lock` while it writes. A failure must be handled at once, not at the next
 * write (a request whose transfer stalled would wait for its reply in vain): its callback
 * sets `failed`, and the reader, which handles events while it waits, collects it when the
 * writer is not at work, as the writer does after each write. What such a collection could
 * not send is the next write's result. */
typedef struct tfusb_out_queue {
    tfusb_out_slot slots[TFUSB_OUT_SLOTS];
    size_t chunkMax;
    unsigned head;  /* the oldest in flight */
    unsigned count; /* submitted and not yet collected */
    pthread_mutex_t lock;
    atomic_int failed;
    aErr pending;
} tfusb_out_queue;

/* libusb.h: status and length are for the callback alone; they are copied here. */
static void LIBUSB_CALL sUsbOutDone(struct libusb_transfer* transfer) {
    tfusb_out_slot* slot = transfer->user_data;
    slot->status = (int)transfer->status;
    slot->moved = transfer->actual_length;
    if (slot->status != LIBUSB_TRANSFER_COMPLETED || slot->moved != slot->length)
        atomic_store(slot->failed, 1);
    __atomic_store_n(&slot->done, 1, __ATOMIC_RELEASE);
}

static void sUsbOutFree(tfusb_device* device) {
    tfusb_out_queue* queue = device->outQueue;
    if (!queue) return;
    for (unsigned i = 0; i < TFUSB_OUT_SLOTS; ++i) {
        if (queue->slots[i].transfer) libusb_free_transfer(queue->slots[i].transfer);
        free(queue->slots[i].bytes);
    }
    pthread_mutex_destroy(&queue->lock);
    free(queue);
    device->outQueue = NULL;
}

/* Made by the open, so that the reader never sees it appear. */
static tfusb_out_queue* sUsbOutQueue(tfusb_device* device) {
    if (device->outQueue) return device->outQueue;
    tfusb_out_queue* queue = calloc(1, sizeof(*queue));
    if (!queue) return NULL;
    pthread_mutex_init(&queue->lock, NULL);
    device->outQueue = queue;
    queue->chunkMax = sUsbChunk(device, SIZE_MAX);
    for (unsigned i = 0; i < TFUSB_OUT_SLOTS; ++i) {
        queue->slots[i].failed = &queue->failed;
        queue->slots[i].transfer = libusb_alloc_transfer(0);
        queue->slots[i].bytes = malloc(queue->chunkMax);
        if (!queue->slots[i].transfer || !queue->slots[i].bytes) {
            sUsbOutFree(device);
            return NULL;
        }
    }
    return queue;
}

static tfusb_out_slot* sUsbOutAt(tfusb_out_queue* queue, unsigned nth) {
    return &queue->slots[(queue->head + nth) % TFUSB_OUT_SLOTS];
}

static bool sUsbOutEnded(tfusb_out_slot* slot) {
    return __atomic_load_n(&slot->done, __ATOMIC_ACQUIRE) != 0;
}

/* Handles events until the slot's transfer has ended, on whichever thread reaps it. */
static void sUsbOutAwait(tfusb_device* device, tfusb_out_slot* slot) {
    while (!sUsbOutEnded(slot)) {
        struct timeval wait = {.tv_sec = 1, .tv_usec = 0};
        int rc = libusb_handle_events_timeout_completed(device->context, &wait, &slot->done);
        if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(slot->transfer);
    }
}

static int sUsbOutMoved(const tfusb_out_slot* slot) {
    return slot->moved <= 0 ? 0 : slot->moved < slot->length ? slot->moved : slot->length;
}

/* The oldest transfer failed: those behind it are cancelled and waited for, and what they
 * all left goes through the synchronous loop in order. Bytes that a transfer behind it moved
 * before its cancel came are out of order already: then the rest is dropped (aErrWrite), since
 * sending it again would only put more out of order. The queue is empty afterwards. */
static aErr sUsbOutFailed(tfusb_device* device, tfusb_out_queue* queue) {
    for (unsigned i = 1; i < queue->count; ++i)
        libusb_cancel_transfer(sUsbOutAt(queue, i)->transfer);
    bool behindMoved = false;
    size_t left = 0;
    for (unsigned i = 0; i < queue->count; ++i) {
        tfusb_out_slot* slot = sUsbOutAt(queue, i);
        sUsbOutAwait(device, slot);
        if (i > 0 && sUsbOutMoved(slot) > 0) behindMoved = true;
        left += (size_t)(slot->length - sUsbOutMoved(slot));
    }
    const tfusb_out_slot* failed = sUsbOutAt(queue, 0);
    aErr result = aErrNone;
    /* A transfer that ended short without an error moved bytes: no failure, as in the loop. */
    const int failures = failed->status != LIBUSB_TRANSFER_COMPLETED || failed->moved <= 0;
    if (failed->status == LIBUSB_TRANSFER_STALL &&
        libusb_clear_halt(device->handle, device->outEndpoint) != 0)
        result = aErrIO;
    uint8_t* rest = (!behindMoved && left > 0) ? malloc(left) : NULL;
    size_t at = 0;
    for (unsigned i = 0; rest && i < queue->count; ++i) {
        const tfusb_out_slot* slot = sUsbOutAt(queue, i);
        const int moved = sUsbOutMoved(slot);
        memcpy(rest + at, slot->bytes + moved, (size_t)(slot->length - moved));
        at += (size_t)(slot->length - moved);
    }
    queue->head = 0;
    queue->count = 0;
    if (left > 0 && !rest) return result != aErrNone ? result : aErrWrite;
    const aErr retried = rest ? sUsbWriteChunks(device, rest, left, failures) : aErrNone;
    free(rest);
    return result != aErrNone ? result : retried;
}

/* Collects ended transfers, oldest first: all of them with `wait`, else those that have ended.
 * The result of a failure among them, else aErrNone; `news` is set when one was collected. */
static aErr sUsbOutCollect(tfusb_device* device, tfusb_out_queue* queue, bool wait, bool* news) {
    /* `failed` is cleared only with the queue empty: a failure behind an oldest transfer still
     * in flight must stay flagged for a later collection. */
    while (queue->count > 0) {
        tfusb_out_slot* slot = sUsbOutAt(queue, 0);
        if (!sUsbOutEnded(slot)) {
            if (!wait) return aErrNone;
            sUsbOutAwait(device, slot);
        }
        *news = true;
        if (slot->status != LIBUSB_TRANSFER_COMPLETED || slot->moved != slot->length) {
            const aErr result = sUsbOutFailed(device, queue);
            atomic_store(&queue->failed, 0);
            return result;
        }
        queue->head = (queue->head + 1) % TFUSB_OUT_SLOTS;
        queue->count--;
    }
    atomic_store(&queue->failed, 0);
    return aErrNone;
}

/* `news` is set when the result says how transfers ended; a write that only submitted does
 * not, and must leave the error tolerance's count as it was. */
static aErr sUsbWriteQueuedLocked(tfusb_device* device, tfusb_out_queue* queue, const uint8_t* data,
                                  size_t count, bool* news) {
    *news = queue->pending != aErrNone;
    aErr result = queue->pending;
    queue->pending = aErrNone;
    aErr collected = sUsbOutCollect(device, queue, count == 0, news);
    if (result == aErrNone) result = collected;
    size_t sent = 0;
    while (sent < count) {
        if (queue->count == TFUSB_OUT_SLOTS) {
            /* The oldest's end makes room; a failure empties the queue. */
            sUsbOutAwait(device, sUsbOutAt(queue, 0));
            aErr freed = sUsbOutCollect(device, queue, false, news);
            if (result == aErrNone) result = freed;
        }
        tfusb_out_slot* slot = sUsbOutAt(queue, queue->count);
        const size_t chunk = count - sent < queue->chunkMax ? count - sent : queue->chunkMax;
        memcpy(slot->bytes, data + sent, chunk);
        slot->length = (int)chunk;
        slot->done = 0;
        slot->status = LIBUSB_TRANSFER_ERROR;
        slot->moved = 0;
        libusb_fill_bulk_transfer(slot->transfer, device->handle, device->outEndpoint, slot->bytes,
                                  (int)chunk, sUsbOutDone, slot, TFUSB_WRITE_TIMEOUT_MS);
        if (libusb_submit_transfer(slot->transfer) != 0) {
            /* What is in flight first, then this chunk and the rest the synchronous way. */
            aErr before = sUsbOutCollect(device, queue, true, news);
            aErr rest = sUsbWriteChunks(device, data + sent, count - sent, 0);
            *news = true;
            if (result == aErrNone) result = before != aErrNone ? before : rest;
            return result;
        }
        queue->count++;
        sent += chunk;
    }
    return result;
}

/* Collects a failure that came meanwhile, unless the writer is at work (it then does). */
static void sUsbOutSettle(tfusb_device* device, bool wait) {
    tfusb_out_queue* queue = device->outQueue;
    if (!queue || !atomic_load(&queue->failed)) return;
    if (wait)
        pthread_mutex_lock(&queue->lock);
    else if (pthread_mutex_trylock(&queue->lock) != 0)
        return;
    bool news = false;
    aErr result = sUsbOutCollect(device, queue, false, &news);
    if (queue->pending == aErrNone) queue->pending = result;
    pthread_mutex_unlock(&queue->lock);
}

static aErr sUsbWriteQueued(tfusb_device* device, const uint8_t* data, size_t count, bool* news) {
    tfusb_out_queue* queue = device->outQueue;
    *news = true;
    if (!queue) return sUsbWriteChunks(device, data, count, 0);
    pthread_mutex_lock(&queue->lock);
    aErr result = sUsbWriteQueuedLocked(device, queue, data, count, news);
    pthread_mutex_unlock(&queue->lock);
    /* A failure that came after this write's collection, while the reader found it at work. */
    sUsbOutSettle(device, true);
    return result;
}

static aErr sUsbWrite(tfusb_device* device, const uint8_t* data, size_t count) {
    uint32_t state = tfusb_state(device);
    aErr result;
    bool news = true;
    if (state != TFUSB_STATE_READY)
        result = sStateError(state);
    else if (device->outMaxPacket == 0)
        result = sUsbWriteChunks(device, data, count, 0);
    else
        result = sUsbWriteQueued(device, data, count, &news);
    if (!news) return result;
    aErr reported = _handleErrorTolerance(device, result);
    return (result == aErrIO && reported == aErrNotReady) ? aErrNone : reported;
}

/* Lets every queued OUT transfer end before the handle goes. */
static void sUsbOutDrain(tfusb_device* device) {
    tfusb_out_queue* queue = device->outQueue;
    if (!queue || !device->handle) return;
    for (unsigned i = 0; i < queue->count; ++i)
        sUsbOutAwait(device, sUsbOutAt(queue, i));
    queue->head = 0;
    queue->count = 0;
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
 * moved before the cancel. The writer's synchronous transfers handle events on the same
 * context, so the callback may run on its thread; it only marks the end, under the lock. */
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
    if (rc != 0) return rc;
    /* The transfer must end before its buffer is read or the transfer reused. */
    while (!sUsbInEnded(device)) {
        struct timeval wait = {.tv_sec = 1, .tv_usec = 0};
        rc = libusb_handle_events_timeout_completed(device->context, &wait, &device->inDone);
        if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) sUsbCancelIn(device, false);
        sUsbOutSettle(device, false);
    }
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
    uint32_t state = tfusb_state(device);
    if (state != TFUSB_STATE_READY) return sStateError(state);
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

static aErr sUsbClose(tfusb_device* device) {
    if (!device->handle) return aErrMode;
    /* Releasing the interface kills its pending transfers: a write's last bytes go first. */
    sUsbOutDrain(device);
    libusb_release_interface(device->handle, device->interfaceNumber);
    sUsbCloseHandle(device);
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    return aErrNone;
}

/* The open reports no device when this fails; libusb must never see a NULL context, which
 * would mean its default one. */
static void sUsbCreated(tfusb_device* device) {
    (void)device;
    Tessaform_libusb_init();
}

static void sUsbRelease(tfusb_device* device) {
    sUsbOutDrain(device);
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
    sUsbCancelIn(device, true);
}

const tfusb_ops tfusb_libusb_ops = {
    .created = sUsbCreated,
    .open = sUsbOpen,
    .write = sUsbWrite,
    .refill = sUsbRefill,
    .settle = _handleErrorTolerance,
    .wake = sUsbWake,
    .close = sUsbClose,
    .release = sUsbRelease,
};
