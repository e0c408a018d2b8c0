// Loading, scanning and patching BIRD firmware packages. Every length comes from the file, so
// each one is checked against the image before anything is read through it.
#include "BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Log.h"
#include "aFile.h"

namespace {

struct FileCloser {
    void operator()(aFile* file) const { aFile_Close(&file); }
};
using FileHandle = std::unique_ptr<aFile, FileCloser>;

// The descriptor's four text fields, each this wide.
constexpr uint32_t FIELD = 16;
constexpr uint32_t BUILD_FIELD = 0;
constexpr uint32_t VERSION_FIELD = 16;
constexpr uint32_t SERIAL_FIELD = 32;
constexpr uint32_t MODEL_FIELD = 48;
constexpr uint32_t DESCRIPTOR_SIZE = 4 * FIELD;
// A head byte and a length.
constexpr uint32_t BLOCK_HEAD = 5;
constexpr uint32_t ADDRESS_SIZE = 4;
constexpr uint32_t VECTOR_TABLE = 32;
// A compressed part too small for eight times itself still gets a useful first buffer.
constexpr uint64_t FIRST_CAPACITY = 4096;
// The piece of the file read at a time.
constexpr size_t READ_CHUNK = 64 * 1024;

uint32_t GetInt(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

uint16_t GetShort(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Values patched into a firmware image are in the module's byte order.
uint32_t GetLittle(const uint8_t* bytes) {
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 |
           uint32_t{bytes[0]};
}

void PutLittle(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; i++)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The least data a block of each type needs for what is read from it.
uint32_t MinimumLength(uint8_t type) {
    switch (type) {
    case BirdFile::BIRD_BLOCK_LOADER:
    case BirdFile::BIRD_BLOCK_FIRMWARE:
    case BirdFile::BIRD_BLOCK_ENTRY:
        return ADDRESS_SIZE;
    case BirdFile::BIRD_BLOCK_SERIAL_OFFSETS:
        return 2 * ADDRESS_SIZE;
    case BirdFile::BIRD_BLOCK_DESCRIPTOR:
        return DESCRIPTOR_SIZE;
    default:
        return 0;
    }
}

// The first chars of a descriptor field as text.
std::string FieldText(const BirdBlock& descriptor, uint32_t field, size_t chars) {
    const char* text = reinterpret_cast<const char*>(descriptor.data + field);
    return std::string(text, strnlen(text, chars));
}

// Decompresses a zlib stream handed over in pieces. The output starts at eight times the
// compressed size (at least FIRST_CAPACITY) and doubles, up to MAX_IMAGE_SIZE, while the image
// needs more. It is grown and trimmed with realloc, which moves the pages of a large buffer
// instead of copying them, and pages it never writes are never touched: the image is in
// memory once, at its own size.
class Inflater {
  public:
    explicit Inflater(uint64_t compressedLength) {
        const uint64_t most = BirdFile::MAX_IMAGE_SIZE;
        capacity_ = std::clamp(compressedLength > most / 8 ? most : compressedLength * 8,
                               FIRST_CAPACITY, most);
        out_.reset(static_cast<uint8_t*>(std::malloc(capacity_)));
        if (!out_) {
            rc_ = Z_MEM_ERROR;
            return;
        }
        rc_ = inflateInit(&z_);
        started_ = rc_ == Z_OK;
    }
    ~Inflater() {
        if (started_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // False once the stream has ended or failed.
    bool wants() const { return rc_ == Z_OK; }

    void feed(const uint8_t* data, size_t length) {
        while (rc_ == Z_OK && length > 0) {
            const auto n = static_cast<uInt>(std::min<size_t>(length, UINT32_MAX));
            z_.next_in = const_cast<Bytef*>(data);
            z_.avail_in = n;
            while (rc_ == Z_OK && z_.avail_in > 0 && step()) {
            }
            if (rc_ == Z_OK && z_.avail_in > 0) rc_ = Z_DATA_ERROR; // stuck: never happens
            data += n;
            length -= n;
        }
    }

    // Z_OK with the image trimmed to its size, or zlib's code as uncompress gives it: a
    // stream cut short is Z_DATA_ERROR, one whose image outgrows the largest buffer Z_BUF_ERROR.
    int finish(BirdFile::ImageBuffer& image, uint32_t& size) {
        if (rc_ == Z_OK)
            rc_ = capacity_ >= BirdFile::MAX_IMAGE_SIZE && z_.total_out == capacity_ ? Z_BUF_ERROR
                                                                                     : Z_DATA_ERROR;
        if (rc_ != Z_STREAM_END) return rc_;
        const uint64_t produced = z_.total_out;
        // Trimmed, so a read past the image is a read past its allocation; should that fail,
        // the larger buffer stays, as valid as before.
        if (produced < capacity_) {
            if (void* exact = std::realloc(out_.get(), produced ? produced : 1)) {
                (void)out_.release();
                out_.reset(static_cast<uint8_t*>(exact));
            }
        }
        image = std::move(out_);
        size = static_cast<uint32_t>(produced);
        return Z_OK;
    }

  private:
    // One inflate over what there is; false when it could make no progress.
    bool step() {
        z_.next_out = out_.get() + z_.total_out;
        z_.avail_out = static_cast<uInt>(capacity_ - z_.total_out);
        const uLong in = z_.total_in, out = z_.total_out;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            rc_ = rc;
            return false;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            rc_ = rc == Z_NEED_DICT ? Z_DATA_ERROR : rc;
            return false;
        }
        if (z_.total_in != in || z_.total_out != out) return true;
        return z_.avail_out == 0 && grow();
    }

    bool grow() {
        if (capacity_ >= BirdFile::MAX_IMAGE_SIZE) {
            rc_ = Z_BUF_ERROR;
            return false;
        }
        const uint64_t larger = std::min(capacity_ * 2, BirdFile::MAX_IMAGE_SIZE);
        void* moved = std::realloc(out_.get(), larger);
        if (!moved) {
            rc_ = Z_MEM_ERROR;
            return false;
        }
        (void)out_.release();
        out_.reset(static_cast<uint8_t*>(moved));
        capacity_ = larger;
        return true;
    }

    z_stream z_{};
    BirdFile::ImageBuffer out_;
    uint64_t capacity_ = 0;
    int rc_ = Z_OK;
    bool started_ = false;
};

// The image of a finished stream, or the decompression message; tooLarge tells an image over
// the limit from a damaged stream.
bool FinishImage(Inflater& inflater, BirdFile::ImageBuffer& image, uint32_t& size, bool& tooLarge) {
    const int rc = inflater.finish(image, size);
    if (rc != Z_OK) Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    tooLarge = rc == Z_BUF_ERROR;
    return rc == Z_OK;
}

} // namespace

// The loader's one text: the kind tells the size apart, and why() the rest.
BirdFile::Unloadable::Unloadable(std::string why)
    : std::runtime_error("Failed to load bird data"), why_(std::move(why)) {}

BirdFile::TooLarge::TooLarge() : Unloadable("its image is larger than 64 MiB") {}

BirdFile::BirdFile(const char* path) : path_(path ? path : "") {
    if (Load()) return;
    if (tooLarge_) throw TooLarge();
    throw Unloadable(problem_);
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    path_ = std::move(other.path_);
    signature_ = other.signature_;
    version_ = other.version_;
    fileChecksum_ = other.fileChecksum_;
    blockCount_ = other.blockCount_;
    blocks_ = std::move(other.blocks_);
    hasSerialOffsets_ = other.hasSerialOffsets_;
    serialNumberOffset_ = other.serialNumberOffset_;
    descriptorOffset_ = other.descriptorOffset_;
    image_ = std::move(other.image_);
    imageSize_ = other.imageSize_;
    tooLarge_ = other.tooLarge_;
    problem_ = std::move(other.problem_);
    other.path_.clear();
    other.problem_.clear();
    other.Reset();
    return *this;
}

void BirdFile::Reset() {
    signature_ = version_ = fileChecksum_ = blockCount_ = 0;
    blocks_.clear();
    hasSerialOffsets_ = false;
    serialNumberOffset_ = descriptorOffset_ = 0;
    image_.reset();
    imageSize_ = 0;
    tooLarge_ = false;
}

bool BirdFile::VerifyFile(const char* path) {
    FileHandle file(aFile_Open(path, aFileModeReadOnly));
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 path ? path : "");
        return false;
    }
    uint8_t head[6];
    size_t got = 0;
    if (aFile_Read(file.get(), head, sizeof head, &got) != aErrNone || got != sizeof head)
        return false;
    return memcmp(head, BIRD_FILE_SIGNATURE, sizeof BIRD_FILE_SIGNATURE) == 0 && head[4] != 0 &&
           head[5] != 0;
}

bool BirdFile::Load() {
    Reset();
    problem_.clear();
    const auto fail = [this](const char* problem) {
        problem_ = problem;
        return false;
    };
    const char* path = path_.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    if (!aFile_Exists(path)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        return fail("no such file");
    }
    FileHandle file(aFile_Open(path, aFileModeReadOnly));
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return fail("it cannot be opened");
    }
    size_t size = 0;
    aErr err = aFile_GetSize(file.get(), &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                 static_cast<int>(err), path);
        return fail("it cannot be read");
    }
    // The file passes through the decompressor in pieces, so that it is never in memory
    // whole next to its image.
    Inflater inflater(size - std::min<size_t>(size, 6));
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[READ_CHUNK]);
    uint8_t header[6] = {};
    size_t got = 0;
    // An empty file is a read of nothing.
    err = !chunk ? aErrMemory : size ? aErrNone : aErrEOF;
    while (err == aErrNone && got < size) {
        size_t n = 0;
        err = aFile_Read(file.get(), chunk.get(), std::min(size - got, READ_CHUNK), &n);
        // Nothing more after something is a short file, told below.
        if (err == aErrEOF && got > 0) err = aErrNone;
        if (err != aErrNone || n == 0) break;
        const size_t inHeader = got < sizeof header ? std::min(sizeof header - got, n) : 0;
        memcpy(header + got, chunk.get(), inHeader);
        got += n;
        if (inflater.wants()) inflater.feed(chunk.get() + inHeader, n - inHeader);
    }
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), path);
        return fail(size ? "it cannot be read" : "it is empty");
    }
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path, got, size);
        return fail("it cannot be read whole");
    }
    if (size > 6) {
        signature_ = GetInt(header);
        version_ = GetShort(header + 4);
    }
    if (!FinishImage(inflater, image_, imageSize_, tooLarge_))
        return fail(tooLarge_ ? "its image is larger than 64 MiB"
                              : "its compressed image is cut short or damaged");
    if (ScanImage(image_.get(), imageSize_) == Scan::Invalid) {
        Reset();
        return false;
    }
    FindSerialNumberOffsets();
    hasSerialOffsets_ = FirstBlock(BIRD_BLOCK_SERIAL_OFFSETS) != nullptr;
    return true;
}

bool BirdFile::DecompressData(const uint8_t* data, uint64_t length) {
    image_.reset();
    imageSize_ = 0;
    Inflater inflater(length);
    inflater.feed(data, length);
    return FinishImage(inflater, image_, imageSize_, tooLarge_);
}

bool BirdFile::ScanBlocks(const uint8_t* image, uint32_t size) {
    return ScanImage(image, size) == Scan::Whole;
}

BirdFile::Scan BirdFile::ScanImage(const uint8_t* image, uint32_t size) {
    blocks_.clear();
    blockCount_ = 0;
    fileChecksum_ = 0;
    problem_.clear(); // an earlier scan's, which no longer holds
    if (!image || size < 8) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Error - an image of %u bytes cannot hold a block count and a "
                 "checksum\n",
                 size);
        problem_ = "its image is too short for a block count and a checksum";
        return Scan::Invalid;
    }
    const uint32_t announced = GetInt(image);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(announced));
    const uint8_t* cursor = image + 4;
    uint32_t remaining = size - 4;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    while (remaining > 4) {
        BirdBlock block;
        block.type = cursor[0] & BIRD_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((cursor[0] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(cursor + 1);
        cursor += BLOCK_HEAD;
        remaining -= BLOCK_HEAD;
        const auto index = static_cast<unsigned>(blocks_.size());
        if (block.length > remaining) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - block %u claims %u bytes, %u remain\n",
                     index, block.length, remaining);
            problem_ = "block " + std::to_string(index) + " claims " +
                       std::to_string(block.length) + " bytes where " + std::to_string(remaining) +
                       " remain: the image is cut short";
            blocks_.clear();
            return Scan::Invalid;
        }
        if (block.length < MinimumLength(block.type)) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Error - block %u of type %02X holds %u bytes, fewer than %u\n",
                     index, block.type, block.length, MinimumLength(block.type));
            problem_ = "block " + std::to_string(index) + " (type " + std::to_string(block.type) +
                       ") holds " + std::to_string(block.length) + " bytes, fewer than its " +
                       std::to_string(MinimumLength(block.type)) +
                       (MinimumLength(block.type) == ADDRESS_SIZE ? "-byte address"
                                                                  : " that its type needs");
            blocks_.clear();
            return Scan::Invalid;
        }
        block.data = cursor;
        if (block.type == BIRD_BLOCK_LOADER || block.type == BIRD_BLOCK_FIRMWARE)
            block.address = GetInt(cursor);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        if (block.type == BIRD_BLOCK_DESCRIPTOR)
            for (uint32_t field = 0; field < DESCRIPTOR_SIZE; field += FIELD)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(cursor + field));
        cursor += block.length;
        remaining -= block.length;
        blocks_.push_back(block);
    }
    blockCount_ = static_cast<uint32_t>(blocks_.size());

    Scan verdict = Scan::Whole;
    if (remaining == 4) {
        fileChecksum_ = GetInt(cursor);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum_);
    } else {
        // The blocks ran into the checksum's place.
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining) - 4);
        verdict = Scan::Mismatch;
    }
    if (blockCount_ != announced) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount_), static_cast<int>(announced));
        verdict = Scan::Mismatch;
    }
    return verdict;
}

const BirdBlock* BirdFile::FirstBlock(BLOCK_TYPE type) const {
    auto found = std::find_if(blocks_.begin(), blocks_.end(),
                              [type](const BirdBlock& block) { return block.type == type; });
    return found == blocks_.end() ? nullptr : &*found;
}

// A block's data as writable bytes of this file's own image; null for a block scanned from
// memory the file does not own.
uint8_t* BirdFile::Writable(const BirdBlock& block) {
    if (!image_ || !block.data) return nullptr;
    const auto base = reinterpret_cast<uintptr_t>(image_.get());
    const auto at = reinterpret_cast<uintptr_t>(block.data);
    if (at < base || at - base > imageSize_ || block.length > imageSize_ - (at - base))
        return nullptr;
    return image_.get() + (at - base);
}

bool BirdFile::FindSerialNumberOffsets() {
    const BirdBlock* offsets = blockCount_ ? FirstBlock(BIRD_BLOCK_SERIAL_OFFSETS) : nullptr;
    if (!offsets || !offsets->data || offsets->length < 2 * ADDRESS_SIZE) return false;
    serialNumberOffset_ = GetInt(offsets->data);
    descriptorOffset_ = GetInt(offsets->data + ADDRESS_SIZE);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberOffset_), static_cast<int>(descriptorOffset_));
    return true;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    std::copy_if(blocks_.begin(), blocks_.end(), std::back_inserter(found),
                 [type](const BirdBlock& block) { return block.type == type; });
    return found;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    // 64-bit, so that an offset near the top of the address space cannot wrap into a block.
    const uint64_t serialAt = serialNumberOffset_;
    const uint64_t descriptorAt = descriptorOffset_;
    bool written = false;
    bool serialPlaced = false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BIRD_BLOCK_FIRMWARE) continue;
        uint8_t* data = Writable(block);
        if (!data || block.length < ADDRESS_SIZE) continue;
        const uint64_t start = block.address;
        const uint64_t end = start + block.length - ADDRESS_SIZE;
        // A serial-number place that no block holds does not refuse the file: the firmware
        // then goes out with the number it was built with.
        if (serialAt != 0) written = true;
        if (serialAt != 0 && start <= serialAt && serialAt + 4 <= end) {
            uint8_t* place = data + ADDRESS_SIZE + (serialAt - start);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                     GetLittle(place), serial);
            PutLittle(place, serial);
            serialPlaced = true;
        }
        if (descriptorAt != 0 && start <= descriptorAt && descriptorAt + FIELD <= end) {
            // The descriptor holds 16-bit characters; only their low bytes are written.
            uint8_t* place = data + ADDRESS_SIZE + (descriptorAt - start);
            for (size_t k = 0; k < 8; k++)
                place[2 * k] = static_cast<uint8_t>(text[k]);
            written = true;
        }
    }
    if (written && serialAt != 0 && !serialPlaced)
        Log::log(DEBUG_BirdFile, "BIRDFILE: serial number place %08X lies in no firmware block\n",
                 static_cast<uint32_t>(serialAt));
    return written;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& block : blocks_) {
        if (block.type != BIRD_BLOCK_FIRMWARE || block.address != 0) continue;
        uint8_t* data = Writable(block);
        if (!data || block.length < ADDRESS_SIZE + VECTOR_TABLE) continue;
        uint8_t* table = data + ADDRESS_SIZE;
        uint32_t word[8];
        for (size_t i = 0; i < 8; i++)
            word[i] = GetLittle(table + 4 * i);
        const uint32_t sum = word[0] + word[1] + word[2] + word[3] + word[4] + word[6];
        const uint32_t check = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", word[7],
                 check);
        PutLittle(table + 28, check);
    }
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t n) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path_.c_str());
    bool found = false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BIRD_BLOCK_FIRMWARE || (!pattern && n != 0)) continue;
        // The last possible start is not tried.
        const int64_t starts = int64_t{block.length} - int64_t{n};
        for (int64_t p = 0; p < starts; p++) {
            if (memcmp(block.data + p, pattern, n) != 0) continue;
            Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(p));
            found = true;
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::ValidateModel(const char* model) const {
    const BirdBlock* descriptor = FirstBlock(BIRD_BLOCK_DESCRIPTOR);
    if (!descriptor || !model) return false;
    char field[FIELD + 1];
    memcpy(field, descriptor->data + MODEL_FIELD, FIELD);
    field[FIELD] = '\0';
    for (int i = FIELD - 1; i >= 0 && field[i] == ' '; i--)
        field[i] = '\0';
    if (strncmp(field, model, strlen(model)) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model);
    return true;
}

uint32_t BirdFile::GetSerialNumber() const {
    const BirdBlock* descriptor = FirstBlock(BIRD_BLOCK_DESCRIPTOR);
    if (!descriptor) return 0;
    return static_cast<uint32_t>(
        strtoul(FieldText(*descriptor, SERIAL_FIELD, 8).c_str(), nullptr, 16));
}

uint32_t BirdFile::GetBuild() const {
    const BirdBlock* descriptor = FirstBlock(BIRD_BLOCK_DESCRIPTOR);
    if (!descriptor) return 0;
    return static_cast<uint32_t>(
        strtoul(FieldText(*descriptor, BUILD_FIELD, 15).c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
    const BirdBlock* descriptor = FirstBlock(BIRD_BLOCK_DESCRIPTOR);
    if (!descriptor) return "";
    std::string version = FieldText(*descriptor, VERSION_FIELD, 15);
    return version.substr(0, version.find(' '));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    return serial == GetSerialNumber();
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path_.c_str());
    for (const BirdBlock& block : blocks_) {
        if (block.type != type) continue;
        std::string text;
        for (uint32_t i = 0; i < block.length; i++) {
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
                text.clear();
            }
            const uint8_t byte = block.data[i];
            printf("%02X ", byte);
            text += isprint(byte) ? static_cast<char>(byte) : ' ';
        }
        printf(" %s\n", text.c_str());
    }
    printf("\n");
    return true;
}
