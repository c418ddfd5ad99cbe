// The window's Read and Write over a serial line give the bytes and texts they give over TCP:
// the exchange as the window runs it, through the real link component, against the simulator
// over TCP, an RTU device nobody here wrote and the simulator on a line; what lands on each is
// read back over TCP by a client of the test's own.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "tests/exchange/fakes.h"
#include "tests/serial/serial_peers.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/routes_file.h"

namespace {

using exchange::testing::FakeView;
using testsupport::Bytes;
using testsupport::DeviceMemory;
using testsupport::RoutesFile;

using Texts = std::vector<std::string>;

// The part of the memory looked at: every slot, the bytes between them and beyond the STRING.
constexpr int kImageBytes = 400;
// What the memory holds before each exchange: different at every byte, so a stray or shifted
// write shows.
const Bytes kFill = testsupport::pattern(kImageBytes, 0x31);

// What one device went through: the texts a Read shows of values put there, the memory after
// the Write example, the texts a fresh window's Read shows of that, and every message shown.
struct Exchange {
    Texts readBefore;
    Bytes afterWrite;
    Texts readAfter;
    std::vector<std::string> messages;
};

void put(DeviceMemory& memory, int offset, const void* value, size_t size) {
    const auto* p = static_cast<const uint8_t*>(value);
    memory.put(offset, Bytes(p, p + size));
}

// The window's start, then `command` on the fresh state, as the window runs them.
template <class Command>
FakeView runWindow(const std::array<rtl::UString, 6>& typed, Command command,
                   std::vector<std::string>& messages) {
    exchange::FormState state;
    FakeView view;
    exchange::formCreate(state, view);
    view.setTexts(typed);
    command(state, view);
    for (auto& m : view.messages()) messages.push_back(m);
    return view;
}

// `routeTarget` is the endpoint of the all-zero address's route; `memory` sees the same
// device over TCP.
Exchange exchangeWith(const std::string& routeTarget, DeviceMemory& memory) {
    RoutesFile routes("0.0.0.0.0.0 801 " + routeTarget + " timeout=2000\n");
    Exchange e;
    memory.put(0, kFill);

    // A value in every slot, then the Read.
    put(memory, 0, "\x01", 1);
    const int16_t i = -2;
    const int32_t d = 123456789;
    const float r = 1.5f;
    const double l = -0.125;
    put(memory, 2, &i, 2);
    put(memory, 4, &d, 4);
    put(memory, 8, &r, 4);
    put(memory, 12, &l, 8);
    put(memory, 100, "xyz", 4);
    const std::array<rtl::UString, 6> blank{u"", u"", u"", u"", u"", u""};
    e.readBefore = runWindow(blank, exchange::readCommand, e.messages).texts();

    // The Write example, and what a fresh window reads of it.
    runWindow({u"TRUE", u"-1", u"100000", u"0.5", u"2.25", u"abc"}, exchange::writeCommand,
              e.messages);
    e.afterWrite = memory.bytes(0, kImageBytes);
    e.readAfter = runWindow(blank, exchange::readCommand, e.messages).texts();
    return e;
}

TEST(ExchangeOverRtu, ReadAndWriteGiveTheBytesAndTextsTheyGiveOverTcp) {
    Exchange overTcp;
    {
        testsupport::DeviceProcess device;
        DeviceMemory memory(device.port());
        overTcp = exchangeWith("127.0.0.1:" + std::to_string(device.port()) + " unit=1", memory);
    }
    // The reference itself is what the window promises.
    EXPECT_TRUE(overTcp.messages.empty()) << overTcp.messages.front();
    EXPECT_EQ(overTcp.readBefore, (Texts{"True", "-2", "123456789", "1.5", "-0.125", "xyz"}));
    EXPECT_EQ(overTcp.readAfter, (Texts{"True", "-1", "100000", "0.5", "2.25", "abc"}));
    // The slots, byte 1 (the other half of BOOL's register) kept, and the STRING cut after
    // its zero byte.
    const Bytes& w = overTcp.afterWrite;
    EXPECT_EQ(testsupport::hex(Bytes(w.begin(), w.begin() + 20)),
              "FF " + testsupport::hex({kFill[1]}) +
                  " FF FF A0 86 01 00 00 00 00 3F 00 00 00 00 00 00 02 40");
    EXPECT_EQ(testsupport::hex(Bytes(w.begin() + 100, w.begin() + 105)),
              "61 62 63 00 " + testsupport::hex({kFill[104]}));

    auto expectSame = [&](const Exchange& overRtu) {
        EXPECT_TRUE(overRtu.messages.empty()) << overRtu.messages.front();
        EXPECT_EQ(overRtu.readBefore, overTcp.readBefore);
        EXPECT_EQ(testsupport::differences(overTcp.afterWrite, overRtu.afterWrite), "");
        EXPECT_EQ(overRtu.readAfter, overTcp.readAfter);
    };
    {
        SCOPED_TRACE("pymodbus on a line");
        testsupport::PtyPair pair;
        serialtest::PymodbusDevice rtuDevice(pair.b(), 7, 512);
        DeviceMemory memory(static_cast<uint16_t>(rtuDevice.tcpPort()));
        expectSame(exchangeWith("rtu:" + pair.a() + " unit=7", memory));
    }
    {
        SCOPED_TRACE("pymodbus behind a serial server: its RTU framer over TCP");
        serialtest::PymodbusDevice rtuDevice("-", 9, 512);
        DeviceMemory memory(static_cast<uint16_t>(rtuDevice.tcpPort()));
        expectSame(exchangeWith(
            "rtu-tcp:127.0.0.1:" + std::to_string(rtuDevice.rtuTcpPort()) + " unit=9", memory));
    }
    {
        SCOPED_TRACE("the simulator on a line");
        testsupport::PtyPair pair;
        testsupport::DeviceProcess device({"--rtu", pair.b()});
        DeviceMemory memory(device.port());  // unit 1, the simulator's
        expectSame(exchangeWith("rtu:" + pair.a() + " unit=1", memory));
    }
}

}  // namespace
