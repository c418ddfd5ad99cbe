// Modbus/TCP Security in the simulator: the same memory over TLS, a client certificate its
// authority signed required, and writes only from the roles --tls-write-role names. The
// certificates are made at test time; a good client is the link's own TLS transport, a
// refused one a bare OpenSSL client.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/client.h"
#include "modbus/pdu.h"
#include "modbus/tcp_frame.h"
#include "modbus/tcp_transport.h"
#include "tests/support/certificates.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/socket_io.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Authority;
using testsupport::Bytes;
using testsupport::hex;

// Members are built in declaration order, so dir must stay first, since both authorities are given
// it, and ca must stay ahead of server, which it signs.
struct Certificates {
    testsupport::TempDir dir{"zorix-tls"};
    Authority ca{dir, "ca"};
    Authority otherCa{dir, "other-ca"};
    std::string server = ca.sign("server");

    // FILE.crt signed by `by`, with `role` (none when empty).
    modbus::tls::Credentials client(const std::string& file, const std::string& role,
                                    const Authority* by = nullptr, bool expired = false) const {
        // A null `by` means the authority the simulator trusts. The last credential is ca's own
        // certificate even when another authority signed the client, because the server's
        // certificate comes from ca. The subject is built from `file`: "stranger" becomes
        // CN=client-stranger, which the refusal test expects in the log.
        const Authority& a = by ? *by : ca;
        return {a.sign(file, {"client-" + file, role, expired}), a.key(file), ca.certificate()};
    }
};

// The simulator with TLS beside plain TCP, and --log for its reasons.
std::unique_ptr<testsupport::DeviceProcess> startTls(const Certificates& c, int tlsPort,
                                                     std::vector<std::string> roles) {
    std::vector<std::string> args = {"--log",
                                     "--tls",
                                     "127.0.0.1:" + std::to_string(tlsPort),
                                     "--tls-cert",
                                     c.server,
                                     "--tls-key",
                                     c.ca.key("server"),
                                     "--tls-ca",
                                     c.ca.certificate()};
    // The option is repeated once per role; an empty list leaves it off the command line
    // altogether.
    for (const std::string& r : roles) args.insert(args.end(), {"--tls-write-role", r});
    return std::make_unique<testsupport::DeviceProcess>(args);
}

// The certificates are made once and shared by the suite, while the simulator and its memory
// belong to a single test. Tests therefore sign under file names of their own, so that one does
// not overwrite or alter what another uses.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new Certificates; }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    // The port is chosen before the launch because it goes on the command line and client() dials
    // it later. The memory view comes last: it needs the plain TCP port of a running simulator.
    void start(std::vector<std::string> roles) {
        tlsPort = testsupport::closedPort();
        device = startTls(*certificates, tlsPort, std::move(roles));
        memory = std::make_unique<testsupport::DeviceMemory>(device->port());
    }

    // A client of the TLS port as the link makes it.
    modbus::Client client(const modbus::tls::Credentials& credentials) const {
        auto transport = std::make_unique<modbus::TcpTransport>("127.0.0.1", tlsPort, 1,
                                                                modbus::TlsPeer{credentials, ""});
        modbus::Client c(std::move(transport));
        // The deadline is one point in time, set when the client is made and not renewed by the
        // tests, so the requests a test sends through one client share these three seconds.
        c.beginCall(modbus::Clock::now() + 3s);
        return c;
    }

    static Certificates* certificates;
    int tlsPort = 0;
    std::unique_ptr<testsupport::DeviceProcess> device;
    std::unique_ptr<testsupport::DeviceMemory> memory;
};

Certificates* Tls::certificates = nullptr;

TEST_F(Tls, ServesTheSameMemoryAsPlainTcp) {
    start({});
    // A register takes two bytes, low byte first: 0x11, 0x22 at offsets 0 and 1 read back as
    // 0x2211.
    memory->put(0, {0x11, 0x22, 0x33, 0x44});
    modbus::Client c = client(certificates->client("any", ""));
    uint16_t regs[2] = {};
    const modbus::Reply read = c.readRegisters(modbus::function::kReadHoldingRegisters, 0, 2, regs);
    ASSERT_TRUE(read.answered()) << (read.outcome.detail ? read.outcome.detail : "")
                                 << device->errorOutput();
    EXPECT_EQ(regs[0], 0x2211);
    EXPECT_EQ(regs[1], 0x4433);

    // Without --tls-write-role every client with a valid certificate may write.
    const uint16_t values[2] = {0xBEEF, 0x0102};
    ASSERT_TRUE(c.writeRegisters(10, 2, values).answered());
    // Registers 10 and 11 lie at bytes 20 to 23, so 0xBEEF shows as EF BE and 0x0102 as 02 01.
    EXPECT_EQ(hex(memory->bytes(20, 4)), "EF BE 02 01");
}

// Each write function from a client whose role is not named is refused with exception 1,
// and nothing changes; its reads are served, and a named role writes.
TEST_F(Tls, OnlyNamedRolesWrite) {
    start({"operator", "engineer"});
    // Sixteen bytes span registers 0 to 7, which takes in the registers the writes below aim at.
    const Bytes before = testsupport::pattern(16, 7);
    memory->put(0, before);
    const uint16_t two[2] = {1, 2};
    const uint8_t bits[1] = {0xFF};
    // Each request would leave a trace if it got through. The mask write, with AND mask 0x0000 and
    // OR mask 0xFFFF, would turn register 2 into 0xFFFF. The read/write request belongs here too,
    // since its write half must be refused along with its read.
    const std::vector<modbus::Pdu> writes = {
        modbus::writeCoilRequest(3, true),           modbus::writeRegisterRequest(1, 0xAAAA),
        modbus::writeCoilsRequest(0, 8, bits),       modbus::writeRegistersRequest(0, 2, two),
        modbus::maskWriteRequest(2, 0x0000, 0xFFFF), modbus::readWriteRequest(0, 1, 4, 2, two),
    };
    // The empty role stands for a certificate that carries none, which must be refused just like
    // one with an unnamed role.
    for (const std::string role : {"viewer", ""}) {
        SCOPED_TRACE("role '" + role + "'");
        modbus::Client c = client(certificates->client("reader" + role, role));
        for (const modbus::Pdu& w : writes) {
            SCOPED_TRACE("function " + std::to_string(w.function()));
            modbus::Pdu answer;
            const modbus::Reply r = c.transact(w, answer);
            // The outcome is ok although the write is refused: an exception is a proper Modbus
            // answer. The connection survives it, so the same client can send the next write and
            // the read after the loop.
            EXPECT_TRUE(r.outcome.ok()) << device->errorOutput();
            EXPECT_TRUE(r.exception);
            EXPECT_EQ(r.code, modbus::exception::kIllegalFunction);
        }
        uint16_t reg = 0;
        EXPECT_TRUE(
            c.readRegisters(modbus::function::kReadHoldingRegisters, 0, 1, &reg).answered());
        EXPECT_EQ(hex(memory->bytes(0, 16)), hex(before));
    }
    for (const std::string role : {"operator", "engineer"}) {
        modbus::Client c = client(certificates->client(role, role));
        // The values differ so that the second role's check cannot pass on what the first one left
        // in register 4, at bytes 8 and 9.
        const uint16_t value = role == "operator" ? 0x0A0B : 0x0C0D;
        EXPECT_TRUE(c.writeRegisters(4, 1, &value).answered()) << role;
        EXPECT_EQ(memory->bytes(8, 2), testsupport::bytesOf(value)) << role;
    }
}

// A write frame sent by a bare TLS client after its side of the handshake; what the server
// answered, or the client's TLS failure.
struct BareOutcome {
    Bytes answer;
    std::string failure;
};

// A finished SSL_connect does not prove the client was accepted: under TLS 1.3 the client side
// completes before the server has judged its certificate. The refusal may surface only in
// SSL_read, so the write is sent and an answer awaited before the outcome is taken.
BareOutcome bareWrite(int port, const std::string& ca, const std::string& cert,
                      const std::string& key) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // The server's certificate must verify here, or the client would fail first and the server's
    // refusal would go untested.
    SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
        SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
    }
    const int fd = testsupport::connectLoopback(static_cast<uint16_t>(port));
    // Bounds the handshake and the read alike, so a server that neither answers nor hangs up
    // cannot block the test.
    const timeval bound{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    BareOutcome out;
    uint8_t frame[modbus::tcp::kMaxFrameBytes];
    const modbus::Pdu write = modbus::writeRegisterRequest(0, 0x5555);
    modbus::tcp::writeHeader(frame, 1, 1, write.size);
    std::copy(write.bytes.begin(), write.bytes.begin() + write.size,
              frame + modbus::tcp::kHeaderBytes);
    uint8_t in[64];
    // Stays negative when the handshake or the write fails, which leaves the answer empty.
    int n = -1;
    if (SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), frame, static_cast<int>(modbus::tcp::kHeaderBytes + write.size)) > 0)
        n = SSL_read(ssl.get(), in, sizeof in);
    if (n > 0) out.answer.assign(in, in + n);
    // Takes the oldest error in the thread's queue; the queue is then cleared so that the next
    // case does not report this one's failure.
    const unsigned long e = ERR_get_error();
    out.failure = e ? ERR_reason_error_string(e) : "no TLS error";
    ERR_clear_error();
    ::close(fd);
    return out;
}

// Clients the server must refuse: their write never reaches the memory, and the log says
// why in words of its own.
TEST_F(Tls, RefusesClientsWithoutAValidCertificate) {
    // With no role named, a client with a valid certificate could write, so a refusal here comes
    // from the certificate and not from its role.
    start({});
    memory->put(0, {0x12, 0x34});
    const Certificates& c = *certificates;
    const modbus::tls::Credentials other = c.client("stranger", "operator", &c.otherCa);
    const modbus::tls::Credentials expired = c.client("late", "operator", nullptr, true);
    struct Case {
        const char* name;
        std::string cert, key;
        const char* logged;
    } cases[] = {
        {"without a certificate", "", "", "the client sent no certificate"},
        {"from another authority", other.certificate, other.key,
         "the client's certificate (CN=client-stranger, issued by CN=other-ca) does not verify "
         "against --tls-ca"},
        {"expired", expired.certificate, expired.key,
         "the client's certificate (CN=client-late, issued by CN=ca) has expired"},
    };
    // The cases run against one simulator, so each also shows that it outlived the refusal before.
    // Their log texts differ, so an earlier case's line cannot satisfy a later one.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const BareOutcome o = bareWrite(tlsPort, c.ca.certificate(), k.cert, k.key);
        EXPECT_EQ(hex(o.answer), "") << "the write was answered";
        EXPECT_NE(o.failure, "no TLS error");
        EXPECT_EQ(hex(memory->bytes(0, 2)), "12 34");
        // The log comes from another process and may trail the client's failure, hence the polling
        // for up to two seconds.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (device->errorOutput().find(k.logged) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(device->errorOutput().find(k.logged), std::string::npos) << device->errorOutput();
    }
}

// The handshake never holds up a worker: with one thread, a client that connects and says
// nothing leaves the next one served.
TEST_F(Tls, SilentClientHoldsNobodyUp) {
    // Launched without start() because it needs --threads 1; memory stays null in this test and
    // must not be used.
    tlsPort = testsupport::closedPort();
    const Certificates& c = *certificates;
    device = std::make_unique<testsupport::DeviceProcess>(std::vector<std::string>{
        "--threads", "1", "--tls", "127.0.0.1:" + std::to_string(tlsPort), "--tls-cert", c.server,
        "--tls-key", c.ca.key("server"), "--tls-ca", c.ca.certificate()});
    const int silent = testsupport::connectLoopback(static_cast<uint16_t>(tlsPort));
    // A TLS record header is five bytes long, so three keep the server waiting for the rest.
    const uint8_t half[3] = {0x16, 0x03, 0x01};  // the start of a record, and then nothing
    testsupport::sendAll(silent, half, sizeof half);
    // The silent socket stays open until after the read, which must be answered within this
    // client's three seconds.
    modbus::Client good = client(c.client("good", ""));
    uint16_t reg = 0;
    EXPECT_TRUE(good.readRegisters(modbus::function::kReadHoldingRegisters, 0, 1, &reg).answered())
        << device->errorOutput();
    ::close(silent);
}

TEST_F(Tls, RefusesToStartWithAKeyOthersCanRead) {
    const Certificates& c = *certificates;
    // Signing comes before the chmod, which needs the key to exist. The separate name keeps the
    // loosened mode off the keys other tests use.
    const std::string cert = c.ca.sign("loose");
    ::chmod(c.ca.key("loose").c_str(), 0644);
    const testsupport::RunResult r = testsupport::runCommand(
        {testsupport::devicePath(), "--tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key",
         c.ca.key("loose"), "--tls-ca", c.ca.certificate()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--tls: the key " + c.ca.key("loose") +
                         " is open to others (mode 0644): make it readable by its owner only"),
              std::string::npos)
        << r.err;
}

}  // namespace
