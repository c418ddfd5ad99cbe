#include "component/modbus_link.h"

#include <cstring>
#include <vector>

#include "component/memory_map.h"
#include "component/reasons.h"
#include "component/routes.h"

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

// What a failed exchange means for the call.
ZoStatus statusOf(Failure failure) {
    switch (failure) {
    case Failure::None: return ZO_OK;
    case Failure::TimedOut: return ZO_E_TIMEOUT;
    case Failure::Mismatch: return ZO_E_PROTOCOL;
    case Failure::OutOfMemory: return ZO_E_OUT_OF_MEMORY;
    default: return ZO_E_NOT_CONNECTED;
    }
}

}  // namespace

ModbusLink::ModbusLink(std::unique_ptr<Transport> transport, int timeoutMs, std::string where)
    : transport_(std::move(transport)), timeoutMs_(timeoutMs), where_(std::move(where)) {
    startCall();
}

void ModbusLink::startCall() {
    deadline_ = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    reason_.clear();
}

ZoStatus ModbusLink::fail(ZoStatus status, const Outcome& outcome) {
    reason_ = outcomeText(outcome, timeoutMs_);
    return status;
}

void ModbusLink::report(const char* call, ZoStatus status) noexcept {
    try {
        reportFailure(call, where_, transport_->endpoint(),
                      reason_.empty() ? statusText(status) : reason_);
    } catch (const std::exception&) {
        // No memory for the words: the status still tells the caller.
    }
}

ZoStatus ModbusLink::openNow(ZoStatus unreachable) {
    maskWriteRefused_ = false;
    Outcome o = transport_->open(deadline_);
    if (o.ok()) return ZO_OK;
    if (o.failure == Failure::OutOfMemory) return fail(ZO_E_OUT_OF_MEMORY, o);
    if (o.failure == Failure::TimedOut && unreachable != ZO_E_UNREACHABLE)
        return fail(ZO_E_TIMEOUT, o);
    return fail(unreachable, o);
}

ZoStatus ModbusLink::open() {
    startCall();
    return guarded([&] { return openNow(ZO_E_UNREACHABLE); });
}

ZoStatus ModbusLink::transact(const Pdu& request, Pdu& answer) {
    if (!transport_->isOpen()) {
        if (ZoStatus s = openNow(ZO_E_NOT_CONNECTED); s != ZO_OK) return s;
    }
    for (int attempt = 0;; ++attempt) {
        if (Clock::now() >= deadline_) return fail(ZO_E_TIMEOUT, {Failure::TimedOut});
        Outcome o = transport_->exchange(request, answer, deadline_);
        if (o.ok()) {
            AnswerCheck check = checkAnswer(request, answer);
            if (check.status == ZO_E_PROTOCOL) {
                transport_->close();
                return fail(ZO_E_PROTOCOL, {Failure::Mismatch, check.mismatch});
            }
            // A device exception leaves the stream in step: the connection stays.
            if (check.status < 0) reason_ = statusText(check.status);
            return check.status;
        }
        if (o.failure != Failure::Lost || attempt > 0) return fail(statusOf(o.failure), o);
        if (ZoStatus s = openNow(ZO_E_NOT_CONNECTED); s != ZO_OK) {
            reason_ = "connection lost, and opening it again: " + reason_;
            return s;
        }
    }
}

ZoStatus ModbusLink::Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                          void* buffer) {
    startCall();
    ZoStatus s = ZO_OK;
    if (indexGroup != ZO_INDEX_GROUP_MEMORY)
        s = ZO_E_UNSUPPORTED_GROUP;
    else if (!buffer || !cbRead)
        s = ZO_E_BAD_ARGUMENT;
    else if (s = checkByteRange(indexOffset, length); s == ZO_OK)
        s = guarded([&] { return readNow(indexOffset, length, static_cast<uint8_t*>(buffer)); });
    if (s < 0) {
        report("Read", s);
        return s;
    }
    *cbRead = length;
    return ZO_OK;
}

ZoStatus ModbusLink::readNow(int32_t indexOffset, int32_t length, uint8_t* buffer) {
    if (length == 0) return ZO_OK;
    RegisterRange covering = coveringRegisters(indexOffset, length);
    std::vector<uint16_t> regs(static_cast<size_t>(covering.count));
    Pdu answer;
    for (RegisterRange piece : splitRange(covering, kMaxReadRegisters)) {
        ZoStatus s = transact(readRegistersRequest(piece.first, piece.count), answer);
        if (s < 0) return s;
        answerRegisters(answer, regs.data() + (piece.first - covering.first));
    }
    // Only a complete answer reaches the caller's buffer.
    registersToBytes(regs.data(), covering.first, indexOffset, length, buffer);
    return ZO_OK;
}

ZoStatus ModbusLink::writeByte(int reg, bool highByte, uint8_t value) {
    Masks masks = byteMasks(highByte, value);
    Pdu answer;
    if (!maskWriteRefused_) {
        ZoStatus s = transact(maskWriteRequest(reg, masks.andMask, masks.orMask), answer);
        if (s != zoDeviceException(kExceptionIllegalFunction)) return s;
        maskWriteRefused_ = true;
    }
    // The device has no mask write: read, change one byte, write back. This is not atomic; a
    // write to the other byte of this register by someone else in between is lost.
    ZoStatus s = transact(readRegistersRequest(reg, 1), answer);
    if (s < 0) return s;
    uint16_t current = 0;
    answerRegisters(answer, &current);
    return transact(writeRegisterRequest(reg, applyMasks(current, masks)), answer);
}

ZoStatus ModbusLink::Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                           const void* data) {
    startCall();
    ZoStatus s = ZO_OK;
    if (indexGroup != ZO_INDEX_GROUP_MEMORY)
        s = ZO_E_UNSUPPORTED_GROUP;
    else if (!data)
        s = ZO_E_BAD_ARGUMENT;
    else if (s = checkByteRange(indexOffset, length); s == ZO_OK)
        s = guarded(
            [&] { return writeNow(indexOffset, length, static_cast<const uint8_t*>(data)); });
    if (s < 0) report("Write", s);
    return s;
}

ZoStatus ModbusLink::writeNow(int32_t indexOffset, int32_t length, const uint8_t* bytes) {
    WritePlan plan = planWrite(indexOffset, length);
    if (plan.leading) {
        ZoStatus s = writeByte(plan.leading->reg, true, bytes[plan.leading->dataIndex]);
        if (s < 0) return s;
    }
    uint16_t regs[kMaxWriteRegisters];
    Pdu answer;
    for (RegisterRange piece : plan.whole) {
        const int firstReg = plan.whole.front().first;
        bytesToRegisters(bytes + plan.wholeDataIndex + 2 * (piece.first - firstReg), piece.count,
                         regs);
        ZoStatus s = transact(writeRegistersRequest(piece.first, piece.count, regs), answer);
        if (s < 0) return s;
    }
    if (plan.trailing) return writeByte(plan.trailing->reg, false, bytes[plan.trailing->dataIndex]);
    return ZO_OK;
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
        const int writeCount = writeLength / 2;
        const int readCount = readLength / 2;
        bytesToRegisters(static_cast<const uint8_t*>(writeData), writeCount, out);
        Pdu answer;
        ZoStatus s = transact(
            readWriteRequest(readOffset / 2, readCount, writeOffset / 2, writeCount, out), answer);
        if (s < 0) return s;
        answerRegisters(answer, in);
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
    if (andMask < 0 || andMask > 0xFFFF || orMask < 0 || orMask > 0xFFFF) return ZO_E_BAD_ARGUMENT;
    // No read-modify-write here: the caller was promised an atomic change.
    startCall();
    return guarded([&] {
        Pdu answer;
        return transact(maskWriteRequest(indexOffset / 2, static_cast<uint16_t>(andMask),
                                         static_cast<uint16_t>(orMask)),
                        answer);
    });
}

ZoStatus ModbusLink::ReadState(int32_t* state) {
    if (!state) return ZO_E_BAD_ARGUMENT;
    startCall();
    return guarded([&]() -> ZoStatus {
        Pdu answer;
        ZoStatus s = transact(reportServerIdRequest(), answer);
        if (s < 0) return s;
        // Server id, then the run indicator: 0xFF running, 0x00 stopped.
        if (reportSize(answer) < 2) return ZO_E_PROTOCOL;
        const uint8_t run = reportBytes(answer)[1];
        if (run != 0xFF && run != 0x00) return ZO_E_PROTOCOL;
        *state = run == 0xFF ? ZO_STATE_RUNNING : ZO_STATE_STOPPED;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) {
    if (!cbRead || !buffer || length < 0) return ZO_E_BAD_ARGUMENT;
    startCall();
    return guarded([&]() -> ZoStatus {
        Pdu answer;
        ZoStatus s = transact(reportServerIdRequest(), answer);
        if (s < 0) return s;
        const auto count = static_cast<int32_t>(reportSize(answer));
        *cbRead = count;
        if (count > length) return ZO_E_BUFFER_TOO_SMALL;
        std::memcpy(buffer, reportBytes(answer), static_cast<size_t>(count));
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
    transport_->close();
    return ZO_OK;
}

ZoStatus ModbusLink::Reconnect() {
    startCall();
    return guarded([&] { return openNow(ZO_E_UNREACHABLE); });
}

}  // namespace zolink
