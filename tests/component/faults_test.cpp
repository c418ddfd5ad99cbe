// The simulator going away under a live link, and coming back.
#include <gtest/gtest.h>

#include <vector>

#include "tests/component/link_fixture.h"
#include "tests/support/device_process.h"

namespace componenttest {
namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;
constexpr int kTimeoutMs = 500;
// Generous: this checks that the call gives up by itself, not how fast.
constexpr int kMarginMs = 1500;

class RestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        routes_ = std::make_unique<RoutesFile>(routeLine(device_.port(), kTimeoutMs));
        Connection c = connectTo();
        ASSERT_EQ(c.status, ZO_OK);
        rix_ = c.rix;
        ASSERT_EQ(read(), ZO_OK);
    }
    ZoStatus read() {
        int32_t cb = 0;
        return rix_->Read(G, 0, 4, &cb, buffer_);
    }

    testsupport::DeviceProcess device_;
    std::unique_ptr<RoutesFile> routes_;
    IZoRixSyncPtr rix_;
    uint8_t buffer_[4] = {};
};

TEST_F(RestartTest, CallFailsWhileTheDeviceIsGoneAndALaterOneSucceeds) {
    device_.kill();
    ZoStatus status = ZO_OK;
    long long ms = millisecondsOf([&] { status = read(); });
    EXPECT_LT(status, 0);
    EXPECT_EQ(status, ZO_E_NOT_CONNECTED);
    EXPECT_LT(ms, kTimeoutMs + kMarginMs);
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(rix_->Write(G, 0, 2, data), ZO_E_NOT_CONNECTED);  // and again: still no device

    device_.restart();
    EXPECT_EQ(read(), ZO_OK);
    EXPECT_EQ(rix_->Write(G, 0, 2, data), ZO_OK);
}

TEST_F(RestartTest, RestartBeforeTheCallIsHiddenByOneReconnect) {
    device_.kill();
    device_.restart();
    // The old connection is dead; the very next call reconnects and repeats the request.
    EXPECT_EQ(read(), ZO_OK);
    const uint8_t data[3] = {7, 8, 9};
    device_.kill();
    device_.restart();
    EXPECT_EQ(rix_->Write(G, 1, 3, data), ZO_OK);  // a mask write goes first
    EXPECT_EQ(read(), ZO_OK);
    EXPECT_EQ(buffer_[1], 7);
    EXPECT_EQ(buffer_[2], 8);
    EXPECT_EQ(buffer_[3], 9);
}

}  // namespace
}  // namespace componenttest
