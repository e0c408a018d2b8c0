/* FIFO operations for the link engine only. Internal to the core. */
#ifndef TESSAFORM_PACKETFIFO_INTERNAL_H
#define TESSAFORM_PACKETFIFO_INTERNAL_H

#include <stdbool.h>
#include <stddef.h>

#include "packetfifo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As aPacketFifo_Put, except that a full FIFO drops its oldest packet to make room (counted
 * in *dropped when given): for a queue that nobody may be reading, where the newest packets
 * matter most. */
aErr aPacketFifo_PutDroppingOldest(aPacketFifoId id, const aPacket* packet, size_t* dropped);

/* As aPacketFifo_Put, except that a FIFO at its bound still takes the packet into a reserve of
 * aPACKETFIFO_RESERVED_PACKETS places that ordinary puts never reach: for a link's own packets
 * (heartbeat answers, sync, route), which callers filling the out-FIFO must not crowd out.
 * aErrOverrun only once the reserve is full too. */
#define aPACKETFIFO_RESERVED_PACKETS 64
aErr aPacketFifo_PutReserved(aPacketFifoId id, const aPacket* packet);

/* Waits until the FIFO holds a packet (true, nothing taken), or until the time-out, the
 * FIFO's destruction or cancelled(ref) (false). cancelled runs under the FIFO's lock, so a
 * thread that makes it true and then calls aPacketFifo_WakeWaiters is never missed. */
bool aPacketFifo_AwaitQueued(aPacketFifoId id, uint64_t timeoutMs, bool (*cancelled)(const void*),
                             const void* ref);

/* Has every waiter of the FIFO test its condition again. */
void aPacketFifo_WakeWaiters(aPacketFifoId id);

#ifdef __cplusplus
}
#endif

#endif
