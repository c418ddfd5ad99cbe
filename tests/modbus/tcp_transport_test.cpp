// Modbus TCP against a device at the far end of a loopback connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "modbus/tcp_transport.h"
#include "modbus/tls.h"
#include "posix/unique_fd.h"
#include "tests/support/certificates.h"
#include "tests/support/socket_io.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;

// A write that timed out may still be in the send queue: the connection is reset, so that the
// kernel sends nothing of it later, after a newer write on another connection.
TEST(TcpTransport, AWriteThatTimedOutResetsTheConnection) {
    int port = 0;
    posix::UniqueFd listener(testsupport::listenLoopback(port));
    modbus::TcpTransport transport("127.0.0.1", port, 1);
    ASSERT_TRUE(transport.open(modbus::Clock::now() + milliseconds(1000)).ok());
    posix::UniqueFd device(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(device);

    const uint16_t value = 7;
    modbus::Pdu answer;
    const modbus::Outcome o = transport.exchange(modbus::writeRegistersRequest(4, 1, &value),
                                                 answer, modbus::Clock::now() + milliseconds(100));
    EXPECT_EQ(o.failure, modbus::Failure::TimedOut);
    EXPECT_FALSE(transport.isOpen());

    uint8_t request[64];
    ASSERT_TRUE(testsupport::readable(device.get(), 1000));
    ASSERT_GT(::recv(device.get(), request, sizeof request, 0), 0);  // the write came
    ASSERT_TRUE(testsupport::readable(device.get(), 1000));
    EXPECT_EQ(::recv(device.get(), request, sizeof request, 0), -1);  // not an orderly close
    EXPECT_EQ(errno, ECONNRESET);
}

// A device whose input is held up: it answers every request it can see while taking none of
// them from its receive buffer, which fills until the kernel closes the window. A write that
// times out then waits in the link's send queue; the device takes a newer write on a new
// connection, then reads the old one again. The write given up on must never reach it.
TEST(TcpTransport, AWriteLeftInTheSendQueueNeverLandsAfterANewerOne) {
    int port = 0;
    posix::UniqueFd listener(testsupport::listenLoopback(port));
    const int small = 1;  // the kernel's least receive buffer: a few requests fill it
    ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    modbus::TcpTransport transport("127.0.0.1", port, 1);
    ASSERT_TRUE(transport.open(modbus::Clock::now() + milliseconds(1000)).ok());
    posix::UniqueFd held(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(held);

    // Register 4 of the device: each write gives it its first value.
    int reg4 = 0;
    std::atomic<bool> stop{false};
    std::thread peeker([&] {
        std::vector<uint8_t> seen(1 << 16);
        size_t answered = 0;  // bytes of requests answered
        while (!stop) {
            const ssize_t n = ::recv(held.get(), seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
            if (n > 0 && static_cast<size_t>(n) - answered >= 13 + 2 * 100) {
                // The answer to a write of 100 registers at 4: its MBAP header and PDU.
                const uint8_t* r = seen.data() + answered;
                const uint8_t a[] = {r[0], r[1], 0, 0, 0, 6, 1, 16, 0, 4, 0, 100};
                testsupport::sendAll(held.get(), a, sizeof a);
                answered += 13 + 2 * 100;
                continue;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    });

    // Writes of 7 until one finds the window closed and times out.
    const std::vector<uint16_t> sevens(100, 7);
    modbus::Pdu answer;
    int acknowledged = 0;
    modbus::Outcome o;
    while (acknowledged < 500) {
        o = transport.exchange(modbus::writeRegistersRequest(4, 100, sevens.data()), answer,
                               modbus::Clock::now() + milliseconds(200));
        if (!o.ok()) break;
        ++acknowledged;
    }
    stop = true;
    peeker.join();
    ASSERT_EQ(o.failure, modbus::Failure::TimedOut) << acknowledged << " writes went through";

    // Write 8 on a new connection is taken.
    ASSERT_TRUE(transport.open(modbus::Clock::now() + milliseconds(1000)).ok());
    posix::UniqueFd fresh(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(fresh);
    std::thread answerer([&] {
        uint8_t request[12];  // function 6: register 4 and its value
        if (testsupport::readable(fresh.get(), 1000) &&
            ::recv(fresh.get(), request, sizeof request, MSG_WAITALL) == sizeof request) {
            reg4 = request[10] << 8 | request[11];
            const uint8_t a[] = {request[0], request[1], 0, 0, 0, 6, 1, 6, 0, 4, 0, 8};
            testsupport::sendAll(fresh.get(), a, sizeof a);
        }
    });
    const uint16_t eight = 8;
    o = transport.exchange(modbus::writeRegisterRequest(4, eight), answer,
                           modbus::Clock::now() + milliseconds(1000));
    answerer.join();
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(reg4, 8);

    // The device reads the held connection to its end. The writes it answered were applied
    // before write 8; one more would be the write given up on, applied after it.
    std::vector<uint8_t> stream;
    uint8_t chunk[4096];
    while (testsupport::readable(held.get(), 3000)) {
        const ssize_t n = ::recv(held.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        stream.insert(stream.end(), chunk, chunk + n);
    }
    // Part of a request may have come before the window closed: only a whole one is applied.
    int writes = 0;
    for (size_t at = 0; at + 6 <= stream.size(); ++writes) {
        const size_t whole = 6 + (size_t{stream[at + 4]} << 8 | stream[at + 5]);
        if (at + whole > stream.size()) break;
        if (writes >= acknowledged) reg4 = stream[at + 13] << 8 | stream[at + 14];
        at += whole;
    }
    EXPECT_EQ(writes, acknowledged);
    EXPECT_EQ(reg4, 8) << "the write given up on landed after the newer one";
}

// A write on a TLS connection that the device reset fails as a write, without SIGPIPE, whose
// default would end the program the link runs in.
TEST(TlsSocket, AWriteToAResetConnectionRaisesNoSignal) {
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default";
    int port = 0;
    posix::UniqueFd listener(testsupport::listenLoopback(port));
    posix::UniqueFd link(testsupport::connectLoopback(static_cast<uint16_t>(port)));
    posix::UniqueFd device(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(device);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(device.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    device.reset();
    ASSERT_TRUE(testsupport::readable(link.get(), 1000));

    BIO* bio = modbus::tls::socketBio(link.get());
    ASSERT_NE(bio, nullptr);
    const char record[] = "a record";
    EXPECT_LT(::BIO_write(bio, record, sizeof record), 0);  // the reset
    EXPECT_LT(::BIO_write(bio, record, sizeof record), 0);  // a connection no longer there
    EXPECT_EQ(errno, EPIPE);
    ::BIO_free(bio);
}

// What a device answered in place of the answer, where the reason can say it: a read of two
// registers answered with one; and an answer of which not a byte came.
TEST(TcpTransport, AWrongOrMissingAnswerSaysWhatCame) {
    int port = 0;
    posix::UniqueFd listener(testsupport::listenLoopback(port));
    modbus::TcpTransport transport("127.0.0.1", port, 1);
    ASSERT_TRUE(transport.open(modbus::Clock::now() + milliseconds(1000)).ok());
    posix::UniqueFd device(::accept(listener.get(), nullptr, nullptr));
    modbus::Pdu answer;
    // The answer to read(4, 2) with one register: transaction 1, length 5.
    const uint8_t one[] = {0, 1, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
    std::thread answerer([&] {
        uint8_t request[12];
        if (testsupport::readable(device.get(), 1000))
            (void)!::recv(device.get(), request, sizeof request, 0);
        testsupport::sendAll(device.get(), one, sizeof one);
    });
    modbus::Outcome o = transport.exchange(modbus::readRegistersRequest(4, 2), answer,
                                           modbus::Clock::now() + milliseconds(500));
    answerer.join();
    EXPECT_EQ(o.failure, modbus::Failure::Mismatch);
    EXPECT_EQ(o.registersAnswered, 1);
    EXPECT_EQ(o.registersAsked, 2);
    EXPECT_FALSE(o.silent);

    ASSERT_TRUE(transport.open(modbus::Clock::now() + milliseconds(1000)).ok());
    device.reset(::accept(listener.get(), nullptr, nullptr));
    o = transport.exchange(modbus::readRegistersRequest(4, 2), answer,
                           modbus::Clock::now() + milliseconds(100));
    EXPECT_EQ(o.failure, modbus::Failure::TimedOut);
    EXPECT_TRUE(o.silent);
}

// A device that sends its TLS bytes one at a time, each well within the timeout, does not hold
// the handshake past the call's deadline.
TEST(TcpTransport, ATlsPeerThatTricklesIsGivenUpOnAtTheDeadline) {
    testsupport::TempDir dir("zorix-trickle");
    const testsupport::Authority ca(dir, "ca");
    const modbus::tls::Credentials ours{ca.sign("client"), ca.key("client"), ca.certificate()};
    int port = 0;
    posix::UniqueFd listener(testsupport::listenLoopback(port));
    std::atomic<bool> done{false};
    // Takes the client's hello, then sends the start of a record of 64 bytes, a byte each 40 ms.
    std::thread device([&] {
        posix::UniqueFd fd(::accept(listener.get(), nullptr, nullptr));
        if (!fd || !testsupport::readable(fd.get(), 2000)) return;
        uint8_t hello[2048];
        (void)::recv(fd.get(), hello, sizeof hello, 0);
        const uint8_t header[] = {0x16, 0x03, 0x03, 0x00, 0x40};
        testsupport::sendAll(fd.get(), header, sizeof header);
        for (int i = 0; i < 64 && !done; ++i) {
            std::this_thread::sleep_for(milliseconds(40));
            const uint8_t zero = 0;
            testsupport::sendAll(fd.get(), &zero, 1);
        }
    });
    modbus::TcpTransport transport("127.0.0.1", port, 1, modbus::TlsPeer{ours, ""});
    const auto start = modbus::Clock::now();
    const modbus::Outcome o = transport.open(start + milliseconds(300));
    const auto took = modbus::Clock::now() - start;
    done = true;
    device.join();
    EXPECT_EQ(o.failure, modbus::Failure::TimedOut);
    EXPECT_LT(took, milliseconds(600));
    EXPECT_FALSE(transport.isOpen());
}

}  // namespace
