// The poll loop and output queue shared by the simulator's endpoints.
#include "tfsim/PollingEndpoint.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tfsim {

namespace {

// Bytes taken per read; also bounds the drain before an orderly close.
constexpr size_t kReadChunk = 64 * 1024;
// drainInput stops once it has passed this many bytes, which is at most 16 full reads of
// kReadChunk.
constexpr size_t kDrainLimit = 1024 * 1024;

} // namespace

// The buffer is sized once and shared by readSome and drainInput, both of which run on the I/O
// thread.
PollingEndpoint::PollingEndpoint() : readBuffer_(kReadChunk) {
    // Each write adds to the eventfd counter and one read clears it. poll reports POLLIN while the
    // counter is nonzero, so many wakes fold into one.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

PollingEndpoint::~PollingEndpoint() {
    ::close(wakeFd_);
}

void PollingEndpoint::start(Listener& listener) {
    std::lock_guard lock(mutex_);
    // A second start() is ignored and keeps the first listener.
    if (started_) return;
    started_ = true;
    listener_ = &listener;
    thread_ = std::thread([this] { run(); });
}

void PollingEndpoint::stop() {
    {
        std::lock_guard lock(mutex_);
        // Stopping before start, or a second stop, does nothing.
        if (!started_ || stopping_) return;
        stopping_ = true;
    }
    wake();
    // The wake lets the loop see stopping_ at the top of its next pass and exit before the join.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    // Every waiter in disconnect() sees done and returns instead of waiting out its timeout.
    for (Item& item : queue_)
        if (item.close) item.close->done = true;
    queue_.clear();
    for (auto& t : aborts_)
        t->done = true;
    aborts_.clear();
    // With live_ at 0, a later disconnect() returns false at once.
    live_ = 0;
    changed_.notify_all();
}

void PollingEndpoint::wake() {
    uint64_t one = 1;
    // If the write fails because the counter is full, the counter is already nonzero, so poll
    // still wakes.
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

bool PollingEndpoint::onIoThread() {
    return ioThread_ == std::this_thread::get_id();
}

bool PollingEndpoint::send(ConnectionId connection, Write write) {
    return queueWrite(connection, std::move(write));
}

void PollingEndpoint::setReading(bool reading) {
    bool self;
    {
        std::lock_guard lock(mutex_);
        reading_ = reading;
        self = onIoThread();
    }
    wake();
    // Once stopped, nothing more is read: a test may write right after.
    if (!reading && !self) std::lock_guard gate(readGate_);
}

void PollingEndpoint::setReadPace(size_t bytes, std::chrono::milliseconds period) {
    {
        std::lock_guard lock(mutex_);
        paceBytes_ = bytes;
        pacePeriod_ = period;
    }
    // The wake makes the loop recompute its poll timeout with the new pace.
    wake();
}

void PollingEndpoint::setAccepting(bool accepting) {
    std::unique_lock lock(mutex_);
    accepting_ = accepting;
    const uint64_t asked = ++acceptAsked_;
    if (!started_) {
        // No I/O thread yet to hand this to.
        lock.unlock();
        // There is no loop yet to apply the setting or bump acceptApplied_, so the subclass
        // applies it directly.
        applyAcceptingBeforeStart(accepting);
        return;
    }
    const bool self = onIoThread();
    lock.unlock();
    wake();
    // On the I/O thread the loop applies the setting at its next pass; waiting here would block
    // that loop.
    if (self) return;
    lock.lock();
    // Because the counter only grows, a pass applying a later request also releases waiters on
    // earlier ones. A 5-second cap bounds the wait.
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return acceptApplied_ >= asked || stopping_; });
}

bool PollingEndpoint::disconnect(Disconnect how, std::chrono::milliseconds wait) {
    auto ticket = std::make_shared<Ticket>();
    std::unique_lock lock(mutex_);
    if (!started_ || stopping_ || live_ == 0) return false;
    // An abort is handled at the top of the next pass, ahead of queued output. An orderly close
    // waits in queue_ behind the writes queued before it.
    if (how == Disconnect::Abort)
        aborts_.push_back(ticket);
    else
        queue_.push_back(Item{{}, ticket});
    bool self = onIoThread();
    lock.unlock();
    wake();
    if (self) return true;
    lock.lock();
    changed_.wait_for(lock, wait, [&] { return ticket->done; });
    // On timeout the ticket stays queued and still runs later; this call just reports false.
    return ticket->done && ticket->ok;
}

void PollingEndpoint::finish(const std::shared_ptr<Ticket>& ticket, bool ok) {
    std::lock_guard lock(mutex_);
    ticket->done = true;
    ticket->ok = ok;
    changed_.notify_all();
}

void PollingEndpoint::beginConnection() {
    ConnectionId id;
    {
        std::lock_guard lock(mutex_);
        // Ids only grow, so output for an old connection never matches a later live_.
        id = ++lastId_;
        live_ = id;
    }
    listener_->onConnected(id);
}

void PollingEndpoint::endConnection(LinkEventKind why) {
    // A write cut mid-way is abandoned and not resumed on the next connection.
    active_.reset();
    ConnectionId id;
    std::vector<std::shared_ptr<Ticket>> orphans;
    {
        std::lock_guard lock(mutex_);
        id = live_;
        live_ = 0;
        // Orderly closes queued for the ended connection fail with ok false. The writes are
        // dropped so they never reach a later host.
        for (Item& item : queue_)
            if (item.close) orphans.push_back(item.close);
        queue_.clear();
    }
    // Each ticket is finished outside mutex_ because finish() takes it. The listener is also
    // called unlocked, as its contract requires.
    for (auto& t : orphans)
        finish(t, false);
    listener_->onDisconnected(id, why);
}

ssize_t PollingEndpoint::writeSome(const uint8_t* bytes, size_t size) {
    return ::write(connectionFd(), bytes, size);
}

void PollingEndpoint::deliver(ConnectionId id, std::span<const uint8_t> bytes) {
    listener_->onBytes(id, bytes);
}

void PollingEndpoint::readSome() {
    size_t size = readBuffer_.size();
    {
        std::lock_guard lock(mutex_);
        if (paceBytes_ > 0) {
            // For example, a pace of 10 bytes per 100 ms means each read takes at most 10 bytes,
            // and the loop holds off the next one for 100 ms.
            size = std::min(size, paceBytes_);
            nextReadAt_ = std::chrono::steady_clock::now() + pacePeriod_;
        }
    }
    ssize_t n = ::read(connectionFd(), readBuffer_.data(), size);
    if (n > 0) {
        ConnectionId id;
        {
            std::lock_guard lock(mutex_);
            // The id is read per read, so the bytes are labelled with the connection live right
            // now.
            id = live_;
        }
        deliver(id, std::span(readBuffer_.data(), static_cast<size_t>(n)));
    } else if (n == 0) {
        peerGone(LinkEventKind::PeerClosed);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        peerGone(LinkEventKind::PeerReset);
    }
}

void PollingEndpoint::drainInput() {
    std::unique_lock gate(readGate_);
    bool reading;
    ConnectionId id;
    {
        std::lock_guard lock(mutex_);
        reading = reading_;
        id = live_;
    }
    // Bytes are delivered only while reading. The loop stops at the first read that returns no
    // bytes or an error, or after kDrainLimit bytes.
    for (size_t drained = 0; reading && connectionFd() >= 0 && drained < kDrainLimit;) {
        ssize_t n = ::read(connectionFd(), readBuffer_.data(), readBuffer_.size());
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
        deliver(id, std::span(readBuffer_.data(), static_cast<size_t>(n)));
    }
}

std::optional<std::chrono::milliseconds> PollingEndpoint::pumpOutput(bool& wantWritable) {
    using namespace std::chrono;
    for (;;) {
        if (connectionFd() < 0) return std::nullopt;
        if (!active_) {
            Item item;
            {
                std::lock_guard lock(mutex_);
                // An empty queue with no active write means there is nothing to send and no
                // timeout.
                if (queue_.empty()) return std::nullopt;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            if (item.close) {
                // The close reaches the front only after every earlier write has left in full,
                // since active_ is empty here.
                closeOrderly(item.close);
                return std::nullopt;
            }
            active_ = Active{std::move(item.write)};
        }
        Active& a = *active_;
        const auto& pauses = a.write.pauses;
        const auto now = steady_clock::now();
        // The remaining pause time is rounded up so poll does not wake just before the pause ends.
        if (now < a.resumeAt) return ceil<milliseconds>(a.resumeAt - now);
        // For example, 10 bytes with a pause of {4, 50 ms} send bytes 0 to 3, wait 50 ms, then
        // send 4 to 9. A pause at offset 0 waits before the first byte.
        if (a.nextPause < pauses.size() && pauses[a.nextPause].offset <= a.offset) {
            a.resumeAt = now + pauses[a.nextPause].duration;
            ++a.nextPause;
            continue;
        }
        const size_t size = a.write.bytes.size();
        if (a.offset >= size) {
            active_.reset();
            continue;
        }
        size_t end = size;
        // Each write is capped at the next pause offset so the pause falls exactly there.
        if (a.nextPause < pauses.size()) end = std::min(end, pauses[a.nextPause].offset);
        ssize_t n = writeSome(a.write.bytes.data() + a.offset, end - a.offset);
        if (n > 0) {
            a.offset += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wantWritable = true;
            return std::nullopt;
        } else if (n == 0 || errno != EINTR) {
            peerGone(LinkEventKind::PeerReset);
            return std::nullopt;
        }
    }
}

void PollingEndpoint::run() {
    {
        std::lock_guard lock(mutex_);
        ioThread_ = std::this_thread::get_id();
    }
    for (;;) {
        std::vector<std::shared_ptr<Ticket>> aborts;
        bool reading, accepting, paced;
        uint64_t acceptAsked;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            // Swapping takes every abort queued so far in one step.
            aborts.swap(aborts_);
            reading = reading_;
            paced = paceBytes_ > 0;
            accepting = accepting_;
            acceptAsked = acceptAsked_;
        }
        if (!aborts.empty()) {
            const bool had = connectionFd() >= 0;
            if (had) abortConnection();
            for (auto& t : aborts)
                finish(t, had);
        }
        applyAccepting(accepting);
        {
            std::lock_guard lock(mutex_);
            // This is published after applyAccepting so waiters in setAccepting return only once
            // the change is in effect.
            acceptApplied_ = acceptAsked;
            changed_.notify_all();
        }

        bool wantWritable = false;
        auto timeout = pumpOutput(wantWritable);
        if (auto due = timer()) {
            // Negative time to an overdue timer is clamped to 0 so poll returns at once.
            auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(*due - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero()));
            timeout = timeout ? std::min(*timeout, untilDue) : untilDue;
        }
        // A paced reader leaves the bytes, and a hang-up after them, in the transport until its
        // next read is due.
        bool heldBack = false;
        if (reading && paced) {
            const auto now = std::chrono::steady_clock::now();
            if (now < nextReadAt_) {
                heldBack = true;
                auto untilRead = std::chrono::ceil<std::chrono::milliseconds>(nextReadAt_ - now);
                timeout = timeout ? std::min(*timeout, untilRead) : untilRead;
            }
        }

        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeFd_, POLLIN, 0};
        int connSlot = -1, watchSlot = -1;
        if (connectionFd() >= 0) {
            // POLLIN is asked for only when reading and a read is due. POLLOUT is asked for only
            // when a write would block.
            short events = static_cast<short>((reading && !heldBack ? POLLIN : 0) |
                                              (wantWritable ? POLLOUT : 0));
            connSlot = static_cast<int>(count);
            // poll ignores a negative fd, so while held back even a hang-up does not wake the loop
            // until the read is due.
            fds[count++] = {heldBack && !wantWritable ? -1 : connectionFd(), events, 0};
        }
        if (watchFd() >= 0) {
            watchSlot = static_cast<int>(count);
            fds[count++] = {watchFd(), POLLIN, 0};
        }
        // Waits are capped at 60 s, after which the loop simply goes around again; -1 waits for a
        // wake or an event.
        int ms = timeout ? static_cast<int>(
                               std::min<std::chrono::milliseconds::rep>(timeout->count(), 60'000))
                         : -1;
        int r = ::poll(fds, count, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "tfsim: poll: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            // Reading clears the eventfd counter so the next poll blocks again.
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
        }
        if (connSlot >= 0) {
            short ev = fds[connSlot].revents;
            std::unique_lock gate(readGate_);
            {
                std::lock_guard lock(mutex_);
                // reading_ is reread under the gate so a setReading(false) that returned just
                // before is honoured.
                reading = reading_;
            }
            if (heldBack) {
                // Read once due.
            } else if (reading && (ev & (POLLIN | POLLERR | POLLHUP)))
                readSome();
            else if (ev & (POLLERR | POLLHUP))
                peerHungUp();
        }
        if (watchSlot >= 0 && (fds[watchSlot].revents & POLLIN)) onWatchReady();
        // The timer is checked after poll because the timeout may have been cut short by its due
        // time.
        if (auto due = timer(); due && std::chrono::steady_clock::now() >= *due) onTimer();
    }
}

} // namespace tfsim
