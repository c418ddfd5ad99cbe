// What Modbus/TCP Security costs once connected: the same one-register Read through the link
// to the simulator, over its plain TCP port and over its TLS port, the handshake done before
// timing starts. The certificates are made by openssl at start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench/figures.h"
#include "com/apartment.h"
#include "link/ZoRixDll_TLB.h"
#include "tests/support/certificates.h"
#include "tests/support/device_process.h"
#include "tests/support/routes_file.h"
#include "tests/support/socket_io.h"

namespace {

// Member order matters: each initializer uses members above it, and destruction runs in reverse,
// so both links are released before the apartment ends and before the simulator and its
// certificate directory go.
struct Rig {
    testsupport::TempDir dir{"zorix-tls-bench"};
    testsupport::Authority ca{dir, "ca"};
    std::string server = ca.sign("server");
    std::string client = ca.sign("client");
    // Chosen before the simulator starts, because its command line and the TLS route below must
    // name the same port.
    int tlsPort = testsupport::closedPort();
    testsupport::DeviceProcess device{
        {"--threads", "1", "--tls", "127.0.0.1:" + std::to_string(tlsPort), "--tls-cert", server,
         "--tls-key", ca.key("server"), "--tls-ca", ca.certificate()}};
    com::ApartmentScope apartment;
    IZoRixSyncPtr tcp = connect(801, std::to_string(device.port()));
    IZoRixSyncPtr tls =
        connect(802, "tls:127.0.0.1:" + std::to_string(tlsPort) + " cert=" + client +
                         " key=" + ca.key("client") + " ca=" + ca.certificate());

    // Takes either a bare port number, which gets the loopback address in front, or a full "tls:"
    // endpoint with its options. The routes file object lives until return, so it spans Connect;
    // the client reference is dropped there and only the returned interface is kept.
    static IZoRixSyncPtr connect(int port, const std::string& endpoint) {
        const std::string where = endpoint.starts_with("tls:") ? endpoint : "127.0.0.1:" + endpoint;
        testsupport::RoutesFile routes("0.0.0.0.0.0 " + std::to_string(port) + " " + where + "\n");
        IZoClientPtr client = CoZoClient::Create();
        NemNetId id{};
        IZoRixSyncPtr rix;
        if (!client || client->Connect(&id, port, rix.put()) != ZO_OK)
            throw std::runtime_error("cannot connect to " + where);
        return rix;
    }
};

// Built on the first call, which main makes inside its try block, so connecting is never timed and
// a setup failure is reported there.
Rig& rig() {
    static Rig r;
    return r;
}

void readOnce(benchmark::State& st, IZoRixSync* rix) {
    uint8_t value[2];
    int32_t cb = 0;
    for (auto _ : st) {
        // Two bytes at byte offset 2 make one 16-bit register; a negative status is a failure.
        if (rix->Read(ZO_INDEX_GROUP_MEMORY, 2, 2, &cb, value) < 0) {
            st.SkipWithError("the Read call failed");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

void Read_tcp(benchmark::State& st) { readOnce(st, rig().tcp.get()); }
void Read_tls(benchmark::State& st) { readOnce(st, rig().tls.get()); }

}  // namespace

int main(int argc, char** argv) {
    try {
        rig();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tls_bench: %s\n", e.what());
        return 1;
    }
    const std::pair<const char*, void (*)(benchmark::State&)> all[] = {
        {"Read/tcp", &Read_tcp},
        {"Read/tls", &Read_tls},
    };
    for (auto [name, fn] : all) bench::registerRoundTrips(name, fn);
    // The last two names must match those registered above. With a limit of 1.3, a 100 us plain
    // Read allows 130 us over TLS.
    bench::addRatio("Read over TLS / over plain TCP, connected", "Read/tls", "Read/tcp",
                    bench::Goal::AtMost, 1.3);
    return bench::runInRandomOrder(argc, argv);
}
