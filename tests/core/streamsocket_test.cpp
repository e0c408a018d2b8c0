// The TCP socket stream against a real peer on 127.0.0.1 written here with plain sockets:
// data both ways, refused connects, resets and orderly closes, a peer that stops reading,
// concurrent reader and writer across a reconnect, and an idle reader that does not spin.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Holders.h"
#include "aStream.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One accepted connection of the test's peer.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { closeNow(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool valid() const { return fd_ >= 0; }

    void send(const std::string& data) const {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }

    // Whatever arrives within the time, up to max bytes; stops early once max is reached.
    std::string receive(size_t max, int ms) const {
        std::string got;
        auto start = Clock::now();
        while (got.size() < max) {
            long long left = ms - millisSince(start);
            if (left <= 0) break;
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left)) <= 0) break;
            char buffer[4096];
            size_t want = std::min(sizeof(buffer), max - got.size());
            ssize_t n = recv(fd_, buffer, want, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // Closing with linger 0 sends a reset instead of a FIN.
    void reset() {
        linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        closeNow();
    }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

class Listener {
  public:
    // receiveBuffer: when set, accepted connections keep a small window (a slow reader).
    explicit Listener(int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "listener set-up failed";
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { closeNow(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }

    std::unique_ptr<Peer> accept(int ms = 3000) const {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, ms) <= 0) return std::make_unique<Peer>(-1);
        return std::make_unique<Peer>(::accept(fd_, nullptr, nullptr));
    }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

using tftest::StreamPtr;

StreamPtr connectTo(uint16_t port) {
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &stream), aErrNone);
    return StreamPtr(stream);
}

aErr writeText(aStream* stream, const std::string& text) {
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Reads until n bytes came, a failure other than not-ready, or the time is up.
std::string readUpTo(aStream* stream, size_t n, int ms = 3000, aErr* last = nullptr) {
    std::string got;
    auto start = Clock::now();
    aErr err = aErrNone;
    while (got.size() < n && millisSince(start) < ms) {
        uint8_t byte = 0;
        err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone)
            got += static_cast<char>(byte);
        else if (err != aErrNotReady)
            break;
    }
    if (last) *last = err;
    return got;
}

// Reads until the result is something other than not-ready (the first byte, or a failure).
aErr readPastNotReady(aStream* stream, int maxReads = 30) {
    aErr err = aErrNotReady;
    for (int i = 0; i < maxReads && err == aErrNotReady; i++) {
        uint8_t byte = 0;
        err = aStream_Read(stream, &byte, 1);
    }
    return err;
}

long long threadCpuMillis() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

TEST(SocketStream, CarriesBytesBothWays) {
    Listener listener;
    StreamPtr stream = connectTo(listener.port());
    ASSERT_NE(stream, nullptr);
    auto peer = listener.accept();
    ASSERT_TRUE(peer->valid());

    EXPECT_EQ(writeText(stream.get(), "hello"), aErrNone);
    EXPECT_EQ(writeText(stream.get(), "!"), aErrNone);
    EXPECT_EQ(peer->receive(6, 2000), "hello!");

    std::string reply("x\0\xffz", 4);
    peer->send(reply);
    EXPECT_EQ(readUpTo(stream.get(), 4), reply);
}

TEST(SocketStream, ConstructorRefusesWithResource) {
    // A bound socket that does not listen holds the port and refuses connections.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);

    aStream* stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), ntohs(address.sin_port), &stream),
              aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), ntohs(address.sin_port), nullptr),
              aErrResource);
    close(holder);
}

// A connected stream whose peer has just reset the connection.
class SocketStreamAfterPeerReset : public testing::Test {
  protected:
    void SetUp() override {
        stream = connectTo(listener.port());
        auto first = listener.accept();
        ASSERT_TRUE(first->valid());
        first->reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Listener listener;
    StreamPtr stream;
};

TEST_F(SocketStreamAfterPeerReset, IdleStreamReconnectsOnNextRead) {
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
    auto second = listener.accept();
    ASSERT_TRUE(second->valid()) << "the read did not reconnect";
    second->send("Q");
    EXPECT_EQ(readUpTo(stream.get(), 1), "Q");
    EXPECT_EQ(writeText(stream.get(), "W"), aErrNone);
    EXPECT_EQ(second->receive(1, 2000), "W");
    EXPECT_FALSE(listener.accept(300)->valid()) << "reconnected more than once";
}

// An orderly close is not a quiet line: the stream reconnects once, and when nobody
// listens any more it reports the lost connection for good.
TEST(SocketStream, PeerCloseReconnectsOnceThenReportsConnectionLost) {
    Listener listener;
    StreamPtr stream = connectTo(listener.port());
    auto first = listener.accept();
    ASSERT_TRUE(first->valid());
    first->closeNow();

    aErr err = aErrNone;
    EXPECT_EQ(readUpTo(stream.get(), 1, 500, &err), "");
    auto second = listener.accept(2000);
    ASSERT_TRUE(second->valid()) << "the close did not lead to a reconnect";
    EXPECT_FALSE(listener.accept(300)->valid()) << "reconnected more than once";
    second->send("k");
    EXPECT_EQ(readUpTo(stream.get(), 1), "k");

    listener.closeNow();
    second->closeNow();
    EXPECT_EQ(readPastNotReady(stream.get()), aErrConnection);
    for (int i = 0; i < 3; i++) {
        uint8_t byte = 0;
        EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrConnection);
    }
    EXPECT_EQ(writeText(stream.get(), "late"), aErrConnection);
    EXPECT_EQ(writeText(stream.get(), "x"), aErrConnection);
}

TEST_F(SocketStreamAfterPeerReset, WriteSendsTheWholeBlockOnTheNewConnection) {
    EXPECT_EQ(writeText(stream.get(), "PACKET"), aErrNone);
    auto second = listener.accept();
    ASSERT_TRUE(second->valid());
    EXPECT_EQ(second->receive(6, 2000), "PACKET");
}

TEST(SocketStream, WriteToPeerThatStopsReadingRetriesThenFails) {
    Listener listener(4096);
    StreamPtr stream = connectTo(listener.port());
    auto peer = listener.accept();
    ASSERT_TRUE(peer->valid());

    const std::string block(64 * 1024, 'b');
    aErr err = aErrNone;
    long long failedAfter = 0;
    for (auto begin = Clock::now(); err == aErrNone && millisSince(begin) < 20000;) {
        auto start = Clock::now();
        err = writeText(stream.get(), block);
        failedAfter = millisSince(start);
    }
    EXPECT_EQ(err, aErrWrite) << "dropped bytes reported as success";
    // Ten tries 60 ms apart; only the lower bound is firm on a shared machine.
    EXPECT_GE(failedAfter, 9 * aSOCKET_RETRY_DELAY_MS - 20);
}

// Half a block on the old connection and the rest on the new one would break the far
// side's framing: the write gives up instead, and the next block arrives whole. The reset is
// found by the writer itself, or (with a reader) usually by the reader during a retry pause.
TEST(SocketStream, BlockBegunBeforeResetIsNotFinishedOnTheNewConnection) {
    for (bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "with a reader thread" : "writer alone");
        Listener listener(4096);
        StreamPtr stream = connectTo(listener.port());
        auto first = listener.accept();
        ASSERT_TRUE(first->valid());

        std::atomic<bool> stop{false};
        std::thread reader([&] {
            uint8_t byte = 0;
            while (withReader && !stop)
                aStream_Read(stream.get(), &byte, 1);
        });
        const std::string block(16 * 1024 * 1024, 'b');
        aErr result = aErrNone;
        std::thread writer([&] { result = writeText(stream.get(), block); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        first->reset();
        writer.join();
        EXPECT_EQ(result, aErrWrite);

        auto second = listener.accept();
        std::string tail = second->receive(1, 300);
        aErr next = writeText(stream.get(), "next");
        std::string whole = second->receive(4, 2000);
        stop = true;
        reader.join();
        ASSERT_TRUE(second->valid());
        EXPECT_EQ(tail, "") << "the tail of the old block went out";
        EXPECT_EQ(next, aErrNone);
        EXPECT_EQ(whole, "next");
    }
}

// The link engine's shape: one thread reading, one writing fixed-size packets, and a reset
// in the middle. One reconnect serves both; the new connection sees whole packets only.
TEST(SocketStream, ReaderAndWriterThreadsShareOneReconnect) {
    constexpr size_t kPacket = 8;
    Listener listener;
    StreamPtr stream = connectTo(listener.port());
    auto first = listener.accept();
    ASSERT_TRUE(first->valid());

    std::atomic<bool> stop{false};
    std::string received;
    std::vector<aErr> writeResults;
    std::thread reader([&] {
        while (!stop) {
            uint8_t byte = 0;
            if (aStream_Read(stream.get(), &byte, 1) == aErrNone)
                received += static_cast<char>(byte);
        }
    });
    std::thread writer([&] {
        for (unsigned n = 0; !stop; n++) {
            char packet[kPacket + 1];
            snprintf(packet, sizeof(packet), "P%06u\n", n % 1000000);
            writeResults.push_back(writeText(stream.get(), std::string(packet, kPacket)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    first->send("one");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first->reset();
    auto second = listener.accept();
    std::string arrived;
    if (second->valid()) {
        second->send("two");
        arrived = second->receive(SIZE_MAX, 400);
    }
    stop = true;
    reader.join();
    writer.join();
    ASSERT_TRUE(second->valid());

    EXPECT_EQ(received, "onetwo");
    EXPECT_FALSE(listener.accept(300)->valid()) << "both threads reconnected";
    ASSERT_GE(arrived.size(), kPacket) << "the writer did not carry on over the new connection";
    arrived.resize(arrived.size() - arrived.size() % kPacket); // the last one may be in flight
    for (size_t at = 0; at < arrived.size(); at += kPacket) {
        ASSERT_EQ(arrived[at], 'P') << "a packet was split at " << at;
        ASSERT_EQ(arrived[at + kPacket - 1], '\n') << "a packet was split at " << at;
    }
    for (aErr err : writeResults)
        EXPECT_TRUE(err == aErrNone || err == aErrWrite) << err;
}

TEST(SocketStream, IdleReadWaitsInsteadOfSpinning) {
    Listener listener;
    StreamPtr stream = connectTo(listener.port());
    auto peer = listener.accept();
    ASSERT_TRUE(peer->valid());

    uint8_t byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
    EXPECT_GE(millisSince(start), 80);

    long long cpuBefore = threadCpuMillis();
    start = Clock::now();
    int reads = 0;
    while (millisSince(start) < 1000) {
        EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
        reads++;
    }
    long long cpu = threadCpuMillis() - cpuBefore;
    EXPECT_LT(cpu, 300) << reads << " reads";
    EXPECT_LT(reads, 100);

    // The wait ends as soon as a byte is there.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peer->send("d");
    });
    EXPECT_EQ(readUpTo(stream.get(), 1), "d");
    late.join();
}

// A non-waiting write takes a short block whole or not at all: once a peer that stopped
// reading has filled the buffers it answers not-ready at once, and what the peer finally
// reads is exactly the blocks it accepted, none cut.
TEST(SocketStream, TryWriteTakesWholeBlocksOrNothing) {
    Listener listener(4096);
    StreamPtr stream = connectTo(listener.port());
    auto peer = listener.accept();
    ASSERT_TRUE(peer->valid());
    auto tryWrite = [&stream](const std::string& block) {
        return aStream_TryWrite(stream.get(), reinterpret_cast<const uint8_t*>(block.data()),
                                block.size());
    };

    EXPECT_EQ(tryWrite(std::string(2048, 'l')), aErrNotReady) << "a long block may be cut";
    const std::string block(30, 'k');
    size_t taken = 0;
    aErr err = aErrNone;
    for (; err == aErrNone && taken < 1000000; taken++)
        err = tryWrite(block);
    taken--;
    EXPECT_EQ(err, aErrNotReady);
    EXPECT_GT(taken, 0u);
    std::string got = peer->receive(taken * block.size(), 5000);
    EXPECT_EQ(got.size(), taken * block.size());
    EXPECT_EQ(got.find_first_not_of('k'), std::string::npos);
    EXPECT_EQ(peer->receive(1, 100), "") << "a refused block was partly sent";
}

TEST(Stream, TryWriteOfATransportThatCannotTellIsNotReady) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput("/dev/null", &stream), aErrNone);
    StreamPtr owned(stream);
    const uint8_t byte = 1;
    EXPECT_EQ(aStream_TryWrite(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_TryWrite(nullptr, &byte, 1), aErrParam);
}
