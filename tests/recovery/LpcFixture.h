// A simulated LPC boot ROM on a pty and the client connected to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "NXPSerialClass.h"
#include "lpcsim/LpcPty.h"

namespace tftest {

class LpcFixture : public ::testing::Test {
  protected:
    // A fresh chip with these faults and identity; the client connected at rate.
    void start(lpcsim::Faults faults = {}, lpcsim::Identity identity = {}, uint32_t rate = 115200) {
        client.Disconnect();
        client.timing = shortTiming();
        sim = std::make_unique<lpcsim::LpcPty>(std::move(faults), identity);
        ASSERT_EQ(client.Connect(sim->slavePath().c_str(), rate), 0);
    }
    void startSynced(lpcsim::Faults faults = {}) {
        start(std::move(faults));
        ASSERT_EQ(client.Sync(), 0);
    }
    // A chip on a pty answers at once on a quiet host; on a busy one its simulator's answer
    // may come hundreds of milliseconds late, so the waits for answers that come are the
    // product's. Only the erase's wait a sector is short, for the erase tests' slow chip.
    static NXPSerialClass::Timing shortTiming() {
        NXPSerialClass::Timing timing;
        timing.eraseMsPerSector = 20;
        // The quiet after ESC that ends its drain: a late echo must not pass for the next
        // command's answer.
        timing.abortQuietMs = 300;
        return timing;
    }
    template <typename F> auto chip(F f) { return sim->withChip(f); }
    std::vector<std::string> commands() {
        return chip([](lpcsim::Chip& c) { return c.commands(); });
    }

    std::unique_ptr<lpcsim::LpcPty> sim;
    NXPSerialClass client;
};

} // namespace tftest
