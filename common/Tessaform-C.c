/* The shared libusb context. libusb must not be exited while a handle of the context is
 * open or an enumeration walks its devices, so each of those holds a use of the context it
 * runs on: a release while uses remain retires the context (the next use creates a fresh
 * one) and its last use exits it. */
#include "Tessaform-C.h"

#include <libusb.h>
#include <stdlib.h>

#include "aMutex.h"
#include "aOnce.h"

/* A released context that still had uses; exited with the last of them. */
typedef struct sRetiredContext {
    libusb_context* context;
    unsigned users;
    struct sRetiredContext* next;
} sRetiredContext;

static libusb_context* _libusbContext = NULL;
static unsigned sContextUsers = 0; /* uses of _libusbContext */
static sRetiredContext* sRetired = NULL;
/* Made on first use and never released: the context may be asked for until the process ends. */
static aMutex* _libusbContextLock = NULL;
static aOnce _libusbContextLockOnce = aONCE_INIT;

static void sCreateContextLock(void) {
    _libusbContextLock = aMutex_Create("libusb_context");
}

/* False when the lock could not be made (no memory): then no context exists either. */
static bool sLockContext(void) {
    aOnce_Run(&_libusbContextLockOnce, sCreateContextLock);
    return aMutex_Lock(_libusbContextLock) == aErrNone;
}

/* Under the lock. */
static libusb_context* sCurrentContext(void) {
    if (!_libusbContext && libusb_init(&_libusbContext) != 0) _libusbContext = NULL;
    return _libusbContext;
}

libusb_context* Tessaform_libusb_context(void) {
    if (!sLockContext()) return NULL;
    libusb_context* context = sCurrentContext();
    aMutex_Unlock(_libusbContextLock);
    return context;
}

libusb_context* Tessaform_libusb_acquire(void) {
    if (!sLockContext()) return NULL;
    libusb_context* context = sCurrentContext();
    if (context) sContextUsers++;
    aMutex_Unlock(_libusbContextLock);
    return context;
}

void Tessaform_libusb_release(libusb_context* context) {
    if (!context || !sLockContext()) return;
    if (context == _libusbContext) {
        if (sContextUsers > 0) sContextUsers--;
    } else {
        for (sRetiredContext** at = &sRetired; *at; at = &(*at)->next) {
            if ((*at)->context != context) continue;
            sRetiredContext* retired = *at;
            if (--retired->users == 0) {
                *at = retired->next;
                libusb_exit(retired->context);
                free(retired);
            }
            break;
        }
    }
    aMutex_Unlock(_libusbContextLock);
}

void Tessaform_libusb_init(void) {
    (void)Tessaform_libusb_context();
}

void Tessaform_libusb_exit(void) {
    if (!sLockContext()) return;
    if (_libusbContext && sContextUsers == 0) {
        libusb_exit(_libusbContext);
        _libusbContext = NULL;
    } else if (_libusbContext) {
        sRetiredContext* retired = malloc(sizeof(*retired));
        /* Without memory to remember it, the context stays in use: a later enumeration on
         * it finds the same devices, only not from a fresh start. */
        if (retired) {
            retired->context = _libusbContext;
            retired->users = sContextUsers;
            retired->next = sRetired;
            sRetired = retired;
            _libusbContext = NULL;
            sContextUsers = 0;
        }
    }
    aMutex_Unlock(_libusbContextLock);
}

bool is_tessaform_device(libusb_device* device) {
    struct libusb_device_descriptor descriptor;
    if (!device || libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    return descriptor.idVendor == aTESSAFORM_USB_VENDOR_ID && (descriptor.idProduct & 0x8000u) == 0;
}
