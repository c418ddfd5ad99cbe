// The simulator killed and started again on the same port between commands, fifty times: while
// it is down every command fails with its message, and after each restart the next command
// succeeds and shows what the last successful Write stored.
#include <gtest/gtest.h>

#include "tests/support/device_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_driver.h"

namespace faultstest {
namespace {

constexpr int kCycles = 50;
constexpr int kTimeoutMs = 1000;

// Texts whose read-back form is the text itself, different in every cycle.
std::array<QString, 6> cycleTexts(int i) {
    return {i % 2 ? QStringLiteral("True") : QStringLiteral("False"),
            QString::number(i * 317 - 99),
            QString::number(i * 40000037),
            QString::number(i) + QStringLiteral(".25"),
            QString::number(i * 1000003) + QStringLiteral(".5"),
            QStringLiteral("cycle %1").arg(i)};
}

TEST(DeviceRestart, EveryCommandAfterARestartSucceedsAndNoneSucceedsWhileItIsDown) {
    testsupport::TempDir dir;
    // The memory file keeps what was written across SIGKILL, so a read after the restart shows
    // whether the last Write really reached the device.
    testsupport::DeviceProcess device({"--memory", dir.file("memory"), "--size", "4096"});
    testsupport::WindowDriver session(device.port(), kTimeoutMs);
    ASSERT_TRUE(session.dialogs.messages.empty());

    std::array<QString, 6> stored{"False", "0", "0", "0", "0", ""};
    for (int i = 1; i <= kCycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        device.kill(SIGKILL);

        // Down: Read and Write take turns; each fails and changes nothing on the device.
        session.dialogs.clear();
        // cycleTexts(-i) are valid texts too, so a Write gets as far as its first call.
        if (i % 2) {
            session.clickRead();
            ASSERT_EQ(session.dialogs.messages, std::vector<QString>{"rix.Read(...) failed!"});
        } else {
            session.type(cycleTexts(-i));
            session.clickWrite();
            ASSERT_EQ(session.dialogs.messages, std::vector<QString>{"rix.Write(...) failed!"});
        }
        ASSERT_TRUE(session.dialogs.errors.empty());

        device.restart();
        session.dialogs.clear();
        session.clickRead();
        ASSERT_TRUE(session.dialogs.messages.empty())
            << "the first Read after the restart: " << session.dialogs.messages[0].toStdString();
        ASSERT_EQ(session.texts(), stored);

        session.type(cycleTexts(i));
        session.clickWrite();
        ASSERT_TRUE(session.dialogs.messages.empty());
        ASSERT_TRUE(session.dialogs.errors.empty());
        stored = cycleTexts(i);
    }
}

}  // namespace
}  // namespace faultstest
