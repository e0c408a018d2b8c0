// The boot ROM's UART side.
#include "SerialEndpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sdpsim {

// loop_ is declared last, so it is built after every member its lambdas touch, and it is started
// only at the end, once the descriptors are open.
SerialEndpoint::SerialEndpoint(BootRom& rom, SerialOptions options)
    : rom_(rom), options_(options), jitter_(options.seed),
      loop_([this] { return watched(); }, [this](int) { receive(); }) {
    masterFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (masterFd_ < 0 || grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0 ||
        ptsname_r(masterFd_, name, sizeof name) != 0) {
        // errno is saved first because close may overwrite it.
        int error = errno;
        if (masterFd_ >= 0) close(masterFd_);
        throw std::system_error(error, std::generic_category(), "pty");
    }
    slavePath_ = name;
    slaveFd_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slaveFd_ < 0) {
        int error = errno;
        close(masterFd_);
        throw std::system_error(error, std::generic_category(), slavePath_);
    }
    // The late sender runs only when some timing option is non-zero. send tells the two paths
    // apart by whether this thread is joinable.
    if (timed()) lateSender_ = std::thread([this] { sendLate(); });
    loop_.start();
}

SerialEndpoint::~SerialEndpoint() {
    unplug();
}

void SerialEndpoint::unplug() {
    // The loop stops first, so no receive can queue answers during teardown; answers still queued
    // are dropped. A second call, as from the destructor after unplug, finds both threads joined
    // and the descriptors at -1, and does nothing.
    loop_.stop();
    if (lateSender_.joinable()) {
        {
            std::lock_guard lock(lateMutex_);
            // stopping_ is set under lateMutex_, so sendLate cannot miss the notify between its
            // check and its wait.
            stopping_ = true;
        }
        lateChanged_.notify_all();
        lateSender_.join();
    }
    std::lock_guard lock(mutex_);
    if (slaveFd_ >= 0) close(slaveFd_);
    if (masterFd_ >= 0) close(masterFd_);
    slaveFd_ = masterFd_ = -1;
}

std::vector<int> SerialEndpoint::watched() {
    // While the ROM is not reading, the master is left out of the poll and the host's bytes wait
    // in the pty. IoLoop looks again every 20 ms.
    if (!rom_.reading()) return {};
    return {masterFd_};
}

void SerialEndpoint::receive() {
    uint8_t buffer[4096];
    const size_t asked = options_.lineRate
                             ? pacer_.allowance(simline::bitsPerSecond(masterFd_), sizeof buffer)
                             : sizeof buffer;
    ssize_t n = read(masterFd_, buffer, asked);
    pacer_.took(n > 0 ? static_cast<size_t>(n) : 0, asked);
    if (n <= 0) return;
    {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buffer, buffer + n);
    }
    const auto now = std::chrono::steady_clock::now();
    // The gap is measured between reads, not between bytes. With a 50 ms timeout, 3 stray bytes
    // followed 100 ms later by a 16-byte command are dropped, and the 16 bytes form the command.
    if (!command_.empty() && options_.commandTimeout.count() > 0 &&
        now - lastByte_ >= options_.commandTimeout)
        command_.clear();
    lastByte_ = now;
    std::span<const uint8_t> rest(buffer, static_cast<size_t>(n));
    while (!rest.empty()) {
        // Awaited data is checked again on each pass, so one 36-byte read of a WRITE_FILE with
        // count 4, its 4 data bytes and another command splits into 16, 4 and 16.
        if (uint32_t awaited = rom_.awaitedData()) {
            size_t take = std::min<size_t>(awaited, rest.size());
            send(rom_.onData(rest.first(take)));
            rest = rest.subspan(take);
            continue;
        }
        size_t take = std::min(kCommandBytes - command_.size(), rest.size());
        command_.insert(command_.end(), rest.begin(), rest.begin() + static_cast<long>(take));
        rest = rest.subspan(take);
        if (command_.size() == kCommandBytes) {
            send(rom_.onCommand(command_));
            command_.clear();
        }
    }
    // The pacer is told to wait only after any answers were handed on.
    pacer_.waitForLine();
}

bool SerialEndpoint::timed() const {
    return options_.answerLatency.count() > 0 || options_.latencyJitter.count() > 0 ||
           options_.replyGap.count() > 0;
}

std::chrono::milliseconds SerialEndpoint::nextLatency() {
    // answers_ counts every answer, so the first promptAnswers of them get no latency.
    if (answers_++ < options_.promptAnswers) return {};
    auto latency = options_.answerLatency;
    if (options_.latencyJitter.count() > 0)
        latency += std::chrono::milliseconds(
            std::uniform_int_distribution<long>(0, options_.latencyJitter.count())(jitter_));
    return latency;
}

void SerialEndpoint::send(const std::vector<Reply>& replies) {
    if (replies.empty()) return;
    if (!lateSender_.joinable()) {
        std::vector<uint8_t> bytes;
        for (const Reply& r : replies)
            bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
        // Without the late sender, all replies go out together in one write.
        return write(bytes);
    }
    {
        std::lock_guard lock(lateMutex_);
        // An adapter passes bytes on in the order it took them, however late.
        auto due = std::max(std::chrono::steady_clock::now() + nextLatency(), lastDue_);
        bool afterHabMode = false;
        for (const Reply& r : replies) {
            // Only a status directly after a HAB-mode word gets the gap. With latency 10 and gap
            // 5, the HAB-mode word is due at +10 and the status at +15, as two entries. Replies
            // due at the same time merge into one write.
            if (afterHabMode && r.kind == Reply::Kind::Status) due += options_.replyGap;
            if (!late_.empty() && late_.back().due == due)
                late_.back().bytes.insert(late_.back().bytes.end(), r.bytes.begin(), r.bytes.end());
            else
                late_.push_back({due, r.bytes});
            afterHabMode = r.kind == Reply::Kind::HabMode;
        }
        lastDue_ = due;
    }
    lateChanged_.notify_all();
}

void SerialEndpoint::sendLate() {
    simline::answerLikeHardware();
    std::unique_lock lock(lateMutex_);
    for (;;) {
        if (stopping_) return;
        if (late_.empty()) {
            // After a wakeup, spurious or real, the loop checks stopping_ and the queue again.
            lateChanged_.wait(lock);
            continue;
        }
        const auto due = late_.front().due;
        if (std::chrono::steady_clock::now() < due) {
            // A new answer or stopping_ wakes this early, and the loop re-checks.
            lateChanged_.wait_until(lock, due);
            continue;
        }
        std::vector<uint8_t> bytes = std::move(late_.front().bytes);
        late_.pop_front();
        // The lock is released for the write, so send can queue more answers meanwhile.
        lock.unlock();
        write(bytes);
        lock.lock();
    }
}

void SerialEndpoint::write(const std::vector<uint8_t>& bytes) {
    // A host that does not read loses bytes, as a UART without flow control would.
    if (::write(masterFd_, bytes.data(), bytes.size()) < 0) return;
}

std::vector<uint8_t> SerialEndpoint::received() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, taken under the lock that receive appends under.
    return received_;
}

} // namespace sdpsim
