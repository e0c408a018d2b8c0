// A Link's packet log: the logger thread over the core link's packet log ring, and the line
// each ring entry becomes in the file.
#include "LinkPacketLog.h"

#include <cstdio>

#include "aLink.h"
#include "aPacketDebug.h"
#include "aTime.h"

namespace Keldoran::Tessaform {

namespace {

// The packet log's start marker, its zero byte included.
constexpr char kLogStart[] = "START";
constexpr unsigned kLogIdleMs = 5;
// More entries than the smallest ones of a full 64 KiB ring.
constexpr uint32_t kLogDrainMost = 65536;

} // namespace

LinkPacketLog::~LinkPacketLog() {
    if (logger != nullptr) aLogger_Destroy(&logger);
}

aErr LinkPacketLog::enable(uint32_t linkId, const char* path) {
    if (aErr result = aLink_PacketDebug_Enable(linkId); result != aErrNone) return result;
    // The logger reads the ring of one core link; after a reconnect a new one appends to
    // the first file.
    if (logger != nullptr && loggerLinkId != linkId) aLogger_Destroy(&logger);
    if (logger == nullptr) {
        // A later enable keeps the first file.
        if (logPath.empty()) {
            if (path == nullptr) {
                aLink_PacketDebug_Disable(linkId);
                return aErrParam;
            }
            logPath = path;
        }
        logger = aLogger_Create(linkId, readDebugBuffer, logPath.c_str());
        if (logger == nullptr) {
            // Nothing would ever drain the ring.
            aLink_PacketDebug_Disable(linkId);
            logPath.clear();
            return aErrIO;
        }
        loggerLinkId = linkId;
    }
    aErr result = aLogger_Enable(logger);
    if (result == aErrNone)
        aLink_PacketDebug_Write(linkId, aPACKETLOG_TEXT, sizeof kLogStart,
                                reinterpret_cast<const uint8_t*>(kLogStart));
    return result;
}

aErr LinkPacketLog::disable(uint32_t linkId) {
    aLink_PacketDebug_Disable(linkId);
    if (logger == nullptr) return aErrParam;
    return stopLogger(linkId);
}

void LinkPacketLog::stop(uint32_t linkId) {
    if (logger == nullptr) return;
    if (linkId != 0) aLink_PacketDebug_Disable(linkId);
    stopLogger(linkId);
}

aErr LinkPacketLog::stopLogger(uint32_t linkId) {
    aErr result = aLogger_Disable(logger);
    if (result != aErrNone || loggerLinkId != linkId) return result;
    aFile* file = aFile_Open(logPath.c_str(), aFileModeAppend);
    if (file == nullptr) return result;
    // The ring is disabled, so it only empties; the bound holds should another user of the
    // core link have enabled it again.
    for (uint32_t n = 0; n < kLogDrainMost && logOneEntry(file, linkId); n++) {
    }
    aFile_Close(&file);
    return result;
}

// One line per entry: its length, ">" for a sent packet or "<" otherwise, the bytes (a text
// entry as characters), CR LF; written in one call so a line is never split.
void LinkPacketLog::readDebugBuffer(void* file, unsigned int linkId) {
    // An empty ring, or a link that is gone: either way, no spinning.
    if (!logOneEntry(static_cast<aFile*>(file), linkId)) aTime_MSSleep(kLogIdleMs);
}

bool LinkPacketLog::logOneEntry(aFile* file, uint32_t linkId) {
    uint32_t type = 0;
    uint32_t length = aPACKETLOG_MAX_DATA;
    uint8_t entry[aPACKETLOG_MAX_DATA];
    if (aLink_PacketDebug_Read(linkId, &type, &length, entry) != aErrNone) return false;
    std::string line = std::to_string(length) + (type == aPACKETLOG_SENT ? " > " : " < ");
    char hex[8];
    for (uint32_t i = 0; i < length; i++) {
        if (type == aPACKETLOG_TEXT) {
            line.push_back(static_cast<char>(entry[i]));
        } else {
            std::snprintf(hex, sizeof hex, "0x%X ", entry[i]);
            line += hex;
        }
    }
    line += "\r\n";
    aFile_Write(file, line.data(), line.size(), nullptr);
    return true;
}

} // namespace Keldoran::Tessaform
