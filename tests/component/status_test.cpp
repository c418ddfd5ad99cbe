// Device exceptions as link statuses: every code a device can send keeps its value.
#include <gtest/gtest.h>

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

}  // namespace
