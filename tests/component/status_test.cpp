// Device exceptions as link statuses: every code a device can send keeps its value; and the
// words for what a device answered.
#include <gtest/gtest.h>

#include "component/reasons.h"
#include "link/ZoRixStatus.h"

namespace {

TEST(Status, ExceptionCodeZeroIsADeviceExceptionWithItsCode) {
    EXPECT_TRUE(zoIsDeviceException(zoDeviceException(0)));
    EXPECT_EQ(zoExceptionCode(zoDeviceException(0)), 0);
    EXPECT_EQ(zoExceptionCode(zoDeviceException(255)), 255);
    EXPECT_FALSE(zoIsDeviceException(zoDeviceException(256)));
    EXPECT_EQ(zoExceptionCode(ZO_E_PROTOCOL), -1);
    EXPECT_EQ(zoExceptionCode(ZO_E_NOT_CONNECTED), -1);
}

TEST(Status, AReasonSaysWhatTheDeviceAnsweredOrThatNothingCame) {
    modbus::Outcome shorter{modbus::Failure::Mismatch, "MBAP length"};
    shorter.registersAnswered = 1;
    shorter.registersAsked = 2;
    EXPECT_EQ(component::outcomeText(shorter, 500),
              "answer did not match: 1 register where 2 were asked");
    modbus::Outcome silent{modbus::Failure::TimedOut};
    silent.silent = true;
    const std::string text = component::outcomeText(silent, 500);
    EXPECT_EQ(text.rfind("timed out after 500 ms", 0), 0u) << text;
    EXPECT_NE(text.find("rtu-tcp:"), std::string::npos) << text;
}

}  // namespace
