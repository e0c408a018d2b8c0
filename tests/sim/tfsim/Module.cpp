// The simulated module's shell: the link level, heartbeats, faults, and the dispatch of
// requests to the modules on its bus.
#include "tfsim/Module.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "tfsim/TcpEndpoint.h"

namespace tfsim {

namespace {

// The host's heartbeat answer and its route command both may start with a 0
// data byte; only the former is command 0.
bool isHeartbeatAnswer(const Packet& p) {
    // Counts only packets with at least one data byte whose first byte is 0; for example, {0x06,
    // data 0x00 0x02} counts, while a route packet whose first data byte is 0 does not.
    return p.address != kRouteAddress && !p.data.empty() && p.data[0] == 0;
}

// For example, 0x06 and 0xFE pass, while 0x00 and 0x07 fail, leaving the 127 even values 0x02 to
// 0xFE.
bool isModuleAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

// Only the port, receiveBuffer and acceptDelay fields of the config reach the TCP endpoint;
// heartbeat and recording settings stay with the Module.
std::unique_ptr<Endpoint> makeTcp(const Config& config) {
    return std::make_unique<TcpEndpoint>(
        TcpEndpoint::Options{config.port, config.receiveBuffer, config.acceptDelay});
}

} // namespace

Module::Module(Config config) : Module(config, makeTcp(config)) {}

Module Module::serial(Config config, PtyEndpoint::Options options) {
    return Module(config, std::make_unique<PtyEndpoint>(options));
}

Module::Module(Config config, std::unique_ptr<Endpoint> endpoint)
    : config_(config), journal_(config.maxRecorded), endpoint_(std::move(endpoint)) {
    // This is checked before anything is built, so a bad address throws before the endpoint starts
    // or any thread exists.
    if (!isModuleAddress(config_.address))
        throw std::invalid_argument("a module address is even and not 0");
    // The bus is still empty here, so attach can only fail on the address check already passed.
    // self_ is set before start() so the first packet can already be routed to it.
    self_ = &attach(config_.address);
    endpoint_->start(*this);
    // This runs after start() because the first tick sends through the endpoint.
    if (config_.heartbeatPeriod.count() > 0)
        startHeartbeats(config_.heartbeatPeriod, config_.heartbeatCounter);
}

Module::~Module() {
    // Tasks and endpoint callbacks use this object: end both before the members go.
    scheduler_.stop();
    // Once stop() returns, no listener callback runs, so onBytes can no longer touch parser_,
    // pending_ or journal_ while they are destroyed.
    endpoint_->stop();
}

uint16_t Module::port() const {
    return endpoint_->describe().port;
}

std::string Module::slavePath() const {
    return endpoint_->describe().path;
}

BusModule& Module::attach(uint8_t address) {
    if (!isModuleAddress(address))
        throw std::invalid_argument("a module address is even and not 0");
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry untouched, so a duplicate throws with the bus
    // unchanged. The BusModule is created only after the slot is known to be new.
    auto [it, added] = bus_.try_emplace(address);
    if (!added)
        throw std::invalid_argument("address " + std::to_string(address) + " is taken on this bus");
    it->second = std::make_unique<BusModule>(*this, address);
    return *it->second;
}

BusModule& Module::at(uint8_t address) {
    std::lock_guard lock(mutex_);
    // bus_.at throws std::out_of_range for an unknown address. The returned reference stays valid
    // because entries are never erased.
    return *bus_.at(address);
}

void Module::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void Module::setSyncAnswer(SyncAnswer answer) {
    std::lock_guard lock(mutex_);
    syncAnswer_ = answer;
    // Resetting the count makes the Alternate mode start again with the module's own address.
    syncAnswers_ = 0;
}

bool Module::routeOn() const {
    std::lock_guard lock(mutex_);
    return routeOn_;
}

bool Module::send(const Packet& packet) {
    return sendRaw(packet.wire());
}

bool Module::sendRaw(Bytes bytes, std::vector<Pause> pauses) {
    return endpoint_->send(0, Write{std::move(bytes), std::move(pauses)});
}

bool Module::sendLine(Bytes bytes, std::vector<Pause> pauses) {
    return endpoint_->sendLine(0, Write{std::move(bytes), std::move(pauses)});
}

bool Module::sendHeartbeat(uint8_t counter, std::optional<uint8_t> address) {
    std::lock_guard lock(mutex_);
    return sendHeartbeatLocked(counter, address.value_or(config_.address));
}

bool Module::sendHeartbeatLocked(uint8_t counter, uint8_t address) {
    // Connection ids start at 1, so 0 means there is no live connection.
    if (live_ == 0) return false;
    Heartbeat hb{live_, Clock::now(), address, counter};
    // Recorded before it leaves: the answer may come back before send() returns.
    outstanding_.push_back(hb);
    if (!endpoint_->send(live_, Write{Packet{address, {0x00, counter}}.wire(), {}})) {
        // The pop is under the same lock, so this removes exactly the entry pushed above.
        // outstanding_ and the journal then hold only heartbeats that actually left.
        outstanding_.pop_back();
        return false;
    }
    journal_.addHeartbeat(hb);
    return true;
}

void Module::startHeartbeats(milliseconds period, uint8_t counter) {
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Each start or stop bumps the generation, and a tick from an older chain sees the
        // mismatch and stops rescheduling. For example, start (gen 1) then stop (gen 2): the
        // pending gen-1 tick returns at once.
        generation = ++hbGeneration_;
        hbPeriod_ = period;
        hbCounter_ = counter;
    }
    // A period of 0 only invalidates the running chain.
    if (period.count() > 0)
        scheduler_.after(period, [this, generation] { heartbeatTick(generation); });
}

void Module::stopHeartbeats() {
    std::lock_guard lock(mutex_);
    ++hbGeneration_;
}

void Module::heartbeatTick(uint64_t generation) {
    milliseconds period;
    {
        std::lock_guard lock(mutex_);
        if (generation != hbGeneration_) return;
        // While silent, or with no connection, the tick sends nothing but keeps rescheduling, so
        // heartbeats resume once the module speaks again or a host connects.
        if (!silent_) (void)sendHeartbeatLocked(hbCounter_, config_.address);
        period = hbPeriod_;
    }
    // This is scheduled outside mutex_ and reuses the same generation, so one chain stays alive
    // until the next start or stop.
    scheduler_.after(period, [this, generation] { heartbeatTick(generation); });
}

size_t Module::outstandingHeartbeats() const {
    std::lock_guard lock(mutex_);
    return outstanding_.size();
}

void Module::stopReading() {
    endpoint_->setReading(false);
}
void Module::resumeReading() {
    endpoint_->setReading(true);
}
void Module::readSlowly(size_t bytes, milliseconds period) {
    endpoint_->setReadPace(bytes, period);
}

bool Module::reset(milliseconds wait) {
    return endpoint_->disconnect(Disconnect::Abort, wait);
}
bool Module::close(milliseconds wait) {
    return endpoint_->disconnect(Disconnect::Orderly, wait);
}

void Module::setAccepting(bool accepting) {
    // The atomic is stored first so accepting() reads the new value even if the endpoint call
    // blocks while waiting.
    accepting_ = accepting;
    endpoint_->setAccepting(accepting);
}

void Module::onConnected(ConnectionId connection) {
    {
        std::lock_guard lock(mutex_);
        live_ = connection;
        // Heartbeats sent to an earlier host are dropped so that its answers are not matched on
        // the new connection.
        outstanding_.clear();
        syncAnswers_ = 0;
    }
    // The parser is kept when framing spans the host's opens of its node, so a frame cut across
    // two opens still parses.
    if (!endpoint_->framingOutlivesConnections()) parser_.reset();
    // Plain replies gathered for the previous connection must not go to the new one.
    pending_.clear();
    journal_.addLinkEvent(connection, LinkEventKind::Connected);
}

void Module::onDisconnected(ConnectionId connection, LinkEventKind why) {
    {
        std::lock_guard lock(mutex_);
        // A late event for an old connection, such as Replaced after the new onConnected, leaves
        // the new live_ alone.
        if (live_ == connection) live_ = 0;
        outstanding_.clear();
    }
    pending_.clear();
    journal_.addLinkEvent(connection, why);
}

void Module::onFramingFault(ConnectionId connection, FramingFault fault, uint8_t byte) {
    journal_.addFramingError(connection, fault, byte);
}

void Module::startRecordingBytes() {
    std::lock_guard lock(recordMutex_);
    recording_ = true;
    recorded_.clear();
}

Bytes Module::recordedBytes() const {
    std::lock_guard lock(recordMutex_);
    return recorded_;
}

void Module::onBytes(ConnectionId connection, std::span<const uint8_t> bytes) {
    {
        std::lock_guard lock(recordMutex_);
        // Bytes are recorded before parsing, so a broken frame still shows up in recordedBytes().
        if (recording_) recorded_.insert(recorded_.end(), bytes.begin(), bytes.end());
    }
    FrameParser::Sink sink{
        [&](const Packet& p) { handle(connection, p); },
        [&](FramingFault f, uint8_t b) { journal_.addFramingError(connection, f, b); },
    };
    // The sink lambdas capture by reference and are used only during this feed.
    parser_.feed(bytes, sink);
    // Plain immediate replies to every packet in this read leave as one write.
    flush(connection);
}

void Module::flush(ConnectionId connection) {
    if (pending_.empty()) return;
    endpoint_->send(connection, Write{std::move(pending_), {}});
    // A moved-from vector is valid but unspecified, so clear() restores the empty state that
    // deliver() appends to.
    pending_.clear();
}

Bytes Module::syncAnswerLocked() {
    const uint8_t a = config_.address;
    // n counts every sync answered since the last reset, including those the mode leaves
    // unanswered.
    const uint64_t n = syncAnswers_++;
    switch (syncAnswer_) {
    case SyncAnswer::Echo:
        return {a, 0x00};
    case SyncAnswer::Ignore:
        return {};
    case SyncAnswer::Alternate: {
        // With a = 0x06, answers run 0x06, 0x08, 0x06, and so on. With a = 0xFE the other address
        // wraps to 0x02 rather than overflowing to 0x00.
        const uint8_t other = a == 0xFE ? 0x02 : static_cast<uint8_t>(a + 2);
        return {n % 2 == 0 ? a : other, 0x00};
    }
    case SyncAnswer::NonZeroLength:
        return {a, 0x01, 0x00};
    case SyncAnswer::OddAddress:
        // For a = 0xFE this gives 0xFF.
        return {static_cast<uint8_t>(a + 1), 0x00};
    case SyncAnswer::ZeroAddress:
        return {0x00, 0x00};
    }
    // This is reached only by a value outside the enumerators, and then nothing is answered.
    return {};
}

void Module::checkHeartbeatAnswer(ConnectionId connection, const Packet& packet) {
    HeartbeatAnswer answer{connection, Clock::now(), packet, std::nullopt, false};
    // Answers are paired first-in, first-out with the oldest outstanding heartbeat. With none
    // outstanding, the answer is journaled with no heartbeat and right false.
    if (!outstanding_.empty()) {
        const Heartbeat hb = outstanding_.front();
        outstanding_.pop_front();
        // The counter wraps in uint8_t, so a heartbeat with counter 0xFF expects an answer of
        // 0x01.
        const Packet expected{hb.address, {0x00, static_cast<uint8_t>(hb.counter + 2)}};
        answer.heartbeat = hb;
        answer.right = packet == expected;
    }
    journal_.addHeartbeatAnswer(std::move(answer));
}

void Module::handle(ConnectionId connection, const Packet& packet) {
    Replies replies;
    BusModule* by = answer(connection, packet, replies);
    // The bus module is passed along so that a delayed reply can be dropped if that module has
    // gone silent by the time it is due.
    if (!replies.empty()) deliver(connection, replies.take(), by);
}

// The shell's script first; then the link level; then the module the packet is addressed
// to, which is returned.
BusModule* Module::answer(ConnectionId connection, const Packet& packet, Replies& replies) {
    // The route state is taken in before the packet is recorded, so a test that saw the
    // command can ask about it; the heartbeat check after, so answers follow their packet.
    if (match::route()(packet)) {
        std::lock_guard lock(mutex_);
        // A nonzero first data byte switches routing on; zero switches it off.
        routeOn_ = packet.data[0] != 0;
    }
    journal_.addPacket(connection, packet);
    const bool heartbeatAnswer = isHeartbeatAnswer(packet);
    {
        std::lock_guard lock(mutex_);
        // Heartbeat answers are checked even while silent, because silence only suppresses output.
        if (heartbeatAnswer) checkHeartbeatAnswer(connection, packet);
        if (silent_) return nullptr;
    }
    // A matching rule takes the packet. Returning nullptr means its delayed replies are gated only
    // by the shell's silence.
    if (script_.handle(packet, replies)) return nullptr;
    if (match::sync()(packet)) {
        std::lock_guard lock(mutex_);
        Bytes bytes = syncAnswerLocked();
        // The Ignore mode yields empty bytes, so no reply is queued.
        if (!bytes.empty()) replies.add(Reply{std::move(bytes)});
        return nullptr;
    }
    // Odd addresses are link-level: none is a module's to answer, and a heartbeat answer
    // is the shell's alone.
    if (!isModuleAddress(packet.address) || heartbeatAnswer) return nullptr;
    BusModule* by;
    {
        std::lock_guard lock(mutex_);
        auto it = bus_.find(packet.address);
        // The lookup is under mutex_ because attach() may add entries from a test thread. The
        // handler runs outside the lock, so it may call back into Module.
        if (it == bus_.end()) return nullptr; // nobody on the bus has that address
        by = it->second.get();
    }
    by->handle(packet, replies);
    return by;
}

void Module::deliver(ConnectionId connection, std::vector<Reply> replies, BusModule* by) {
    for (Reply& reply : replies) {
        // Delayed replies are scheduled and check silence when they fire. They target the original
        // connection id, so the endpoint refuses them if the host has reconnected since.
        if (reply.delay.count() > 0) {
            scheduler_.after(reply.delay, [this, connection, by, reply = std::move(reply)] {
                {
                    std::lock_guard lock(mutex_);
                    if (silent_) return;
                }
                if (by && by->silent()) return;
                if (!reply.bytes.empty())
                    endpoint_->send(connection, Write{reply.bytes, reply.pauses});
                act(reply.then);
            });
        } else if (reply.pauses.empty() && reply.then == Action::None) {
            // Immediate replies with no pauses and no action are coalesced and sent by flush()
            // after the read.
            pending_.insert(pending_.end(), reply.bytes.begin(), reply.bytes.end());
        } else {
            // Flushing first keeps order: plain replies gathered earlier leave before this one.
            flush(connection);
            if (!reply.bytes.empty())
                endpoint_->send(connection, Write{std::move(reply.bytes), std::move(reply.pauses)});
            act(reply.then);
        }
    }
}

void Module::act(Action action) {
    switch (action) {
    case Action::None:
        break;
    case Action::Reset:
        // A wait of 0 makes the call return at once from the scheduler thread. From the endpoint
        // thread it only queues the request.
        endpoint_->disconnect(Disconnect::Abort, milliseconds{0});
        break;
    case Action::Close:
        endpoint_->disconnect(Disconnect::Orderly, milliseconds{0});
        break;
    case Action::StopReading:
        endpoint_->setReading(false);
        break;
    case Action::Silence:
        // setSilent takes mutex_, and act() is never called here with mutex_ held.
        setSilent(true);
        break;
    }
}

} // namespace tfsim
