#pragma once
// The link: IZoRixSync over one transport (Modbus TCP, or another that carries the same
// PDUs), owned by this object alone (no state is shared between links). What the link does
// is the same over every transport: it builds the requests, checks every answer against its
// request before anything is taken from it, maps the memory onto registers and falls back
// from the mask write to read-modify-write.
//
// Every call is bounded by the route's timeout as a whole: it starts a deadline, and each step
// it takes (opening the connection, each request of a call made of several, the reopen and
// repeat after a broken connection) gets only the time left, so no call keeps the window
// waiting longer than the timeout.
//
// A connection found broken is opened again and the request repeated once (every request
// sent is idempotent); a timeout or an answer that does not match drops the connection, so
// that a late answer is never taken for the next request's, and the next call opens it again.
// A device exception keeps it: the stream is in step.
#include <memory>
#include <string>

#include "com/object.h"
#include "component/modbus_pdu.h"
#include "component/transport.h"
#include "link/ZoRixDll_TLB.h"

namespace zolink {

class ModbusLink final : public com::Object<ModbusLink, IZoRixSync> {
public:
    // `where` names the route in diagnostics ("FILE:LINE" or "built-in route").
    ModbusLink(std::unique_ptr<Transport> transport, int timeoutMs, std::string where);

    // Opens the connection now: ZO_OK, ZO_E_UNREACHABLE, or ZO_E_OUT_OF_MEMORY.
    ZoStatus open();
    // Why the last call failed, in words.
    const std::string& reason() const { return reason_; }
    const std::string& where() const { return where_; }
    const std::string& endpoint() const { return transport_->endpoint(); }

    ZoStatus Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                   const void* data) override;
    ZoStatus Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                  void* buffer) override;
    ZoStatus ReadWrite(int32_t indexGroup, int32_t readOffset, int32_t readLength, int32_t* cbRead,
                       void* readBuffer, int32_t writeOffset, int32_t writeLength,
                       const void* writeData) override;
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
    ~ModbusLink() override = default;
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    ZoStatus readNow(int32_t indexOffset, int32_t length, uint8_t* buffer);
    ZoStatus writeNow(int32_t indexOffset, int32_t length, const uint8_t* data);
    // Sends one request and takes its checked answer, opening the connection first when it is
    // closed and once more when it broke.
    ZoStatus transact(const Pdu& request, Pdu& answer);
    ZoStatus openNow(ZoStatus unreachable);
    ZoStatus fail(ZoStatus status, const Outcome& outcome);
    // Starts a call's deadline, one timeout from now, and forgets the last reason.
    void startCall();
    ZoStatus writeByte(int reg, bool highByte, uint8_t value);
    // Writes the failure of a Read or Write to standard error.
    void report(const char* call, ZoStatus status) noexcept;

    std::unique_ptr<Transport> transport_;
    int timeoutMs_;
    std::string where_;
    std::string reason_;
    Deadline deadline_;
    // Set when the device refused the mask write; cleared with each new connection, which may
    // lead to another device.
    bool maskWriteRefused_ = false;
};

}  // namespace zolink
