// The boot ROM's protocol model.
#include "BootRom.h"

#include <algorithm>
#include <cstdio>

namespace sdpsim {

namespace {

// This reads the most significant byte first. onCommand checks for at least 16 bytes before
// reading at offsets 2 and 7, so the bytes up to offset 10 exist.
uint32_t bigEndian32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The least significant byte comes first, so 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> littleEndian(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

} // namespace

// Both regions are zeroed and 0x80000 bytes long, covering 0x20000000–0x2007FFFF and
// 0x20200000–0x2027FFFF. Addresses between or outside them have no memory.
BootRom::BootRom(RomConfig config) : config_(std::move(config)) {
    ram_.push_back({kDtcmBase, std::vector<uint8_t>(kRamBytes, 0)});
    ram_.push_back({kOcramBase, std::vector<uint8_t>(kRamBytes, 0)});
}

uint8_t* BootRom::at(uint32_t address) {
    return const_cast<uint8_t*>(static_cast<const BootRom*>(this)->at(address));
}

const uint8_t* BootRom::at(uint32_t address) const {
    for (const Region& r : ram_)
        if (address >= r.base && address - r.base < r.bytes.size())
            return r.bytes.data() + (address - r.base);
    return nullptr;
}

std::vector<Reply> BootRom::answer(uint32_t status) const {
    std::vector<Reply> replies;
    if (faults_.silent) return replies;
    std::vector<uint8_t> word = littleEndian(status);
    // A statusBytes of 2 sends only the word's two low bytes, and a value above 4 leaves the word
    // whole.
    if (faults_.statusBytes) word.resize(std::min(word.size(), *faults_.statusBytes));
    // The HAB-mode word always precedes the status, as its own Reply so the endpoints can time
    // them apart.
    replies.push_back({Reply::Kind::HabMode, littleEndian(config_.habMode)});
    replies.push_back({Reply::Kind::Status, word});
    return replies;
}

uint32_t BootRom::registerWord(uint32_t address) const {
    if (address == kFuseCfg0) return config_.cfg0;
    if (address == kFuseCfg1) return config_.cfg1;
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (const uint8_t* p = at(address + i)) word |= static_cast<uint32_t>(*p) << (8 * i);
    return word;
}

std::vector<Reply> BootRom::onCommand(std::span<const uint8_t> bytes) {
    // This uses a unique_lock because the jump case releases it before writing the file and
    // calling back.
    std::unique_lock lock(mutex_);
    // Once the ROM has jumped, commands are neither recorded nor answered.
    if (jumped_) return {};
    // A short command is not recorded, and it counts as unknown for the next ERROR_STATUS.
    if (bytes.size() < kCommandBytes) return unknown(bytes);
    // The type takes bytes 0–1, the address 2–5, the format 6 and the count 7–10, all big-endian;
    // bytes 11–15 are not read.
    Command c{static_cast<uint16_t>(bytes[0] << 8 | bytes[1]), bigEndian32(bytes, 2), bytes[6],
              bigEndian32(bytes, 7)};
    commands_.push_back(c);
    // silentOn for WRITE_FILE is left to fileDone, so the file's data is still taken in.
    if (faults_.silentOn == c.type && c.type != kWriteFile) return {};
    switch (c.type) {
    case kErrorStatus:
        return answer(errorStatus());
    case kReadRegister:
        return answer(registerWord(c.address));
    case kWriteFile: {
        fileAddress_ = c.address;
        fileRemaining_ = c.count;
        // The regions lie 0x200000 apart, so a count of at most kRamBytes whose first and last
        // bytes are in RAM stays inside one region. This is what lets onData copy it contiguously.
        fileInRam_ =
            c.count == 0 || (at(c.address) && at(c.address + c.count - 1) && c.count <= kRamBytes);
        fileAnswered_ = false;
        if (faults_.stopReadingOnFile) reading_ = false;
        // A zero count gets its answer at once, because no data will follow.
        if (c.count == 0) return fileDone();
        if (faults_.replyBeforeFileData) {
            fileAnswered_ = true;
            return answer(kFileComplete);
        }
        return {};
    }
    case kJumpAddress: {
        if (config_.checksIvt) {
            const uint8_t* tag = at(c.address);
            // A missing tag answers a rejection without recording a jump or falling silent.
            if (!tag || *tag != kIvtTag) return answer(kWriteRejected);
        }
        jumps_.push_back(c.address);
        jumped_ = true;
        // The callback and path are copied under the lock, which is then released, so the callback
        // can call memory() or jumps() without blocking on the held, non-recursive mutex.
        auto callback = jumpCallback_;
        std::string file = config_.jumpFile;
        std::vector<Reply> replies;
        if (!faults_.silent)
            replies.push_back({Reply::Kind::HabMode, littleEndian(config_.habMode)});
        lock.unlock();
        if (!file.empty())
            if (FILE* f = fopen(file.c_str(), "w")) {
                fprintf(f, "0x%08X\n", c.address);
                fclose(f);
            }
        if (callback) callback(c.address);
        // A jump answers only the HAB-mode word, with no status.
        return replies;
    }
    default:
        return unknown(bytes);
    }
}

uint32_t BootRom::errorStatus() {
    if (!unknownSeen_ || !config_.errorAfterUnknown) return config_.errorStatus;
    // Only this clears unknownSeen_, so with errorSticky the override stays for every later
    // ERROR_STATUS.
    if (!config_.errorSticky) unknownSeen_ = false;
    return *config_.errorAfterUnknown;
}

std::vector<Reply> BootRom::unknown(std::span<const uint8_t> bytes) {
    // This is set before the choice to answer, so even an ignored unknown command changes the next
    // ERROR_STATUS.
    unknownSeen_ = true;
    if (!config_.unknownAnswer) return {};
    if (config_.answersOnlyZeroCommand &&
        (bytes.size() < kCommandBytes ||
         std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })))
        return {};
    return answer(*config_.unknownAnswer);
}

std::vector<Reply> BootRom::fileDone() {
    // fileAnswered_ keeps a file answered early by replyBeforeFileData from being answered twice.
    if (fileAnswered_ || faults_.silentOn == kWriteFile) return {};
    uint32_t word = fileInRam_ ? kFileComplete : kWriteRejected;
    // The completion fault replaces the word even for a rejected file.
    if (faults_.completion) word = *faults_.completion;
    return answer(word);
}

std::vector<Reply> BootRom::onData(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (fileRemaining_ == 0) return {};
    size_t taken = std::min<size_t>(bytes.size(), fileRemaining_);
    // A file outside RAM is counted and its address advanced, but its bytes are discarded.
    if (fileInRam_) std::copy_n(bytes.begin(), taken, at(fileAddress_));
    fileAddress_ += static_cast<uint32_t>(taken);
    fileRemaining_ -= static_cast<uint32_t>(taken);
    dataBytes_ += taken;
    // Only the byte that ends the file brings an answer.
    return fileRemaining_ == 0 ? fileDone() : std::vector<Reply>{};
}

uint32_t BootRom::awaitedData() const {
    std::lock_guard lock(mutex_);
    return fileRemaining_;
}

bool BootRom::reading() const {
    std::lock_guard lock(mutex_);
    return reading_;
}

std::optional<Reply> BootRom::floodReply() const {
    std::lock_guard lock(mutex_);
    if (!faults_.flood || faults_.silent) return std::nullopt;
    return Reply{Reply::Kind::Status, littleEndian(config_.errorStatus)};
}

void BootRom::setFaults(const RomFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
    // reading_ goes back to true here, which undoes an earlier stopReadingOnFile.
    reading_ = true;
}

void BootRom::onJump(std::function<void(uint32_t)> callback) {
    std::lock_guard lock(mutex_);
    jumpCallback_ = std::move(callback);
}

std::vector<uint8_t> BootRom::memory(uint32_t address, size_t length) const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t* p = at(address + static_cast<uint32_t>(i));
        // Every one of the length bytes is returned, with 0 for addresses outside RAM.
        out.push_back(p ? *p : 0);
    }
    return out;
}

void BootRom::load(uint32_t address, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < bytes.size(); ++i)
        if (uint8_t* p = at(address + static_cast<uint32_t>(i))) *p = bytes[i];
}

std::vector<Command> BootRom::commands() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller reads it without holding the lock.
    return commands_;
}

std::vector<uint32_t> BootRom::jumps() const {
    std::lock_guard lock(mutex_);
    return jumps_;
}

size_t BootRom::dataBytes() const {
    std::lock_guard lock(mutex_);
    return dataBytes_;
}

} // namespace sdpsim
