/* Descriptor I/O shared by the serial port and the USB kernel node: reading ahead into the
 * reader's own buffer, and writing with a limit on how long the far side may take nothing. */
#ifndef TESSAFORM_UNIX_FDSTREAM_H
#define TESSAFORM_UNIX_FDSTREAM_H

#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits up to waitMs for input on a non-blocking descriptor and reads what is there, at
 * most size bytes: aErrNone with *got above 0; aErrNotReady when nothing came (also when
 * the descriptor claimed input and had none, or when wakeFd, an eventfd that is drained
 * here, was signalled; -1 for none); aErrIO for a failure or a hang-up. */
aErr aFdStream_Fill(int fd, int wakeFd, uint8_t* buffer, size_t size, int waitMs, size_t* got);

/* What another thread may watch of a write: the monotonic millisecond at which the write(2)
 * under way began, 0 between calls, so that a call a driver holds (its O_NONBLOCK ignored)
 * shows; the most bytes one call is given (0: all that is left), so that a held call that
 * moves bytes still shows progress; a flag that ends the write (aErrIO) after its call; and an
 * eventfd (-1 for none) whose signal, given with the flag, ends a wait for room at once. */
typedef struct aFdWriteWatch {
    _Atomic uint64_t callSince;
    size_t pieceMax;
    atomic_bool abandon;
    int abandonFd;
} aFdWriteWatch;

/* Writes the whole block to a non-blocking descriptor, waiting for room as it goes:
 * aErrNone; aErrIO for a failure or a hang-up; aErrTimeout when the descriptor took
 * nothing for stallLimitMs. *written (when not NULL) gets the bytes that went, also on a
 * failure. watch may be NULL. */
aErr aFdStream_Write(int fd, const uint8_t* data, size_t length, uint64_t stallLimitMs,
                     aFdWriteWatch* watch, size_t* written);

#ifdef __cplusplus
}
#endif

#endif
