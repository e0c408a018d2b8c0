// The LPC flashing road: erase everything, then each block through the chip's RAM in pieces
// that the copy command accepts.
#include "NXPSerialFlash.h"

#include <algorithm>

#include "Log.h"
#include "aError.h"

namespace {

// Each round moves at most 4096 bytes of a block: a Write into the chip's RAM at WRITE_ADDRESS, a
// Prepare of the target sectors, then a CopyToFlash. A 10000-byte block goes as pieces of 4096,
// 4096 and 1808.
constexpr uint32_t kPiece = 4096;
// The last real sector of NXP_LPC17XX_sectors, so the whole-chip Prepare and Erase below cover
// sectors 0 to 29.
constexpr uint32_t kLastSector = 29;

// Shows the failure of a step; a stop the user asked for is reported by the caller.
bool failed(UpdaterDisplayInterface& display, const char* what, int code) {
    // A stop is only logged, so the caller can give its own reason without an error line on top of
    // it.
    if (code == aErrCancel) {
        Log::log(DEBUG_Updater, "Stopped before: %s\n", what);
        return false;
    }
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery Error: could not %s ==> [%d, %s]", what, code,
                    aError_GetErrorText(static_cast<aErr>(code)));
    // Always false, so each call site can end with return failed(...).
    return false;
}

// The blocks before the end marker.
size_t writableBlocks(const std::vector<NXPFirmwareBlock>& blocks) {
    size_t n = 0;
    // Stops at the first block of exactly 4 bytes. With sizes {1000, 2048, 4, 512} the result is 2
    // and the 512-byte block is never written. Without such a block, every block counts.
    while (n < blocks.size() && blocks[n].size != 4)
        n++;
    return n;
}

} // namespace

bool NXPSerialFlash(NXPSerialClass& chip, const std::vector<NXPFirmwareBlock>& blocks,
                    UpdaterDisplayInterface& display, const char* source) {
    const size_t count = writableBlocks(blocks);
    size_t bytes = 0;
    for (size_t i = 0; i < count; i++)
        bytes += blocks[i].size;
    // Checked before Unlock and Erase, so firmware whose writable blocks are all empty leaves the
    // flash as it was.
    if (bytes == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Recovery Error: the firmware holds nothing to write");
        return false;
    }

    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (int err = chip.Unlock()) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return failed(display, "unlock", err);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    // The boot ROM accepts an erase or a copy only on sectors prepared just before it. That is why
    // the loop below also prepares again before each copy.
    if (int err = chip.Prepare(0, kLastSector)) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return failed(display, "prepare", err);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (int err = chip.Erase(0, kLastSector)) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return failed(display, "erase", err);
    }
    // Without the echo the data lines cost half the time; a chip that refuses stays echoing
    // and the client keeps consuming the echo.
    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", source ? source : "");

    // The block count shown to the user is every block but one, the end marker. With {A, B,
    // marker} it reads "block 1 of 2".
    const int shown = static_cast<int>(blocks.size()) - 1;
    std::vector<uint8_t> piece;
    for (size_t k = 0; k < count; k++) {
        const NXPFirmwareBlock& block = blocks[k];
        uint32_t address = block.address;
        const auto size = static_cast<uint32_t>(block.size);
        // An empty block gets no message. Because k still advances, later blocks keep their
        // position in the numbering.
        if (size == 0) continue;
        display.message(UpdaterDisplayInterface::LEVEL_INFO,
                        "Transferring firmware block %d of %d, %d bytes", static_cast<int>(k + 1),
                        shown, static_cast<int>(size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(size), address);
        for (uint32_t offset = 0; offset < size;) {
            const uint32_t p = std::min(kPiece, size - offset);
            // The copy moves whole pages; the pad is what erased flash holds anyway.
            const uint32_t copy = NXPSerialClass::CopyLength(p);
            // The buffer is filled with 0xFF first and then overwritten with the p real bytes.
            // Only the tail between p and copy keeps the pad.
            piece.assign(copy, 0xFF);
            std::copy_n(block.data + offset, p, piece.begin());
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     static_cast<int>(p), address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS);
            if (int err = chip.Write(NXPSerialClass::WRITE_ADDRESS, copy, piece.data())) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                return failed(display, "write to RAM", err);
            }
            const uint32_t first = NXPSerialClass::SectorFromAddress(address);
            // The last sector is taken from the padded length, since the pad bytes land in flash
            // too. A copy at 0x1000 of 4096 bytes ends at 0x1FFF.
            const uint32_t last = NXPSerialClass::SectorFromAddress(address + copy - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n",
                     static_cast<int>(first), static_cast<int>(last));
            if (int err = chip.Prepare(first, last)) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                return failed(display, "prepare for the copy", err);
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS, address);
            if (int err = chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy)) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                return failed(display, "transfer to flash", err);
            }
            // Both advance by the real bytes, not the padded length. Only a block's final piece
            // can be shorter than kPiece, so padding only ever follows the end of a block.
            address += p;
            offset += p;
            // Fraction of the current block done. After two pieces of a 10000-byte block that is
            // 8192 / 10000 ≈ 0.82.
            display.update_progress(static_cast<double>(offset) / size, nullptr);
        }
        display.display_progress(false);
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                    shown, static_cast<int>(bytes));

    // A stop here goes through failed and is only logged. Any other code gets the transfer error
    // line.
    if (int err = chip.SetEcho(true)) {
        if (err == aErrCancel) return failed(display, "switch the echo back on", err);
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(static_cast<aErr>(err)));
        return false;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Rebooting Device");
    // The result of ExecuteFrom is not checked. Success was decided by the writes above.
    chip.ExecuteFrom(0);
    return true;
}
