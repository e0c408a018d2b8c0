// The libusb-1.0 functions, with the signatures of <libusb-1.0/libusb.h>: contexts,
// device lists, descriptors and handles as libusb keeps them, each request handed to
// the simulated bus for the plug-in it was made for.
#include "fakeusb_libusb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "fakeusb_channel.h"

using fakeusb::Presentation;
using fakeusb::SessionPtr;
namespace bus = fakeusb::bus;

namespace {
struct AsyncTransfer;
}

struct libusb_context {
    libusb_context() = default;
    ~libusb_context() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    libusb_context(const libusb_context&) = delete;
    libusb_context& operator=(const libusb_context&) = delete;
    bool isDefault = false;
    int defaultRefs = 0;
    // Asynchronous transfers that have ended, for the next event handling to complete.
    std::deque<AsyncTransfer*> ended;
    std::condition_variable endings;
    // Event handling: one thread at a time, as libusb's event lock allows. `endings` is also
    // signalled when a thread stops handling and when a handling has run callbacks, which
    // `completions` counts: what libusb_wait_for_event returns on.
    bool handling = false;
    uint64_t completions = 0;
    // In-flight transfers that end as soon as their descriptor is readable: the event
    // handling polls those descriptors and runs them itself, as libusb reaps what the
    // kernel completed, with no thread in between. Only the handling thread removes any.
    std::vector<AsyncTransfer*> parked;
    // Wakes a handling's poll for a transfer parked or ended meanwhile.
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // OUT transfers of one endpoint of one claim, in the order submitted: a host controller
    // runs an endpoint's queue in order, so a transfer runs only at its head.
    std::map<std::pair<const void*, unsigned char>, std::deque<AsyncTransfer*>> outQueues;
    // Device objects stay the same while a device stays plugged in, as libusb's do.
    std::map<std::pair<const fakeusb_device*, unsigned>, libusb_device*> devices;
};

struct libusb_device {
    libusb_context* ctx;
    Presentation presented;
    libusb_device_descriptor descriptor;
    int refs = 1;
};

struct libusb_device_handle {
    libusb_device* device;
    SessionPtr session; // set while the vendor interface is claimed
};

namespace {

// An asynchronous transfer's own side. A submission runs as a synchronous bus transfer,
// which a cancel ends early: at once when its bytes have arrived, in the event handling when
// they arrive (parked), or else on a worker of its own. In flight from its submission until an
// event handling has run its callback.
struct AsyncTransfer {
    libusb_transfer* transfer = nullptr;
    libusb_context* ctx = nullptr; // the submission's
    bool inFlight = false;
    bool cancelling = false;
    bool submitted = false; // a submission for the worker to run
    bool quit = false;
    // Its callback is running: a free from inside it is finished once the callback returns.
    bool inCallback = false;
    bool freeAfterCallback = false;
    int result = 0; // the bus's, once ended
    int moved = 0;
    std::chrono::steady_clock::time_point since; // the submission: its time-out counts from here
    // An OUT one's place in its endpoint's queue (ctx->outQueues), while it has one.
    bool queued = false;
    std::pair<const void*, unsigned char> queueKey;
    // A parked one's descriptor, kept open by `watch`.
    int fd = -1;
    std::shared_ptr<const void> watch;
    Presentation presented;
    SessionPtr session;
    fakeusb::Cancel cancel;
    std::condition_variable wake;
    std::thread worker;
};

// The objects handed out, so that calls with stale or foreign pointers are caught.
struct Objects {
    std::mutex mutex; // taken before the bus's, never inside it
    std::set<libusb_context*> contexts;
    std::set<libusb_device*> devices;
    std::set<libusb_device_handle*> handles;
    std::set<libusb_device**> lists;
    std::map<libusb_config_descriptor*, std::unique_ptr<fakeusb::ConfigDescriptor>> configs;
    std::map<libusb_transfer*, AsyncTransfer*> transfers;
    libusb_context* defaultContext = nullptr;
    fakeusb::Fault initFault;
    unsigned inits = 0, exits = 0, exitsWithOpenHandles = 0;
};

// Never destroyed, like the bus: a preloaded program may call in during its exit.
Objects& objects() {
    static Objects* o = new Objects;
    return *o;
}

using Lock = std::unique_lock<std::mutex>;

Lock locked() {
    return Lock(objects().mutex);
}

// The way in for every entry point that sees the bus: the first one in the process
// also takes in what a parent configured through the control channel.
Lock enter() {
    fakeusb::startChannelOnce();
    return locked();
}

libusb_context* resolve(libusb_context* ctx) {
    return ctx ? ctx : objects().defaultContext;
}

bool knownHandle(libusb_device_handle* h, const char* what) {
    if (h && objects().handles.count(h)) return true;
    fakeusb::misuse("%s on an unknown or closed handle %p", what, static_cast<void*>(h));
    return false;
}

// libusb_exit frees what a handle of the context uses: past it, the handle is only for
// libusb_close (which the fake still lets clean up, flagged).
bool liveHandle(libusb_device_handle* h, const char* what) {
    if (!knownHandle(h, what)) return false;
    if (h->device->ctx) return true;
    fakeusb::misuse("%s on a handle whose context was exited", what);
    return false;
}

bool knownDevice(libusb_device* d, const char* what) {
    if (d && objects().devices.count(d)) return true;
    fakeusb::misuse("%s on an unknown or freed device %p", what, static_cast<void*>(d));
    return false;
}

void unrefLocked(libusb_device* d) {
    if (--d->refs > 0) return;
    if (objects().contexts.count(d->ctx))
        d->ctx->devices.erase({d->presented.device.get(), d->presented.generation});
    objects().devices.erase(d);
    delete d;
}

libusb_device* deviceObjectLocked(libusb_context* ctx, const Presentation& p) {
    const auto key =
        std::make_pair(static_cast<const fakeusb_device*>(p.device.get()), p.generation);
    auto it = ctx->devices.find(key);
    if (it != ctx->devices.end()) {
        ++it->second->refs;
        return it->second;
    }
    auto* obj = new libusb_device{ctx, p, fakeusb::deviceDescriptor(*p.config)};
    ctx->devices[key] = obj;
    objects().devices.insert(obj);
    return obj;
}

int handleEvents(libusb_context* ctx, std::chrono::microseconds wait, int* completed, bool checked);
void destroyTransfer(AsyncTransfer* t);

// Left in a transfer's status and length after its callback: libusb makes no promise there.
constexpr int POISONED_STATUS = 7; // no status of libusb.h, and in the enum's range
constexpr int POISONED_LENGTH = -0x5A5A;

} // namespace

extern "C" {
static void LIBUSB_CALL syncTransferDone(libusb_transfer* transfer);
}

namespace {

// What a synchronous transfer's callback leaves for it: libusb.h keeps a transfer's status
// and length for its callback alone.
struct SyncEnd {
    int completed = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int moved = 0;
};

int syncResult(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_ERROR:
    default:
        return LIBUSB_ERROR_IO;
    }
}

// As libusb's synchronous transfers are: an asynchronous one, then handling the context's
// events until its callback has run. Whichever thread handles events when it ends runs
// that callback; while another does (a link's reader waiting for input), this thread waits
// for it to complete something or stop handling, and looks again.
int transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
             int* actual, unsigned int timeout, unsigned char type) {
    if (actual) *actual = 0;
    libusb_context* ctx = nullptr;
    {
        Lock lock = enter();
        if (!liveHandle(h, "bulk transfer")) return LIBUSB_ERROR_INVALID_PARAM;
        ctx = h->device->ctx;
    }
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return LIBUSB_ERROR_NO_MEM;
    SyncEnd end;
    libusb_fill_bulk_transfer(t, h, endpoint, data, length, syncTransferDone, &end, timeout);
    t->type = type;
    int rc = libusb_submit_transfer(t);
    if (rc < 0) {
        libusb_free_transfer(t);
        return rc;
    }
    while (!__atomic_load_n(&end.completed, __ATOMIC_ACQUIRE)) {
        rc = libusb_handle_events_completed(ctx, &end.completed);
        if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(t);
    }
    if (actual) *actual = end.moved;
    libusb_free_transfer(t);
    return syncResult(end.status);
}

} // namespace

namespace fakeusb::abi {

Counts counts() {
    Lock lock = locked();
    const Objects& o = objects();
    return {o.inits,
            o.exits,
            static_cast<unsigned>(o.contexts.size()),
            static_cast<unsigned>(o.handles.size()),
            static_cast<unsigned>(o.lists.size()),
            static_cast<unsigned>(o.configs.size()),
            o.exitsWithOpenHandles,
            static_cast<unsigned>(o.transfers.size())};
}

void failInit(Fault fault) {
    Lock lock = locked();
    objects().initFault = fault;
}

void resetCounts() {
    Lock lock = locked();
    objects().initFault = {};
    objects().inits = objects().exits = objects().exitsWithOpenHandles = 0;
}

} // namespace fakeusb::abi

namespace {

int transferStatus(int result) {
    switch (result) {
    case 0:
        return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT:
        return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_INTERRUPTED:
        return LIBUSB_TRANSFER_CANCELLED;
    case LIBUSB_ERROR_PIPE:
        return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE:
        return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW:
        return LIBUSB_TRANSFER_OVERFLOW;
    default:
        return LIBUSB_TRANSFER_ERROR;
    }
}

void wakeHandling(libusb_context* c) {
    const uint64_t one = 1;
    if (c->handling && ::write(c->wakeFd, &one, sizeof one) < 0) {
    }
}

// Takes an OUT transfer out of its endpoint's queue and lets the next one run.
void leaveQueue(AsyncTransfer* t) {
    if (!t->queued) return;
    t->queued = false;
    auto it = t->ctx->outQueues.find(t->queueKey);
    if (it == t->ctx->outQueues.end()) return;
    std::deque<AsyncTransfer*>& queue = it->second;
    queue.erase(std::find(queue.begin(), queue.end(), t));
    if (queue.empty())
        t->ctx->outQueues.erase(it);
    else
        queue.front()->wake.notify_all();
}

bool atQueueHead(const AsyncTransfer* t) {
    if (!t->queued) return true;
    auto it = t->ctx->outQueues.find(t->queueKey);
    return it == t->ctx->outQueues.end() || it->second.front() == t;
}

// Queues a transfer's end for the context's event handling.
void endTransfer(AsyncTransfer* t, int result, int moved) {
    leaveQueue(t);
    t->result = result;
    t->moved = moved;
    t->session.reset();
    t->watch.reset();
    t->ctx->ended.push_back(t);
    t->ctx->endings.notify_all();
    wakeHandling(t->ctx);
}

// Runs a submission as a bus transfer, with the lock let go meanwhile, and queues its end
// for the context's event handling; the callback is never run here.
void runOnBus(AsyncTransfer* t, Lock& lock) {
    libusb_transfer* u = t->transfer;
    const Presentation presented = t->presented;
    const SessionPtr session = t->session;
    lock.unlock();
    int moved = 0;
    const int result = bus::transfer(presented, session.get(), u->endpoint, u->buffer, u->length,
                                     &moved, u->timeout, &t->cancel, &t->since);
    lock.lock();
    endTransfer(t, result, moved);
}

// A transfer that may have to wait: its own worker runs each submission.
void runTransfers(AsyncTransfer* t) {
    Lock lock = locked();
    for (;;) {
        t->wake.wait(lock, [t] { return t->submitted || t->quit; });
        if (t->quit) return;
        t->submitted = false;
        // Behind the OUT transfers submitted before it; a cancel meanwhile ends it unsent. Its
        // time-out runs from its submission, as libusb's timer does, so one queued behind a
        // stalled transfer times out too, unsent: the bus finds it expired and logs it.
        auto turn = [t] { return atQueueHead(t) || t->cancel.requested.load(); };
        const unsigned timeout = t->transfer->timeout;
        if (timeout > 0)
            t->wake.wait_until(lock, t->since + std::chrono::milliseconds(timeout), turn);
        else
            t->wake.wait(lock, turn);
        if (!atQueueHead(t) && t->cancel.requested.load()) {
            endTransfer(t, LIBUSB_ERROR_INTERRUPTED, 0);
            continue;
        }
        runOnBus(t, lock);
    }
}

// Runs, on the handling thread, every parked transfer whose descriptor is readable now or
// whose cancel or time-out is due: what one poll of libusb's reaps together with whatever
// else woke it.
void reapReady(libusb_context* c, Lock& lock) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        AsyncTransfer* due = nullptr;
        for (AsyncTransfer* t : c->parked) {
            const unsigned timeout = t->transfer->timeout;
            pollfd arrived{t->fd, POLLIN, 0};
            if (t->cancel.requested.load() ||
                (timeout > 0 && t->since + std::chrono::milliseconds(timeout) <= now) ||
                ::poll(&arrived, 1, 0) > 0) {
                due = t;
                break;
            }
        }
        if (!due) return;
        c->parked.erase(std::find(c->parked.begin(), c->parked.end(), due));
        runOnBus(due, lock);
    }
}

// The handling thread's wait, until a transfer has ended or the deadline: a parked transfer
// is run here once its descriptor is readable, its cancel requested or its time-out up.
void awaitEnds(libusb_context* c, Lock& lock, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    std::vector<pollfd> fds;
    while (c->ended.empty()) {
        const auto now = Clock::now();
        auto until = deadline;
        AsyncTransfer* due = nullptr;
        fds.assign(1, pollfd{c->wakeFd, POLLIN, 0});
        for (AsyncTransfer* t : c->parked) {
            const unsigned timeout = t->transfer->timeout;
            const auto end = t->since + std::chrono::milliseconds(timeout);
            if (t->cancel.requested.load() || (timeout > 0 && end <= now)) {
                due = t;
                break;
            }
            if (timeout > 0) until = std::min(until, end);
            fds.push_back(pollfd{t->fd, POLLIN, 0});
            fds.push_back(pollfd{t->cancel.fd, POLLIN, 0});
        }
        if (!due) {
            // Polled at least once: a handling with a zero time-out reaps what has arrived.
            const auto ms = std::max<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0);
            lock.unlock();
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
            uint64_t count = 0;
            if (ready > 0 && fds[0].revents && ::read(c->wakeFd, &count, sizeof count) < 0) {
            }
            lock.lock();
            // Parked transfers are only appended meanwhile: the indices still hold.
            for (size_t i = 1; ready > 0 && i < fds.size() && !due; ++i)
                if (fds[i].revents) due = c->parked[(i - 1) / 2];
            if (!due && Clock::now() >= deadline) return;
            if (!due) continue;
        }
        c->parked.erase(std::find(c->parked.begin(), c->parked.end(), due));
        runOnBus(due, lock);
    }
    reapReady(c, lock);
}

// One event handling: completes the transfers of the context that have ended, waiting up to
// `wait` for one. While another thread handles events this waits as libusb_wait_for_event
// does, until that thread has completed a transfer (anybody's) or stopped handling, and
// returns for the caller to look at `completed` again.
int handleEvents(libusb_context* ctx, std::chrono::microseconds wait, int* completed,
                 bool checked) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    libusb_context* c = nullptr;
    {
        Lock lock = enter();
        c = resolve(ctx);
        if (!c || !objects().contexts.count(c)) {
            if (checked) fakeusb::misuse("libusb_handle_events without a live context");
            return LIBUSB_ERROR_INVALID_PARAM;
        }
    }
    Lock lock = locked();
    // libusb reads the flag under its event-waiters lock, which a handler takes only after its
    // callbacks: a callback on another thread may be setting it now.
    if (completed && __atomic_load_n(completed, __ATOMIC_ACQUIRE)) return 0;
    // A handling that may not wait finds nothing to do while another thread handles events,
    // or while nothing has ended or waits to be reaped: it returns without touching the waiters, as
    // libusb's poll with a zero time-out does.
    if (wait.count() == 0 && (c->handling || (c->ended.empty() && c->parked.empty()))) return 0;
    if (c->handling) {
        const uint64_t seen = c->completions;
        c->endings.wait_until(lock, deadline,
                              [c, seen] { return !c->handling || c->completions != seen; });
        return 0;
    }
    c->handling = true;
    awaitEnds(c, lock, deadline);
    std::deque<AsyncTransfer*> ended;
    ended.swap(c->ended);
    for (AsyncTransfer* t : ended) {
        t->inFlight = false;
        t->cancelling = false;
        t->inCallback = true;
        t->transfer->status = static_cast<libusb_transfer_status>(transferStatus(t->result));
        t->transfer->actual_length = t->moved;
    }
    lock.unlock();
    // The callbacks may submit, cancel or free: no lock of the objects is held.
    for (AsyncTransfer* t : ended)
        t->transfer->callback(t->transfer);
    lock.lock();
    for (AsyncTransfer* t : ended) {
        t->inCallback = false;
        if (t->freeAfterCallback) {
            lock.unlock();
            destroyTransfer(t);
            lock.lock();
            continue;
        }
        // libusb.h: status and actual_length are only for use within the callback. What a
        // caller reads afterwards is garbage, unless the callback submitted it again.
        if (!t->inFlight) {
            t->transfer->status = static_cast<libusb_transfer_status>(POISONED_STATUS);
            t->transfer->actual_length = POISONED_LENGTH;
        }
    }
    c->handling = false;
    c->completions += ended.size();
    c->endings.notify_all();
    return 0;
}

// Outside the objects' lock: the worker may be waiting for it.
void destroyTransfer(AsyncTransfer* t) {
    if (t->worker.joinable()) t->worker.join();
    libusb_transfer* transfer = t->transfer;
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
    delete t;
}

AsyncTransfer* knownTransfer(libusb_transfer* transfer, const char* what) {
    auto it = objects().transfers.find(transfer);
    if (it != objects().transfers.end()) return it->second;
    fakeusb::misuse("%s of a transfer not from libusb_alloc_transfer (%p)", what,
                    static_cast<void*>(transfer));
    return nullptr;
}

} // namespace

extern "C" {

int libusb_init(libusb_context** ctx) {
    Lock lock = enter();
    Objects& o = objects();
    ++o.inits;
    if (int e = o.initFault.take()) return e;
    if (!ctx) {
        if (!o.defaultContext) {
            o.defaultContext = new libusb_context;
            o.defaultContext->isDefault = true;
            o.contexts.insert(o.defaultContext);
        }
        ++o.defaultContext->defaultRefs;
        return 0;
    }
    auto* c = new libusb_context;
    o.contexts.insert(c);
    *ctx = c;
    return 0;
}

void libusb_exit(libusb_context* ctx) {
    Lock lock = enter();
    Objects& o = objects();
    ++o.exits;
    libusb_context* c = resolve(ctx);
    if (!c || !o.contexts.count(c)) {
        fakeusb::misuse("libusb_exit of an unknown context %p", static_cast<void*>(ctx));
        return;
    }
    if (c->isDefault && --c->defaultRefs > 0) return;
    if (std::any_of(o.handles.begin(), o.handles.end(),
                    [c](libusb_device_handle* h) { return h->device->ctx == c; })) {
        ++o.exitsWithOpenHandles;
        fakeusb::misuse("libusb_exit with a device handle still open");
    }
    if (std::any_of(o.transfers.begin(), o.transfers.end(),
                    [c](const auto& t) { return t.second->inFlight && t.second->ctx == c; })) {
        // Their completions would land in a freed context: it is kept, leaked.
        fakeusb::misuse("libusb_exit with a transfer still in flight");
        return;
    }
    // Device objects still referenced outlive the context, detached from it.
    for (auto& [key, obj] : c->devices)
        obj->ctx = nullptr;
    o.contexts.erase(c);
    if (c == o.defaultContext) o.defaultContext = nullptr;
    delete c;
}

int libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return 0;
}

const struct libusb_version* libusb_get_version(void) {
    static const libusb_version v{1, 0, 26, 0, "", "fakeusb"};
    return &v;
}

int libusb_has_capability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_CAPABILITY;
}

const char* libusb_error_name(int errcode) {
    switch (errcode) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    // Transfer statuses share the function in libusb.
    case LIBUSB_TRANSFER_ERROR:
        return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED:
        return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL:
        return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "LIBUSB_TRANSFER_OVERFLOW";
    default:
        return "**UNKNOWN**";
    }
}

int libusb_setlocale(const char* locale) {
    return locale && std::strncmp(locale, "en", 2) == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

const char* libusb_strerror(int errcode) {
    switch (errcode) {
    case LIBUSB_SUCCESS:
        return "Success";
    case LIBUSB_ERROR_IO:
        return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
        return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
        return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
        return "Entity not found";
    case LIBUSB_ERROR_BUSY:
        return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
        return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
        return "Overflow";
    case LIBUSB_ERROR_PIPE:
        return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
        return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
        return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "Operation not supported or unimplemented on this platform";
    default:
        return "Other error";
    }
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    Lock lock = enter();
    libusb_context* c = resolve(ctx);
    if (!c || !objects().contexts.count(c)) {
        fakeusb::misuse("libusb_get_device_list without a live context");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (!list) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> found;
    for (const Presentation& p : bus::plugged())
        found.push_back(deviceObjectLocked(c, p));
    auto** out = new libusb_device*[found.size() + 1];
    std::copy(found.begin(), found.end(), out);
    out[found.size()] = nullptr;
    objects().lists.insert(out);
    *list = out;
    return static_cast<ssize_t>(found.size());
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    Lock lock = enter();
    if (!objects().lists.erase(list)) {
        fakeusb::misuse("libusb_free_device_list of an unknown list");
        return;
    }
    if (unref_devices)
        for (libusb_device** p = list; *p; ++p)
            unrefLocked(*p);
    delete[] list;
}

libusb_device* libusb_ref_device(libusb_device* dev) {
    Lock lock = enter();
    if (knownDevice(dev, "libusb_ref_device")) ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device* dev) {
    if (!dev) return;
    Lock lock = enter();
    if (knownDevice(dev, "libusb_unref_device")) unrefLocked(dev);
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    Lock lock = enter();
    if (!knownDevice(dev, "libusb_get_device_descriptor") || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (int e = bus::call(dev->presented, FAKEUSB_OP_DEVICE_DESCRIPTOR, false)) return e;
    *desc = dev->descriptor;
    return 0;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                 struct libusb_config_descriptor** config) {
    Lock lock = enter();
    if (!knownDevice(dev, "libusb_get_config_descriptor") || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (int e = bus::call(dev->presented, FAKEUSB_OP_CONFIG_DESCRIPTOR, false)) return e;
    if (config_index >= dev->descriptor.bNumConfigurations) return LIBUSB_ERROR_NOT_FOUND;
    auto block = fakeusb::configDescriptor(*dev->presented.config);
    *config = &block->config;
    objects().configs[*config] = std::move(block);
    return 0;
}

int libusb_get_active_config_descriptor(libusb_device* dev,
                                        struct libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

int libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t bConfigurationValue,
                                          struct libusb_config_descriptor** config) {
    return bConfigurationValue == 1 ? libusb_get_config_descriptor(dev, 0, config)
                                    : LIBUSB_ERROR_NOT_FOUND;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (!config) return;
    Lock lock = enter();
    if (!objects().configs.erase(config))
        fakeusb::misuse("libusb_free_config_descriptor of an unknown descriptor");
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    Lock lock = enter();
    return knownDevice(dev, "libusb_get_bus_number") ? 1 : 0;
}

uint8_t libusb_get_port_number(libusb_device* dev) {
    Lock lock = enter();
    return knownDevice(dev, "libusb_get_port_number") ? dev->presented.address : 0;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    Lock lock = enter();
    if (!knownDevice(dev, "libusb_get_port_numbers") || port_numbers_len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    port_numbers[0] = dev->presented.address;
    return 1;
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    Lock lock = enter();
    return knownDevice(dev, "libusb_get_device_address") ? dev->presented.address : 0;
}

int libusb_get_device_speed(libusb_device*) {
    return LIBUSB_SPEED_HIGH;
}

int libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
    Lock lock = enter();
    if (!knownDevice(dev, "libusb_get_max_packet_size")) return LIBUSB_ERROR_OTHER;
    return fakeusb::maxPacketSize(*dev->presented.config, endpoint);
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    Lock lock = enter();
    if (!knownDevice(dev, "libusb_open") || !dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
    if (int e = bus::call(dev->presented, FAKEUSB_OP_OPEN, true)) return e;
    ++dev->refs;
    auto* h = new libusb_device_handle{dev, nullptr};
    objects().handles.insert(h);
    *dev_handle = h;
    return 0;
}

void libusb_close(libusb_device_handle* dev_handle) {
    if (!dev_handle) return;
    Lock lock = enter();
    if (!knownHandle(dev_handle, "libusb_close")) return;
    if (!dev_handle->device->ctx) fakeusb::misuse("libusb_close after its context was exited");
    if (std::any_of(objects().transfers.begin(), objects().transfers.end(), [&](const auto& t) {
            return t.second->inFlight && t.second->transfer->dev_handle == dev_handle;
        }))
        fakeusb::misuse("libusb_close with a transfer of the handle still in flight");
    bus::close(dev_handle->device->presented, dev_handle->session);
    objects().handles.erase(dev_handle);
    unrefLocked(dev_handle->device);
    delete dev_handle;
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
    Lock lock = enter();
    return knownHandle(dev_handle, "libusb_get_device") ? dev_handle->device : nullptr;
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                      uint16_t product_id) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
    libusb_device_handle* h = nullptr;
    for (libusb_device** p = list; *p && !h; ++p) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(*p, &desc) == 0 && desc.idVendor == vendor_id &&
            desc.idProduct == product_id && libusb_open(*p, &h) != 0)
            h = nullptr;
    }
    libusb_free_device_list(list, 1);
    return h;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    Lock lock = enter();
    if (!liveHandle(dev_handle, "libusb_get_string_descriptor_ascii") || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const Presentation& p = dev_handle->device->presented;
    if (int e = bus::call(p, FAKEUSB_OP_STRING_DESCRIPTOR, true)) return e;
    if (desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM; // the language table
    const std::optional<std::string> text = fakeusb::stringDescriptor(*p.config, desc_index);
    if (!text) return LIBUSB_ERROR_PIPE; // a device stalls a request for a string it lacks
    const size_t n = std::min(text->size(), static_cast<size_t>(length) - 1);
    for (size_t i = 0; i < n; ++i) {
        const auto ch = static_cast<unsigned char>((*text)[i]);
        data[i] = ch < 0x80 ? ch : '?';
    }
    data[n] = 0;
    return static_cast<int>(n);
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    SessionPtr fresh;
    {
        Lock lock = enter();
        if (!liveHandle(dev_handle, "libusb_claim_interface")) return LIBUSB_ERROR_INVALID_PARAM;
        const bool claimed = dev_handle->session != nullptr;
        if (int e =
                bus::claim(dev_handle->device->presented, interface_number, dev_handle->session))
            return e;
        if (!claimed) fresh = dev_handle->session;
    }
    // Connecting may take a while; a release or close meanwhile ends the session.
    if (fresh) bus::connect(fresh);
    return 0;
}

int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    Lock lock = enter();
    if (!liveHandle(dev_handle, "libusb_release_interface")) return LIBUSB_ERROR_INVALID_PARAM;
    // usbfs kills the interface's pending URBs on release: what was not sent yet never is, and
    // the callbacks report the cancel in the event handling as usual.
    for (const auto& [transfer, t] : objects().transfers) {
        if (!t->inFlight || t->cancelling || transfer->dev_handle != dev_handle) continue;
        t->cancelling = true;
        t->cancel.request();
        t->wake.notify_all();
    }
    return bus::release(dev_handle->device->presented, interface_number, dev_handle->session);
}

int libusb_clear_halt(libusb_device_handle* dev_handle, unsigned char endpoint) {
    Lock lock = enter();
    if (!liveHandle(dev_handle, "libusb_clear_halt")) return LIBUSB_ERROR_INVALID_PARAM;
    return bus::clearHalt(dev_handle->device->presented, endpoint);
}

int libusb_kernel_driver_active(libusb_device_handle* dev_handle, int) {
    Lock lock = enter();
    return knownHandle(dev_handle, "libusb_kernel_driver_active") ? 0 : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int) {
    Lock lock = enter();
    return knownHandle(dev_handle, "libusb_detach_kernel_driver") ? LIBUSB_ERROR_NOT_FOUND
                                                                  : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_attach_kernel_driver(libusb_device_handle* dev_handle, int) {
    Lock lock = enter();
    return knownHandle(dev_handle, "libusb_attach_kernel_driver") ? LIBUSB_ERROR_NOT_FOUND
                                                                  : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* dev_handle, int) {
    Lock lock = enter();
    return knownHandle(dev_handle, "libusb_set_auto_detach_kernel_driver")
               ? 0
               : LIBUSB_ERROR_INVALID_PARAM;
}

static void LIBUSB_CALL syncTransferDone(libusb_transfer* transfer) {
    auto* end = static_cast<SyncEnd*>(transfer->user_data);
    end->status = transfer->status;
    end->moved = transfer->actual_length;
    __atomic_store_n(&end->completed, 1, __ATOMIC_RELEASE);
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length,
                         unsigned int timeout) {
    return transfer(dev_handle, endpoint, data, length, actual_length, timeout,
                    LIBUSB_TRANSFER_TYPE_BULK);
}

// The product moves its stream over bulk_transfer only; on Linux an
// interrupt endpoint takes the same synchronous call.
int libusb_interrupt_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                              unsigned char* data, int length, int* actual_length,
                              unsigned int timeout) {
    return transfer(dev_handle, endpoint, data, length, actual_length, timeout,
                    LIBUSB_TRANSFER_TYPE_INTERRUPT);
}

// Present so that, preloaded, a control request never reaches the real
// library with one of our handles.
int libusb_control_transfer(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t,
                            unsigned char*, uint16_t, unsigned int) {
    fakeusb::misuse("libusb_control_transfer is not simulated");
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// Asynchronous transfers: bulk and interrupt only. A transfer ends on the bus in its own
// worker and completes, exactly once, through its callback from inside an event handling
// of its handle's context.
struct libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets != 0) {
        fakeusb::misuse("libusb_alloc_transfer with %d isochronous packets: not simulated",
                        iso_packets);
        return nullptr;
    }
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
    if (!transfer) return nullptr;
    auto* t = new AsyncTransfer;
    t->transfer = transfer;
    Lock lock = enter();
    objects().transfers[transfer] = t;
    return transfer;
}

void libusb_free_transfer(struct libusb_transfer* transfer) {
    if (!transfer) return;
    Lock lock = enter();
    AsyncTransfer* t = knownTransfer(transfer, "libusb_free_transfer");
    if (!t) return;
    if (t->inFlight) {
        // libusb would free it under the kernel's feet; the fake keeps it, leaked.
        fakeusb::misuse("libusb_free_transfer of a transfer still in flight");
        return;
    }
    objects().transfers.erase(transfer);
    t->quit = true;
    t->wake.notify_all();
    // Freed from its own callback: the event handling still holds it.
    if (t->inCallback) {
        t->freeAfterCallback = true;
        return;
    }
    lock.unlock();
    destroyTransfer(t);
}

int libusb_submit_transfer(struct libusb_transfer* transfer) {
    Lock lock = enter();
    AsyncTransfer* t = knownTransfer(transfer, "libusb_submit_transfer");
    if (!t) return LIBUSB_ERROR_INVALID_PARAM;
    if (t->inFlight) return LIBUSB_ERROR_BUSY;
    libusb_device_handle* h = transfer->dev_handle;
    if (!knownHandle(h, "libusb_submit_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK &&
        transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        fakeusb::misuse("libusb_submit_transfer of type %d: not simulated", transfer->type);
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    if (!transfer->callback) {
        fakeusb::misuse("libusb_submit_transfer without a callback");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (!h->device->ctx) {
        fakeusb::misuse("libusb_submit_transfer on a handle whose context has gone");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (!bus::live(h->device->presented)) return LIBUSB_ERROR_NO_DEVICE;
    const fakeusb_device_config& c = h->device->presented.config->c;
    const unsigned char mine =
        (transfer->endpoint & LIBUSB_ENDPOINT_IN) ? c.in.address : c.out.address;
    if (!h->session || mine == 0 || transfer->endpoint != mine || transfer->length < 0 ||
        (transfer->length > 0 && !transfer->buffer)) {
        fakeusb::misuse("transfer on endpoint 0x%02X, length %d: not an endpoint of a claimed "
                        "interface, or a bad buffer",
                        transfer->endpoint, transfer->length);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    t->ctx = h->device->ctx;
    t->presented = h->device->presented;
    t->session = h->session;
    t->inFlight = true;
    t->cancelling = false;
    t->cancel.arm();
    t->since = std::chrono::steady_clock::now();
    t->watch =
        bus::readyFd(t->presented, t->session.get(), transfer->endpoint, transfer->length, &t->fd);
    if (!(transfer->endpoint & LIBUSB_ENDPOINT_IN)) {
        // Sent at once when the endpoint's queue is empty and the module has room, as a host
        // controller would; else after those before it, on a worker. Either way its end is
        // reaped by whichever thread handles events.
        t->queued = true;
        t->queueKey = {t->session.get(), transfer->endpoint};
        std::deque<AsyncTransfer*>& queue = t->ctx->outQueues[t->queueKey];
        queue.push_back(t);
        pollfd room{t->fd, POLLOUT, 0};
        if (queue.size() == 1 && t->watch && ::poll(&room, 1, 0) > 0) {
            runOnBus(t, lock);
            return 0;
        }
        t->watch.reset();
    } else if (t->watch) {
        // What has arrived is taken now, as the host controller would: bytes sent after the
        // submission must not join them because the event handling came late.
        pollfd arrived{t->fd, POLLIN, 0};
        if (::poll(&arrived, 1, 0) > 0) {
            runOnBus(t, lock);
            return 0;
        }
        t->ctx->parked.push_back(t);
        wakeHandling(t->ctx);
        return 0;
    }
    t->submitted = true;
    if (!t->worker.joinable()) t->worker = std::thread(runTransfers, t);
    t->wake.notify_all();
    return 0;
}

int libusb_cancel_transfer(struct libusb_transfer* transfer) {
    Lock lock = enter();
    AsyncTransfer* t = knownTransfer(transfer, "libusb_cancel_transfer");
    if (!t) return LIBUSB_ERROR_INVALID_PARAM;
    if (!t->inFlight || t->cancelling) return LIBUSB_ERROR_NOT_FOUND;
    t->cancelling = true;
    t->cancel.request();
    t->wake.notify_all(); // one waiting its turn in an endpoint's queue
    return 0;
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                           int* completed) {
    if (!tv || tv->tv_sec < 0 || tv->tv_usec < 0) {
        fakeusb::misuse("libusb_handle_events_timeout_completed with a bad time-out");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const auto wait = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    return handleEvents(ctx, wait, completed, true);
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    return handleEvents(ctx, std::chrono::seconds(60), completed, true);
}

int libusb_handle_events(libusb_context* ctx) {
    return libusb_handle_events_completed(ctx, nullptr);
}

} // extern "C"
