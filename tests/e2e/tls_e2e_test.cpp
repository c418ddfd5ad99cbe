// The real window over the shipped TLS route against Modbus/TCP Security devices: the
// simulator's --tls listener and the soft PLC served by pymodbus's TLS server with the MBAP
// framer. Certificates are made by openssl in a directory of the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "com/apartment.h"
#include "tests/support/certificates.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/routes_file.h"
#include "tests/support/socket_io.h"
#include "tests/support/window_driver.h"

namespace e2etest {
namespace {

using testsupport::Authority;
using testsupport::Texts;
using testsupport::WindowDriver;

// Only the first match is replaced. A missing one throws, so a reworded example stops the test
// instead of leaving it on an address or certificate path that is not the test's own.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("the example has no " + from);
    return text.replace(at, from.size(), to);
}

// Members are built in declaration order and depend on it: the directory comes before the
// authorities that write into it, and these before the certificates they sign.
class TlsDevices : public ::testing::Test {
protected:
    com::ApartmentScope apartment;
    testsupport::TempDir dir{"zorix-tls"};
    // Each side gets the other's authority: the route names the device's, the device is started
    // with the client's. With a single authority, a mix-up of the two would go unnoticed.
    Authority deviceCa{dir, "device-ca"};
    Authority clientCa{dir, "client-ca"};
    std::string device = deviceCa.sign("device", {"plc-hall-2", ""});
    // The second entry matches the simulator's --tls-write-role, which the Write in the first test
    // relies on.
    std::string client = clientCa.sign("client", {"zorix-client", "operator"});
    int tlsPort = testsupport::closedPort();

    // The shipped route with the test's files, to 127.0.0.1:tlsPort, and `mapLines`.
    std::string route(const std::string& mapLines = "") const {
        // If the file cannot be opened, the text stays empty and the first replacement throws.
        std::ifstream in(std::string(ZORIX_EXAMPLES_DIR) + "/routes/tls-802.routes");
        std::stringstream text;
        text << in.rdbuf();
        std::string r = text.str();
        r = replaced(r, "tls:192.168.0.20 ", "tls:127.0.0.1:" + std::to_string(tlsPort));
        r = replaced(r, "/etc/zorix/tls/client.crt", client);
        r = replaced(r, "/etc/zorix/tls/client.key", clientCa.key("client"));
        r = replaced(r, "/etc/zorix/tls/device-ca.crt", deviceCa.certificate());
        return r + mapLines;
    }
    std::unique_ptr<WindowDriver> openWindow() {
        auto w = std::make_unique<WindowDriver>();
        // front() is evaluated only when the expectation fails, so never on an empty list.
        // ASSERT_TRUE would not compile here, as the function returns a value.
        EXPECT_TRUE(w->dialogs.messages.empty()) << w->dialogs.messages.front().toStdString();
        return w;
    }
};

TEST_F(TlsDevices, WindowReadsAndWritesTheSixValuesOnTheSimulator) {
    testsupport::DeviceProcess simulator({"--tls", "127.0.0.1:" + std::to_string(tlsPort),
                                          "--tls-cert", device, "--tls-key", deviceCa.key("device"),
                                          "--tls-ca", clientCa.certificate(), "--tls-write-role",
                                          "operator"});
    testsupport::RoutesFile routes(route());
    // Spelled as a Read shows them ("True", not "TRUE"), because the same texts are compared after
    // reading back.
    const Texts written = {"True", "-1234", "100000", "3.5", "-2.25", "ueber TLS"};
    auto w = openWindow();
    w->type(written);
    w->clickWrite();
    EXPECT_TRUE(w->dialogs.messages.empty()) << simulator.errorOutput();
    EXPECT_TRUE(w->dialogs.errors.empty());
    // The plain port sees what went over TLS: the DINT at the window's offset 4.
    testsupport::DeviceMemory memory(simulator.port());
    // 100000 is 0x000186A0, stored low byte first as A0 86 01 00.
    EXPECT_EQ(memory.bytes(4, 4), testsupport::bytesOf(int32_t{100000}));
    w.reset();

    auto r = openWindow();
    // Blanked so that matching texts can only come from the Read.
    r->type({"", "", "", "", "", ""});
    r->clickRead();
    EXPECT_TRUE(r->dialogs.messages.empty());
    EXPECT_EQ(r->texts(), written);
}

TEST_F(TlsDevices, WindowReadsAndWritesTheSoftPlcOnPymodbusTls) {
    testsupport::DeviceProcess plc(
        testsupport::ServerCommand{{"/usr/bin/python3", ZORIX_SOFT_PLC}},
        {"--tls", std::to_string(tlsPort), device, deviceCa.key("device"), clientCa.certificate()});
    // Numbers take two registers per four bytes: the DINT fills 2048 and 2049, so the REAL starts
    // at 2050.
    testsupport::RoutesFile routes(route(
        "  map 0   BOOL   coil:16\n  map 2   INT    holding:1025\n  map 4   DINT   holding:2048\n"
        "  map 8   REAL   holding:2050\n  map 12  LREAL  holding:4096\n"
        "  map 100 STRING holding:1100 size=32\n"));
    auto w = openWindow();
    w->clickRead();
    EXPECT_TRUE(w->dialogs.messages.empty()) << plc.errorOutput();
    EXPECT_EQ(w->texts(), (Texts{"True", "-1234", "100000", "3.5", "-2.25", "Linie 3 bereit"}));

    // Every text differs from the PLC's initial one, so a slot left unwritten shows. 0.1 has no
    // exact binary form and goes in the LREAL; a REAL would read back with its rounding error
    // visible.
    const Texts written = {"False", "4321", "-7", "-0.5", "0.1", "neu"};
    w->type(written);
    w->clickWrite();
    EXPECT_TRUE(w->dialogs.messages.empty()) << plc.errorOutput();
    w.reset();
    auto r = openWindow();
    r->clickRead();
    EXPECT_EQ(r->texts(), written);
}

}  // namespace
}  // namespace e2etest
