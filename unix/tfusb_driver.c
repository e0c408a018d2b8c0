/* The two USB back ends behind tfusb_device: the kernel driver's device node and libusb
 * on the module's vendor interface. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* ppoll: a paced reader's pauses are shorter than a millisecond */
#endif
#include "tfusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "Tessaform-C.h"
#include "aFile.h"
#include "aTime.h"
#include "unix_fdstream.h"

#define TFUSB_NODE_FORMAT "/dev/tessaform.%s"
#define TFUSB_NODE_PATH_SIZE 300

#define TFUSB_VENDOR_CLASS 0xFF
#define TFUSB_VENDOR_SUBCLASS 0x88
#define TFUSB_VENDOR_PROTOCOL 0x10

/* An idle read waits this long: the link engine's input loop retries a not-ready read
 * at once, so this is its pace on an idle link and the longest a stop waits for it. */
#define TFUSB_READ_TIMEOUT_MS 1000
#define TFUSB_WRITE_TIMEOUT_MS 50u
#define TFUSB_WRITE_MAX_FAILURES 10
/* As long as a serial line may take nothing before its write gives up. */
#define TFUSB_NODE_STALL_MS 1000u
/* A module answers within a fraction of a millisecond; so soon after a write a paced reader
 * looks again. */
#define TFUSB_NODE_MIN_PAUSE_US 100u

static uint32_t sState(const tfusb_device* device) {
    return atomic_load(&device->state);
}

static void sSetState(tfusb_device* device, uint32_t state) {
    atomic_store(&device->state, state);
}

static void sCopySerial(tfusb_device* device, const char* serial) {
    snprintf(device->serial, sizeof(device->serial), "%s", serial);
}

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

tfusb_device* tfusb_create_usb(uint32_t backend) {
    if (backend != TFUSB_BACKEND_KERNEL && backend != TFUSB_BACKEND_LIBUSB) return NULL;
    tfusb_device* device = calloc(1, sizeof(*device));
    if (!device) return NULL;
    device->backend = backend;
    device->fd = -1;
    device->wakeFd = -1;
    device->nodePauseUs = TFUSB_NODE_MIN_PAUSE_US;
    device->nodeMaxPauseMs = TFUSB_NODE_MAX_PAUSE_MS;
    device->state = TFUSB_STATE_CREATED;
    device->readPtr = device->readBuffer;
    pthread_mutex_init(&device->inLock, NULL);
    /* The open reports no device when this fails; libusb must never see a NULL context,
     * which would mean its default one. */
    if (backend == TFUSB_BACKEND_LIBUSB) Tessaform_libusb_init();
    return device;
}

aErr tfusb_destroy(tfusb_device** device) {
    if (!device || !*device) return aErrParam;
    tfusb_device* d = *device;
    /* The reader's transfer is never in flight outside its read. */
    if (d->inTransfer) libusb_free_transfer(d->inTransfer);
    if (d->handle) libusb_close(d->handle);
    Tessaform_libusb_release(d->context);
    if (d->fd >= 0) close(d->fd);
    if (d->wakeFd >= 0) close(d->wakeFd);
    pthread_mutex_destroy(&d->inLock);
    free(d);
    *device = NULL;
    return aErrNone;
}

bool tfusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[TFUSB_NODE_PATH_SIZE];
    snprintf(path, sizeof(path), "/dev/tessaform.%08X", serialNumber);
    return aFile_Exists(path);
}

/* ---- kernel driver node ---------------------------------------------------------------- */

static aErr sNodeOpen(tfusb_device* device, const char* serial) {
    if (device->backend != TFUSB_BACKEND_KERNEL) return aErrMode;
    sCopySerial(device, serial);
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

static aErr sNodeWrite(tfusb_device* device, const uint8_t* data, size_t count) {
    if (device->backend != TFUSB_BACKEND_KERNEL || device->fd < 0) return aErrMode;
    if (sState(device) == TFUSB_STATE_FAILED) return aErrIO;
    aErr err = aFdStream_Write(device->fd, data, count, TFUSB_NODE_STALL_MS);
    if (err == aErrIO) {
        /* A write the node fails (EIO, ENODEV: the module has gone) fails the device: a
         * driver may answer the reads of a gone module with "nothing waiting" for ever. The
         * reader is woken to see it. A module that merely stops reading is a stall instead. */
        sSetState(device, TFUSB_STATE_FAILED);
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

static void sNodeHold(tfusb_device* device, size_t got) {
    device->readPtr = device->readBuffer;
    device->avail = (uint32_t)got;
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
    sNodeHold(device, got);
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
                sNodeHold(device, (size_t)n);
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

static aErr sNodeGet(tfusb_device* device, uint8_t* byte) {
    if (device->backend != TFUSB_BACKEND_KERNEL || device->fd < 0) return aErrMode;
    if (sState(device) == TFUSB_STATE_FAILED) return aErrIO;
    if (device->avail == 0) {
        aErr err = sNodeRefill(device);
        if (err != aErrNone) return err;
    }
    *byte = *device->readPtr++;
    device->avail--;
    return aErrNone;
}

static aErr sNodeClose(tfusb_device* device) {
    if (device->backend != TFUSB_BACKEND_KERNEL) return aErrMode;
    if (device->fd < 0) return aErrNone;
    int rc = close(device->fd);
    /* Linux releases the descriptor even when close fails; closing it again could close
     * a descriptor another thread has been given meanwhile. */
    device->fd = -1;
    if (device->wakeFd >= 0) close(device->wakeFd);
    device->wakeFd = -1;
    sSetState(device, TFUSB_STATE_CLOSED);
    return rc != 0 ? aErrCancel : aErrNone;
}

/* ---- libusb ------------------------------------------------------------------------------ */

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
    sSetState(device, TFUSB_STATE_CLOSED);
}

/* The matched device: endpoints, then the claim. */
static aErr sUsbTake(tfusb_device* device, libusb_device_handle* handle, const char* serial) {
    sCopySerial(device, serial);
    device->handle = handle;
    sSetState(device, TFUSB_STATE_FOUND);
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
    sSetState(device, TFUSB_STATE_READY);
    return aErrNone;
}

static aErr sUsbOpen(tfusb_device* device, const char* serial) {
    if (device->backend != TFUSB_BACKEND_LIBUSB) return aErrMode;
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
    if (sState(device) == TFUSB_STATE_FAILED) return aErrIO;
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
    sSetState(device, TFUSB_STATE_FAILED);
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
    if (device->backend != TFUSB_BACKEND_LIBUSB) return aErrMode;
    uint32_t state = sState(device);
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
    if (device->inHalts > TFUSB_TOLERATED_ERRORS + 1u) sSetState(device, TFUSB_STATE_FAILED);
    return aErrIO;
}

/* libusb.h: a transfer's status and length are only for use within its callback. */
static void LIBUSB_CALL sUsbInDone(struct libusb_transfer* transfer) {
    tfusb_device* device = transfer->user_data;
    pthread_mutex_lock(&device->inLock);
    device->inStatus = (int)transfer->status;
    device->inMoved = transfer->actual_length;
    device->inDone = 1;
    pthread_mutex_unlock(&device->inLock);
}

static bool sUsbInEnded(tfusb_device* device) {
    pthread_mutex_lock(&device->inLock);
    bool done = device->inDone != 0;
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
    device->inDone = 0;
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
    uint32_t state = sState(device);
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
        device->readPtr = device->readBuffer;
        device->avail = (uint32_t)moved;
        return device->avail > 0 ? aErrNone : aErrNotReady;
    }
    if (rc == LIBUSB_ERROR_TIMEOUT) return aErrNotReady;
    return aErrIO;
}

static aErr sUsbGet(tfusb_device* device, uint8_t* byte) {
    if (device->backend != TFUSB_BACKEND_LIBUSB) return aErrMode;
    aErr result = device->avail == 0 ? sUsbRefill(device) : aErrNone;
    result = _handleErrorTolerance(device, result);
    if (result == aErrNone) {
        *byte = *device->readPtr++;
        device->avail--;
    }
    return result;
}

static aErr sUsbClose(tfusb_device* device) {
    if (device->backend != TFUSB_BACKEND_LIBUSB || !device->handle) return aErrMode;
    libusb_release_interface(device->handle, device->interfaceNumber);
    sUsbCloseHandle(device);
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    return aErrNone;
}

/* ---- dispatch ---------------------------------------------------------------------------- */

aErr tfusb_open_tessaform_device(tfusb_device* device, const char* serial) {
    if (!device || !serial) return aErrParam;
    return device->backend == TFUSB_BACKEND_KERNEL ? sNodeOpen(device, serial)
                                                   : sUsbOpen(device, serial);
}

aErr tfusb_write_to_device(tfusb_device* device, const uint8_t* data, size_t count) {
    if (!device || (!data && count > 0)) return aErrParam;
    return device->backend == TFUSB_BACKEND_KERNEL ? sNodeWrite(device, data, count)
                                                   : sUsbWrite(device, data, count);
}

aErr tfusb_get_from_device(tfusb_device* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    return device->backend == TFUSB_BACKEND_KERNEL ? sNodeGet(device, byte) : sUsbGet(device, byte);
}

void tfusb_wake_reader(tfusb_device* device) {
    if (!device) return;
    if (device->backend == TFUSB_BACKEND_LIBUSB) {
        sUsbCancelIn(device, true);
        return;
    }
    sNodeWake(device);
}

aErr tfusb_close_tessaform_device(tfusb_device* device) {
    if (!device) return aErrParam;
    return device->backend == TFUSB_BACKEND_KERNEL ? sNodeClose(device) : sUsbClose(device);
}
