/*
 * Checks how routes come from text, from files and from environment values. locateRoutes turns
 * three environment values into a path, loadRoutes reads that file or falls back to builtInRoute,
 * and parseRoutes turns text into a RouteTable with its routes, the first errors and a count of
 * the rest. Tables of cases pair a line with the route it gives or with a part of the reason for
 * refusing it, and small helpers build the expected values. describe and findRoute are checked on
 * routes that were parsed first. The tests share no state; those that need files work in the
 * temporary directory of their fixture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "component/routes.h"
#include "component/routes_source.h"
#include "tests/support/temp_dir.h"

namespace component {
namespace {

// Builds the route expected from a plain TCP line. The fields it does not take, such as the kind,
// the serial line and the map, keep the defaults of Route. The last argument is the line number in
// the parsed text, counted from 1.
Route route(NetAddress id, int port, std::string host, int tcpPort, int unit, int timeout,
            int line) {
    Route r;
    r.netId = id;
    r.port = port;
    r.host = std::move(host);
    r.tcpPort = tcpPort;
    r.unit = unit;
    r.timeoutMs = timeout;
    r.line = line;
    return r;
}

struct GoodLine {
    const char* text;
    Route expected;
};

TEST(RoutesParse, GoodLinesGiveTheirRoute) {
    // A missing unit gives 1 and a missing timeout 1000, and the two may come in either order.
    // Tabs, runs of blanks, a trailing comment and a carriage return do not reach the values. The
    // brackets of an IPv6 host are removed, leading zeros as in 001 are read as decimal, and the
    // final dot of host. is kept.
    const GoodLine cases[] = {
        {"0.0.0.0.0.0 801 127.0.0.1:5020",
         route({0, 0, 0, 0, 0, 0}, 801, "127.0.0.1", 5020, 1, 1000, 1)},
        {"1.2.3.4.5.6 0 10.0.0.7:502 unit=0 timeout=1",
         route({1, 2, 3, 4, 5, 6}, 0, "10.0.0.7", 502, 0, 1, 1)},
        {"255.255.255.255.255.255 65535 plc-7.example.org:65535 timeout=60000 unit=255",
         route({255, 255, 255, 255, 255, 255}, 65535, "plc-7.example.org", 65535, 255, 60000, 1)},
        {"\t 9.8.7.6.5.4   851\t[::1]:1502  unit=247  ",
         route({9, 8, 7, 6, 5, 4}, 851, "::1", 1502, 247, 1000, 1)},
        {"1.1.1.1.1.1 1 [fe80::1:2]:502 # trailing comment",
         route({1, 1, 1, 1, 1, 1}, 1, "fe80::1:2", 502, 1, 1000, 1)},
        {"1.1.1.1.1.1 2 localhost:502\r",
         route({1, 1, 1, 1, 1, 1}, 2, "localhost", 502, 1, 1000, 1)},
        {"001.002.0.0.0.0 801 host.:502", route({1, 2, 0, 0, 0, 0}, 801, "host.", 502, 1, 1000, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RouteTable t = parseRoutes(c.text, "r");
        // What follows << runs only when the assertion fails, so front() is not called on the
        // empty error list of a good line.
        ASSERT_TRUE(t.ok()) << t.errors.front().message();
        ASSERT_EQ(t.routes.size(), 1u);
        EXPECT_EQ(t.routes[0], c.expected);
    }
}

TEST(RoutesParse, CommentsAndBlankLinesAreSkippedAndLinesCounted) {
    RouteTable t = parseRoutes(
        "# routes of the test bench\n"
        "\n"
        "   \t\n"
        "1.0.0.0.0.0 801 127.0.0.1:1 # first\n"
        "#2.0.0.0.0.0 801 127.0.0.1:2\n"
        "2.0.0.0.0.0 801 127.0.0.1:3\n"
        "2.0.0.0.0.0 802 127.0.0.1:4",  // no newline at the end
        "r");
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t.routes.size(), 3u);
    EXPECT_EQ(t.routes[0].line, 4);
    EXPECT_EQ(t.routes[1].tcpPort, 3);
    EXPECT_EQ(t.routes[1].line, 6);
    EXPECT_EQ(t.routes[2].line, 7);
    // Empty text gives an empty table without errors. parseRoutes does not put in the built-in
    // route; that is left to loadRoutes.
    EXPECT_TRUE(parseRoutes("", "r").routes.empty());
    EXPECT_TRUE(parseRoutes("# nothing\n\n", "r").ok());
}

// The test that uses it decides what stands before the text: the general tests take it as a whole
// line, the serial and TLS tests put an address and a port in front.
struct BadLine {
    const char* text;
    const char* reason;  // a part of the reason given
};

TEST(RoutesParse, EachKindOfBadLineNamesFileLineAndReason) {
    // The edges matter here. An address has six parts of 0..255 with at most three digits, so 0001
    // fails where 001 passes. Port 0 is good for a route but not for TCP. Digits and dots must
    // form a full IPv4 address, so 1.2.3 is not taken as a host name. A number of twenty digits is
    // refused instead of wrapping round into the range.
    const BadLine cases[] = {
        {"0.0.0.0.0.0 801", "expected NETID PORT HOST:TCPPORT"},
        {"0.0.0.0.0 801 127.0.0.1:502", "bad network address"},
        {"0.0.0.0.0.0.0 801 127.0.0.1:502", "bad network address"},
        {"0.0.0.0.0.256 801 127.0.0.1:502", "bad network address"},
        {"0.0.0.0..0 801 127.0.0.1:502", "bad network address"},
        {"0.0.0.0.0.-1 801 127.0.0.1:502", "bad network address"},
        {"0.0.0.0.0.0001 801 127.0.0.1:502", "bad network address"},
        {"0.0.0.0.0.0 65536 127.0.0.1:502", "bad port"},
        {"0.0.0.0.0.0 -1 127.0.0.1:502", "bad port"},
        {"0.0.0.0.0.0 80x 127.0.0.1:502", "bad port"},
        {"0.0.0.0.0.0 801 127.0.0.1", "expected HOST:TCPPORT"},
        {"0.0.0.0.0.0 801 127.0.0.1:", "bad TCP port"},
        {"0.0.0.0.0.0 801 127.0.0.1:0", "bad TCP port"},
        {"0.0.0.0.0.0 801 127.0.0.1:65536", "bad TCP port"},
        {"0.0.0.0.0.0 801 :502", "no host"},
        {"0.0.0.0.0.0 801 256.0.0.1:502", "bad IPv4 address"},
        {"0.0.0.0.0.0 801 1.2.3:502", "bad IPv4 address"},
        {"0.0.0.0.0.0 801 ::1:502", "IPv6 address goes in brackets"},
        {"0.0.0.0.0.0 801 [::1:502", "no closing"},
        {"0.0.0.0.0.0 801 [::1]502", "expected [IPV6]:TCPPORT"},
        {"0.0.0.0.0.0 801 [::g]:502", "bad IPv6 address"},
        {"0.0.0.0.0.0 801 [127.0.0.1]:502", "bad IPv6 address"},
        {"0.0.0.0.0.0 801 -plc:502", "bad host name"},
        {"0.0.0.0.0.0 801 plc_1:502", "bad host name"},
        {"0.0.0.0.0.0 801 a..b:502", "bad host name"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 unit=256", "bad unit"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 unit=", "bad unit"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 unit=250", "reserved"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 unit=1 unit=2", "unit given twice"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 timeout=0", "bad timeout"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 timeout=60001", "bad timeout"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 timeout=1.5", "bad timeout"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 timeout=99999999999999999999", "bad timeout"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 timeout=5 timeout=5", "timeout given twice"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 retries=3", "unknown option"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 fast", "unknown option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = "# header\n1.2.3.4.5.6 801 127.0.0.1:502\n";
        text += c.text;
        text += "\n";
        RouteTable t = parseRoutes(text, "/etc/zorix/routes");
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_EQ(t.errors[0].line, 3);
        std::string message = t.errors[0].message();
        // rfind with position 0 looks at the start alone, so this asks whether the message begins
        // with the file and the line number.
        EXPECT_EQ(message.rfind("/etc/zorix/routes:3: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_FALSE(t.ok());
    }
}

// A zero byte inside the brackets must not cut the address short ("::1" would pass).
TEST(RoutesParse, ZeroByteInsideAnIpv6AddressIsRefused) {
    using namespace std::string_literals;
    // The s suffix makes a std::string that knows its length, so the zero byte and the text after
    // it reach the parser. A plain literal would end at the zero byte and test a missing bracket
    // instead.
    RouteTable t = parseRoutes("0.0.0.0.0.0 801 [::1\0x]:502\n"s, "f");
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_NE(t.errors[0].reason.find("bad IPv6 address"), std::string::npos) << t.errors[0].reason;
    EXPECT_TRUE(t.routes.empty());
}

TEST(RoutesParse, DuplicateNetIdAndPortIsAnErrorNamingTheFirst) {
    RouteTable t = parseRoutes(
        "1.2.3.4.5.6 801 127.0.0.1:502\n"
        "1.2.3.4.5.6 802 127.0.0.1:502\n"
        "1.2.3.4.5.6 801 10.0.0.1:502\n",
        "f");
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_EQ(t.errors[0].message(), "f:3: duplicate route for 1.2.3.4.5.6 801 (first at line 1)");
}

TEST(RoutesParse, EveryBadLineIsReportedNotJustTheFirst) {
    RouteTable t = parseRoutes("x\n0.0.0.0.0.0 801 127.0.0.1:502\ny 1 2\n", "f");
    ASSERT_EQ(t.errors.size(), 2u);
    EXPECT_EQ(t.errors[0].line, 1);
    EXPECT_EQ(t.errors[1].line, 3);
}

// A file of many bad lines keeps the first few dozen for the diagnostics and counts the rest,
// so that neither memory nor the terminal is flooded.
TEST(RoutesParse, BadLinesBeyondTheFirstFewDozenAreCountedNotKept) {
    std::string text = "0.0.0.0.0.0 801 127.0.0.1:502\n";
    constexpr size_t kBad = 5000;
    for (size_t i = 0; i < kBad; ++i) text += "bad line\n";
    RouteTable t = parseRoutes(text, "f");
    EXPECT_FALSE(t.ok());
    ASSERT_EQ(t.errors.size(), kMaxRouteErrors);
    EXPECT_EQ(t.errors.front().line, 2);
    EXPECT_EQ(t.errors.back().line, static_cast<int>(kMaxRouteErrors) + 1);
    // Kept and counted errors add up to the 5000 bad lines, so none is lost from the total.
    EXPECT_EQ(t.moreErrors, kBad - kMaxRouteErrors);
    EXPECT_EQ(t.file, "f");
}

TEST(RoutesParse, ControlCharactersInAReasonAreShownEscaped) {
    // The literal is split after \x01 because a hex escape takes all the hex digits that follow;
    // written as one, \x011 would be a single character. The port that reaches the parser has
    // three characters: 8, the control character and 1.
    RouteTable t = parseRoutes(
        "0.0.0.0.0.0 8\x01"
        "1 127.0.0.1:502",
        "f");
    ASSERT_EQ(t.errors.size(), 1u);
    // The doubled backslash looks for the four visible characters \x01, not for the control
    // character itself.
    EXPECT_NE(t.errors[0].reason.find("\\x01"), std::string::npos) << t.errors[0].reason;
}

// Builds the expected serial line. The data bits are fixed at 8, since data=8 is accepted and
// data=7 is refused.
modbus::SerialLine line(std::string device, int baud, char parity, int stopBits,
                        bool rs485 = false) {
    modbus::SerialLine l;
    l.device = std::move(device);
    l.baud = baud;
    l.parity = parity;
    l.dataBits = 8;
    l.stopBits = stopBits;
    l.rs485 = rs485;
    return l;
}

struct GoodSerialLine {
    const char* options;  // after "1.2.3.4.5.6 801 "
    modbus::SerialLine expected;
    int unit;
    int timeoutMs;
};

TEST(RoutesParseSerial, SerialLinesGiveTheirLineWithTheSerialLineDefaults) {
    // Without options a line runs at 19200 baud with even parity and one stop bit. The stop bits
    // depend on the parity but not on the order of the words: parity=N alone gives 2, while a stop
    // that is given wins, as in parity=N stop=1. The unit has no default here, so each case names
    // one.
    const GoodSerialLine cases[] = {
        {"rtu:/dev/ttyUSB0 unit=1", line("/dev/ttyUSB0", 19200, 'E', 1), 1, 1000},
        // Without parity, two stop bits keep a character at 11 bits, unless stop is given.
        {"rtu:/dev/ttyUSB0 parity=N unit=7", line("/dev/ttyUSB0", 19200, 'N', 2), 7, 1000},
        {"rtu:/dev/ttyUSB0 parity=N stop=1 unit=7", line("/dev/ttyUSB0", 19200, 'N', 1), 7, 1000},
        {"rtu:/dev/ttyS1 stop=2 parity=O unit=247", line("/dev/ttyS1", 19200, 'O', 2), 247, 1000},
        {"rtu:/dev/serial/by-id/usb-FTDI_FT232R-if00-port0 baud=115200 data=8 rs485 unit=3 "
         "timeout=250",
         line("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", 115200, 'E', 1, true), 3, 250},
        {"rtu:/dev/ttyAMA0 timeout=60000 unit=12 baud=110 parity=E",
         line("/dev/ttyAMA0", 110, 'E', 1), 12, 60000},
        {"rtu:/dev/ttyUSB0 baud=4000000 unit=1", line("/dev/ttyUSB0", 4000000, 'E', 1), 1, 1000},
    };
    for (const auto& c : cases) {
        std::string text = std::string("1.2.3.4.5.6 801 ") + c.options;
        SCOPED_TRACE(text);
        RouteTable t = parseRoutes(text, "r");
        ASSERT_TRUE(t.ok()) << t.errors.front().message();
        ASSERT_EQ(t.routes.size(), 1u);
        const Route& r = t.routes[0];
        ASSERT_EQ(r.kind, RouteKind::Serial);
        EXPECT_EQ(r.serial, c.expected);
        EXPECT_EQ(r.unit, c.unit);
        EXPECT_EQ(r.timeoutMs, c.timeoutMs);
        // A serial route has no endpoint: the host stays empty and the TCP port 0, so code that
        // reads them must look at the kind first.
        EXPECT_EQ(r.host, "");
        EXPECT_EQ(r.tcpPort, 0);
    }
    // A TCP route has no line.
    RouteTable tcp = parseRoutes("1.2.3.4.5.6 801 127.0.0.1:502", "r");
    ASSERT_TRUE(tcp.ok());
    EXPECT_EQ(tcp.routes[0].kind, RouteKind::Tcp);
    // Not even the defaults of a serial line, such as 19200 baud, are filled in for a TCP route;
    // its line equals an untouched SerialLine.
    EXPECT_EQ(tcp.routes[0].serial, modbus::SerialLine{});
}

// A serial server: RTU frames over TCP, its host and port as a TCP route has them, a unit as
// on a line, and no line of its own.
TEST(RoutesParseSerial, ASerialServerRouteHasAnEndpointAUnitAndNoLine) {
    // The unit must be given, as on a serial line, and 247 is the highest one accepted. The
    // rtu-tcp: prefix and the brackets are not part of the host.
    RouteTable t = parseRoutes(
        "1.2.3.4.5.6 801 rtu-tcp:gw-hall-2:4001 unit=17 timeout=300\n"
        "1.2.3.4.5.6 802 rtu-tcp:[fd00::7]:502 unit=247\n",
        "r");
    ASSERT_TRUE(t.ok()) << t.errors.front().message();
    ASSERT_EQ(t.routes.size(), 2u);
    EXPECT_EQ(t.routes[0].kind, RouteKind::RtuOverTcp);
    EXPECT_EQ(t.routes[0].serial, modbus::SerialLine{});
    EXPECT_EQ(t.routes[0].host, "gw-hall-2");
    EXPECT_EQ(t.routes[0].tcpPort, 4001);
    EXPECT_EQ(t.routes[0].unit, 17);
    EXPECT_EQ(t.routes[0].timeoutMs, 300);
    EXPECT_EQ(t.routes[1].host, "fd00::7");
    EXPECT_EQ(t.routes[1].tcpPort, 502);
    EXPECT_EQ(t.routes[1].unit, 247);
}

TEST(RoutesParseTls, ATlsRouteNamesOurCertificateAndWhomWeTrust) {
    // The port may be left out of a TLS endpoint and is then 802, where a plain TCP endpoint must
    // have one. Unit 0 is accepted, as on a TCP route, and a missing unit gives 1. The paths are
    // judged by their form: nothing in this test creates the files.
    RouteTable t = parseRoutes(
        "1.2.3.4.5.6 801 tls:192.168.0.20 cert=/c.pem key=/k.pem ca=/ca.pem\n"
        "1.2.3.4.5.6 802 tls:[::1]:8802 cert=/c.pem key=/k.pem server-name=plc unit=0\n"
        "1.2.3.4.5.6 803 tls:[::1] cert=/c.pem key=/k.pem\n",
        "r");
    ASSERT_TRUE(t.ok()) << t.errors.front().message();
    ASSERT_EQ(t.routes.size(), 3u);
    const Route& a = t.routes[0];
    EXPECT_EQ(a.kind, RouteKind::Tls);
    EXPECT_EQ(a.host, "192.168.0.20");
    EXPECT_EQ(a.tcpPort, 802);
    EXPECT_EQ(a.unit, 1);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The three values are the certificate, the key and the authority, in that order.
    EXPECT_EQ(a.tls.credentials, (modbus::tls::Credentials{"/c.pem", "/k.pem", "/ca.pem"}));
    EXPECT_EQ(a.tls.serverName, "");
    EXPECT_EQ(t.routes[1].host, "::1");
    EXPECT_EQ(t.routes[1].tcpPort, 8802);
    EXPECT_EQ(t.routes[1].unit, 0);
    EXPECT_EQ(t.routes[1].tls.credentials.authority, "") << "the system's store";
    EXPECT_EQ(t.routes[1].tls.serverName, "plc");
    // The host ends at its closing bracket, so the colons of ::1 are not taken for the start of a
    // port and the default applies.
    EXPECT_EQ(t.routes[2].tcpPort, 802);
}

TEST(RoutesParseTls, EachKindOfBadTlsLineIsRefusedWithItsReason) {
    // cert and key are both required, while ca and server-name may be left out; a ca that is given
    // needs a value, and that value must be an absolute path. The last three cases turn the rule
    // round: a TLS option on another kind of route is refused by name and not as an unknown word.
    const BadLine cases[] = {
        {"tls:plc", "needs cert=FILE and key=FILE"},
        {"tls:plc cert=/c", "needs cert=FILE and key=FILE"},
        {"tls:plc key=/k", "needs cert=FILE and key=FILE"},
        {"tls:plc cert=c.pem key=/k", "bad cert \"c.pem\" (an absolute path)"},
        {"tls:plc cert=/c key=k.pem", "bad key \"k.pem\" (an absolute path)"},
        {"tls:plc cert=/c key=/k ca=", "bad ca \"\" (an absolute path)"},
        {"tls:plc cert=/c key=/k ca", "ca needs a value"},
        {"tls:plc cert=/c\x01 key=/k", "control character"},
        {"tls:plc cert=/c key=/k server-name=-bad", "bad server-name"},
        {"tls:plc cert=/c key=/k cert=/d", "cert given twice"},
        {"tls:plc:0 cert=/c key=/k", "bad TCP port"},
        {"tls: cert=/c key=/k", "bad"},
        {"tls:plc cert=/c key=/k unit=250", "reserved"},
        {"tls:plc cert=/c key=/k baud=9600", "serial line option (rtu: routes only)"},
        {"tls:plc cert=/c key=/k verify=off", "unknown option \"verify=off\" (expected cert=FILE"},
        {"127.0.0.1:502 cert=/c", "TLS option (tls: routes only)"},
        {"rtu-tcp:gw:4001 unit=1 ca=/ca", "TLS option (tls: routes only)"},
        {"rtu:/dev/ttyUSB0 unit=1 key=/k", "TLS option (tls: routes only)"},
    };
    for (const BadLine& c : cases) {
        const std::string text = std::string("1.2.3.4.5.6 801 ") + c.text;
        SCOPED_TRACE(text);
        const RouteTable t = parseRoutes(text, "routes");
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_NE(t.errors[0].reason.find(c.reason), std::string::npos) << t.errors[0].reason;
        EXPECT_TRUE(t.routes.empty());
    }
}

TEST(RoutesParseSerial, EachKindOfBadSerialLineIsRefusedWithItsReason) {
    // Units fall into three groups with different reasons: 0 is broadcast, 248 and 255 are
    // reserved, and 256 is no unit at all. Baud has two reasons: 0, fast or a number too large is
    // bad, while 14400 is well formed but cannot be set. An option given twice is refused even
    // when both values agree.
    const BadLine cases[] = {
        {"rtu:/dev/ttyUSB0", "needs unit=N"},
        {"rtu:/dev/ttyUSB0 baud=9600", "needs unit=N"},
        {"rtu:/dev/ttyUSB0 unit=0", "unit 0 is the broadcast address"},
        {"rtu:/dev/ttyUSB0 unit=248", "reserved on a serial line"},
        {"rtu:/dev/ttyUSB0 unit=255", "reserved on a serial line"},
        {"rtu:/dev/ttyUSB0 unit=256", "bad unit"},
        {"rtu:/dev/ttyUSB0 unit=1 unit=1", "unit given twice"},
        {"rtu: unit=1", "bad serial device"},
        {"rtu:ttyUSB0 unit=1", "an absolute path"},
        {"rtu:/dev/tty\x01 unit=1", "bad serial device"},
        {"rtu:/dev/ttyUSB0 baud=14400 unit=1", "baud 14400 cannot be set on this platform"},
        // libmodbus opens a line asked for at 2000000 at 9600 instead.
        {"rtu:/dev/ttyUSB0 baud=2000000 unit=1", "baud 2000000 cannot be set"},
        {"rtu:/dev/ttyUSB0 baud=0 unit=1", "bad baud"},
        {"rtu:/dev/ttyUSB0 baud=fast unit=1", "bad baud"},
        {"rtu:/dev/ttyUSB0 baud=-9600 unit=1", "bad baud"},
        {"rtu:/dev/ttyUSB0 baud=99999999999999 unit=1", "bad baud"},
        {"rtu:/dev/ttyUSB0 baud unit=1", "baud needs a value"},
        {"rtu:/dev/ttyUSB0 baud=9600 baud=9600 unit=1", "baud given twice"},
        {"rtu:/dev/ttyUSB0 parity=e unit=1", "bad parity"},
        {"rtu:/dev/ttyUSB0 parity=EVEN unit=1", "bad parity"},
        {"rtu:/dev/ttyUSB0 parity=M unit=1", "bad parity"},
        {"rtu:/dev/ttyUSB0 data=7 unit=1", "bad data bits"},
        {"rtu:/dev/ttyUSB0 stop=0 unit=1", "bad stop bits"},
        {"rtu:/dev/ttyUSB0 stop=1.5 unit=1", "bad stop bits"},
        {"rtu:/dev/ttyUSB0 rs485=1 unit=1", "rs485 takes no value"},
        {"rtu:/dev/ttyUSB0 rs485 rs485 unit=1", "rs485 given twice"},
        {"rtu:/dev/ttyUSB0 flow=rtscts unit=1", "unknown option"},
        {"rtu:/dev/ttyUSB0 rs232 unit=1", "unknown option"},
        {"rtu:/dev/ttyUSB0 unit=1 timeout=0", "bad timeout"},
        {"127.0.0.1:502 baud=9600", "serial line option (rtu: routes only)"},
        {"127.0.0.1:502 rs485", "serial line option"},
        {"rtu-tcp:10.0.0.9:4001", "an rtu-tcp: route needs unit=N (1..247)"},
        {"rtu-tcp:10.0.0.9:4001 unit=0", "unit 0 is the broadcast address"},
        {"rtu-tcp:10.0.0.9:4001 unit=255", "reserved on a serial line"},
        {"rtu-tcp:10.0.0.9:4001 unit=1 baud=9600", "the serial server sets its line"},
        {"rtu-tcp:10.0.0.9:4001 unit=1 rs485", "the serial server sets its line"},
        {"rtu-tcp:10.0.0.9 unit=1", "bad endpoint"},
        {"rtu-tcp:/dev/ttyUSB0 unit=1", "bad endpoint"},
    };
    for (const auto& c : cases) {
        std::string text = std::string("1.2.3.4.5.6 802 ") + c.text;
        SCOPED_TRACE(text);
        RouteTable t = parseRoutes("1.2.3.4.5.6 801 rtu:/dev/ttyUSB0 unit=1\n" + text, "routes");
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_EQ(t.errors[0].line, 2);
        EXPECT_NE(t.errors[0].reason.find(c.reason), std::string::npos) << t.errors[0].reason;
        EXPECT_EQ(t.routes.size(), 1u);
    }
}

// Every rate the parser accepts must be one libmodbus really sets; the line test checks that
// on a line. Here: the table has the common rates and not the one libmodbus lacks.
TEST(RoutesParseSerial, SettableRatesIncludeTheCommonOnes) {
    // The parser refuses baud=14400 as not settable, so a rate missing from this table cannot be
    // used in a route.
    for (int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
        EXPECT_TRUE(modbus::baudSettable(baud)) << baud;
    EXPECT_FALSE(modbus::baudSettable(2000000));
    EXPECT_FALSE(modbus::baudSettable(0));
}

// The sum is one start bit, the data bits, one parity bit unless the parity is N, and the stop
// bits. So 8E1 gives 1 + 8 + 1 + 1 = 11, 8N2 gives 1 + 8 + 0 + 2 = 11, 8N1 gives 10 and 8O2 gives
// 12.
TEST(RoutesParseSerial, CharacterBitsCountStartParityAndStop) {
    EXPECT_EQ(modbus::bitsPerCharacter(line("/dev/x", 19200, 'E', 1)), 11);
    EXPECT_EQ(modbus::bitsPerCharacter(line("/dev/x", 19200, 'N', 2)), 11);
    EXPECT_EQ(modbus::bitsPerCharacter(line("/dev/x", 19200, 'N', 1)), 10);
    EXPECT_EQ(modbus::bitsPerCharacter(line("/dev/x", 19200, 'O', 2)), 12);
}

TEST(RoutesParseDevice, OptionsSayWhatTheDeviceAccepts) {
    // The first route sets all the device options, the second spells out some values that are the
    // defaults, and the third sets none.
    RouteTable t = parseRoutes(
        "1.1.1.1.1.1 1 plc:502 readonly max-registers=29 pause=20 connect-pause=500 "
        "write=single mask-write=off reconnect=each\n"
        "1.1.1.1.1.1 2 rtu:/dev/ttyS0 unit=3 write=multiple max-registers=125 pause=0\n"
        "1.1.1.1.1.1 3 plc:502\n",
        "r");
    ASSERT_TRUE(t.ok()) << t.errors.front().message();
    const Route& a = t.routes[0];
    EXPECT_TRUE(a.readonly);
    // The values are given by position, so moving a field of Dialect changes what this compares.
    // The outer parentheses keep their commas away from the macro.
    EXPECT_EQ(a.dialect,
              (modbus::Dialect{29, std::chrono::milliseconds(20), std::chrono::milliseconds(500),
                               modbus::Writes::Single, false, true}));
    EXPECT_FALSE(t.routes[1].readonly);
    // write=multiple is the sole difference from a default Dialect, so max-registers=125 and
    // pause=0 are the defaults written out.
    EXPECT_EQ(t.routes[1].dialect, modbus::Dialect{.writes = modbus::Writes::Multiple});
    EXPECT_EQ(t.routes[2].dialect, modbus::Dialect{});
    EXPECT_TRUE(t.routes[2].map.empty());
}

TEST(RoutesParseDevice, GatheringIsOnWithoutGapsUnlessTheRouteSaysOtherwise) {
    // The gap and the switch are separate: a gap of 123, the largest accepted, leaves gathering
    // on, and a route that names neither gathers with a gap of 0.
    RouteTable t = parseRoutes(
        "1.1.1.1.1.1 1 plc:502\n"
        "1.1.1.1.1.1 2 plc:502 gather=off\n"
        "1.1.1.1.1.1 3 rtu:/dev/ttyS0 unit=3 gather-gap=123\n",
        "r");
    ASSERT_TRUE(t.ok()) << t.errors.front().message();
    EXPECT_TRUE(t.routes[0].gather);
    EXPECT_EQ(t.routes[0].gatherGap, 0);
    EXPECT_FALSE(t.routes[1].gather);
    EXPECT_TRUE(t.routes[2].gather);
    EXPECT_EQ(t.routes[2].gatherGap, 123);
}

// Fills a MapLine by position, so the parameters must keep the order of its fields. Pass -1 as the
// bit for a place that is not a bit, and 0 as the size for a type other than STRING.
MapLine mapLine(int offset, ZoValueType type, Table table, int address, int bit, ByteOrder order,
                int size, bool skipWrite, int line) {
    return {offset, type, table, address, bit, order, size, skipWrite, line};
}

TEST(RoutesParseMap, MapLinesBelongToTheRouteAboveThem) {
    RouteTable t = parseRoutes(
        "\xEF\xBB\xBF"  // a byte-order mark, as some editors write
        "0.0.0.0.0.0 801 plc-hall-2:502 unit=1 max-registers=32\n"
        "  map 0   BOOL   coil:0\n"
        "  map 2   INT    holding:1025\n"
        "  map 4   DINT   holding:2048\n"
        "  map 8   REAL   input:10      order=CDAB skip-write\n"
        "  map 12  LREAL  none\n"
        "  map 100 STRING holding:1074  size=32\n"
        "0.0.0.0.0.0 802 10.0.0.2:502 order=DCBA\n"
        "map 0 BOOL discrete:65535\n"
        "map 1 BOOL holding:7.15   # a comment\n"
        "map 3 BOOL input:7.0\n"
        "map 4 INT holding:8\n"
        "map 6 DINT holding:9 order=ABCD\n"
        "map 10 BOOL holding:7.14\n",
        "r");
    ASSERT_TRUE(t.ok()) << t.errors.front().message();
    ASSERT_EQ(t.routes.size(), 2u);
    using enum ZoValueType;
    using enum Table;
    using enum ByteOrder;
    EXPECT_EQ(t.routes[0].map, (std::vector<MapLine>{
                                   mapLine(0, Bool, Coil, 0, -1, ABCD, 0, false, 2),
                                   mapLine(2, Int, Holding, 1025, -1, ABCD, 0, false, 3),
                                   mapLine(4, Dint, Holding, 2048, -1, ABCD, 0, false, 4),
                                   mapLine(8, Real, Input, 10, -1, CDAB, 0, true, 5),
                                   mapLine(12, LReal, None, 0, -1, ABCD, 0, false, 6),
                                   mapLine(100, String, Holding, 1074, -1, ABCD, 32, false, 7),
                               }));
    EXPECT_EQ(t.routes[0].dialect.maxRegisters, 32);
    // The order=DCBA of this route reaches the INT, which names none. The DINT's own ABCD wins
    // over it, and the BOOLs keep ABCD because an order does not apply to them. Bits 15 and 14 of
    // register 7 are different places, so both lines may write.
    EXPECT_EQ(t.routes[1].map, (std::vector<MapLine>{
                                   mapLine(0, Bool, Discrete, 65535, -1, ABCD, 0, false, 9),
                                   mapLine(1, Bool, Holding, 7, 15, ABCD, 0, false, 10),
                                   mapLine(3, Bool, Input, 7, 0, ABCD, 0, false, 11),
                                   mapLine(4, Int, Holding, 8, -1, DCBA, 0, false, 12),
                                   mapLine(6, Dint, Holding, 9, -1, ABCD, 0, false, 13),
                                   mapLine(10, Bool, Holding, 7, 14, ABCD, 0, false, 14),
                               }));
}

TEST(RoutesParseMap, EachKindOfBadMapLineOrOptionNamesItsLine) {
    // Several cases sit just past a limit. A DINT at offset 131070 needs four bytes, up to 131073,
    // while offsets end at 131071. An LREAL at 65533 would reach register 65536, and a STRING of
    // 16 bytes at 65530 takes eight registers, up to 65537. The clashes at the end of the map
    // cases depend on the three lines that the loop puts above them.
    const BadLine cases[] = {
        {"map 0 BOOL coil:0", "needs a route above it"},  // seen as the first line
        {"  map 0 BOOL", "expected map OFFSET TYPE PLACE"},
        {"  map -1 BOOL coil:0", "bad offset"},
        {"  map 131072 BOOL coil:0", "bad offset"},
        {"  map 131070 DINT holding:0", "beyond the memory"},
        {"  map 0 WORD holding:0", "bad type"},
        {"  map 0 bool coil:0", "bad type"},
        {"  map 0 BOOL coils:0", "bad place"},
        {"  map 0 BOOL holding", "bad place"},
        {"  map 0 BOOL coil:65536", "bad address"},
        {"  map 0 BOOL holding:1.16", "bad bit"},
        {"  map 0 BOOL coil:1.2", "only in a register"},
        {"  map 0 INT coil:0", "cannot be held in coil:0"},
        {"  map 0 DINT discrete:0", "cannot be held"},
        {"  map 0 INT holding:3.1", "cannot be held"},
        {"  map 0 LREAL holding:65533", "beyond 65535"},
        {"  map 0 STRING holding:65530 size=16", "beyond 65535"},
        {"  map 0 STRING holding:0", "needs size="},
        {"  map 0 STRING holding:0 size=3", "bad size"},
        {"  map 0 STRING holding:0 size=258", "bad size"},
        {"  map 0 STRING holding:0 size=0", "bad size"},
        {"  map 0 INT holding:0 size=2", "size= is for a STRING"},
        {"  map 0 BOOL holding:0 order=CDAB", "order= does not apply to a BOOL"},
        {"  map 0 INT holding:0 order=ACBD", "bad order"},
        {"  map 0 INT holding:0 skip-write skip-write", "skip-write given twice"},
        {"  map 0 INT holding:0 fast", "unknown word"},
        {"  map 0 INT holding:0 skip-write=yes", "unknown word"},
        {"  map 4 INT holding:200", "overlap those of map line"},  // offsets 4..5
        {"  map 1 STRING holding:300 size=8", "overlap those of map line"},
        {"  map 10 INT holding:101", "writes holding:101 as map line"},  // DINT at 100..101
        {"  map 10 BOOL coil:5", "writes coil:5 as map line"},
        {"  map 10 BOOL holding:102.0", "writes holding:102.0 as map line"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 readonly=yes", "unknown option"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 max-registers=0", "bad max-registers"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 max-registers=126", "bad max-registers"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 pause=-1", "bad pause"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 connect-pause=60001", "bad connect-pause"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 write=double", "bad write"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 mask-write=on", "unknown option"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 reconnect=never", "unknown option"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 order=XYZW", "bad order"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 order=CDAB", "this route has none"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 pause=5 pause=5", "pause given twice"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 gather=on", "unknown option"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 gather-gap=124", "bad gather-gap \"124\" (0..123)"},
        {"0.0.0.0.0.0 801 127.0.0.1:502 gather-gap=-1", "bad gather-gap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A case that begins with map at the margin is parsed alone, with no route above it. A new
        // case that needs the route must therefore be indented.
        const bool first = std::string_view(c.text).starts_with("map");
        std::string text = first ? "" : "# header\n1.2.3.4.5.6 801 127.0.0.1:502\n";
        if (!first)
            text += "  map 2 DINT holding:100\n  map 6 BOOL coil:5\n  map 8 BOOL holding:102.0\n";
        text += c.text;
        text += "\n";
        RouteTable t = parseRoutes(text, "/etc/zorix/routes");
        // The text after << is built only when the count is not one, so a list that is not empty
        // has at least two errors, and the second, the one not expected, is shown.
        ASSERT_EQ(t.errors.size(), 1u) << (t.errors.empty() ? "" : t.errors[1].message());
        const int line = first ? 1 : 6;
        EXPECT_EQ(t.errors[0].line, line);
        const std::string message = t.errors[0].message();
        EXPECT_EQ(message.rfind("/etc/zorix/routes:" + std::to_string(line) + ": ", 0), 0u)
            << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

// Lines that read the same place, or write different bits of one register, stand together;
// a map line under a route that failed adds no error of its own.
TEST(RoutesParseMap, ReadersMayShareAPlaceAndABadRouteHidesItsMapLines) {
    // With skip-write the line at offset 4 does not write holding:6, which leaves the line at
    // offset 6 as its one writer. Without that word the two would clash.
    RouteTable ok = parseRoutes(
        "1.1.1.1.1.1 1 plc:502\n"
        "map 0 INT input:5\n"
        "map 2 INT input:5\n"
        "map 4 INT holding:6 skip-write\n"
        "map 6 INT holding:6\n"
        "map 8 BOOL holding:7.1\n"
        "map 9 BOOL holding:7.2\n",
        "r");
    EXPECT_TRUE(ok.ok()) << ok.errors.front().message();
    // TCP port 0 makes the route fail. The sound map line below it must not complain that it has
    // no route, and the broken one must stay silent too, so that one mistake gives one error.
    RouteTable bad = parseRoutes("1.1.1.1.1.1 1 plc:0\nmap 0 INT holding:1\nmap x\n", "r");
    ASSERT_EQ(bad.errors.size(), 1u);
    EXPECT_EQ(bad.errors[0].line, 1);
}

// What describe() gives, the route's address and port before it and its map lines after it,
// parses to the same route: every kind of endpoint, every option, and the defaults spelled
// out.
TEST(RoutesDescribe, ParsingTheDescriptionGivesTheRouteBack) {
    // The description has a fixed order of words whatever the order in the input. Unit and timeout
    // are always written, as are the TLS port and the baud, parity and stop bits of a serial line;
    // other options appear when they differ from their defaults. The case with order=CDAB carries
    // map lines because a route without a line to use the order is refused.
    const struct {
        const char* line;
        const char* described;
    } cases[] = {
        {"192.168.0.20:502", "192.168.0.20:502 unit=1 timeout=1000"},
        {"[fd00::7]:1502 unit=255 timeout=60000 readonly max-registers=27 pause=5 "
         "connect-pause=100 write=single mask-write=off reconnect=each",
         "[fd00::7]:1502 unit=255 timeout=60000 readonly max-registers=27 pause=5 "
         "connect-pause=100 write=single mask-write=off reconnect=each"},
        {"127.0.0.1:502 gather=off gather-gap=4",
         "127.0.0.1:502 unit=1 timeout=1000 gather-gap=4 gather=off"},
        {"rtu-tcp:gw-hall-2:4001 unit=17 timeout=300 write=single",
         "rtu-tcp:gw-hall-2:4001 unit=17 timeout=300 write=single"},
        {"rtu-tcp:[::1]:502 unit=3", "rtu-tcp:[::1]:502 unit=3 timeout=1000"},
        {"tls:plc-hall-2 cert=/etc/zorix/c.pem key=/etc/zorix/k.pem",
         "tls:plc-hall-2:802 cert=/etc/zorix/c.pem key=/etc/zorix/k.pem unit=1 timeout=1000"},
        {"tls:[fd00::7]:8802 key=/k ca=/ca.pem cert=/c server-name=plc.example unit=3 readonly",
         "tls:[fd00::7]:8802 cert=/c key=/k ca=/ca.pem server-name=plc.example unit=3 "
         "timeout=1000 readonly"},
        {"rtu:/dev/ttyUSB0 unit=2",
         "rtu:/dev/ttyUSB0 baud=19200 parity=E stop=1 unit=2 timeout=1000"},
        {"rtu:/dev/ttyS1 baud=9600 parity=N rs485 unit=247 pause=20",
         "rtu:/dev/ttyS1 baud=9600 parity=N stop=2 rs485 unit=247 timeout=1000 pause=20"},
        {"host.example:502 order=CDAB\n  map 4 DINT holding:2048\n  map 12 LREAL input:4 "
         "order=ABCD",
         "host.example:502 unit=1 timeout=1000 order=CDAB"},
        {"host.example:502\n  map 2 INT 41026\n  map 0 BOOL 40031.3\n  map 4 DINT 465535",
         "host.example:502 unit=1 timeout=1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string text = std::string("1.2.3.4.5.6 801 ") + c.line;
        const RouteTable first = parseRoutes(text, "r");
        ASSERT_TRUE(first.ok()) << first.errors.front().message();
        const Route& r = first.routes.at(0);
        EXPECT_EQ(describe(r), c.described);
        // describe() leaves out the map lines, so they are cut from the input, from the first
        // newline on, and put back after the description. Keeping that newline puts them on the
        // same line numbers as before.
        const std::string maps =
            text.find('\n') == std::string::npos ? "" : text.substr(text.find('\n'));
        const RouteTable again = parseRoutes("1.2.3.4.5.6 801 " + describe(r) + maps, "r");
        ASSERT_TRUE(again.ok()) << again.errors.front().message();
        // The whole route is compared, map lines and line numbers included, so a description that
        // drops an option fails here even if its text was expected above.
        EXPECT_EQ(again.routes.at(0), r);
    }
}

TEST(RoutesFind, MatchesAddressAndPortExactly) {
    // Both routes share the address, so the port alone must tell them apart.
    RouteTable t = parseRoutes("1.2.3.4.5.6 801 127.0.0.1:1\n1.2.3.4.5.6 802 127.0.0.1:2\n", "f");
    ASSERT_TRUE(t.ok());
    const Route* r = findRoute(t.routes, {1, 2, 3, 4, 5, 6}, 802);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tcpPort, 2);
    EXPECT_EQ(findRoute(t.routes, {1, 2, 3, 4, 5, 7}, 801), nullptr);
    EXPECT_EQ(findRoute(t.routes, {1, 2, 3, 4, 5, 6}, 803), nullptr);
    // 801 + 65536 equals 801 once cut to 16 bits, so a search that narrows the port would find a
    // route here. No match gives a null pointer, which callers have to check.
    EXPECT_EQ(findRoute(t.routes, {1, 2, 3, 4, 5, 6}, 801 + 65536), nullptr);
}

TEST(RoutesBuiltIn, IsWhereTheSimulatorListensByDefault) {
    RouteTable t = parseRoutes("0.0.0.0.0.0 801 127.0.0.1:5020 unit=1 timeout=1000", "f");
    ASSERT_TRUE(t.ok());
    Route expected = t.routes[0];
    expected.line = 0;
    EXPECT_EQ(builtInRoute(), expected);
}

// A null pointer stands for a variable that is not set and "" for one set to nothing; the two can
// give different results. required says that the file must exist, and error that a reason is
// expected.
struct LocateCase {
    const char* zorixRoutes;
    const char* xdg;
    const char* home;
    std::string path;
    bool required;
    bool error;
};

TEST(RoutesLocate, EnvironmentChoosesTheFile) {
    // The first value wins and is taken as it stands, even when relative, and its file is then
    // required. Set but empty, it is an error and not a reason to look further. The second counts
    // only as an absolute path: "x" and "" both lead on to the home directory. With nothing usable
    // the path is empty, which is no error.
    const LocateCase cases[] = {
        {"/tmp/r", "/x", "/h", "/tmp/r", true, false},
        {"relative/r", nullptr, nullptr, "relative/r", true, false},
        {"", "/x", "/h", "", true, true},
        {nullptr, "/x", "/h", "/x/zorix/routes", false, false},
        {nullptr, "x", "/h", "/h/.config/zorix/routes", false, false},
        {nullptr, "", "/h", "/h/.config/zorix/routes", false, false},
        {nullptr, nullptr, "/h", "/h/.config/zorix/routes", false, false},
        {nullptr, nullptr, nullptr, "", false, false},
        {nullptr, nullptr, "", "", false, false},
    };
    for (const auto& c : cases) {
        // An unset value is spelled out because a std::string cannot be made from a null pointer.
        SCOPED_TRACE(std::string(c.zorixRoutes ? c.zorixRoutes : "(unset)") + " " +
                     (c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        RoutesLocation loc = locateRoutes(c.zorixRoutes, c.xdg, c.home);
        EXPECT_EQ(loc.path, c.path);
        EXPECT_EQ(loc.required, c.required);
        EXPECT_EQ(!loc.error.empty(), c.error);
    }
}

// GoogleTest makes a new fixture object for each test, so a file written by one test is not in the
// directory that another one gets.
class RoutesLoad : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) {
        std::string path = (dir_ / name).string();
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before the path is returned and loaded.
        std::ofstream(path) << text;
        return path;
    }
    // It must be declared before dir_, which is initialized from its path; members are initialized
    // in the order of their declaration.
    testsupport::TempDir temp_{"zorix-routes"};
    std::filesystem::path dir_{temp_.path()};
};

TEST_F(RoutesLoad, MissingDefaultFileMeansTheBuiltInRoute) {
    // The three values are the path, whether the file is required, and the error from
    // locateRoutes. An absent file that is not required gives the built-in route, and so does an
    // empty path below.
    RouteTable t = loadRoutes({(dir_ / "absent").string(), false, ""});
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t.routes.size(), 1u);
    EXPECT_EQ(t.routes[0], builtInRoute());
    t = loadRoutes({"", false, ""});
    ASSERT_EQ(t.routes.size(), 1u);
    EXPECT_EQ(t.routes[0], builtInRoute());
}

TEST_F(RoutesLoad, MissingNamedFileIsAnErrorNotTheBuiltInRoute) {
    std::string path = (dir_ / "absent").string();
    // The path is as absent as in the test before; required alone turns the fallback into an
    // error. A route file that someone named must not be silently replaced.
    RouteTable t = loadRoutes({path, true, ""});
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_TRUE(t.routes.empty());
    // The message has no line number between the path and the reason, since the failure concerns
    // the whole file.
    EXPECT_EQ(t.errors[0].message().rfind(path + ": cannot be opened", 0), 0u)
        << t.errors[0].message();
}

TEST_F(RoutesLoad, ADefaultPathThatIsNoFileIsAnError) {
    // Present but not readable as a file: never silently replaced by the built-in route.
    RouteTable t = loadRoutes({dir_.string(), false, ""});
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_TRUE(t.routes.empty());
}

TEST_F(RoutesLoad, AFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, so the load runs on its own thread,
    // where a hang can be noticed after five seconds instead of stopping the whole run.
    auto loading = std::async(std::launch::async, [&] { return loadRoutes({fifo, true, ""}); });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The failure is recorded without leaving the test: the future of std::async waits for its
        // task when destroyed, so returning now would hang on the blocked load.
        ADD_FAILURE() << "loading the routes waits for a writer of the FIFO";
        // A writer lets the blocked open return, so the test ends.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails instead of waiting when nobody reads the FIFO, so the
        // descriptor can be negative.
        if (fd >= 0) ::close(fd);
    }
    RouteTable t = loading.get();
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_EQ(t.errors[0].message(), fifo + ": not a regular file");
    EXPECT_TRUE(t.routes.empty());
}

TEST_F(RoutesLoad, EmptyNamedValueIsAnError) {
    // The error found by locateRoutes travels in the location, and loadRoutes must report it. The
    // home directory is given, so a wrong fallback to it would show.
    RouteTable t = loadRoutes(locateRoutes("", nullptr, "/h"));
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_NE(t.errors[0].reason.find("empty"), std::string::npos);
}

TEST_F(RoutesLoad, FileIsParsedWithItsNameInTheErrors) {
    std::string good = write("good", "7.7.7.7.7.7 801 127.0.0.1:1502 timeout=250\n");
    RouteTable t = loadRoutes({good, true, ""});
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t.routes.size(), 1u);
    EXPECT_EQ(t.routes[0].timeoutMs, 250);

    std::string bad = write("bad", "\n\n7.7.7.7.7.7 801 127.0.0.1\n");
    // The file is not required here, yet its error is reported: the built-in route stands in for
    // an absent file, not for a faulty one.
    t = loadRoutes({bad, false, ""});
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_EQ(t.errors[0].message().rfind(bad + ":3: ", 0), 0u) << t.errors[0].message();
}

TEST_F(RoutesLoad, OversizedFileIsRefusedNotCut) {
    // One byte over the limit, and all of it a single comment. Cut to the limit, it would parse
    // without an error, so the error can only come from the size.
    std::string big(kMaxRoutesFileBytes + 1, '#');
    RouteTable t = loadRoutes({write("big", big), true, ""});
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_EQ(t.errors[0].line, 0);
    EXPECT_TRUE(t.routes.empty());
}

}  // namespace
}  // namespace component
