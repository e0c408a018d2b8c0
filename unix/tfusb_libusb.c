/* The libusb back end: the module's vendor interface, claimed, and its two bulk endpoints. */
#include <libusb.h>
#include <pthread.h>
#include <stdatomic.h>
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

static void sUsbCloseHandle(tfusb_device* device) {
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

static aErr sUsbWriteChunks(tfusb_device* device, const uint8_t* data, size_t count) {
    aErr result = aErrNone;
    size_t sent = 0;
    int failures = 0;
    while (sent < count && failures < TFUSB_WRITE_MAX_FAILURES) {
        size_t chunk = count - sent;
        if (chunk > device->outMaxPacket) chunk = device->outMaxPacket;
        /* A chunk of exactly 512 bytes is cut short by one. */
        if (chunk == 512) chunk = 511;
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

static aErr sUsbWrite(tfusb_device* device, const uint8_t* data, size_t count) {
    uint32_t state = tfusb_state(device);
    aErr result =
        state == TFUSB_STATE_READY ? sUsbWriteChunks(device, data, count) : sStateError(state);
    aErr reported = _handleErrorTolerance(device, result);
    return (result == aErrIO && reported == aErrNotReady) ? aErrNone : reported;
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
