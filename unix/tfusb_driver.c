/* The USB device handle: the back end chosen at create time (the kernel driver's node in
 * tfusb_node.c, libusb in tfusb_libusb.c) behind one set of calls, and the read buffer that
 * both fill and this unit hands out a byte per read. */
#include "tfusb_driver.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "aFile.h"
#include "tfusb_backend.h"

tfusb_device* tfusb_create_usb(uint32_t backend) {
    const tfusb_ops* ops = backend == TFUSB_BACKEND_KERNEL   ? &tfusb_node_ops
                           : backend == TFUSB_BACKEND_LIBUSB ? &tfusb_libusb_ops
                                                             : NULL;
    if (!ops) return NULL;
    tfusb_device* device = calloc(1, sizeof(*device));
    if (!device) return NULL;
    device->backend = backend;
    device->ops = ops;
    device->fd = -1;
    device->wakeFd = -1;
    device->state = TFUSB_STATE_CREATED;
    device->readPtr = device->readBuffer;
    pthread_mutex_init(&device->inLock, NULL);
    if (ops->created) ops->created(device);
    return device;
}

aErr tfusb_destroy(tfusb_device** device) {
    if (!device || !*device) return aErrParam;
    tfusb_device* d = *device;
    d->ops->release(d);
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

aErr tfusb_open_tessaform_device(tfusb_device* device, const char* serial) {
    if (!device || !serial) return aErrParam;
    return device->ops->open(device, serial);
}

aErr tfusb_write_to_device(tfusb_device* device, const uint8_t* data, size_t count) {
    if (!device || (!data && count > 0)) return aErrParam;
    return device->ops->write(device, data, count);
}

aErr tfusb_get_from_device(tfusb_device* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    /* Failed stays failed, whatever the buffer still holds. */
    if (tfusb_state(device) == TFUSB_STATE_FAILED) return aErrIO;
    aErr result = device->avail > 0 ? aErrNone : device->ops->refill(device);
    if (device->ops->settle) result = device->ops->settle(device, result);
    if (result != aErrNone) return result;
    *byte = *device->readPtr++;
    device->avail--;
    return aErrNone;
}

void tfusb_wake_reader(tfusb_device* device) {
    if (device) device->ops->wake(device);
}

aErr tfusb_close_tessaform_device(tfusb_device* device) {
    if (!device) return aErrParam;
    aErr result = device->ops->close(device);
    /* What a closed device had buffered is not the next device's. */
    if (result == aErrNone || result == aErrCancel || result == aErrWrite) tfusb_hold(device, 0);
    return result;
}
