/*
 * Runs errno values, libmodbus's own and the system's, through classifyModbusError and compares
 * status and recovery together, so a right status with the wrong handling of the connection still
 * fails.
 */
#include <gtest/gtest.h>

#include <modbus/modbus.h>

#include <cerrno>

#include "component/modbus_errors.h"

namespace zolink {
namespace {

TEST(ModbusErrors, EachKindMapsToItsStatusAndRecovery) {
    struct Case {
        int err;
        ErrorOutcome expected;
    };
    // EIO has the same status as the four socket errors before it but closes instead of
    // reconnecting, so the recovery cannot be derived from the status.
    const Case cases[] = {
        {EMBXILFUN, {zoDeviceException(1), Recovery::Keep}},
        {EMBXILADD, {zoDeviceException(2), Recovery::Keep}},
        {EMBXSBUSY, {zoDeviceException(6), Recovery::Keep}},
        {EMBXGTAR, {zoDeviceException(11), Recovery::Keep}},
        {ETIMEDOUT, {ZO_E_TIMEOUT, Recovery::Close}},
        {EMBBADDATA, {ZO_E_PROTOCOL, Recovery::Close}},
        {EMBBADEXC, {ZO_E_PROTOCOL, Recovery::Close}},
        {EMBBADSLAVE, {ZO_E_PROTOCOL, Recovery::Close}},
        {ECONNRESET, {ZO_E_NOT_CONNECTED, Recovery::Reconnect}},
        {EPIPE, {ZO_E_NOT_CONNECTED, Recovery::Reconnect}},
        {EBADF, {ZO_E_NOT_CONNECTED, Recovery::Reconnect}},
        {ENOTCONN, {ZO_E_NOT_CONNECTED, Recovery::Reconnect}},
        {EIO, {ZO_E_NOT_CONNECTED, Recovery::Close}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(modbus_strerror(c.err));
        EXPECT_EQ(classifyModbusError(c.err), c.expected);
    }
    // The code survives the round trip: EMBXILADD becomes zoDeviceException(2), which gives back
    // 2.
    EXPECT_EQ(zoExceptionCode(classifyModbusError(EMBXILADD).status), 2);
}

}  // namespace
}  // namespace zolink
