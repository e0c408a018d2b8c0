// A Link's packet log: the logger thread that moves the core link's packet log ring into a
// text file, one line per packet, and what is left in the ring when it stops.
#pragma once

#include <cstdint>
#include <string>

#include "aError.h"
#include "aFile.h"
#include "aLogger.h"

namespace Keldoran::Tessaform {

class LinkPacketLog {
  public:
    LinkPacketLog() = default;
    ~LinkPacketLog();
    LinkPacketLog(const LinkPacketLog&) = delete;
    LinkPacketLog& operator=(const LinkPacketLog&) = delete;

    // Of the core link `linkId` (not 0), into the file of the first enable.
    aErr enable(uint32_t linkId, const char* path);
    aErr disable(uint32_t linkId);
    // Before the link id goes (0 for none): the thread would otherwise poll an id that names
    // nothing.
    void stop(uint32_t linkId);

  private:
    // The logger's callback: moves at most one ring entry of link `linkId` into the file.
    static void readDebugBuffer(void* file, unsigned int linkId);
    // One ring entry as one line; false when the ring had none.
    static bool logOneEntry(aFile* file, uint32_t linkId);
    // Stops the logger thread, then writes what it had not yet taken from the ring: it idles
    // between reads, so the last packets before a disable would otherwise never be logged.
    aErr stopLogger(uint32_t linkId);

    aLogger* logger = nullptr;
    uint32_t loggerLinkId = 0; // the core link whose ring the logger reads
    std::string logPath;       // the file of the first enable
};

} // namespace Keldoran::Tessaform
