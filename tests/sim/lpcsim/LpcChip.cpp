// The simulated boot ROM's protocol, from NXP's published In-System Programming description.
#include "lpcsim/LpcChip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace lpcsim {

namespace {

// Return codes as NXP publishes them.
enum : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

// A read block is at most 20 lines of 45 bytes, so 900 bytes; the Write side counts its own lines
// against the same 20.
constexpr int kLinesPerBlock = 20;
constexpr size_t kBytesPerLine = 45;
// Characters past this length are dropped from the line but still echoed, so an overlong command
// reaches command() cut to its first 256 characters.
constexpr size_t kMaxLine = 256;
// Line noise: no digits and no line ends, so it never reads as a number.
constexpr const char* kNoise = "\x7f#~\xfe";
// The published abort of a pending command.
constexpr char kEscape = '\x1b';

// Accepts only words of decimal digits, so "0x10" or "-1" fails the whole text; empty or all-blank
// text succeeds with nothing added, which callers tell apart by the count in out.
bool parseNumbers(const std::string& text, std::vector<uint64_t>& out) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
        out.push_back(std::strtoull(word.c_str(), nullptr, 10));
    }
    return true;
}

uint32_t byteSum(const uint8_t* data, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += data[i];
    return sum;
}

// Maps the low six bits to printable characters: 1 becomes '!', 63 becomes '_', and 0 becomes '`'
// instead of a space, so trailing zeros are not lost.
char sextet(unsigned v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

} // namespace

// The first character holds the count, so 45 bytes start with 'M'; each 3 bytes become one 24-bit
// value cut into four sextets, and a short last group is padded with zero bytes, so 45 bytes give
// 61 characters.
std::string uuencodeLine(const uint8_t* data, size_t count) {
    std::string text(1, sextet(static_cast<unsigned>(count)));
    for (size_t i = 0; i < count; i += 3) {
        unsigned a = data[i];
        unsigned b = i + 1 < count ? data[i + 1] : 0;
        unsigned c = i + 2 < count ? data[i + 2] : 0;
        unsigned v = a << 16 | b << 8 | c;
        for (int shift = 18; shift >= 0; shift -= 6)
            text += sextet(v >> shift);
    }
    return text;
}

bool uudecodeLine(const std::string& line, std::vector<uint8_t>& out) {
    if (line.empty()) return false;
    // Masking after subtracting 0x20 makes '`' and a space both decode to 0, matching sextet().
    size_t count = static_cast<size_t>((line[0] - 0x20) & 0x3F);
    if (line.size() < 1 + (count + 2) / 3 * 4) return false;
    for (size_t i = 0; i < count; i++) {
        size_t group = 1 + i / 3 * 4;
        unsigned v = 0;
        for (size_t k = 0; k < 4; k++)
            v = v << 6 | ((static_cast<unsigned>(line[group + k]) - 0x20) & 0x3F);
        // Byte i takes bits 23..16, 15..8 or 7..0 of its four-character group by i % 3; the cast
        // keeps only the low 8 bits.
        out.push_back(static_cast<uint8_t>(v >> (16 - 8 * (i % 3))));
    }
    return true;
}

// Worked through: 0x2FFF is sector 2, 0x12345 is sector 16, and 0x7FFFF is 16 + 0x6FFFF / 0x8000 =
// sector 29.
unsigned sectorOf(uint32_t address) {
    if (address < 0x10000) return address / 0x1000;
    if (address < kFlashSize) return 16 + (address - 0x10000) / 0x8000;
    return kSectors;
}

// Flash starts erased (0xFF) and RAM zeroed; alreadySynced skips the handshake and starts directly
// in command mode.
Chip::Chip(Faults faults, Identity identity)
    : faults_(std::move(faults)), id_(identity), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {
    if (faults_.alreadySynced) {
        mode_ = Mode::Command;
        echo_ = !faults_.startEchoOff;
    }
}

void Chip::receive(const uint8_t* data, size_t count, unsigned lineRate, Output& out) {
    // AutoBaud still sees every byte, so a host that went back to autobauding can lock a new rate;
    // otherwise the whole arrival is only counted as garbled.
    if (lockedRate_ != 0 && lineRate != lockedRate_ && mode_ != Mode::AutoBaud) {
        garbled_ += count;
        return;
    }
    for (size_t i = 0; i < count; i++)
        byte(static_cast<char>(data[i]), lineRate, out);
}

void Chip::reply(Output& out, const std::string& text, unsigned delayMs) {
    if (faults_.silent) return;
    std::string bytes;
    // Each noisy reply uses up one count, so only the next noisyReplies answers carry the noise
    // prefix.
    if (faults_.noisyReplies > 0) {
        faults_.noisyReplies--;
        bytes = kNoise;
    }
    out.push_back({delayMs, bytes + text});
}

std::string Chip::wordLine(const char* word) const {
    return (faults_.noisyWords ? std::string(kNoise) : std::string()) + word + "\r\n";
}

void Chip::code(Output& out, int value, unsigned delayMs) {
    reply(out, std::to_string(value) + "\r\n", delayMs);
}

void Chip::byte(char c, unsigned lineRate, Output& out) {
    switch (mode_) {
    case Mode::Running:
        return;
    case Mode::AutoBaud:
        // Nothing but '?' is echoed or answered while autobauding; the lock takes the rate the '?'
        // arrived at.
        if (c != '?') return;
        // Autobauding measures the "?" and locks the rate until the next reset.
        lockedRate_ = lineRate;
        handshake_ += c;
        reply(out, "Synchronized\r\n");
        mode_ = Mode::SyncWord;
        line_.clear();
        return;
    case Mode::SyncWord:
    case Mode::Crystal:
        handshake_ += c;
        // A fresh "?" restarts the handshake, as when the host missed the first answer.
        if (c == '?' && line_.empty() && mode_ == Mode::SyncWord) {
            reply(out, "Synchronized\r\n");
            return;
        }
        break;
    default:
        break;
    }
    // The echo goes out with no delay and before any answer this byte triggers, so the host sees
    // its own line end before the reply.
    if (echo_ && !faults_.silent) out.push_back({0, std::string(1, c)});
    // ESC drops the line under way and ends a command's data phase; the command handler then
    // waits for a new command.
    if (c == kEscape) {
        line_.clear();
        aborts_++;
        // ESC outside a data phase only drops the partial line; inside one it also discards the
        // unfinished write block, while bytes already copied to RAM stay.
        if (mode_ == Mode::WriteData || mode_ == Mode::ReadWait) {
            mode_ = Mode::Command;
            wBlock_.clear();
            if (faults_.abortCode >= 0) code(out, faults_.abortCode);
        }
        return;
    }
    // With crEndsLines an LF is echoed above but never stored, so "CR LF" and a bare CR both end a
    // line once.
    if (faults_.crEndsLines && c == '\n') return;
    if (c == (faults_.crEndsLines ? '\r' : '\n')) {
        // In the LF mode a trailing CR is dropped, so "J\r\n" and "J\n" both reach line() as "J".
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        std::string text;
        text.swap(line_);
        line(text, out);
    } else if (line_.size() < kMaxLine) {
        line_ += c;
    }
}

void Chip::line(const std::string& text, Output& out) {
    switch (mode_) {
    case Mode::SyncWord:
        // Any other line sends the chip back to autobauding without an answer, so the host must
        // start again with '?'.
        if (text == "Synchronized") {
            reply(out, wordLine("OK"));
            mode_ = Mode::Crystal;
        } else {
            mode_ = Mode::AutoBaud;
        }
        return;
    case Mode::Crystal: {
        std::vector<uint64_t> n;
        // The crystal line must be exactly one decimal number; its value is not kept.
        if (parseNumbers(text, n) && n.size() == 1) {
            reply(out, wordLine("OK"));
            mode_ = Mode::Command;
            syncs_++;
        } else {
            mode_ = Mode::AutoBaud;
        }
        return;
    }
    case Mode::Command: {
        commands_.push_back(text);
        // The echo of this line's end is already in out, so the first chunk after before is the
        // command's own answer, which answerMs then delays.
        const size_t before = out.size();
        command(text, out);
        const auto late = faults_.answerMs.find(text.empty() ? '\0' : text[0]);
        if (late != faults_.answerMs.end() && out.size() > before)
            out[before].delayMs += late->second;
        // The new rate locks only after the B command's answer is queued, so that line was taken
        // at the old rate and every later byte must come at the new one.
        if (pendingRate_ != 0) {
            lockedRate_ = pendingRate_;
            pendingRate_ = 0;
        }
        return;
    }
    case Mode::WriteData:
        writeLine(text, out);
        return;
    case Mode::ReadWait:
        readAnswer(text, out);
        return;
    default:
        return;
    }
}

bool Chip::inRam(uint64_t address, uint64_t count) const {
    // Done in 64 bits so that a huge address or count cannot wrap past the end of RAM.
    return address >= kRamStart && address + count <= kRamStart + kRamSize;
}

bool Chip::prepared(uint32_t first, uint32_t last) const {
    for (uint32_t s = first; s <= last; s++)
        if (s >= kSectors || !prepared_[s]) return false;
    return true;
}

void Chip::command(const std::string& text, Output& out) {
    if (text.empty()) return;
    letter_ = text[0];
    // The fault maps are checked before any parsing, so a forced code or line answers even
    // malformed commands with that letter.
    if (faults_.silentOn.count(letter_)) return;
    if (auto forced = faults_.returnCode.find(letter_); forced != faults_.returnCode.end()) {
        code(out, forced->second);
        return;
    }
    if (auto line = faults_.replyLine.find(letter_); line != faults_.replyLine.end()) {
        reply(out, line->second + "\r\n");
        return;
    }
    std::vector<uint64_t> a;
    // A letter must be alone or followed by a space: "J" and "J 1" parse, "JX" is INVALID_COMMAND.
    if (text.size() > 1 && text[1] != ' ') return code(out, INVALID_COMMAND);
    std::string rest = text.substr(1);
    // The go command ends in the mode letter, T (Thumb) or A (ARM).
    if (letter_ == 'G') {
        size_t mode = rest.find_last_of("TA");
        if (mode == std::string::npos) return code(out, PARAM_ERROR);
        // Erasing from the last 'T' or 'A' leaves only the address, so "G 0 T" parses as the
        // single number 0.
        rest.erase(mode);
    }
    if (!parseNumbers(rest, a)) return code(out, PARAM_ERROR);
    auto args = [&](size_t n) { return a.size() == n; };

    switch (letter_) {
    case 'U':
        if (!args(1)) return code(out, PARAM_ERROR);
        if (a[0] != kUnlockCode) return code(out, INVALID_CODE);
        unlocked_ = true;
        return code(out, CMD_SUCCESS);
    case 'A':
        if (!args(1) || a[0] > 1) return code(out, PARAM_ERROR);
        // The success code is queued before echo changes, and it goes out either way because
        // answers never depend on echo_.
        code(out, CMD_SUCCESS);
        echo_ = a[0] == 1;
        return;
    case 'B': {
        if (!args(2)) return code(out, PARAM_ERROR);
        static const std::set<uint64_t> rates = {9600, 19200, 38400, 57600, 115200, 230400};
        if (!rates.count(a[0])) return code(out, INVALID_BAUD_RATE);
        if (a[1] != 1 && a[1] != 2) return code(out, INVALID_STOP_BIT);
        pendingRate_ = static_cast<unsigned>(a[0]);
        return code(out, CMD_SUCCESS);
    }
    case 'J':
        if (!args(0)) return code(out, PARAM_ERROR);
        return reply(out, "0\r\n" + std::to_string(id_.partId) + "\r\n");
    case 'K':
        if (!args(0)) return code(out, PARAM_ERROR);
        return reply(out, "0\r\n" + std::to_string(id_.bootMajor) + "\r\n" +
                              std::to_string(id_.bootMinor) + "\r\n");
    case 'N': {
        if (!args(0)) return code(out, PARAM_ERROR);
        std::string words = "0\r\n";
        for (uint32_t word : id_.serial) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", word);
            words += (faults_.hexSerial ? std::string(hex) : std::to_string(word)) + "\r\n";
        }
        return reply(out, words);
    }
    case 'P':
    case 'E': {
        if (!args(2)) return code(out, PARAM_ERROR);
        if (a[1] < a[0] || a[1] >= kSectors) return code(out, INVALID_SECTOR);
        auto first = static_cast<uint32_t>(a[0]), last = static_cast<uint32_t>(a[1]);
        // Prepare needs no unlock; Erase and Copy need it, and both clear every prepared flag on
        // success, so each needs its own Prepare.
        if (letter_ == 'P') {
            for (uint32_t s = first; s <= last; s++)
                prepared_[s] = true;
            return code(out, CMD_SUCCESS);
        }
        if (!unlocked_) return code(out, CMD_LOCKED);
        if (!prepared(first, last)) return code(out, SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
        // Sectors below 16 are 4 KB from 0, higher ones 32 KB from 0x10000: erasing 16..16 covers
        // 0x10000 up to 0x18000.
        uint32_t from = first < 16 ? first * 0x1000 : 0x10000 + (first - 16) * 0x8000;
        uint32_t to = last < 16 ? (last + 1) * 0x1000 : 0x10000 + (last - 15) * 0x8000;
        std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
        prepared_.fill(false);
        // The answer's pause grows with the sector count: 100 ms per sector over sectors 3..5
        // gives 300 ms.
        return code(out, CMD_SUCCESS, faults_.eraseMsPerSector * (last - first + 1));
    }
    case 'W':
        if (!args(2)) return code(out, PARAM_ERROR);
        if (a[0] % 4 != 0) return code(out, ADDR_ERROR);
        if (a[1] % 4 != 0) return code(out, COUNT_ERROR);
        if (!inRam(a[0], a[1])) return code(out, ADDR_NOT_MAPPED);
        code(out, CMD_SUCCESS);
        wAddress_ = static_cast<uint32_t>(a[0]);
        wCount_ = static_cast<uint32_t>(a[1]);
        wDone_ = 0;
        wLines_ = 0;
        wBlock_.clear();
        // A count of 0 answers success and stays in command mode, since no data lines follow.
        if (wCount_ > 0) mode_ = Mode::WriteData;
        return;
    case 'R':
        if (!args(2)) return code(out, PARAM_ERROR);
        if (a[0] % 4 != 0) return code(out, ADDR_ERROR);
        if (a[1] % 4 != 0) return code(out, COUNT_ERROR);
        // A range fully in RAM reads RAM; any other range is read from flash by its address and
        // must end within kFlashSize.
        if (!inRam(a[0], a[1]) && a[0] + a[1] > kFlashSize) return code(out, ADDR_NOT_MAPPED);
        code(out, CMD_SUCCESS);
        rAddress_ = static_cast<uint32_t>(a[0]);
        rCount_ = static_cast<uint32_t>(a[1]);
        rDone_ = 0;
        if (rCount_ > 0) sendReadBlock(out);
        return;
    case 'C': {
        if (!args(3)) return code(out, PARAM_ERROR);
        uint64_t dst = a[0], src = a[1], n = a[2];
        if (dst % 256 != 0) return code(out, DST_ADDR_ERROR);
        if (src % 4 != 0) return code(out, SRC_ADDR_ERROR);
        // Programming goes to a 256-byte boundary in one of four sizes, from word-aligned RAM.
        if (n != 256 && n != 512 && n != 1024 && n != 4096) return code(out, COUNT_ERROR);
        if (dst + n > kFlashSize) return code(out, DST_ADDR_NOT_MAPPED);
        if (!inRam(src, n)) return code(out, SRC_ADDR_NOT_MAPPED);
        if (!unlocked_) return code(out, CMD_LOCKED);
        auto d = static_cast<uint32_t>(dst);
        if (!prepared(sectorOf(d), sectorOf(static_cast<uint32_t>(dst + n - 1))))
            return code(out, SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
        // Programming only clears bits; an erased cell reads 0xFF.
        for (uint64_t i = 0; i < n; i++)
            flash_[dst + i] &= ram_[src - kRamStart + i];
        prepared_.fill(false);
        return code(out, CMD_SUCCESS);
    }
    case 'G':
        if (!args(1)) return code(out, PARAM_ERROR);
        if (!unlocked_) return code(out, CMD_LOCKED);
        code(out, CMD_SUCCESS);
        startAddress_ = static_cast<uint32_t>(a[0]);
        // From here every byte is ignored until the chip is built again.
        mode_ = Mode::Running;
        return;
    default:
        return code(out, INVALID_COMMAND);
    }
}

void Chip::writeLine(const std::string& text, Output& out) {
    uint32_t blockEnd = wDone_ + static_cast<uint32_t>(wBlock_.size());
    // Data lines fill a block until 20 lines or the requested count is reached; then the next line
    // is the checksum. With 100 bytes in 45-byte lines, three lines (45, 45, 10) then the
    // checksum.
    if (wLines_ < kLinesPerBlock && blockEnd < wCount_) {
        std::vector<uint8_t> bytes;
        uudecodeLine(text, bytes); // a short line spoils the block; the checksum tells
        size_t room = wCount_ - blockEnd;
        // Decoded bytes beyond what the Write asked for are dropped.
        bytes.resize(std::min(room, bytes.size()));
        wBlock_.insert(wBlock_.end(), bytes.begin(), bytes.end());
        wLines_++;
        return;
    }
    // The checksum line of the block.
    std::vector<uint64_t> n;
    bool good =
        parseNumbers(text, n) && n.size() == 1 && n[0] == byteSum(wBlock_.data(), wBlock_.size());
    wLines_ = 0;
    // resendTimes takes precedence and turns even a correct checksum into RESEND;
    // badChecksumAnswers leaves the data phase with an answer the host cannot read as OK or
    // RESEND.
    if (faults_.resendTimes > 0) {
        faults_.resendTimes--;
        good = false;
    } else if (faults_.badChecksumAnswers > 0) {
        faults_.badChecksumAnswers--;
        wBlock_.clear();
        mode_ = Mode::Command;
        return reply(out, "OKAY\r\n");
    }
    if (!good) {
        // The block is dropped and wDone_ kept, so the host must send the same block again.
        wBlock_.clear();
        return reply(out, wordLine("RESEND"));
    }
    std::copy(wBlock_.begin(), wBlock_.end(), ram_.data() + (wAddress_ - kRamStart + wDone_));
    wDone_ += static_cast<uint32_t>(wBlock_.size());
    wBlock_.clear();
    writeBlocks_++;
    // Only once every requested byte is in RAM does the chip take commands again.
    if (wDone_ >= wCount_) mode_ = Mode::Command;
    reply(out, wordLine("OK"), faults_.checksumMs);
}

void Chip::sendReadBlock(Output& out) {
    // Chooses the source once for the whole Read and indexes it by rDone_, so a Read keeps to one
    // memory.
    const uint8_t* base =
        inRam(rAddress_, rCount_) ? &ram_[rAddress_ - kRamStart] : &flash_[rAddress_];
    // 1000 bytes go out as a 900-byte block of 20 lines, then a 100-byte block of 3 lines (45, 45,
    // 10).
    rBlock_ = std::min<uint32_t>(rCount_ - rDone_, kLinesPerBlock * kBytesPerLine);
    std::string text;
    for (uint32_t at = 0; at < rBlock_; at += kBytesPerLine)
        text += uuencodeLine(base + rDone_ + at, std::min<size_t>(kBytesPerLine, rBlock_ - at)) +
                "\r\n";
    uint32_t sum = byteSum(base + rDone_, rBlock_);
    if (faults_.badReadChecksums > 0) {
        faults_.badReadChecksums--;
        // Only the sent sum is wrong; the data lines stay correct, so a host that answers RESEND
        // gets the same block again.
        sum++;
    }
    mode_ = Mode::ReadWait;
    readBlocks_++;
    reply(out, text + std::to_string(sum) + "\r\n");
}

void Chip::readAnswer(const std::string& text, Output& out) {
    // RESEND repeats the block at the same rDone_; any line other than OK or RESEND ends the Read
    // without an answer.
    if (text == "RESEND") return sendReadBlock(out);
    if (text != "OK") {
        mode_ = Mode::Command;
        return;
    }
    rDone_ += rBlock_;
    if (rDone_ >= rCount_)
        mode_ = Mode::Command;
    else
        sendReadBlock(out);
}

} // namespace lpcsim
