#pragma once
// What the component tests share: the component loaded through the component layer, a routes
// file pointed at by $ZORIX_ROUTES, and small peers on 127.0.0.1 that misbehave on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "link/ZoRixDll_TLB.h"
#include "routes_file.h"

namespace componenttest {

// Joins the apartment and points the component layer at the build's registration, once for
// the whole test program.
class ComponentEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// A routes file named by $ZORIX_ROUTES while it lives, and a route line to 127.0.0.1.
using testsupport::RoutesFile;
using testsupport::routeLine;

// Connect through a freshly created client; the status and the link (empty on failure).
struct Connection {
    ZoStatus status = ZO_E_NOT_CONNECTED;
    IZoRixSyncPtr rix;
};
Connection connectTo(const char* netId = "1.2.3.4.5.6", int32_t port = 801);

NemNetId netIdOf(const char* text);

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int closedPort();

// A TCP peer on 127.0.0.1 that accepts connections and answers requests its own way.
class FakePeer {
public:
    enum class Mode {
        Silent,     // reads and never answers
        HalfFrame,  // answers with the first half of a frame, then nothing
        Drip,       // answers a read correctly, one byte every `dripDelay`
        Garbage,    // answers with a frame of the wrong transaction
        Late,       // answers a read correctly, after `dripDelay`
    };
    explicit FakePeer(Mode mode, std::chrono::milliseconds dripDelay = std::chrono::milliseconds(100));
    ~FakePeer();
    int port() const { return port_; }
    // Bytes received from all clients so far.
    size_t bytesReceived() const { return received_.load(); }

private:
    void run();
    void serve(int fd);

    Mode mode_;
    std::chrono::milliseconds dripDelay_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

// A Modbus server on 127.0.0.1 (libmodbus, in a thread) that refuses the mask write with
// "illegal function" and serves the rest over `registers` registers.
class NoMaskWriteDevice {
public:
    explicit NoMaskWriteDevice(int registers);
    ~NoMaskWriteDevice();
    int port() const { return port_; }
    // Requests seen, by function code.
    int requests(int function) const { return counts_[function & 0xFF].load(); }

private:
    void run();

    int registers_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> counts_[256] = {};
    std::thread thread_;
};

// Milliseconds a callable takes.
template <class F>
long long millisecondsOf(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Deterministic bytes: a repeating pattern that differs at every offset near each other.
std::vector<uint8_t> pattern(size_t n, uint8_t seed);

}  // namespace componenttest
