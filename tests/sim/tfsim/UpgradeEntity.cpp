// The upgrade entity: raw sub-commands answered from the session state, the byte-buffer piece
// through the entity table, and the link drops of a loader start and a reboot.
#include "tfsim/UpgradeEntity.h"

#include <numeric>

#include "tfsim/Module.h"

namespace tfsim {

namespace {

// The byte-buffer piece: option 10 of command 0x5F, kept by EntityTable.
constexpr Key kPieceKey{.command = kUpgradeCommand, .option = upgrade::kDataOption};

void putBigEndian32(Bytes& out, uint32_t value) {
    // Most significant byte first: 0x10000000 gives 10 00 00 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t byteSum(const Bytes& bytes) {
    // The sum wraps modulo 2^32.
    return std::accumulate(bytes.begin(), bytes.end(), uint32_t{0},
                           [](uint32_t sum, uint8_t b) { return sum + b; });
}

// Counts the Connected events. Because connection ids count from 1, a packet whose connection id
// is above this count came on a later connection.
size_t connectionsOf(const Module& link) {
    size_t n = 0;
    for (const auto& e : link.journal().linkEvents())
        n += e.kind == LinkEventKind::Connected ? 1 : 0;
    return n;
}

} // namespace

UpgradeEntity::UpgradeEntity(Settings settings)
    : settings_(settings), blockSize_(settings.blockSize) {
    // Only the host's sets reach the piece, up to pieceCapacity bytes; written() then moves each
    // one into piece_.
    defineBytes(kPieceKey, {}, settings.pieceCapacity, Access::Set);
}

UpgradeEntity::~UpgradeEntity() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under mutex_ before the notify, so a restart thread waiting in its
        // predicate returns at once and the join cannot hang for the rest of a lag or absence.
        stopping_ = true;
    }
    stopped_.notify_all();
    if (restart_.joinable()) restart_.join();
}

void UpgradeEntity::setLink(Module* link) {
    std::lock_guard lock(mutex_);
    link_ = link;
}

void UpgradeEntity::setLoad(Load load, std::chrono::milliseconds absence,
                            std::chrono::milliseconds lag) {
    std::lock_guard lock(mutex_);
    load_ = load;
    absence_ = absence;
    lag_ = lag;
}

void UpgradeEntity::onRestart(std::function<void()> away, std::function<void()> back) {
    std::lock_guard lock(mutex_);
    away_ = std::move(away);
    back_ = std::move(back);
}

void UpgradeEntity::setRebootDrops(bool drops, std::chrono::milliseconds after) {
    std::lock_guard lock(mutex_);
    rebootDrops_ = drops;
    rebootLag_ = after;
}

void UpgradeEntity::setBlockSize(uint16_t size) {
    std::lock_guard lock(mutex_);
    blockSize_ = size;
}

void UpgradeEntity::setStatus(uint8_t subCommand, uint8_t status) {
    std::lock_guard lock(mutex_);
    // status_ has 8 entries, so status bytes for sub-commands 8 and above are ignored.
    if (subCommand < sizeof status_) status_[subCommand] = status;
}

void UpgradeEntity::setSumOffset(uint32_t offset) {
    std::lock_guard lock(mutex_);
    sumOffset_ = offset;
}

void UpgradeEntity::closeAfterData(unsigned packets) {
    std::lock_guard lock(mutex_);
    closeAfter_ = packets;
}

std::vector<UpgradeBlock> UpgradeEntity::blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

Bytes UpgradeEntity::image(uint32_t address) const {
    std::lock_guard lock(mutex_);
    // Searching from the end returns the last block prepared at `address`, when several were.
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it)
        if (it->address == address) return it->written;
    return {};
}

unsigned UpgradeEntity::requests(uint8_t subCommand) const {
    std::lock_guard lock(mutex_);
    // requests_ has 16 entries, enough for kDataOption (10).
    return subCommand < std::size(requests_) ? requests_[subCommand] : 0;
}

bool UpgradeEntity::handle(const Packet& request, Replies& replies) {
    const Bytes& d = request.data;
    if (d.empty() || d[0] != kUpgradeCommand) return false;
    // Sub-commands carry no flag bits; a UEI request always does.
    if (d.size() >= 2 && (d[1] & 0xC0) == 0) {
        answerRaw(request, replies);
        return true;
    }
    return EntityTable::handle(request, replies);
}

void UpgradeEntity::written(const Key& key, Action&) {
    if (!(key == kPieceKey)) return;
    // The piece is read before mutex_ is taken. Each set is counted under kDataOption and appended
    // both to piece_ and to the current block's received bytes.
    const Bytes taken = bytes(kPieceKey);
    std::lock_guard lock(mutex_);
    requests_[upgrade::kDataOption]++;
    piece_.insert(piece_.end(), taken.begin(), taken.end());
    if (!blocks_.empty())
        blocks_.back().received.insert(blocks_.back().received.end(), taken.begin(), taken.end());
}

void UpgradeEntity::answerRaw(const Packet& request, Replies& replies) {
    const Bytes& d = request.data;
    const uint8_t sub = d[1];
    std::optional<Fault> fault = faults().take(kUpgradeCommand, sub);
    // A reply the fault spoils confirms nothing: the module did not take the request's data.
    const bool spoiled = fault && (fault->silent || fault->length || fault->echoIndex);
    // The reply starts by echoing command and sub-command. PREPARE, SUM and WRITE then replace the
    // sub-command with kStatus.
    Bytes data{kUpgradeCommand, sub};
    Action then = Action::None;
    std::optional<Restarting> restart;
    Module* link = nullptr;
    std::function<void()> away, back;
    {
        std::lock_guard lock(mutex_);
        if (sub < std::size(requests_)) requests_[sub]++;
        switch (sub) {
        case upgrade::kInit:
            putBigEndian32(data, settings_.loadBase);
            break;
        case upgrade::kPrepare: {
            data[1] = upgrade::kStatus;
            // A PREPARE must be 7 bytes: command, sub-command, flags and a 4-byte big-endian
            // address. Any other length is refused with status 1. For example, bytes 3 to 6 of 10
            // 00 08 00 give address 0x10000800.
            const uint8_t status = d.size() == 7 ? status_[upgrade::kPrepare] : 1;
            data.push_back(status);
            data.push_back(static_cast<uint8_t>(blockSize_ >> 8));
            data.push_back(static_cast<uint8_t>(blockSize_));
            // Only an accepted, unspoiled PREPARE opens a block and starts an empty piece.
            if (status == 0 && !spoiled) {
                UpgradeBlock block{.flags = d[2]};
                block.address =
                    (uint32_t{d[3]} << 24) | (uint32_t{d[4]} << 16) | (uint32_t{d[5]} << 8) | d[6];
                blocks_.push_back(block);
                piece_.clear();
            }
            break;
        }
        case upgrade::kData: {
            const Bytes payload(d.begin() + 2, d.end());
            // Counts down per data packet. After closeAfterData(2) the first two are answered; on
            // the third the count is 0, so no reply goes and the connection closes.
            if (closeAfter_ && (*closeAfter_)-- == 0) {
                closeAfter_.reset();
                replies.add(Reply{.then = Action::Close});
                return;
            }
            // The reply gives the payload length in one byte.
            data.push_back(static_cast<uint8_t>(payload.size()));
            if (!spoiled) {
                piece_.insert(piece_.end(), payload.begin(), payload.end());
                if (!blocks_.empty())
                    blocks_.back().received.insert(blocks_.back().received.end(), payload.begin(),
                                                   payload.end());
            }
            break;
        }
        case upgrade::kSum:
            data[1] = upgrade::kStatus;
            data.push_back(status_[upgrade::kSum]);
            // Sums the piece since the last PREPARE or WRITE, plus the configured offset to force
            // a mismatch.
            putBigEndian32(data, byteSum(piece_) + sumOffset_);
            if (!blocks_.empty()) blocks_.back().sums++;
            break;
        case upgrade::kWrite: {
            data[1] = upgrade::kStatus;
            // The length must be the piece's: a host that miscounts gets a refusal.
            const bool agrees = d.size() == 4 && ((size_t{d[2]} << 8) | d[3]) == piece_.size();
            // For example, a 300-byte piece needs length bytes 01 2C; anything else gets status 1
            // even when the set status is 0.
            const uint8_t status = !agrees ? 1 : status_[upgrade::kWrite];
            data.push_back(status);
            // Only an accepted, unspoiled WRITE commits the piece and empties it, so the next SUM
            // covers new bytes only.
            if (status == 0 && !spoiled && !blocks_.empty()) {
                blocks_.back().written.insert(blocks_.back().written.end(), piece_.begin(),
                                              piece_.end());
                piece_.clear();
            }
            break;
        }
        case upgrade::kLoad:
            // ReplyThenRestart schedules a restart after the lag without a greeting, then breaks
            // below to reply normally.
            if (load_ == Load::ReplyThenRestart && link_) {
                restart = Restarting{.lag = lag_, .absence = absence_, .greets = false};
                link = link_;
                away = away_;
                back = back_;
            }
            if (load_ == Load::Reply || load_ == Load::ReplyThenRestart) break;
            if (load_ == Load::Silent) return;
            // Drop and Restart both close without any reply bytes: data is cleared so only the
            // action goes out.
            then = Action::Close;
            if (load_ == Load::Restart && link_) {
                restart = Restarting{.absence = absence_};
                link = link_;
                away = away_;
                back = back_;
            }
            data.clear();
            break;
        case upgrade::kReboot:
            // A reboot that does not drop the link gets no reply at all.
            if (!rebootDrops_) return;
            // Runs on the endpoint's thread, so it applies before the host can reconnect.
            if (link_) link_->setAccepting(false);
            replies.add(Reply{.delay = rebootLag_, .then = Action::Close});
            return;
        default:
            return; // unknown sub-commands are not answered
        }
    }
    // This call comes after mutex_ is released: restartLater may join an older restart thread,
    // whose waits take mutex_.
    if (restart) restartLater(*restart, link, request.address, std::move(away), std::move(back));
    if (data.empty()) {
        replies.add(Reply{.then = then});
        return;
    }
    answer(request.address, std::move(data), fault, replies, {}, then);
}

// Runs on the endpoint's thread. Without a lag the reply's action ends the connection, and
// refusing connects here takes effect before the host can try; with one, the restart's
// thread ends it once the lag is over.
void UpgradeEntity::restartLater(Restarting how, Module* link, uint8_t address,
                                 std::function<void()> away, std::function<void()> back) {
    // `away` runs first, then connects are refused.
    auto leave = [link, away = std::move(away)] {
        if (away) away();
        link->setAccepting(false);
    };
    const bool now = how.lag.count() == 0;
    // Without a lag the link is left right away, on the endpoint's thread.
    if (now) leave();
    // The connection count and mark are taken now; they are taken again after a lag, just before
    // that connection is closed.
    size_t before = connectionsOf(*link); // connection ids count from 1
    uint64_t since = link->mark();
    // Only one restart thread exists at a time: an earlier one is joined first.
    if (restart_.joinable()) restart_.join();
    restart_ = std::thread([this, how, now, link, address, before, since, leave = std::move(leave),
                            back = std::move(back)]() mutable {
        // Returns true as soon as the destructor asks to stop; a wait of 0 only checks the flag.
        auto stopping = [this](std::chrono::milliseconds wait) {
            std::unique_lock lock(mutex_);
            return stopped_.wait_for(lock, wait, [this] { return stopping_; });
        };
        if (!now) {
            // After the lag this thread leaves the link and closes the connection itself.
            if (stopping(how.lag)) return;
            leave();
            before = connectionsOf(*link);
            since = link->mark();
            (void)link->close();
        }
        const std::chrono::milliseconds absence = how.absence;
        if (stopping(absence)) return;
        // Once the absence is over, connects are accepted again and `back` runs.
        link->setAccepting(true);
        if (back) back();
        // Restart greets; ReplyThenRestart sets greets to false and ends here.
        if (!how.greets) return;
        // The greeting goes once the host has synced on the new connection and then gone quiet
        // (its address probe follows the syncs): bytes before the end of its sync are lost.
        uint64_t next = since;
        bool heard = false;
        // Reads every packet from the mark onward, 300 ms at a time. `heard` becomes true on a
        // sync from a connection newer than `before`. The first quiet 300 ms after that sends one
        // 5F 02 to the request's address.
        while (!stopping(std::chrono::milliseconds(0))) {
            auto got = link->waitForPacket(match::any(), std::chrono::milliseconds(300), next);
            if (got) {
                next = got->seq + 1;
                heard = heard || (got->connection > before && match::sync()(got->packet));
                continue;
            }
            // Quiet spells before that sync send nothing; the loop keeps waiting.
            if (!heard) continue;
            (void)link->send(Packet{address, {kUpgradeCommand, upgrade::kLoad}});
            return;
        }
    });
}

} // namespace tfsim
