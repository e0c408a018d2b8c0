// Stream batches from the simulated module, for the server's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "NumberedStream.h"
#include "tfsim/Module.h"
#include "tfsim/Packet.h"

namespace streambatches {

using numbered::SAMPLE_BYTES;
using numbered::SAMPLES_PER_BATCH;

// A UEI stream sample: option flags clear, index bit 6 set.
inline tfsim::Packet sample(uint8_t address, uint8_t n, size_t size = 6) {
    tfsim::Bytes data(size, n);
    data[0] = 0x40;
    data[1] = 0x00;
    data[2] = 0x40;
    return tfsim::Packet{address, data};
}

// The module at `address` sends `count` stream batches of SAMPLES_PER_BATCH samples, one batch
// apiece.
inline void streamBatches(tfsim::Module& sim, uint8_t address, int count) {
    tfsim::Bytes chunk;
    for (size_t i = 0; i < SAMPLES_PER_BATCH; i++) {
        tfsim::Bytes one = sample(address, static_cast<uint8_t>(i), SAMPLE_BYTES - 2).wire();
        chunk.insert(chunk.end(), one.begin(), one.end());
    }
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(sim.sendRaw(chunk));
}

// The module sends `count` numbered batches, one write apiece.
inline void sendNumbered(tfsim::Module& sim, numbered::Batches& batches, int count) {
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(sim.sendRaw(batches.next()));
}

} // namespace streambatches
