/* One opened module on USB behind a single handle: the modules' kernel driver node when it
 * exists, libusb on the vendor interface's two bulk endpoints otherwise. Each back end is a
 * table of operations (tfusb_backend.h) chosen when the handle is created. */
#ifndef TESSAFORM_TFUSB_DRIVER_H
#define TESSAFORM_TFUSB_DRIVER_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_device_handle;
struct libusb_context;
struct libusb_transfer;
struct tfusb_ops;
struct tfusb_node_writer;
struct tfusb_out_queue;

#define TFUSB_BACKEND_KERNEL 0u
#define TFUSB_BACKEND_LIBUSB 1u

#define TFUSB_STATE_CREATED 1u
#define TFUSB_STATE_CLOSED 2u
#define TFUSB_STATE_FOUND 3u
#define TFUSB_STATE_READY 4u
#define TFUSB_STATE_FAILED 5u

#define TFUSB_SERIAL_SIZE 256
#define TFUSB_READ_BUFFER_SIZE 1024
/* Consecutive I/O errors the libusb back end shrugs off before it fails the device. */
#define TFUSB_TOLERATED_ERRORS 4u
/* A kernel node whose poll cannot be trusted is read again after pauses that grow from 0.1 ms
 * to this while it stays empty: the pace of an idle link on such a node. A write wakes the reader,
 * so an answer does not wait for the pause. */
#define TFUSB_NODE_MAX_PAUSE_MS 20u

/* The driver's C code shares state and errorCount between the reading and the writing
 * thread as C11 atomics. C++ (the tests) cannot spell _Atomic; it sees plain integers of the
 * same size and alignment, which is what the atomic types are on the platforms we build for.
 */
#ifdef __cplusplus
typedef uint32_t tfusb_atomic_u32;
typedef uint8_t tfusb_atomic_u8;
#else
typedef _Atomic uint32_t tfusb_atomic_u32;
typedef _Atomic uint8_t tfusb_atomic_u8;
#endif

/* The reading and the writing thread share a handle: state and errorCount are atomics; readBuffer,
 * avail and readPtr belong to the reader, which reads ahead into them on both back ends. */
typedef struct tfusb_device {
    uint32_t backend;
    const struct tfusb_ops* ops; /* the back end's, chosen at create time */
    char serial[TFUSB_SERIAL_SIZE];
    int fd; /* -1 while no node is open */
    struct libusb_device_handle* handle;
    /* The context the handle was opened on: one of its uses, held while the handle is open. */
    struct libusb_context* context;
    /* Consecutive IN transfers that stalled (reader only). */
    uint8_t inHalts;
    tfusb_atomic_u32 state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    uint8_t readBuffer[TFUSB_READ_BUFFER_SIZE];
    uint32_t avail;
    uint8_t* readPtr;
    tfusb_atomic_u8 errorCount;
    uint16_t inMaxPacket;
    uint16_t outMaxPacket;
    /* The kernel node's reading, which starts with poll and reads of up to the whole buffer.
     * Set by the reader, never cleared: nodeOneByte once the node refused a multi-byte read
     * or answered it with nothing after poll had claimed input (one-byte reads from then on,
     * all the driver promises); nodePollLies once a poll claimed input that a one-byte read
     * did not find (paced reads from then on, which the writer's wakeFd cuts short). */
    uint8_t nodeOneByte;
    tfusb_atomic_u8 nodePollLies;
    int wakeFd; /* eventfd the node's writer signals; -1 when none */
    /* The node's writing thread, started at the first write (tfusb_node.c). */
    struct tfusb_node_writer* nodeWriter;
    uint32_t nodePauseUs;    /* the reader's next pause on an empty paced read */
    uint16_t nodeMaxPauseMs; /* the longest such pause; TFUSB_NODE_MAX_PAUSE_MS by default */
    /* Set by tfusb_wake_reader (with a signal on wakeFd for the node, a cancel of the pending
     * IN transfer for libusb); the reader clears it and reports not-ready. */
    tfusb_atomic_u8 wakeRequested;
    /* libusb: the reader's IN transfer, made at its first read and reused. Under inLock:
     * inPending while it is submitted and the reader has not seen it end (only then may a
     * waker cancel it); inDone once its callback has run, on whichever thread handled events. */
    struct libusb_transfer* inTransfer;
    uint8_t inPending;
    int inDone;
    int inStatus; /* the callback's copies of the transfer's status and actual_length */
    int inMoved;
    pthread_mutex_t inLock;
    /* libusb: the written bytes on their way out (tfusb_libusb.c). */
    struct tfusb_out_queue* outQueue;
    /* libusb: the forks the process had been through when it opened the handle. A fork's child
     * has none of the opener's threads, and shares its usbfs descriptor: it leaves the handle
     * to the parent. */
    unsigned openerForks;
} tfusb_device;

/* A zeroed handle in state 1 (no descriptor, no libusb handle); NULL when memory runs out
 * or the back end is unknown. */
tfusb_device* tfusb_create_usb(uint32_t backend);
/* Closes whatever is still open (a libusb handle without releasing its interface), frees
 * the record and clears *device; aErrParam for a NULL handle. */
aErr tfusb_destroy(tfusb_device** device);

/* True when "/dev/tessaform.%08X" of the serial number exists and is not a directory. */
bool tfusb_is_kernel_driver_installed(uint32_t serialNumber);

/* Open by serial text ("%08X"). Kernel: aErrBusy, aErrIO. libusb: aErrNotFound (no such
 * module, or no libusb), aErrConfiguration (no vendor interface with an IN and an OUT
 * endpoint), aErrBusy, aErrPermission, aErrUnknown (the claim). aErrMode for a handle of
 * the other back end. */
aErr tfusb_open_tessaform_device(tfusb_device* device, const char* serial);

/* libusb: the bytes are queued and the write returns; they go out in order in chunks of at
 * most the OUT maximum packet size, never exactly 512 bytes, 50 ms each, one transfer at a
 * time, a failed one sent again from the byte where it stopped, with no further call needed.
 * After ten failed transfers in a row what is left is dropped, and the next read or write
 * reports aErrWrite, as does a write under way then (none of its later bytes is queued), and a
 * write that reports an earlier failure queues nothing; the writers learn of each give-up once,
 * also when a read reported it first. An empty write waits until every byte has gone or been
 * dropped. The first four consecutive I/O errors are
 * dropped with aErrNone; the fifth fails the device for good (aErrIO), and a failed device fails
 * every read and write. Kernel: the whole block, aErrWrite when the node takes nothing for a
 * second; aErrIO, failing the device, when the node fails the write or its driver holds one write
 * call for a second. */
aErr tfusb_write_to_device(tfusb_device* device, const uint8_t* data, size_t count);
/* One byte (aErrNone) or aErrNotReady after waiting up to 1000 ms for one (less when
 * tfusb_wake_reader ends the wait, or a write's failure, which libusb reports here at once);
 * aErrIO for a failed device, aErrConnection for a closed one. The kernel node is read ahead
 * while it serves multi-byte reads and an honest poll, and one byte per read otherwise. */
aErr tfusb_get_from_device(tfusb_device* device, uint8_t* byte);
/* Ends the reader's current (or next) wait with aErrNotReady; any thread may call it while
 * the device is open. On libusb it cancels the pending IN transfer; bytes it had already
 * moved are still handed out. */
void tfusb_wake_reader(tfusb_device* device);
/* Kernel: aErrCancel when close fails (the descriptor is gone all the same); closing a
 * closed node is aErrNone. libusb: aErrMode without an open handle; the queued bytes are given
 * the write time-out (ten transfer time-outs) to go, and aErrWrite says that some were then
 * dropped (the handle is closed all the same). */
aErr tfusb_close_tessaform_device(tfusb_device* device);

/* Kernel node: bytes of cut blocks' rests that the module did not take before the rest's time
 * ran out after its stream closed, in this process so far. */
uint64_t tfusb_node_rest_dropped(void);

/* 0 with the vendor interface's number, endpoints and maximum packet sizes filled in; a
 * libusb error code, or LIBUSB_ERROR_NO_DEVICE when the interface or an endpoint is missing. */
int find_usb_endpoints(tfusb_device* device);

/* The I/O-error tolerance of the libusb back end: an aErrIO among the first four in a row
 * comes back as aErrNotReady (the write reports it as aErrNone), the fifth fails the device;
 * any other result resets the count and is returned unchanged. A failed device gives aErrIO
 * whatever the result. */
aErr _handleErrorTolerance(tfusb_device* device, aErr result);

#ifdef __cplusplus
}
#endif

#endif
