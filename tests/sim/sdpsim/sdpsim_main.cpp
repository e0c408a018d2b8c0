// The i.MX boot ROM in a process of its own, for tests that run the updater as a child:
//   sdpsim --hid <socket path> | --pty [--line-rate] [--latency <ms>] [--jitter <ms>]
//          [--prompt-answers <n>] [--reply-gap <ms>] [--command-timeout <ms>]
//          [--ignore-unknown | --zero-only] [--status <hex>] [--status-after-unknown <hex>]
//          [--sticky] [--silent] [--jump-file <path>] [--cfg0 <hex>] [--cfg1 <hex>]
// prints where the host connects ("hid <path>" or "pty <slave path>") and runs until its
// standard input closes. --line-rate: the pty takes bytes at the rate the host set;
// --latency: the pty's answers leave that late, --jitter: up to that much later at random,
// --prompt-answers: but the first n at once; --reply-gap: the status word that long after the
// HAB-mode word; --command-timeout: a pause that long drops a partial command (else it is
// kept); --ignore-unknown: commands of unknown type go unanswered; --zero-only: of those, only
// an all-zero one is answered; --status: what ERROR_STATUS reports, --status-after-unknown:
// what it reports once after an unknown command (--sticky: from then on); --silent: nothing
// is answered.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BootRom.h"
#include "HidEndpoint.h"
#include "SerialEndpoint.h"

int main(int argc, char** argv) {
    sdpsim::RomConfig config;
    std::string hidPath;
    bool pty = false;
    sdpsim::SerialOptions serialOptions;
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--pty") {
            pty = true;
        } else if (option == "--line-rate") {
            serialOptions.lineRate = true;
        } else if (option == "--ignore-unknown") {
            config.unknownAnswer.reset();
        } else if (option == "--zero-only") {
            config.answersOnlyZeroCommand = true;
        } else if (value && option == "--latency") {
            serialOptions.answerLatency = std::chrono::milliseconds(atoi(value)), ++i;
        } else if (value && option == "--jitter") {
            serialOptions.latencyJitter = std::chrono::milliseconds(atoi(value)), ++i;
        } else if (value && option == "--prompt-answers") {
            serialOptions.promptAnswers = static_cast<unsigned>(atoi(value)), ++i;
        } else if (value && option == "--reply-gap") {
            serialOptions.replyGap = std::chrono::milliseconds(atoi(value)), ++i;
        } else if (value && option == "--status") {
            config.errorStatus = static_cast<uint32_t>(strtoul(value, nullptr, 16)), ++i;
        } else if (value && option == "--status-after-unknown") {
            config.errorAfterUnknown = static_cast<uint32_t>(strtoul(value, nullptr, 16)), ++i;
        } else if (option == "--sticky") {
            config.errorSticky = true;
        } else if (option == "--silent") {
            silent = true;
        } else if (value && option == "--command-timeout") {
            serialOptions.commandTimeout = std::chrono::milliseconds(atoi(value)), ++i;
        } else if (value && option == "--hid") {
            hidPath = value, ++i;
        } else if (value && option == "--jump-file") {
            config.jumpFile = value, ++i;
        } else if (value && option == "--cfg0") {
            config.cfg0 = static_cast<uint32_t>(strtoul(value, nullptr, 16)), ++i;
        } else if (value && option == "--cfg1") {
            config.cfg1 = static_cast<uint32_t>(strtoul(value, nullptr, 16)), ++i;
        } else {
            fprintf(stderr, "usage: sdpsim --hid <socket> | --pty [--line-rate] [--latency <ms>] "
                            "[--jitter <ms>] [--prompt-answers <n>] [--reply-gap <ms>] "
                            "[--command-timeout <ms>] [--ignore-unknown | --zero-only] "
                            "[--status <hex>] [--status-after-unknown <hex>] [--sticky] "
                            "[--silent] [--jump-file <path>] [--cfg0 <hex>] [--cfg1 <hex>]\n");
            return 1;
        }
    }
    if (pty == !hidPath.empty()) {
        fprintf(stderr, "sdpsim: give one of --hid and --pty\n");
        return 1;
    }
    sdpsim::BootRom rom(config);
    if (silent) rom.setFaults({.silent = true});
    std::unique_ptr<sdpsim::HidEndpoint> hid;
    std::unique_ptr<sdpsim::SerialEndpoint> serial;
    if (pty) {
        serial = std::make_unique<sdpsim::SerialEndpoint>(rom, serialOptions);
        printf("pty %s\n", serial->slavePath().c_str());
    } else {
        hid = std::make_unique<sdpsim::HidEndpoint>(rom, hidPath);
        printf("hid %s\n", hid->path().c_str());
    }
    fflush(stdout);
    char discard[256];
    while (read(STDIN_FILENO, discard, sizeof discard) > 0) {
    }
    return 0;
}
