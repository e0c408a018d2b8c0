/* The process's one libusb context, shared by the USB transport and USB discovery, and
 * the modules' USB identity. */
#ifndef TESSAFORM_TESSAFORM_C_H
#define TESSAFORM_TESSAFORM_C_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_context;
struct libusb_device;

/* The modules' USB vendor id; their product ids are below 0x8000. */
#define aTESSAFORM_USB_VENDOR_ID 0x3A7Fu

/* The shared context, created on first use; NULL when libusb cannot be initialised.
 * Callers never pass NULL on to libusb, which would mean its default context. The pointer
 * stays good only until the next Tessaform_libusb_exit: code that opens devices or walks
 * them takes it with Tessaform_libusb_acquire instead. */
struct libusb_context* Tessaform_libusb_context(void);
void Tessaform_libusb_init(void);
/* The shared context with one more use, which keeps it from being exited until
 * Tessaform_libusb_release of that same pointer; NULL (and no use) when libusb cannot be
 * initialised. An open device handle holds a use for as long as it is open. */
struct libusb_context* Tessaform_libusb_acquire(void);
void Tessaform_libusb_release(struct libusb_context* context);
/* Releases the context; the next use creates a new one. A context still in use is exited
 * when its last use is released. */
void Tessaform_libusb_exit(void);

/* True for a device with the modules' vendor id and a product id with bit 15 clear. */
bool is_tessaform_device(struct libusb_device* device);

#ifdef __cplusplus
}
#endif

#endif
