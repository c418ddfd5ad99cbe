// One worker driven turn by turn over socket pairs, so what a turn does is seen exactly:
// whom it serves first, how much, and when it stops reading a client that does not read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "device/core/device.h"
#include "device/core/memory_file.h"
#include "device/serve/connection.h"
#include "device/serve/observer.h"
#include "device/serve/worker.h"
#include "tests/device/direct_device.h"
#include "tests/device/modbus_client.h"
#include "tests/support/temp_dir.h"

using devicetest::frame;

namespace {

constexpr std::size_t readReplyLength = 11;  // one register read: MBAP, unit, 3, 2, value

// A client end: the test's side of a socket pair whose other side a worker serves.
class Client {
public:
    Client(device::Worker& worker, device::WorkerShared& shared) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        fd_ = fds[1];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        served_ = fds[0];
        worker_ = &worker;
        shared.open.fetch_add(1);
    }
    ~Client() { close(fd_); }
    // Hands the server's end to the worker; bytes sent before are read at its first turn.
    void connect() { worker_->adopt(served_, sockaddr_storage{}, 0, false); }
    int fd() const { return fd_; }

    // Sends as much as the socket takes; the number of bytes taken.
    std::size_t send(const std::vector<uint8_t>& bytes) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    std::vector<uint8_t> receiveAll() {
        std::vector<uint8_t> got;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + n);
        return got;
    }

private:
    int fd_ = -1, served_ = -1;
    device::Worker* worker_ = nullptr;
};

// `count` reads of register 0, transactions first, first + 1, ...
std::vector<uint8_t> reads(int count, uint16_t first = 0) {
    std::vector<uint8_t> all;
    for (int i = 0; i < count; ++i) {
        auto one = frame(1, {0x03, 0, 0, 0, 1}, static_cast<uint16_t>(first + i));
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

class WorkerTurns : public ::testing::Test {
protected:
    device::Device device_{1, 100};
    device::WorkerShared shared_;
    device::Worker worker_{device_, shared_};
};

TEST_F(WorkerTurns, ASingleRequestIsNotKeptWaitingBehindAPipelinedBacklog) {
    Client pipelining(worker_, shared_), single(worker_, shared_);
    constexpr int backlog = 200;
    ASSERT_EQ(pipelining.send(reads(backlog)), 12u * backlog);
    pipelining.connect();
    ASSERT_EQ(single.send(reads(1)), 12u);
    single.connect();

    worker_.turn(0);
    EXPECT_EQ(single.receiveAll().size(), readReplyLength);
    // The backlog gets one request in the first round and a small quantum after it.
    EXPECT_EQ(pipelining.receiveAll().size(), readReplyLength * device::Worker::kBacklogQuantum);

    // A second request of the waiting client, sent while the backlog is still far from done,
    // is answered in the very next turn.
    single.send(reads(1, 1));
    worker_.turn(0);
    EXPECT_EQ(single.receiveAll(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
    EXPECT_EQ(pipelining.receiveAll().size(), readReplyLength * device::Worker::kBacklogQuantum);
    const std::size_t answered = 2 * device::Worker::kBacklogQuantum;

    // And the backlog is answered whole, in order, in the turns after.
    std::vector<uint8_t> rest;
    for (int turn = 0; turn < backlog && answered + rest.size() / readReplyLength < backlog;
         ++turn) {
        worker_.turn(0);
        auto got = pipelining.receiveAll();
        rest.insert(rest.end(), got.begin(), got.end());
    }
    ASSERT_EQ(rest.size(), readReplyLength * (backlog - answered));
    for (std::size_t i = 0; i < backlog - answered; ++i) {
        const unsigned transaction =
            (rest[i * readReplyLength] << 8) | rest[i * readReplyLength + 1];
        ASSERT_EQ(transaction, answered + i);
    }
}

TEST_F(WorkerTurns, AClientThatSendsItsLastRequestAndClosesIsAnsweredAndLetGo) {
    Client leaving(worker_, shared_);
    leaving.connect();
    worker_.turn(0);
    // The request and the end of the stream come in one event.
    leaving.send(reads(1));
    shutdown(leaving.fd(), SHUT_WR);
    for (int turn = 0; turn < 5 && worker_.connections() > 0; ++turn) worker_.turn(0);
    EXPECT_EQ(leaving.receiveAll(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
    EXPECT_EQ(worker_.connections(), 0u);
    EXPECT_EQ(shared_.open.load(), 0u);
}

// Counts the requests the worker has answered.
struct Answered final : device::Observer {
    std::size_t count = 0;
    void opened(const device::Connection&) override {}
    void closed(const device::Connection&, const char*) override {}
    void request(const device::Connection&, const device::RequestSummary&) override { ++count; }
};

TEST_F(WorkerTurns, AClientThatDoesNotReadIsNotReadEitherOnceItsRepliesPassTheBound) {
    Answered answered;
    shared_.observer = &answered;
    Client hoarder(worker_, shared_);
    // Small socket buffers on both sides, so the replies back up quickly.
    int small = 4096;
    setsockopt(hoarder.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(hoarder.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    hoarder.connect();
    worker_.turn(0);

    constexpr int requests = 20000;  // 240 kB of requests, 220 kB of replies
    const std::vector<uint8_t> all = reads(requests);
    std::size_t sent = 0;
    for (int turn = 0; turn < 2000; ++turn) {
        sent +=
            hoarder.send(std::vector<uint8_t>(all.begin() + static_cast<long>(sent), all.end()));
        worker_.turn(0);
        // What the worker holds: the replies it made, less those the socket has taken.
        int inSocket = 0;
        ASSERT_EQ(ioctl(hoarder.fd(), FIONREAD, &inSocket), 0);
        ASSERT_LE(answered.count * readReplyLength - static_cast<std::size_t>(inSocket),
                  device::Connection::kOutputBound + device::Device::kMaxReplyFrameLength);
    }
    // The worker stopped taking requests, so the client could not send them all.
    EXPECT_LT(sent, all.size());

    // Once the client reads, everything is answered, in order, nothing lost.
    std::vector<uint8_t> replies;
    for (int turn = 0; replies.size() < readReplyLength * requests && turn < 100000; ++turn) {
        sent +=
            hoarder.send(std::vector<uint8_t>(all.begin() + static_cast<long>(sent), all.end()));
        worker_.turn(0);
        auto got = hoarder.receiveAll();
        replies.insert(replies.end(), got.begin(), got.end());
    }
    ASSERT_EQ(replies.size(), readReplyLength * requests);
    for (int i = 0; i < requests; ++i)
        ASSERT_EQ(unsigned(replies[i * readReplyLength] << 8 | replies[i * readReplyLength + 1]),
                  unsigned(i) & 0xFFFF);
}

// A disk whose flushes fail while `failing` is set.
class FailingFlushes : public device::Disk {
public:
    bool failing = false;
    int fdatasync(int fd) override {
        if (!failing) return Disk::fdatasync(fd);
        errno = EIO;
        return -1;
    }
};

TEST(WorkerBatches, RepliesThatDependOnARefusedWriteLeaveAsExceptionsAndTheOthersUnchanged) {
    testsupport::TempDir dir;
    FailingFlushes disk;
    device::Device device(1, 100,
                          std::make_unique<device::MemoryFile>(dir.file("memory"), 200, disk));
    device::WorkerShared shared;
    device::Worker worker(device, shared);
    Client client(worker, shared);
    client.connect();
    worker.turn(0);

    // One send: a read of 0, a write of 7 to register 1, a read of register 1, a read of 2.
    // The first is answered alone in the turn's first round; the other three make one batch,
    // whose flush fails: the write and the read that saw it are refused, the read of a
    // register the write did not touch is not.
    std::vector<uint8_t> stream = frame(1, {0x03, 0, 0, 0, 1}, 1);
    for (const auto& f : {frame(1, {0x10, 0, 1, 0, 1, 2, 0, 7}, 2), frame(1, {0x03, 0, 1, 0, 1}, 3),
                          frame(1, {0x03, 0, 2, 0, 1}, 4)})
        stream.insert(stream.end(), f.begin(), f.end());
    disk.failing = true;
    ASSERT_EQ(client.send(stream), stream.size());
    worker.turn(0);
    disk.failing = false;

    EXPECT_EQ(client.receiveAll(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 1, 0x03, 2, 0, 0,  //
                                                         0, 2, 0, 0, 0, 3, 1, 0x90, 4,        //
                                                         0, 3, 0, 0, 0, 3, 1, 0x83, 4,        //
                                                         0, 4, 0, 0, 0, 5, 1, 0x03, 2, 0, 0}));
    EXPECT_EQ(devicetest::registersOf(device, 1, 1).at(0), 0u);  // the refused write is undone
}

}  // namespace
