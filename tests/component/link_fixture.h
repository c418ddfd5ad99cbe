#pragma once
// What the component tests share: the component loaded through the component layer, a routes
// file pointed at by $ZORIX_ROUTES, and the fault device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/ZoRixDll_TLB.h"
#include "tests/support/device_memory.h"
#include "tests/support/fault_device.h"
#include "tests/support/routes_file.h"
#include "tests/support/socket_io.h"

namespace componenttest {

// Joins the apartment and points the component layer at the build's registration, once for
// the whole test program.
class ComponentEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// A routes file named by $ZORIX_ROUTES while it lives, and a route line to 127.0.0.1.
using testsupport::routeLine;
using testsupport::RoutesFile;
// The peers that misbehave on purpose, and the bytes written to them.
using testsupport::FaultDevice;
using testsupport::FaultMode;
using testsupport::pattern;

// Connect through a freshly created client; the status and the link (empty on failure).
struct Connection {
    ZoStatus status = ZO_E_NOT_CONNECTED;
    IZoRixSyncPtr rix;
};
Connection connectTo(const char* netId = "1.2.3.4.5.6", int32_t port = 801);

NemNetId netIdOf(const char* text);

using testsupport::closedPort;

// Milliseconds a callable takes.
template <class F>
long long millisecondsOf(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace componenttest
