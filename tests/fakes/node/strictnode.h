/* The strict kernel node double's counters, for tests that run with it preloaded. */
#ifndef TESSAFORM_STRICTNODE_H
#define TESSAFORM_STRICTNODE_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Multi-byte reads of a node refused, one-byte reads of a node, polls that included a node. */
unsigned long strictnode_refused_reads(void);
unsigned long strictnode_one_byte_reads(void);
unsigned long strictnode_polls(void);

typedef unsigned long (*strictnode_counter)(void);

/* With on set, a node whose module has gone answers reads with "nothing waiting" (EFAULT)
 * instead of EIO; its writes still fail. */
void strictnode_silent_when_gone(int on);
typedef void (*strictnode_switch)(int);

/* One of the counters above when the double is preloaded into this process, NULL otherwise:
 * tests are not linked to it and find it at run time. */
static inline strictnode_counter strictnode_find(const char* name) {
    return (strictnode_counter)dlsym(RTLD_DEFAULT, name);
}

/* How the node's writes treat O_NONBLOCK, which the driver's contract does not promise: as
 * asked, or ignored, a write the line cannot take at once waiting until there is room, ended
 * by a signal (EINTR) or, restarting, going on waiting after one. */
enum {
    STRICTNODE_WRITES_NONBLOCKING = 0,
    STRICTNODE_WRITES_BLOCK = 1,
    STRICTNODE_WRITES_BLOCK_RESTARTING = 2,
};
void strictnode_blocking_writes(int mode);

/* A switch of the double by name when it is preloaded, NULL otherwise. */
static inline strictnode_switch strictnode_find_switch(const char* name) {
    return (strictnode_switch)dlsym(RTLD_DEFAULT, name);
}

/* True when the double is meant to be in place: it is named in LD_PRELOAD. A test that finds
 * it named but not loaded (strictnode_find gives NULL) must fail, not pass over the plain pty. */
static inline int strictnode_expected(void) {
    const char* preload = getenv("LD_PRELOAD");
    return preload != NULL && strstr(preload, "libstrictnode") != NULL;
}

#ifdef __cplusplus
}
#endif

#endif
