// The i.MX Serial Download Protocol engine. Every command is one 17-byte report followed by
// the device's reply (a HAB-mode word, then a status word); file bytes go in data reports.
#include "SDPLoader.h"

#include <sys/types.h>

#include <algorithm>
#include <string>

#include "Log.h"

namespace {

// First byte of every report: 1 marks a command, 2 marks a data report carrying file bytes.
constexpr u8 COMMAND_REPORT_ID = 1;
constexpr u8 DATA_REPORT_ID = 2;
// Command codes, each a repeated byte, sent high byte first by push16.
constexpr u16 READ_REGISTER = 0x0101;
constexpr u16 WRITE_FILE = 0x0404;
constexpr u16 ERROR_STATUS = 0x0505;
constexpr u16 JUMP_ADDRESS = 0x0B0B;
constexpr u8 FORMAT_32_BIT = 0x20;
// How many status requests are sent before the device counts as not answering.
constexpr int ALIVE_ATTEMPTS = 5;
// How long to wait for a command's reply. The data phase polls with 0 instead.
constexpr u32 REPLY_TIMEOUT_MS = 100;

// Big-endian, high byte first: 0x0B0B gives 0B 0B. Replies from the device are read little-endian
// instead.
void push16(std::vector<unsigned char>& report, u16 value) {
    report.push_back(static_cast<unsigned char>(value >> 8));
    report.push_back(static_cast<unsigned char>(value));
}

void push32(std::vector<unsigned char>& report, u32 value) {
    // Address 0x20000400 gives 20 00 04 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        report.push_back(static_cast<unsigned char>(value >> shift));
}

// Id, command and address: the fields every command starts with.
void startCommand(std::vector<unsigned char>& report, u16 command, u32 address) {
    // Fixed layout: id at byte 0, command at 1–2, address at 3–6. Write-file and read-register add
    // the format at byte 7 and the count at 8–11. _fillCommand then zero-pads the report to 17
    // bytes.
    report.push_back(COMMAND_REPORT_ID);
    push16(report, command);
    push32(report, address);
}

// Whether the whole report went: a transport that leaves the report id behind (the serial
// port) counts the bytes without it.
bool wroteAll(long written, const std::vector<unsigned char>& report) {
    // For a 17-byte report, 17 or 16 written passes, 15 fails, and -1 fails.
    return written >= 0 && static_cast<size_t>(written) + 1 >= report.size();
}

} // namespace

SDPLoader::~SDPLoader() {
    delete transport_;
}

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
    // A second transport is refused. The first stays owned and is deleted by the destructor.
    if (!transport || transport_) return false;
    transport_ = transport;
    return true;
}

int SDPLoader::init() {
    if (!transport_) return NO_TRANSPORT;
    return transport_->init() ? SUCCESS : TRANSPORT_INIT_FAILED;
}

void SDPLoader::_fillCommand(std::vector<unsigned char>& report) {
    // Only pads: a report already at or past 17 bytes is left as is.
    if (report.size() < MAX_COMMAND_BYTES) report.resize(MAX_COMMAND_BYTES, 0);
}

void SDPLoader::_createStatusPacket(std::vector<unsigned char>& report) {
    report.clear();
    startCommand(report, ERROR_STATUS, 0);
    _fillCommand(report);
}

void SDPLoader::_createWriteFilePacket(std::vector<unsigned char>& report, u32 address, u32 count) {
    report.clear();
    startCommand(report, WRITE_FILE, address);
    report.push_back(FORMAT_32_BIT);
    push32(report, count);
    _fillCommand(report);
}

void SDPLoader::_createJumpPacket(std::vector<unsigned char>& report, u32 address) {
    // Emptied like the others: a reused vector would otherwise carry its old bytes first.
    report.clear();
    startCommand(report, JUMP_ADDRESS, address);
    _fillCommand(report);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<unsigned char>& report, u32 address) {
    report.clear();
    startCommand(report, READ_REGISTER, address);
    report.push_back(FORMAT_32_BIT);
    push32(report, 4);
    _fillCommand(report);
}

void SDPLoader::_printBuffer(const std::vector<unsigned char>& buffer) {
    // Skips the formatting work entirely when the iMXSerial debug bit is off.
    if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) return;
    std::string text;
    char hex[4];
    for (unsigned char byte : buffer) {
        // hex holds up to two hex digits, a space and the NUL.
        snprintf(hex, sizeof hex, "%X ", byte);
        text += hex;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_expectResponse(const std::vector<unsigned char>& reply) {
    u32 word = 0;
    // Any reply from which the transport can extract word 0 counts, whatever its value.
    return transport_->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectAck(const std::vector<unsigned char>& reply) {
    u32 word = 0;
    return transport_->getDataFromBuffer(reply, 0, word) && word == ACK_WORD;
}

bool SDPLoader::_expectSuccess(const std::vector<unsigned char>& reply) {
    u32 word = 0;
    // Completion means word 0 equals 0x88888888.
    return transport_->getDataFromBuffer(reply, 0, word) && word == COMPLETE_WORD;
}

void SDPLoader::_query(const std::vector<unsigned char>& report,
                       std::vector<unsigned char>& reply) {
    // The write result is only logged. A write that failed shows up as a missing or unreadable
    // reply.
    long written = transport_->writeData(report);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
    _printBuffer(report);
    long got = transport_->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    _printBuffer(reply);
}

bool SDPLoader::_stopped() {
    if (!stopRequested || !stopRequested()) return false;
    Log::log(DEBUG_iMXSerial, "Stop requested\n");
    return true;
}

int SDPLoader::_isConnectionAlive() {
    std::vector<unsigned char> report;
    _createStatusPacket(report);
    // The same status report is reused, with a fresh reply each time. At worst this means five
    // queries of up to 100 ms each.
    for (int attempt = 0; attempt < ALIVE_ATTEMPTS; ++attempt) {
        if (_stopped()) return STOPPED;
        std::vector<unsigned char> reply;
        _query(report, reply);
        if (_expectResponse(reply)) return SUCCESS;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return NOT_ALIVE;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, u32 address) {
    if (!transport_) return NO_TRANSPORT;
    // A nonzero result (NOT_ALIVE or STOPPED) is returned as it is.
    if (int alive = _isConnectionAlive()) return alive;

    std::vector<unsigned char> report;
    // The command announces the whole image size. The device then takes that many bytes from the
    // data reports that follow.
    _createWriteFilePacket(report, address, static_cast<u32>(image.size()));
    long written = transport_->writeData(report);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    _printBuffer(report);
    // A device that missed the command or a data report would take the rest as something
    // else; what follows a broken file is never its completion.
    if (!wroteAll(written, report)) {
        Log::log(DEBUG_iMXSerial, "Error: command not written. Aborting\n");
        return NOT_COMPLETED;
    }

    std::vector<unsigned char> reply;
    int total = 0;
    int loop = 0;
    size_t position = 0;
    while (position < image.size()) {
        if (_stopped()) return STOPPED;
        reply.clear();
        // Polls without waiting. Any byte the ROM sends mid-file is an answer, such as an error
        // status, so the transfer ends.
        long got = transport_->readData(reply, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
        _printBuffer(reply);
        if (!reply.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return DATA_DURING_WRITE;
        }
        // A 2500-byte image goes as slices of 1024, 1024 and 452. Each report is the id plus its
        // slice.
        size_t slice = std::min<size_t>(MAX_WRITE_BYTES, image.size() - position);
        report.assign(1, DATA_REPORT_ID);
        report.insert(report.end(), image.begin() + static_cast<std::ptrdiff_t>(position),
                      image.begin() + static_cast<std::ptrdiff_t>(position + slice));
        position += slice;
        written = transport_->writeData(report);
        total += static_cast<int>(written);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(written), total, loop, static_cast<long>(position),
                 static_cast<ssize_t>(report.size()));
        if (!wroteAll(written, report)) {
            Log::log(DEBUG_iMXSerial, "Error: data report %d not written. Aborting\n", loop);
            return NOT_COMPLETED;
        }
        ++loop;
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    reply.clear();
    // One read after the last report. Only word 0 of what arrives is judged.
    transport_->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SUCCESS;
    }
    // A wait that a stop cut short says nothing of whether the ROM took the file.
    if (_stopped()) return STOPPED;
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return NOT_COMPLETED;
}

void SDPLoader::startLoader(u32 address) {
    if (!transport_) return;
    std::vector<unsigned char> report;
    _createJumpPacket(report, address);
    long written = transport_->writeData(report);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    _printBuffer(report);
    // A boot ROM that jumped says nothing; one that refused sends its status. Neither is judged.
    std::vector<unsigned char> reply;
    transport_->readData(reply, REPLY_TIMEOUT_MS);
}

bool SDPLoader::_readRegister(u32 address, u32& word) {
    std::vector<unsigned char> report;
    _create4ByteReadRegisterPacket(report, address);
    std::vector<unsigned char> reply;
    _query(report, reply);
    // The register value is the reply's status word 0 as the transport extracts it, ORed into
    // word.
    return transport_->getDataFromBuffer(reply, 0, word);
}

int SDPLoader::getFingerprint(u64& id) {
    if (!transport_) return NO_TRANSPORT;
    if (int alive = _isConnectionAlive()) return alive;
    u32 low = 0;
    // The fuse words read are at 0x401F4410 (CFG0) and 0x401F4420 (CFG1).
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, low))
        return NO_REGISTER_WORD;
    u32 high = 0;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, high))
        return NO_REGISTER_WORD;
    // Nothing is ORed into id until both reads succeed, so a failed read leaves id untouched. Bits
    // already in id remain.
    id |= low;
    id |= static_cast<u64>(high) << 32;
    return SUCCESS;
}
