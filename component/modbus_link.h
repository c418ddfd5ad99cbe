#pragma once
// The link: IZoRixSync over one libmodbus TCP context, owned by this object alone (no state is
// shared between links).
//
// Every call is bounded by the route's timeout as a whole: it starts a deadline, and each step
// it takes (opening the connection, each request of a call made of several, the reconnect and
// repeat after a broken connection) gets only the time left, so no call keeps the window
// waiting longer than the timeout. libmodbus waits for a non-blocking connect for the response
// timeout (per resolved address), and the byte timeout is switched off, which makes the
// response timeout cover the whole frame, so a device that stops half-way or trickles bytes
// cannot stretch it. Resolving a host name is left to the system resolver and is not bounded
// here.
//
// A connection found broken is opened again and the request repeated once (every request
// sent is idempotent); a timeout or a garbled answer drops the connection so that a late
// answer is never taken for the next request's, and the next call opens it again.
#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>

#include "com/object.h"
#include "component/routes.h"
#include "link/ZoRixDll_TLB.h"

namespace zolink {

class ModbusLink final : public com::Object<ModbusLink, IZoRixSync> {
public:
    explicit ModbusLink(const Route& route);

    // Opens the connection now: ZO_OK, ZO_E_UNREACHABLE, or ZO_E_OUT_OF_MEMORY when the
    // context could not be made.
    ZoStatus open();

    ZoStatus Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                   const void* data) override;
    ZoStatus Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                  void* buffer) override;
    ZoStatus ReadWrite(int32_t indexGroup, int32_t readOffset, int32_t readLength,
                       int32_t* cbRead, void* readBuffer, int32_t writeOffset,
                       int32_t writeLength, const void* writeData) override;
    ZoStatus WriteMasked(int32_t indexGroup, int32_t indexOffset, int32_t andMask,
                         int32_t orMask) override;
    ZoStatus ReadState(int32_t* state) override;
    ZoStatus ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) override;
    ZoStatus GetTimeout(int32_t* milliseconds) override;
    ZoStatus SetTimeout(int32_t milliseconds) override;
    ZoStatus Disconnect() override;
    ZoStatus Reconnect() override;

private:
    friend class com::Object<ModbusLink, IZoRixSync>;
    ~ModbusLink() override;
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Runs one libmodbus request (a callable returning its result code, -1 with errno set on
    // failure), opening the connection first when it is closed and once more when it broke.
    template <class Request>
    ZoStatus transact(Request&& request);
    ZoStatus connectNow();
    void closeConnection();
    // Starts a call's deadline, one timeout from now.
    void startCall();
    // Gives libmodbus the time left until the deadline; false when none is left.
    bool applyTimeLeft();
    ZoStatus writeByte(int reg, bool highByte, uint8_t value);

    Route route_;
    modbus_t* ctx_ = nullptr;
    bool connected_ = false;
    int timeoutMs_;
    std::chrono::steady_clock::time_point deadline_;
    // Set when the device refused the mask write; cleared with each new connection, which may
    // lead to another device.
    bool maskWriteRefused_ = false;
};

}  // namespace zolink
