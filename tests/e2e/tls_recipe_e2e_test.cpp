// The recipe for a Modbus/TCP Security device: the shipped client-side stunnel configuration
// and route, against a server-side stunnel in front of the simulator that stands for the
// device (TLS, a client certificate required). The certificates are made by openssl in a
// directory of the test's own; every stunnel is the test's child.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "com/apartment.h"
#include "link/ZoRixDll_TLB.h"
#include "tests/support/child_process.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/routes_file.h"
#include "tests/support/socket_io.h"
#include "tests/support/temp_dir.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::TempDir;

std::string readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is out of its buffer before
// openssl or stunnel is started on the path.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Every `from` in `text` replaced by `to`; throws when there is none, so that an example
// that changed does not pass untested.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("the example has no " + from);
    // The search resumes after the inserted text, so a `to` that contains `from` still ends. The
    // first test replaces "device-ca.crt" by itself: searching again from `at` would find the same
    // place forever.
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string example(const std::string& name) {
    return readText(std::string(ZORIX_EXAMPLES_DIR) + "/" + name);
}

void run(const std::vector<std::string>& argv) {
    const testsupport::RunResult r = testsupport::runCommand(argv, 20000);
    // A failing command becomes an exception carrying both of its outputs, so a missing
    // certificate shows up here and not later as a stunnel that does not start.
    if (r.status != 0)
        throw std::runtime_error(testsupport::detail::describe(argv) + ": " + r.out + r.err);
}

// A certificate authority and certificates it signs, in `dir`.
struct Authority {
    // Makes a self-signed certificate, with its key left unencrypted (-nodes) so that signing with
    // it later never asks for a passphrase.
    Authority(const TempDir& dir, const std::string& name) : dir_(dir), name_(name) {
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
             dir.file(name + ".key"), "-out", dir.file(name + ".crt")});
    }
    std::string certificate() const { return dir_.file(name_ + ".crt"); }

    // FILE.key and FILE.crt for `host`.
    void sign(const std::string& file, const std::string& host) const {
        // The host name goes in through an extension file read by the signing step below; the
        // request made in between carries only the subject.
        const std::string extensions = dir_.file(file + ".ext");
        writeText(extensions, "subjectAltName=DNS:" + host + "\n");
        run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + host, "-keyout",
             dir_.file(file + ".key"), "-out", dir_.file(file + ".csr")});
        // With a fixed serial openssl needs no serial file. Numbers must differ within one issuer,
        // which holds while each authority signs a single certificate, as SetUp has it.
        run({"/usr/bin/openssl", "x509", "-req", "-days", "2", "-in", dir_.file(file + ".csr"),
             "-CA", certificate(), "-CAkey", dir_.file(name_ + ".key"), "-set_serial", "1",
             "-extfile", extensions, "-out", dir_.file(file + ".crt")});
    }

private:
    // Held by reference: the directory must outlive the authority.
    const TempDir& dir_;
    std::string name_;
};

// stunnel in the foreground on `config`, ended with the object (and with the test program).
class Stunnel {
public:
    Stunnel(const std::string& config, int acceptPort) : err_(testsupport::detail::makeTempFile()) {
        // setpriv replaces itself with stunnel, so pid_ is stunnel's own process and stop()
        // signals the right one. Both output streams go to err_, where output() finds them.
        pid_ = testsupport::detail::spawn(
            {"/usr/bin/setpriv", "--pdeathsig", "TERM", "/usr/bin/stunnel4", config}, err_, err_);
        // Up once its accepting end takes a connection.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!accepts(acceptPort)) {
            // A deadline of now makes this a mere poll: a stunnel that has already exited, say
            // over a bad configuration, is reported at once instead of after the 10 seconds.
            if (testsupport::detail::waitUntil(pid_, std::chrono::steady_clock::now()) >= 0 ||
                std::chrono::steady_clock::now() > deadline) {
                const std::string why = output();
                // The destructor does not run when a constructor throws, so the child has to be
                // ended here. The output is fetched first for the message.
                stop();
                throw std::runtime_error("stunnel " + config + " did not start: " + why);
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Stunnel() {
        stop();
        ::close(err_);
    }
    // A copy would signal the same process and close the same descriptor a second time.
    Stunnel(const Stunnel&) = delete;
    Stunnel& operator=(const Stunnel&) = delete;

    std::string output() const { return testsupport::detail::readWholeFile(err_); }

private:
    // Shows only that something listens on the port: the connection is closed at once, without a
    // TLS handshake.
    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    void stop() {
        // Makes a second call harmless. It also keeps -1 away from kill, which would signal every
        // process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Five seconds to end in good order, then SIGKILL; the second wait collects the killed
        // child.
        if (testsupport::detail::waitUntil(pid_, std::chrono::steady_clock::now() + 5s) < 0) {
            ::kill(pid_, SIGKILL);
            testsupport::detail::waitUntil(pid_, std::chrono::steady_clock::now() + 5s);
        }
        pid_ = -1;
    }

    int err_;
    pid_t pid_ = -1;
};

// The simulator as the device, behind a server-side stunnel that asks for a client
// certificate signed by `clients`.
class TlsDevice : public ::testing::Test {
protected:
    // The order of the members matters. The authorities write into `dir`, `memory` needs the
    // simulator's port, and `device`, declared last, is destroyed first, so its stunnel ends while
    // the simulator and the directory still exist.
    TempDir dir{"zorix-tls"};
    Authority deviceCa{dir, "device-ca"};
    Authority clientCa{dir, "client-ca"};
    com::ApartmentScope apartment;
    testsupport::DeviceProcess simulator;
    testsupport::DeviceMemory memory{simulator.port()};
    int devicePort = testsupport::closedPort();
    std::unique_ptr<Stunnel> device;

    void SetUp() override {
        deviceCa.sign("device", "plc-hall-2");
        clientCa.sign("client", "zorix-client");
        const std::string config = dir.file("device.conf");
        // Without "foreground = yes" stunnel would detach, and pid_ would name a process that has
        // ended. verifyChain with CAfile turns away clients whose certificate does not chain to
        // `clientCa`.
        writeText(
            config,
            "foreground = yes\npid =\n[device]\naccept = 127.0.0.1:" + std::to_string(devicePort) +
                "\nconnect = 127.0.0.1:" + std::to_string(simulator.port()) +
                "\ncert = " + dir.file("device.crt") + "\nkey = " + dir.file("device.key") +
                "\nCAfile = " + clientCa.certificate() + "\nverifyChain = yes\n");
        device = std::make_unique<Stunnel>(config, devicePort);
    }

    // The shipped client configuration with the test's files and ports, trusting `ca` for
    // the device's certificate; its route file with the shipped route.
    std::unique_ptr<Stunnel> clientTunnel(const std::string& ca, int localPort) {
        std::string text = example("stunnel/modbus-tls.conf");
        text = replaced(text, "device-ca.crt", ca);
        text = replaced(text, "/etc/zorix/tls/", dir.path() + "/");
        text = replaced(text, "127.0.0.1:1502", "127.0.0.1:" + std::to_string(localPort));
        text = replaced(text, "192.168.0.20:802", "127.0.0.1:" + std::to_string(devicePort));
        const std::string config = dir.file("client.conf");
        writeText(config, text);
        return std::make_unique<Stunnel>(config, localPort);
    }
    // Takes the same port as clientTunnel, so that the link connects to the tunnel's accepting
    // end.
    std::string route(int localPort) {
        return replaced(example("routes/tls-802.routes"), "127.0.0.1:1502",
                        "127.0.0.1:" + std::to_string(localPort));
    }
};

IZoRixSyncPtr connectWindowAddress(ZoStatus expected = ZO_OK) {
    IZoClientPtr client = CoZoClient::Create();
    NemNetId id{};
    IZoRixSyncPtr rix;
    // EXPECT because ASSERT cannot be used in a function that returns a value; callers check the
    // pointer themselves.
    EXPECT_EQ(client->Connect(&id, 801, rix.put()), expected);
    return rix;
}

TEST_F(TlsDevice, LinkReadsAndWritesThroughTheRecipesTunnel) {
    memory.put(0, {0xFF, 0x00, 0x2E, 0xFB, 0xA0, 0x86, 0x01, 0x00});
    const int local = testsupport::closedPort();
    // The tunnel is listening once this returns, so it is up before Connect.
    auto tunnel = clientTunnel("device-ca.crt", local);
    testsupport::RoutesFile routes(route(local));

    IZoRixSyncPtr rix = connectWindowAddress();
    ASSERT_TRUE(rix) << tunnel->output() << device->output();
    Bytes got(8);
    int32_t cb = 0;
    EXPECT_EQ(rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 8, &cb, got.data()), ZO_OK)
        << tunnel->output() << device->output();
    EXPECT_EQ(hex(got), "FF 00 2E FB A0 86 01 00");

    const Bytes text = {'t', 'l', 's', 0};
    EXPECT_EQ(rix->Write(ZO_INDEX_GROUP_MEMORY, 100, 4, text.data()), ZO_OK);
    // `memory` talks to the simulator's own port, past both tunnels, so this shows what really
    // arrived.
    EXPECT_EQ(hex(memory.bytes(100, 4)), "74 6C 73 00");
}

// A device whose certificate the configured CA did not sign: nothing reaches it.
TEST_F(TlsDevice, DeviceCertificateFromAnotherAuthorityIsRefused) {
    memory.put(100, {'o', 'l', 'd', 0});
    const int local = testsupport::closedPort();
    // The client is told to trust the wrong authority: the device's certificate is signed by
    // `deviceCa`.
    auto tunnel = clientTunnel("client-ca.crt", local);
    testsupport::RoutesFile routes(route(local));

    ::testing::internal::CaptureStderr();
    // Connect is still expected to succeed here; the refusal shows only in the Read and Write.
    IZoRixSyncPtr rix = connectWindowAddress();
    Bytes got(4, 0xAA);
    int32_t cb = 0;
    // The calls are guarded instead of asserted, because an ASSERT would leave the test with
    // stderr still captured.
    const ZoStatus read = rix ? rix->Read(ZO_INDEX_GROUP_MEMORY, 100, 4, &cb, got.data()) : ZO_OK;
    const Bytes text = {'n', 'e', 'w', 0};
    const ZoStatus write = rix ? rix->Write(ZO_INDEX_GROUP_MEMORY, 100, 4, text.data()) : ZO_OK;
    const std::string reasons = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rix);
    EXPECT_LT(read, 0) << reasons;
    EXPECT_NE(reasons.find("Read failed: " + routes.path() +
                           ":8: 127.0.0.1:" + std::to_string(local) + ": connection lost"),
              std::string::npos)
        << reasons;
    EXPECT_EQ(hex(got), "AA AA AA AA") << "a failed Read filled the buffer";
    EXPECT_LT(write, 0) << reasons;
    EXPECT_EQ(hex(memory.bytes(100, 4)), "6F 6C 64 00");
    // Ties the lost connection to the certificate check and not to some other failure of the
    // tunnel.
    EXPECT_NE(tunnel->output().find("certificate verify failed"), std::string::npos)
        << tunnel->output();
}

}  // namespace
}  // namespace e2etest
