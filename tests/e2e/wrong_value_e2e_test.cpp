// The real window against devices and lines that tempt a link into a wrong value: an answer
// that comes after its request timed out, a function 15 that writes whole bytes of coils, a
// write refused in its second piece. The window shows what the device holds, or says it
// failed; it never shows another request's bytes as good.
#include <gtest/gtest.h>

#include <QString>
#include <cstring>
#include <string>
#include <vector>

#include "com/apartment.h"
#include "link/ZoRixDll_TLB.h"
#include "tests/serial/late_serial_server.h"
#include "tests/serial/rtu_fault_peer.h"
#include "tests/support/device_memory.h"
#include "tests/support/fault_device.h"
#include "tests/support/pty_pair.h"
#include "tests/support/routes_file.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/window_driver.h"

namespace e2etest {
namespace {

using testsupport::Bytes;
using testsupport::FaultDevice;
using testsupport::FaultMode;
using testsupport::hex;
using testsupport::RoutesFile;
using testsupport::Texts;
using testsupport::WindowDriver;

constexpr ZoStatus kOk = ZO_OK;
const std::vector<QString> kNoBoxes;

// The link as a program other than the window holds it, on the window's address and port.
struct Link {
    Link() {
        NemNetId id{};
        status = client->Connect(&id, 801, rix.put());
    }
    IZoClientPtr client = CoZoClient::Create();
    IZoRixSyncPtr rix;
    ZoStatus status = -1;
};

Bytes bytesOf(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// The six slots' bytes at the window's offsets: BOOL 0 (its register's other byte 0x5A),
// INT -2, DINT 123456789, REAL 1.5, LREAL -0.125, STRING "xyz".
const Texts kHeld = {"False", "-2", "123456789", "1.5", "-0.125", "xyz"};
Bytes heldNumbers() {
    Bytes b{0x00, 0x5A, 0xFE, 0xFF};
    const int32_t d = 123456789;
    const float r = 1.5f;
    const double l = -0.125;
    for (const Bytes& part : {bytesOf(&d, 4), bytesOf(&r, 4), bytesOf(&l, 8)})
        b.insert(b.end(), part.begin(), part.end());
    return b;  // offsets 0..19
}

// The window's Read on a link that has just been opened, with the routes in force: no box,
// and the texts of what the device holds.
void expectTheWindowsReadShowsWhatIsHeld() {
    WindowDriver w;
    ASSERT_EQ(w.dialogs.messages, kNoBoxes);
    w.type({"", "", "", "", "", ""});
    w.clickRead();
    EXPECT_EQ(w.dialogs.messages, kNoBoxes);
    EXPECT_EQ(w.texts(), kHeld);
}

// A read of registers 10..19 (zeros) by a program before the window, which times out: as
// many registers as the window's first request, for the BOOL and the four numbers gathered
// with it.
void readTenRegistersUntilItTimesOut(Link& last) {
    uint8_t buffer[20] = {};
    int32_t count = 0;
    testsupport::StderrCapture err;
    ASSERT_EQ(last.rix->Read(ZO_INDEX_GROUP_MEMORY, 20, 20, &count, buffer), ZO_E_TIMEOUT);
}

// A late answer: a read times out in a program before the window, and its answer, as long as
// the answer to the window's first request, comes after that program has let the line or
// connection go, while the window's Read asks for the BOOL. The window shows what the device
// holds.
TEST(LateAnswer, TheWindowsFirstReadOnALineShowsTheDevicesValues) {
    com::ApartmentScope apartment;
    testsupport::PtyPair pair;
    serialtest::RtuFaultPeer peer(pair.b(), 1, serialtest::RtuFaultPeer::Mode::Serve);
    RoutesFile routes("0.0.0.0.0.0 801 rtu:" + pair.a() + " unit=1 timeout=300\n");
    {
        Link last;
        ASSERT_EQ(last.status, kOk);
        const Bytes numbers = heldNumbers();
        ASSERT_EQ(last.rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 20, numbers.data()), kOk);
        ASSERT_EQ(last.rix->Write(ZO_INDEX_GROUP_MEMORY, 100, 4, "xyz"), kOk);
        peer.answerLate(10);
        readTenRegistersUntilItTimesOut(last);
    }
    expectTheWindowsReadShowsWhatIsHeld();
}

TEST(LateAnswer, TheWindowsFirstReadBehindASerialServerShowsTheDevicesValues) {
    com::ApartmentScope apartment;
    Bytes image = heldNumbers();
    image.resize(100);
    for (uint8_t b : {'x', 'y', 'z', '\0'}) image.push_back(b);
    std::vector<uint16_t> registers;
    for (size_t i = 0; i + 1 < image.size(); i += 2)
        registers.push_back(static_cast<uint16_t>(image[i] | image[i + 1] << 8));
    serialtest::LateSerialServer server(400, registers);
    RoutesFile routes("0.0.0.0.0.0 801 rtu-tcp:127.0.0.1:" + std::to_string(server.port()) +
                      " unit=1 timeout=300\n");
    {
        Link last;
        ASSERT_EQ(last.status, kOk);
        readTenRegistersUntilItTimesOut(last);
    }
    expectTheWindowsReadShowsWhatIsHeld();
}

// A device whose function 15 writes whole bytes of coils, the BOOL mapped to one of them:
// the window's Write changes that coil alone, and its Read shows it; a window whose BOOL
// is the coil beside it shows that one as it was.
struct CoilCase {
    const char* name;
    QString typed;
    uint8_t before, after;  // coils 16..23
    QString shown, besideShown;
};
void PrintTo(const CoilCase& c, std::ostream* os) { *os << c.name; }

class WholeByteCoils : public ::testing::TestWithParam<CoilCase> {};

std::string coilRoutes(int port, int coil) {
    return testsupport::routeLine(port, 2000, "0.0.0.0.0.0") +
           "  map 0 BOOL coil:" + std::to_string(coil) +
           "\n  map 2 INT holding:10\n  map 4 DINT holding:11\n  map 8 REAL holding:13\n"
           "  map 12 LREAL holding:15\n  map 100 STRING holding:20 size=16\n";
}

TEST_P(WholeByteCoils, TheWindowsWriteChangesItsCoilAlone) {
    const CoilCase& c = GetParam();
    com::ApartmentScope apartment;
    FaultDevice device(FaultMode::WholeByteCoils);
    device.setBytes(2, {c.before});
    RoutesFile routes(coilRoutes(device.port(), 16));
    const Texts typed = {c.typed, "-1", "100000", "0.5", "2.25", "abc"};
    {
        WindowDriver w;
        ASSERT_EQ(w.dialogs.messages, kNoBoxes);
        w.type(typed);
        w.clickWrite();
        EXPECT_EQ(w.dialogs.messages, kNoBoxes);
        EXPECT_TRUE(w.dialogs.errors.empty());
        EXPECT_EQ(hex(device.bytes(2, 1)), hex({c.after}));

        w.type({"", "", "", "", "", ""});
        w.clickRead();
        EXPECT_EQ(w.dialogs.messages, kNoBoxes);
        EXPECT_EQ(w.texts(), (Texts{c.shown, "-1", "100000", "0.5", "2.25", "abc"}));
    }
    routes.rewrite(coilRoutes(device.port(), 17));
    WindowDriver beside;
    ASSERT_EQ(beside.dialogs.messages, kNoBoxes);
    beside.clickRead();
    EXPECT_EQ(beside.dialogs.messages, kNoBoxes);
    EXPECT_EQ(beside.texts(), (Texts{c.besideShown, "-1", "100000", "0.5", "2.25", "abc"}));
}

INSTANTIATE_TEST_SUITE_P(
    Coils, WholeByteCoils,
    ::testing::Values(CoilCase{"FalseAmongSetCoils", "FALSE", 0xFF, 0xFE, "False", "True"},
                      CoilCase{"TrueAmongMixedCoils", "TRUE", 0x5A, 0x5B, "True", "True"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that takes at most 29 registers a request: of a STRING of 250 characters the
// piece with its end is written, the next refused. The window says the Write failed, and a
// Read shows the text the device holds, not the one typed.
TEST(PartialWrite, AWriteRefusedInItsSecondPieceShowsTheDevicesTextAfter) {
    com::ApartmentScope apartment;
    FaultDevice device(FaultMode::AtMost29Registers);
    device.setBytes(100, {'o', 'l', 'd', 0});
    RoutesFile routes(testsupport::routeLine(device.port(), 2000, "0.0.0.0.0.0"));
    WindowDriver w;
    ASSERT_EQ(w.dialogs.messages, kNoBoxes);
    const QString text(250, u's');
    w.type({"TRUE", "-1", "100000", "0.5", "2.25", text});
    {
        testsupport::StderrCapture err;
        w.clickWrite();
    }
    EXPECT_EQ(w.dialogs.messages, std::vector<QString>{"rix.Write(...) failed!"});
    EXPECT_TRUE(w.dialogs.errors.empty());
    EXPECT_EQ(w.texts(), (Texts{"TRUE", "-1", "100000", "0.5", "2.25", text}));
    // The piece with the end: the text's last four characters and its zero.
    EXPECT_EQ(hex(device.bytes(346, 5)), "73 73 73 73 00");
    EXPECT_EQ(hex(device.bytes(100, 4)), "6F 6C 64 00");

    device.setMode(FaultMode::Correct);  // now the long read goes, too
    w.type({"", "", "", "", "", ""});
    w.clickRead();
    EXPECT_EQ(w.dialogs.messages, std::vector<QString>{"rix.Write(...) failed!"});
    EXPECT_EQ(w.texts(), (Texts{"True", "-1", "100000", "0.5", "2.25", "old"}));
}

}  // namespace
}  // namespace e2etest
