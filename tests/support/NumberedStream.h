// A stream whose samples carry their number, so that a reader tells from the bytes alone a
// sample lost, doubled or reordered on the way: the module's side makes the batches, the
// reader's side tallies what it got. Shared by the server's tests and benches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tfsim/Packet.h"

namespace numbered {

constexpr size_t SAMPLES_PER_BATCH = 185; // one batch of the server's: more than 4065 bytes
constexpr size_t SAMPLE_BYTES = 22;       // a sample of 20 data bytes on the wire

// The module's side: batches of UEI stream samples (option flags clear, index bit 6 set),
// each sample's number in 32 bits, big-endian, after the sample's header.
class Batches {
  public:
    explicit Batches(uint8_t address) : address_(address) {}
    tfsim::Bytes next() {
        tfsim::Bytes chunk;
        for (size_t i = 0; i < SAMPLES_PER_BATCH; i++, sent_++) {
            tfsim::Bytes data(SAMPLE_BYTES - 2, 0);
            data[0] = 0x40, data[1] = 0x00, data[2] = 0x40;
            for (size_t b = 0; b < 4; b++)
                data[3 + b] = static_cast<uint8_t>(sent_ >> (24 - 8 * b));
            tfsim::Bytes one = tfsim::Packet{address_, data}.wire();
            chunk.insert(chunk.end(), one.begin(), one.end());
        }
        return chunk;
    }
    uint64_t batchesSent() const { return sent_ / SAMPLES_PER_BATCH; }

  private:
    uint8_t address_;
    uint64_t sent_ = 0;
};

// The reader's side: how many samples came, how many were skipped, and how many came at or
// behind one already had (doubled or reordered).
struct Tally {
    uint64_t samples = 0;
    uint64_t skipped = 0;
    uint64_t backwards = 0;
    uint64_t next = 0;

    // A run of packets in wire form (a message of the server's); packets that are not
    // numbered samples (replies) are passed over.
    void add(const uint8_t* bytes, size_t size) {
        for (size_t at = 0; at + 2 <= size && at + 2 + bytes[at + 1] <= size;
             at += 2 + bytes[at + 1]) {
            const uint8_t* data = bytes + at + 2;
            if (bytes[at + 1] != SAMPLE_BYTES - 2 || data[0] != 0x40 || data[2] != 0x40) continue;
            const uint64_t n = uint64_t{data[3]} << 24 | uint64_t{data[4]} << 16 |
                               uint64_t{data[5]} << 8 | data[6];
            samples++;
            if (n < next)
                backwards++;
            else
                skipped += n - next, next = n + 1;
        }
    }
    uint64_t batchesSkipped() const { return skipped / SAMPLES_PER_BATCH; }
};

} // namespace numbered
