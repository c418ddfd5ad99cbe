#include "component/modbus_link.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "component/memory_map.h"
#include "component/modbus_errors.h"

namespace zolink {
namespace {

// Allocation failures must not cross the interface as exceptions.
template <class Body>
ZoStatus guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception&) {
        return ZO_E_OUT_OF_MEMORY;
    }
}

constexpr int kExceptionIllegalFunction = 1;
// More than any answer to function 17 can carry (a Modbus TCP frame is at most 260 bytes).
constexpr int kMaxReportBytes = 256;

}  // namespace

ModbusLink::ModbusLink(const Route& route) : route_(route), timeoutMs_(route.timeoutMs) {
    std::string service = std::to_string(route_.tcpPort);
    ctx_ = modbus_new_tcp_pi(route_.host.c_str(), service.c_str());
    if (ctx_ && modbus_set_slave(ctx_, route_.unit) != 0) {
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
    // Zero switches the gap between bytes off as a limit of its own; the response timeout
    // then runs until the last byte of the answer.
    if (ctx_) modbus_set_byte_timeout(ctx_, 0, 0);
    startCall();
}

ModbusLink::~ModbusLink() {
    if (ctx_) {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
}

void ModbusLink::startCall() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
}

bool ModbusLink::applyTimeLeft() {
    using namespace std::chrono;
    const auto left = duration_cast<microseconds>(deadline_ - steady_clock::now()).count();
    if (left <= 0) return false;
    modbus_set_response_timeout(ctx_, static_cast<uint32_t>(left / 1000000),
                                static_cast<uint32_t>(left % 1000000));
    return true;
}

void ModbusLink::closeConnection() {
    if (ctx_) modbus_close(ctx_);
    connected_ = false;
}

ZoStatus ModbusLink::connectNow() {
    if (!ctx_) return ZO_E_OUT_OF_MEMORY;
    closeConnection();
    if (!applyTimeLeft()) return ZO_E_TIMEOUT;
    if (modbus_connect(ctx_) != 0) {
        modbus_close(ctx_);
        return ZO_E_UNREACHABLE;
    }
    connected_ = true;
    maskWriteRefused_ = false;
    return ZO_OK;
}

ZoStatus ModbusLink::open() {
    startCall();
    return connectNow();
}

template <class Request>
ZoStatus ModbusLink::transact(Request&& request) {
    if (!ctx_) return ZO_E_OUT_OF_MEMORY;
    if (!connected_) {
        if (ZoStatus s = connectNow(); s != ZO_OK) return s == ZO_E_TIMEOUT ? s : ZO_E_NOT_CONNECTED;
    }
    for (int attempt = 0;; ++attempt) {
        if (!applyTimeLeft()) return ZO_E_TIMEOUT;
        errno = 0;
        if (request() >= 0) return ZO_OK;
        ErrorOutcome outcome = classifyModbusError(errno);
        if (outcome.recovery != Recovery::Keep) closeConnection();
        if (outcome.recovery != Recovery::Reconnect || attempt > 0) return outcome.status;
        if (ZoStatus s = connectNow(); s != ZO_OK) return s == ZO_E_TIMEOUT ? s : ZO_E_NOT_CONNECTED;
    }
}

ZoStatus ModbusLink::Read(int32_t indexGroup, int32_t indexOffset, int32_t length,
                          int32_t* cbRead, void* buffer) {
    if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
    if (!buffer || !cbRead) return ZO_E_BAD_ARGUMENT;
    if (ZoStatus s = checkByteRange(indexOffset, length); s < 0) return s;
    if (length == 0) {
        *cbRead = 0;
        return ZO_OK;
    }
    startCall();
    return guarded([&]() -> ZoStatus {
        RegisterRange covering = coveringRegisters(indexOffset, length);
        std::vector<uint16_t> regs(static_cast<size_t>(covering.count));
        for (RegisterRange piece : splitRange(covering, kMaxReadRegisters)) {
            uint16_t* dest = regs.data() + (piece.first - covering.first);
            ZoStatus s = transact(
                [&] { return modbus_read_registers(ctx_, piece.first, piece.count, dest); });
            if (s < 0) return s;
        }
        // Only a complete answer reaches the caller's buffer.
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        registersToBytes(regs.data(), covering.first, indexOffset, length, bytes.data());
        std::memcpy(buffer, bytes.data(), bytes.size());
        *cbRead = length;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::writeByte(int reg, bool highByte, uint8_t value) {
    Masks masks = byteMasks(highByte, value);
    if (!maskWriteRefused_) {
        ZoStatus s = transact([&] {
            return modbus_mask_write_register(ctx_, reg, masks.andMask, masks.orMask);
        });
        if (s != zoDeviceException(kExceptionIllegalFunction)) return s;
        maskWriteRefused_ = true;
    }
    // The device has no mask write: read, change one byte, write back. This is not atomic; a
    // write to the other byte of this register by someone else in between is lost.
    uint16_t current = 0;
    ZoStatus s = transact([&] { return modbus_read_registers(ctx_, reg, 1, &current); });
    if (s < 0) return s;
    uint16_t changed = applyMasks(current, masks);
    return transact([&] { return modbus_write_register(ctx_, reg, changed); });
}

ZoStatus ModbusLink::Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                           const void* data) {
    if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
    if (!data) return ZO_E_BAD_ARGUMENT;
    if (ZoStatus s = checkByteRange(indexOffset, length); s < 0) return s;
    if (length == 0) return ZO_OK;
    startCall();
    return guarded([&]() -> ZoStatus {
        const auto* bytes = static_cast<const uint8_t*>(data);
        WritePlan plan = planWrite(indexOffset, length);
        if (plan.leading) {
            ZoStatus s = writeByte(plan.leading->reg, true, bytes[plan.leading->dataIndex]);
            if (s < 0) return s;
        }
        if (!plan.whole.empty()) {
            std::vector<uint16_t> regs(kMaxWriteRegisters);
            int firstReg = plan.whole.front().first;
            for (RegisterRange piece : plan.whole) {
                const uint8_t* src = bytes + plan.wholeDataIndex + 2 * (piece.first - firstReg);
                bytesToRegisters(src, piece.count, regs.data());
                ZoStatus s = transact([&] {
                    return modbus_write_registers(ctx_, piece.first, piece.count, regs.data());
                });
                if (s < 0) return s;
            }
        }
        if (plan.trailing) {
            ZoStatus s = writeByte(plan.trailing->reg, false, bytes[plan.trailing->dataIndex]);
            if (s < 0) return s;
        }
        return ZO_OK;
    });
}

ZoStatus ModbusLink::ReadWrite(int32_t indexGroup, int32_t readOffset, int32_t readLength,
                               int32_t* cbRead, void* readBuffer, int32_t writeOffset,
                               int32_t writeLength, const void* writeData) {
    if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
    if (!cbRead || !readBuffer || !writeData) return ZO_E_BAD_ARGUMENT;
    if (checkByteRange(readOffset, readLength) < 0 || checkByteRange(writeOffset, writeLength) < 0)
        return ZO_E_BAD_ARGUMENT;
    // One transaction cannot be split: both parts must be whole registers and fit one frame.
    if (readOffset % 2 || readLength % 2 || writeOffset % 2 || writeLength % 2)
        return ZO_E_BAD_ARGUMENT;
    if (readLength == 0 || writeLength == 0 || readLength > 2 * kMaxWriteReadRead ||
        writeLength > 2 * kMaxWriteReadWrite)
        return ZO_E_BAD_ARGUMENT;
    startCall();
    return guarded([&]() -> ZoStatus {
        uint16_t out[kMaxWriteReadWrite];
        uint16_t in[kMaxWriteReadRead];
        int writeCount = writeLength / 2;
        int readCount = readLength / 2;
        bytesToRegisters(static_cast<const uint8_t*>(writeData), writeCount, out);
        ZoStatus s = transact([&] {
            return modbus_write_and_read_registers(ctx_, writeOffset / 2, writeCount, out,
                                                   readOffset / 2, readCount, in);
        });
        if (s < 0) return s;
        registersToBytes(in, readOffset / 2, readOffset, readLength,
                         static_cast<uint8_t*>(readBuffer));
        *cbRead = readLength;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::WriteMasked(int32_t indexGroup, int32_t indexOffset, int32_t andMask,
                                 int32_t orMask) {
    if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
    if (indexOffset % 2 || checkByteRange(indexOffset, 2) < 0) return ZO_E_BAD_ARGUMENT;
    if (andMask < 0 || andMask > 0xFFFF || orMask < 0 || orMask > 0xFFFF)
        return ZO_E_BAD_ARGUMENT;
    // No read-modify-write here: the caller was promised an atomic change.
    startCall();
    return transact([&] {
        return modbus_mask_write_register(ctx_, indexOffset / 2, static_cast<uint16_t>(andMask),
                                          static_cast<uint16_t>(orMask));
    });
}

ZoStatus ModbusLink::ReadState(int32_t* state) {
    if (!state) return ZO_E_BAD_ARGUMENT;
    uint8_t report[kMaxReportBytes];
    int count = 0;
    startCall();
    ZoStatus s = transact([&] { return count = modbus_report_slave_id(ctx_, sizeof report, report); });
    if (s < 0) return s;
    // Server id, then the run indicator: 0xFF running, 0x00 stopped.
    if (count < 2) return ZO_E_PROTOCOL;
    if (report[1] == 0xFF) {
        *state = ZO_STATE_RUNNING;
    } else if (report[1] == 0x00) {
        *state = ZO_STATE_STOPPED;
    } else {
        return ZO_E_PROTOCOL;
    }
    return ZO_OK;
}

ZoStatus ModbusLink::ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) {
    if (!cbRead || !buffer || length < 0) return ZO_E_BAD_ARGUMENT;
    uint8_t report[kMaxReportBytes];
    int count = 0;
    startCall();
    ZoStatus s = transact([&] { return count = modbus_report_slave_id(ctx_, sizeof report, report); });
    if (s < 0) return s;
    if (count > kMaxReportBytes) return ZO_E_PROTOCOL;
    if (count > length) {
        *cbRead = count;
        return ZO_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, report, static_cast<size_t>(count));
    *cbRead = count;
    return ZO_OK;
}

ZoStatus ModbusLink::GetTimeout(int32_t* milliseconds) {
    if (!milliseconds) return ZO_E_BAD_ARGUMENT;
    *milliseconds = timeoutMs_;
    return ZO_OK;
}

ZoStatus ModbusLink::SetTimeout(int32_t milliseconds) {
    if (milliseconds < 1 || milliseconds > kMaxTimeoutMs) return ZO_E_BAD_ARGUMENT;
    timeoutMs_ = milliseconds;
    return ZO_OK;
}

ZoStatus ModbusLink::Disconnect() {
    closeConnection();
    return ZO_OK;
}

ZoStatus ModbusLink::Reconnect() {
    startCall();
    return connectNow();
}

}  // namespace zolink
