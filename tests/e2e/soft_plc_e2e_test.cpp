// The real window and the link against a device laid out as a soft PLC (soft_plc.py, on
// pymodbus), through the shipped routes examples that map the six slots to its places. What
// the device holds is checked, every coil and register of it, by a libmodbus client of the
// test's own.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <QString>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/apartment.h"
#include "link/ZoRixDll_TLB.h"
#include "tests/support/device_process.h"
#include "tests/support/routes_file.h"
#include "tests/support/window_driver.h"

namespace e2etest {
namespace {

using testsupport::Texts;
using testsupport::WindowDriver;

// What soft_plc.py serves.
constexpr int kRegisters = 4608;
constexpr int kCoils = 64;

struct Image {
    std::vector<uint16_t> registers;
    std::vector<uint8_t> coils;
};

// Every place of the device that is not the same in both, "holding:1025 FB2E -> 10E1" a line.
std::string changes(const Image& before, const Image& after) {
    std::ostringstream out;
    for (size_t i = 0; i < before.registers.size(); ++i)
        if (before.registers[i] != after.registers[i])
            out << "holding:" << i << ' ' << std::hex << std::uppercase << before.registers[i]
                << " -> " << after.registers[i] << std::dec << '\n';
    for (size_t i = 0; i < before.coils.size(); ++i)
        if (before.coils[i] != after.coils[i])
            out << "coil:" << i << ' ' << int(before.coils[i]) << " -> " << int(after.coils[i])
                << '\n';
    return out.str();
}

// The whole device, read with plain libmodbus.
Image readAll(int port) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx || modbus_connect(ctx) != 0)
        throw std::runtime_error(std::string("cannot reach the soft PLC: ") +
                                 modbus_strerror(errno));
    Image image{std::vector<uint16_t>(kRegisters), std::vector<uint8_t>(kCoils)};
    bool ok = modbus_read_bits(ctx, 0, kCoils, image.coils.data()) == kCoils;
    for (int first = 0; ok && first < kRegisters; first += 125)
        ok = modbus_read_registers(ctx, first, 125 < kRegisters - first ? 125 : kRegisters - first,
                                   image.registers.data() + first) > 0;
    const std::string why = modbus_strerror(errno);
    modbus_close(ctx);
    modbus_free(ctx);
    if (!ok) throw std::runtime_error("reading the soft PLC failed: " + why);
    return image;
}

// A shipped example, its device's endpoint replaced by the test's.
std::string example(const char* name, int port) {
    std::ifstream in(std::string(ZORIX_EXAMPLES_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string routes = text.str();
    const std::string endpoint = "192.168.0.20:502";
    const size_t at = routes.find(endpoint);
    if (at == std::string::npos)
        throw std::runtime_error(std::string(name) + " names no " + endpoint);
    return routes.replace(at, endpoint.size(), "127.0.0.1:" + std::to_string(port));
}

// What the soft PLC holds at the mapped places, as the Read command shows it.
const Texts kHeld = {"True", "-1234", "100000", "3.5", "-2.25", "Linie 3 bereit"};

class SoftPlc : public ::testing::Test {
protected:
    com::ApartmentScope apartment;
    testsupport::DeviceProcess plc{
        testsupport::ServerCommand{{"/usr/bin/python3", ZORIX_SOFT_PLC}}};
    Image before = readAll(plc.port());

    std::unique_ptr<WindowDriver> openWindow() {
        auto w = std::make_unique<WindowDriver>();
        EXPECT_TRUE(w->dialogs.messages.empty()) << w->dialogs.messages.front().toStdString();
        return w;
    }
};

TEST_F(SoftPlc, ReadShowsTheSixValuesAndWriteChangesOnlyTheMappedPlaces) {
    testsupport::RoutesFile routes(example("routes/soft-plc.routes", plc.port()));
    auto w = openWindow();
    w->type({"", "", "", "", "", ""});
    w->clickRead();
    EXPECT_TRUE(w->dialogs.messages.empty());
    EXPECT_EQ(w->texts(), kHeld);
    EXPECT_EQ(changes(before, readAll(plc.port())), "") << "a Read changed the device";

    const Texts written = {"FALSE", "4321", "-7", "-0.5", "0.1", "neu"};
    w->type(written);
    w->clickWrite();
    EXPECT_TRUE(w->dialogs.messages.empty());
    EXPECT_TRUE(w->dialogs.errors.empty());

    // Worked out by hand: high word first, the text's earlier character in the high byte, the
    // text's zero ending its register. The outputs (0..1023) and the rest of the text stay.
    EXPECT_EQ(changes(before, readAll(plc.port())),
              "holding:1025 FB2E -> 10E1\n"  // 4321
              "holding:1100 4C69 -> 6E65\n"  // "Li" -> "ne"
              "holding:1101 6E69 -> 7500\n"  // "ni" -> "u", zero
              "holding:2048 1 -> FFFF\n"     // -7
              "holding:2049 86A0 -> FFF9\n"  //
              "holding:2050 4060 -> BF00\n"  // -0.5f
              "holding:4096 C002 -> 3FB9\n"  // 0.1
              "holding:4097 0 -> 9999\n"     //
              "holding:4098 0 -> 9999\n"     //
              "holding:4099 0 -> 999A\n"     //
              "coil:16 1 -> 0\n");

    w.reset();
    auto r = openWindow();
    r->clickRead();
    EXPECT_TRUE(r->dialogs.messages.empty());
    EXPECT_EQ(r->texts(), (Texts{"False", "4321", "-7", "-0.5", "0.1", "neu"}));
}

TEST_F(SoftPlc, ReadonlyRouteReadsAndItsWriteFailsWithNothingSent) {
    testsupport::RoutesFile routes(example("routes/readonly-first.routes", plc.port()));
    auto w = openWindow();
    w->clickRead();
    EXPECT_TRUE(w->dialogs.messages.empty());
    EXPECT_EQ(w->texts(), kHeld);

    w->type({"FALSE", "1", "2", "3", "4", "five"});
    ::testing::internal::CaptureStderr();
    w->clickWrite();
    const std::string reason = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w->dialogs.messages, std::vector<QString>{"rix.Write(...) failed!"});
    EXPECT_NE(reason.find("the route is readonly, nothing sent"), std::string::npos) << reason;
    EXPECT_EQ(changes(before, readAll(plc.port())), "");
}

// A server id of more than one byte ("Pymodbus") before the run indicator.
TEST_F(SoftPlc, ReadStateThroughTheLinkSaysRunning) {
    testsupport::RoutesFile routes(example("routes/soft-plc.routes", plc.port()));
    IZoClientPtr client = CoZoClient::Create();
    NemNetId id{};
    IZoRixSyncPtr rix;
    ASSERT_EQ(client->Connect(&id, 801, rix.put()), ZO_OK);
    int32_t state = -1;
    EXPECT_EQ(rix->ReadState(&state), ZO_OK);
    EXPECT_EQ(state, ZO_STATE_RUNNING);
}

}  // namespace
}  // namespace e2etest
