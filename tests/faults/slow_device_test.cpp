// A device that accepts the connection and never answers, and one that answers after the
// timeout: the window's command ends after one timeout (it stops at the first failed call) with
// its message, and a late answer is never taken for a later request's.
#include <gtest/gtest.h>

#include "tests/support/fault_device.h"
#include "tests/support/window_driver.h"

namespace faultstest {
namespace {

using testsupport::FaultDevice;
using testsupport::FaultMode;

constexpr int kTimeoutMs = 1000;
// What the command may take: one request blocks, the rest are never made.
constexpr long long kBoundMs = kTimeoutMs + kTimeoutMs / 5;

struct Unanswered {
    const char* name;
    FaultMode mode;
    bool write;
};
void PrintTo(const Unanswered& c, std::ostream* os) { *os << c.name; }

class UnansweredCommand : public ::testing::TestWithParam<Unanswered> {};

TEST_P(UnansweredCommand, EndsWithinOneTimeoutWithItsMessage) {
    const Unanswered& c = GetParam();
    FaultDevice device(c.mode, 1, std::chrono::milliseconds(2 * kTimeoutMs));
    device.setBytes(0, {0xFF, 0, 0x34, 0x12});
    testsupport::WindowDriver session(device.port(), kTimeoutMs);
    ASSERT_TRUE(session.dialogs.messages.empty()) << session.dialogs.messages[0].toStdString();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("command " + std::to_string(round));
        session.dialogs.clear();
        long long ms = c.write ? session.clickWrite() : session.clickRead();
        EXPECT_LE(ms, kBoundMs);
        EXPECT_GE(ms, kTimeoutMs / 2) << "gave up before the timeout";
        ASSERT_EQ(session.dialogs.messages.size(), 1u);
        EXPECT_EQ(session.dialogs.messages[0], c.write ? QStringLiteral("rix.Write(...) failed!")
                                                       : QStringLiteral("rix.Read(...) failed!"));
        EXPECT_TRUE(session.dialogs.errors.empty());
        if (!c.write) {
            // Nothing was read, so the fields show the variables as they were: all zero.
            std::array<QString, 6> zero{"False", "0", "0", "0", "0", ""};
            EXPECT_EQ(session.texts(), zero);
        }
    }
    // Once the device answers in time, the link serves the command afresh: the late answers
    // went to connections it had dropped.
    device.setMode(FaultMode::Correct);
    session.dialogs.clear();
    session.clickRead();
    EXPECT_TRUE(session.dialogs.messages.empty());
    // A write that was never answered may still have been applied (BOOL, the first call), but
    // the command made no call after it: the INT slot keeps the device's value.
    EXPECT_EQ(session.edit(1)->text(), c.write ? "False" : "True");
    EXPECT_EQ(session.edit(2)->text(), "4660");
}

INSTANTIATE_TEST_SUITE_P(Devices, UnansweredCommand,
                         ::testing::Values(Unanswered{"SilentRead", FaultMode::Silent, false},
                                           Unanswered{"SlowRead", FaultMode::Late, false},
                                           Unanswered{"SilentWrite", FaultMode::Silent, true},
                                           Unanswered{"SlowWrite", FaultMode::Late, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faultstest
