#include "component/modbus_link.h"

#include <cstring>
#include <vector>

#include "component/reasons.h"
#include "component/routes.h"
#include "modbus/byte_image.h"

namespace component {

static_assert(ZO_MEMORY_LIMIT == modbus::kImageBytes, "the link promises the whole image");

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

// What a failed exchange means for the call.
ZoStatus failureStatus(modbus::Failure failure) {
    switch (failure) {
    case modbus::Failure::None: return ZO_OK;
    case modbus::Failure::TimedOut: return ZO_E_TIMEOUT;
    case modbus::Failure::Mismatch: return ZO_E_PROTOCOL;
    case modbus::Failure::OutOfMemory: return ZO_E_OUT_OF_MEMORY;
    default: return ZO_E_NOT_CONNECTED;
    }
}

}  // namespace

ModbusLink::ModbusLink(std::unique_ptr<modbus::Transport> transport, int timeoutMs,
                       std::string where)
    : client_(std::move(transport)), timeoutMs_(timeoutMs), where_(std::move(where)) {
    startCall();
}

void ModbusLink::startCall() {
    deadline_ = modbus::Clock::now() + std::chrono::milliseconds(timeoutMs_);
    reason_.clear();
}

ZoStatus ModbusLink::fail(ZoStatus status, const modbus::Outcome& outcome) {
    reason_ = modbus::outcomeText(outcome, timeoutMs_);
    return status;
}

void ModbusLink::report(const char* call, ZoStatus status) noexcept {
    try {
        reportFailure(call, where_, client_.endpoint(),
                      reason_.empty() ? statusText(status) : reason_);
    } catch (const std::exception&) {
        // No memory for the words: the status still tells the caller.
    }
}

ZoStatus ModbusLink::openNow() {
    const modbus::Outcome o = client_.open(deadline_);
    if (o.ok()) return ZO_OK;
    return fail(o.failure == modbus::Failure::OutOfMemory ? ZO_E_OUT_OF_MEMORY : ZO_E_UNREACHABLE,
                o);
}

ZoStatus ModbusLink::open() {
    startCall();
    return guarded([&] { return openNow(); });
}

ZoStatus ModbusLink::transact(const modbus::Pdu& request, modbus::Pdu& answer) {
    return statusOf(client_.transact(request, answer, deadline_));
}

ZoStatus ModbusLink::statusOf(const modbus::Reply& reply) {
    if (reply.exception) {
        const ZoStatus s = zoDeviceException(reply.code);
        reason_ = statusText(s);
        return s;
    }
    if (reply.outcome.ok()) return ZO_OK;
    const ZoStatus s = fail(failureStatus(reply.outcome.failure), reply.outcome);
    if (reply.whileReopening) reason_ = "connection lost, and opening it again: " + reason_;
    return s;
}

ZoStatus ModbusLink::Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                          void* buffer) {
    startCall();
    ZoStatus s = ZO_OK;
    if (indexGroup != ZO_INDEX_GROUP_MEMORY)
        s = ZO_E_UNSUPPORTED_GROUP;
    else if (!buffer || !cbRead)
        s = ZO_E_BAD_ARGUMENT;
    else if (s = modbus::inImage(indexOffset, length) ? ZO_OK : ZO_E_BAD_ARGUMENT; s == ZO_OK)
        s = guarded([&] {
            return statusOf(
                client_.readBytes(indexOffset, length, static_cast<uint8_t*>(buffer), deadline_));
        });
    if (s < 0) {
        report("Read", s);
        return s;
    }
    *cbRead = length;
    return ZO_OK;
}

ZoStatus ModbusLink::Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                           const void* data) {
    startCall();
    ZoStatus s = ZO_OK;
    if (indexGroup != ZO_INDEX_GROUP_MEMORY)
        s = ZO_E_UNSUPPORTED_GROUP;
    else if (!data)
        s = ZO_E_BAD_ARGUMENT;
    else if (s = modbus::inImage(indexOffset, length) ? ZO_OK : ZO_E_BAD_ARGUMENT; s == ZO_OK)
        s = guarded([&] {
            return statusOf(client_.writeBytes(indexOffset, length,
                                               static_cast<const uint8_t*>(data), deadline_));
        });
    if (s < 0) report("Write", s);
    return s;
}

ZoStatus ModbusLink::ReadWrite(int32_t indexGroup, int32_t readOffset, int32_t readLength,
                               int32_t* cbRead, void* readBuffer, int32_t writeOffset,
                               int32_t writeLength, const void* writeData) {
    if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
    if (!cbRead || !readBuffer || !writeData) return ZO_E_BAD_ARGUMENT;
    if (!modbus::inImage(readOffset, readLength) || !modbus::inImage(writeOffset, writeLength))
        return ZO_E_BAD_ARGUMENT;
    // One transaction cannot be split: both parts must be whole registers and fit one frame.
    if (readOffset % 2 || readLength % 2 || writeOffset % 2 || writeLength % 2)
        return ZO_E_BAD_ARGUMENT;
    if (readLength == 0 || writeLength == 0 || readLength > 2 * modbus::kMaxWriteReadRead ||
        writeLength > 2 * modbus::kMaxWriteReadWrite)
        return ZO_E_BAD_ARGUMENT;
    startCall();
    return guarded([&]() -> ZoStatus {
        uint16_t out[modbus::kMaxWriteReadWrite];
        uint16_t in[modbus::kMaxWriteReadRead];
        const int writeCount = writeLength / 2;
        const int readCount = readLength / 2;
        modbus::bytesToRegisters(static_cast<const uint8_t*>(writeData), writeCount, out);
        modbus::Pdu answer;
        ZoStatus s = transact(
            modbus::readWriteRequest(readOffset / 2, readCount, writeOffset / 2, writeCount, out),
            answer);
        if (s < 0) return s;
        modbus::answerRegisters(answer, in);
        modbus::registersToBytes(in, readOffset / 2, readOffset, readLength,
                                 static_cast<uint8_t*>(readBuffer));
        *cbRead = readLength;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::WriteMasked(int32_t indexGroup, int32_t indexOffset, int32_t andMask,
                                 int32_t orMask) {
    if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
    if (indexOffset % 2 || !modbus::inImage(indexOffset, 2)) return ZO_E_BAD_ARGUMENT;
    if (andMask < 0 || andMask > 0xFFFF || orMask < 0 || orMask > 0xFFFF) return ZO_E_BAD_ARGUMENT;
    // No read-modify-write here: the caller was promised an atomic change.
    startCall();
    return guarded([&] {
        modbus::Pdu answer;
        return transact(modbus::maskWriteRequest(indexOffset / 2, static_cast<uint16_t>(andMask),
                                                 static_cast<uint16_t>(orMask)),
                        answer);
    });
}

ZoStatus ModbusLink::ReadState(int32_t* state) {
    if (!state) return ZO_E_BAD_ARGUMENT;
    startCall();
    return guarded([&]() -> ZoStatus {
        modbus::Pdu answer;
        ZoStatus s = transact(modbus::reportServerIdRequest(), answer);
        if (s < 0) return s;
        // Server id, then the run indicator: 0xFF running, 0x00 stopped.
        if (modbus::reportSize(answer) < 2) return ZO_E_PROTOCOL;
        const uint8_t run = modbus::reportBytes(answer)[1];
        if (run != 0xFF && run != 0x00) return ZO_E_PROTOCOL;
        *state = run == 0xFF ? ZO_STATE_RUNNING : ZO_STATE_STOPPED;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) {
    if (!cbRead || !buffer || length < 0) return ZO_E_BAD_ARGUMENT;
    startCall();
    return guarded([&]() -> ZoStatus {
        modbus::Pdu answer;
        ZoStatus s = transact(modbus::reportServerIdRequest(), answer);
        if (s < 0) return s;
        const auto count = static_cast<int32_t>(modbus::reportSize(answer));
        *cbRead = count;
        if (count > length) return ZO_E_BUFFER_TOO_SMALL;
        std::memcpy(buffer, modbus::reportBytes(answer), static_cast<size_t>(count));
        return ZO_OK;
    });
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
    client_.close();
    return ZO_OK;
}

ZoStatus ModbusLink::Reconnect() {
    startCall();
    return guarded([&] { return openNow(); });
}

}  // namespace component
