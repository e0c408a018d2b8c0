/* What a USB back end plugs in behind tfusb_device: a table of operations chosen when the
 * handle is created, as libusb's own back ends plug in, and the helpers they share. The
 * handle's read buffer and its byte-by-byte hand-out belong to tfusb_driver.c; a back end only
 * fills the buffer. Internal to the driver's units. */
#ifndef TESSAFORM_TFUSB_BACKEND_H
#define TESSAFORM_TFUSB_BACKEND_H

#include <stdatomic.h>
#include <stdio.h>

#include "tfusb_driver.h"

/* An idle read waits this long: the link engine's input loop retries a not-ready read at
 * once, so this is its pace on an idle link and the longest a stop waits for it. */
#define TFUSB_READ_TIMEOUT_MS 1000
/* "/dev/tessaform." and the serial text, with room to spare. */
#define TFUSB_NODE_PATH_SIZE 300

typedef struct tfusb_ops {
    /* When the handle is created; NULL for nothing to do. */
    void (*created)(tfusb_device* device);
    aErr (*open)(tfusb_device* device, const char* serial);
    aErr (*write)(tfusb_device* device, const uint8_t* data, size_t count);
    /* Fills the read buffer (tfusb_hold): aErrNone only with bytes held, else why none came. */
    aErr (*refill)(tfusb_device* device);
    /* What a read reports, given what it got (NULL: as it got it). */
    aErr (*settle)(tfusb_device* device, aErr result);
    /* Ends the reader's current or next wait with aErrNotReady; any thread. */
    void (*wake)(tfusb_device* device);
    aErr (*close)(tfusb_device* device);
    /* At the destroy: lets go of whatever the handle still holds. */
    void (*release)(tfusb_device* device);
} tfusb_ops;

extern const tfusb_ops tfusb_node_ops;
extern const tfusb_ops tfusb_libusb_ops;

static inline uint32_t tfusb_state(const tfusb_device* device) {
    return atomic_load(&device->state);
}

static inline void tfusb_set_state(tfusb_device* device, uint32_t state) {
    atomic_store(&device->state, state);
}

static inline void tfusb_copy_serial(tfusb_device* device, const char* serial) {
    snprintf(device->serial, sizeof(device->serial), "%s", serial);
}

/* The read buffer holds `got` fresh bytes, handed out from its start. */
static inline void tfusb_hold(tfusb_device* device, size_t got) {
    device->readPtr = device->readBuffer;
    device->avail = (uint32_t)got;
}

#endif
