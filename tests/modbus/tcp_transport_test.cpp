// Modbus TCP against a device at the far end of a loopback connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "modbus/tcp_transport.h"
#include "posix/unique_fd.h"
#include "tests/support/socket_io.h"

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

}  // namespace
