// The link's tls: routes against the simulator's Modbus/TCP Security listener, with
// certificates made at test time: reads and writes, a role that may not write, and every
// refusal with a reason line of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/component/link_fixture.h"
#include "tests/support/certificates.h"
#include "tests/support/device_process.h"
#include "tests/support/stderr_capture.h"

namespace componenttest {
namespace {

using testsupport::Authority;
using testsupport::Bytes;
using testsupport::hex;

struct Certificates {
    testsupport::TempDir dir{"zorix-tls"};
    Authority ca{dir, "ca"};
    Authority otherCa{dir, "other-ca"};
    std::string server = ca.sign("server", {"plc-hall-2", ""});
    std::string expiredServer = ca.sign("expired-server", {"plc-hall-2", "", true});
    std::string operatorClient = ca.sign("operator", {"zorix", "operator"});
    std::string viewerClient = ca.sign("viewer", {"zorix", "viewer"});
    std::string strangerClient = otherCa.sign("stranger", {"zorix", "operator"});
};

Certificates& certificates() {
    static Certificates c;
    return c;
}

// The simulator serving TLS with `serverFile` (a file signed by `ca`), writes by "operator".
struct TlsDevice {
    explicit TlsDevice(const std::string& serverFile = "server")
        : tlsPort(closedPort()),
          process({"--log", "--tls", "127.0.0.1:" + std::to_string(tlsPort), "--tls-cert",
                   certificates().dir.file(serverFile + ".crt"), "--tls-key",
                   certificates().ca.key(serverFile), "--tls-ca", certificates().ca.certificate(),
                   "--tls-write-role", "operator"}),
          memory(process.port()) {}

    int tlsPort;
    testsupport::DeviceProcess process;
    testsupport::DeviceMemory memory;
};

// The route to 127.0.0.1:port over TLS with our certificate `cert`, its key `key` and the
// authority `ca`, and `more`.
std::string tlsRoute(int port, const std::string& cert, const std::string& key,
                     const std::string& ca, const std::string& more = "") {
    return "1.2.3.4.5.6 801 tls:127.0.0.1:" + std::to_string(port) + " cert=" + cert +
           " key=" + key + " ca=" + ca + " timeout=2000 " + more + "\n";
}

// The same with the client `file` of our authority.
std::string tlsRoute(int port, const std::string& file) {
    const Certificates& c = certificates();
    return tlsRoute(port, c.dir.file(file + ".crt"), c.ca.key(file), c.ca.certificate());
}

TEST(TlsLink, ReadsAndWritesOverTls) {
    TlsDevice device;
    device.memory.put(0, {0xFF, 0x00, 0x2E, 0xFB, 0xA0, 0x86, 0x01, 0x00});
    RoutesFile routes(tlsRoute(device.tlsPort, "operator"));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK) << device.process.errorOutput();
    Bytes got(8);
    int32_t cb = 0;
    EXPECT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 8, &cb, got.data()), ZO_OK);
    EXPECT_EQ(hex(got), "FF 00 2E FB A0 86 01 00");
    const Bytes text = {'t', 'l', 's', 0};
    EXPECT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 100, 4, text.data()), ZO_OK);
    EXPECT_EQ(hex(device.memory.bytes(100, 4)), "74 6C 73 00");
}

TEST(TlsLink, ARoleThatMayNotWriteGetsException1AndNothingChanges) {
    TlsDevice device;
    device.memory.put(100, {'o', 'l', 'd', 0});
    RoutesFile routes(tlsRoute(device.tlsPort, "viewer"));
    // Before Connect: a link out of process writes to the standard error it started with.
    testsupport::StderrCapture reasons;
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK) << device.process.errorOutput();
    const Bytes text = {'n', 'e', 'w', 0};
    EXPECT_EQ(c.rix->Write(ZO_INDEX_GROUP_MEMORY, 100, 4, text.data()), zoDeviceException(1));
    EXPECT_NE(reasons.text().find("device exception 1 (illegal function); over TLS this is "
                                  "how a device refuses a write to the role in our certificate "
                                  "(cert=)"),
              std::string::npos)
        << reasons.text();
    EXPECT_EQ(hex(device.memory.bytes(100, 4)), "6F 6C 64 00");
    Bytes got(4);
    int32_t cb = 0;
    EXPECT_EQ(c.rix->Read(ZO_INDEX_GROUP_MEMORY, 100, 4, &cb, got.data()), ZO_OK);
}

// Each refusal, at Connect or at the first call, has its own reason; no Write reaches the
// memory, and a Read leaves the buffer as it was.
TEST(TlsLink, EveryRefusalSaysWhyAndWritesNothing) {
    Certificates& c = certificates();
    // A key others may read, and a key of another certificate.
    c.ca.sign("loose", {"zorix", ""});
    ::chmod(c.ca.key("loose").c_str(), 0640);
    const std::string ours = c.dir.file("operator.crt"), ourKey = c.ca.key("operator");
    const std::string trust = c.ca.certificate();
    struct Case {
        const char* name;
        std::string serverFile;  // the simulator's certificate
        bool plainPort;          // the route goes to the simulator's plain TCP port
        std::string cert, key, ca, more;
        std::string reason;
    } cases[] = {
        {"a device certificate from another authority", "server", false, ours, ourKey,
         c.otherCa.certificate(), "",
         "the device's certificate (CN=plc-hall-2, issued by CN=ca) does not verify against ca=" +
             c.otherCa.certificate() +
             " (self-signed certificate in certificate chain): ca= must name the authority"},
        {"an expired device certificate", "expired-server", false, ours, ourKey, trust, "",
         "the device's certificate (CN=plc-hall-2, issued by CN=ca) has expired: the device needs "
         "a new one"},
        {"a name that does not match", "server", false, ours, ourKey, trust,
         "server-name=plc-hall-3",
         "the device's certificate (CN=plc-hall-2, issued by CN=ca) does not hold the name asked "
         "for: set "
         "server-name="},
        {"a key that does not fit", "server", false, ours, c.ca.key("viewer"), trust, "",
         "the key " + c.ca.key("viewer") + " does not fit the certificate " + ours},
        {"a key others may read", "server", false, c.dir.file("loose.crt"), c.ca.key("loose"),
         trust, "",
         "the key " + c.ca.key("loose") +
             " is open to others (mode 0640): make it readable by its owner only (chmod 600"},
        {"a plain server on the port", "server", true, ours, ourKey, trust, "",
         "the device does not speak TLS here"},
        {"our certificate from another authority", "server", false, c.dir.file("stranger.crt"),
         c.otherCa.key("stranger"), trust, "", "the device refused our certificate"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        TlsDevice device(k.serverFile);
        device.memory.put(100, {'o', 'l', 'd', 0});
        const std::string route = tlsRoute(k.plainPort ? device.process.port() : device.tlsPort,
                                           k.cert, k.key, k.ca, k.more);
        RoutesFile routes(route);
        testsupport::StderrCapture reasons;
        Connection link = connectTo();
        ZoStatus read = ZO_OK, write = ZO_OK;
        Bytes got(4, 0xAA);
        if (link.status == ZO_OK) {
            int32_t cb = 0;
            read = link.rix->Read(ZO_INDEX_GROUP_MEMORY, 100, 4, &cb, got.data());
            const Bytes text = {'n', 'e', 'w', 0};
            write = link.rix->Write(ZO_INDEX_GROUP_MEMORY, 100, 4, text.data());
        }
        EXPECT_TRUE(link.status < 0 || (read < 0 && write < 0))
            << link.status << " " << read << " " << write;
        EXPECT_NE(reasons.text().find(k.reason), std::string::npos)
            << reasons.text() << device.process.errorOutput();
        EXPECT_EQ(hex(got), "AA AA AA AA");
        EXPECT_EQ(hex(device.memory.bytes(100, 4)), "6F 6C 64 00");
    }
}

}  // namespace
}  // namespace componenttest
