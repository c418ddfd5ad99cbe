#include "component/modbus_link.h"

#include <algorithm>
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

ModbusLink::ModbusLink(std::unique_ptr<modbus::Transport> transport, const Route& route,
                       std::string where)
    : client_(std::move(transport), route.dialect),
      timeoutMs_(route.timeoutMs),
      readonly_(route.readonly),
      map_(route.map),
      description_(where + ": " + describe(route) +
                   (route.map.empty() ? ""
                    : route.map.size() == 1
                        ? ", 1 map line"
                        : ", " + std::to_string(route.map.size()) + " map lines")),
      where_(std::move(where)) {
    startCall();
}

void ModbusLink::startCall() {
    client_.beginCall(modbus::Clock::now() + std::chrono::milliseconds(timeoutMs_));
    reason_.clear();
}

ZoStatus ModbusLink::fail(ZoStatus status, const modbus::Outcome& outcome) {
    reason_ = modbus::outcomeText(outcome, timeoutMs_);
    return status;
}

ZoStatus ModbusLink::refuse(ZoStatus status, std::string why) {
    reason_ = std::move(why) + ", nothing sent";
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

template <class Body>
ZoStatus ModbusLink::call(const char* name, Body&& body) noexcept {
    startCall();
    const ZoStatus s = guarded(body);
    if (s < 0) report(name, s);
    return s;
}

ZoStatus ModbusLink::openNow() {
    const modbus::Outcome o = client_.open();
    if (o.ok()) return ZO_OK;
    return fail(o.failure == modbus::Failure::OutOfMemory ? ZO_E_OUT_OF_MEMORY : ZO_E_UNREACHABLE,
                o);
}

ZoStatus ModbusLink::open() {
    startCall();
    return guarded([&] { return openNow(); });
}

ZoStatus ModbusLink::transact(const modbus::Pdu& request, modbus::Pdu& answer) {
    return statusOf(client_.transact(request, answer));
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
    if (reply.maskWriteUnanswered)
        reason_ +=
            "; no answer to the mask write (function 22), so it is not sent again: add "
            "mask-write=off to the route";
    if (reply.maybeApplied) reason_ += "; the write may have been applied";
    return s;
}

const MapLine* ModbusLink::mapLineFor(int32_t offset, int32_t length) {
    for (const MapLine& m : map_) {
        if (m.offset != offset) continue;
        const bool fits = m.type == ZoValueType::String ? length >= 1 && length <= m.callerBytes()
                                                        : length == m.callerBytes();
        if (fits) return &m;
        refuse(ZO_E_BAD_ARGUMENT, std::to_string(length) + " bytes at offset " +
                                      std::to_string(offset) + ", but " + mapLineName(m) + " has " +
                                      std::to_string(m.callerBytes()));
        return nullptr;
    }
    refuse(ZO_E_BAD_ARGUMENT, "offset " + std::to_string(offset) + " is not on the route's map");
    return nullptr;
}

ZoStatus ModbusLink::readMapped(const MapLine& m, int32_t length, uint8_t* buffer) {
    // The caller's buffer changes only once the value is whole.
    std::vector<uint8_t> value(static_cast<size_t>(length), 0);
    const ZoStatus s = readValue(m, length, value.data());
    if (s >= 0) std::copy(value.begin(), value.end(), buffer);
    return s;
}

ZoStatus ModbusLink::readValue(const MapLine& m, int32_t length, uint8_t* out) {
    if (m.table == Table::None) return ZO_OK;
    const uint8_t function = readFunction(m);
    if (m.type == ZoValueType::Bool) {
        bool on = false;
        uint16_t reg = 0;
        const modbus::Reply r = m.registers() == 0
                                    ? client_.readBit(function, m.address, on)
                                    : client_.readRegisters(function, m.address, 1, &reg);
        if (!r.answered()) return statusOf(r);
        if (m.registers() != 0) on = m.bit >= 0 ? (reg >> m.bit) & 1 : reg != 0;
        out[0] = on ? 0xFF : 0x00;
        return ZO_OK;
    }
    std::vector<uint16_t> regs(static_cast<size_t>(m.registers()));
    if (m.type != ZoValueType::String) {
        const modbus::Reply r =
            client_.readRegisters(function, m.address, m.registers(), regs.data());
        if (!r.answered()) return statusOf(r);
        numberFromRegisters(m, regs.data(), out);
        return ZO_OK;
    }
    // Piece by piece, and no piece after the one that holds the end of the text.
    std::vector<uint8_t> text(static_cast<size_t>(m.size), 0);
    const int most = std::min(client_.dialect().maxRegisters, modbus::kMaxReadRegisters);
    int have = 0;
    while (have < m.registers()) {
        const int n = std::min(most, m.registers() - have);
        const modbus::Reply r = client_.readRegisters(function, m.address + have, n, &regs[have]);
        if (!r.answered()) return statusOf(r);
        have += n;
        textFromRegisters(m, regs.data(), have, text.data());
        if (std::find(text.begin(), text.begin() + 2 * have, 0) != text.begin() + 2 * have) break;
    }
    const auto end = std::find(text.begin(), text.begin() + 2 * have, 0);
    const auto count = std::min<std::ptrdiff_t>(end - text.begin(), length);
    std::copy(text.begin(), text.begin() + count, out);
    return ZO_OK;
}

ZoStatus ModbusLink::writeMapped(const MapLine& m, int32_t length, const uint8_t* data) {
    if (m.skipWrite || m.table == Table::None) return ZO_OK;
    if (!m.writable())
        return refuse(ZO_E_NOT_SUPPORTED,
                      mapLineName(m) +
                          " cannot be written (skip-write lets a Write of it succeed "
                          "and send nothing)");
    if (m.type == ZoValueType::Bool) {
        const bool on = data[0] != 0;
        if (m.table == Table::Coil) return statusOf(client_.writeCoil(m.address, on));
        if (m.bit >= 0) {
            const auto bit = static_cast<uint16_t>(1u << m.bit);
            return statusOf(client_.writeMasked(
                m.address, {static_cast<uint16_t>(~bit), on ? bit : uint16_t{0}}));
        }
        const uint16_t value = on ? 1 : 0;
        return statusOf(client_.writeRegisters(m.address, 1, &value));
    }
    std::vector<uint16_t> regs(static_cast<size_t>(m.registers()));
    if (m.type != ZoValueType::String) {
        numberToRegisters(m, data, regs.data());
        return statusOf(client_.writeRegisters(m.address, m.registers(), regs.data()));
    }
    const auto textLength = static_cast<int>(std::find(data, data + length, 0) - data);
    if (textLength > m.size)
        return refuse(ZO_E_BAD_ARGUMENT, "a text of " + std::to_string(textLength) +
                                             " bytes is longer than size=" +
                                             std::to_string(m.size) + " of " + mapLineName(m));
    // The text and zeros to the end of its register: at least one zero unless it fills size.
    std::vector<uint8_t> text(static_cast<size_t>(m.size), 0);
    std::copy(data, data + textLength, text.begin());
    textToRegisters(m, text.data(), regs.data());
    const int sent = std::min(m.size, (textLength + 2) & ~1);
    return statusOf(client_.writeRegisters(m.address, sent / 2, regs.data()));
}

ZoStatus ModbusLink::Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                          void* buffer) {
    return call("Read", [&] {
        if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
        if (!buffer || !cbRead || !modbus::inImage(indexOffset, length)) return ZO_E_BAD_ARGUMENT;
        auto* out = static_cast<uint8_t*>(buffer);
        ZoStatus s = ZO_E_BAD_ARGUMENT;
        if (map_.empty())
            s = statusOf(client_.readBytes(indexOffset, length, out));
        else if (const MapLine* m = mapLineFor(indexOffset, length))
            s = readMapped(*m, length, out);
        if (s >= 0) *cbRead = length;
        return s;
    });
}

ZoStatus ModbusLink::Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                           const void* data) {
    return call("Write", [&] {
        if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
        if (!data || !modbus::inImage(indexOffset, length)) return ZO_E_BAD_ARGUMENT;
        if (readonly_) return refuse(ZO_E_NOT_SUPPORTED, "the route is readonly");
        const auto* bytes = static_cast<const uint8_t*>(data);
        if (map_.empty()) return statusOf(client_.writeBytes(indexOffset, length, bytes));
        const MapLine* m = mapLineFor(indexOffset, length);
        return m ? writeMapped(*m, length, bytes) : ZO_E_BAD_ARGUMENT;
    });
}

ZoStatus ModbusLink::ReadWrite(int32_t indexGroup, int32_t readOffset, int32_t readLength,
                               int32_t* cbRead, void* readBuffer, int32_t writeOffset,
                               int32_t writeLength, const void* writeData) {
    return call("ReadWrite", [&]() -> ZoStatus {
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
        if (readonly_) return refuse(ZO_E_NOT_SUPPORTED, "the route is readonly");
        if (!map_.empty())
            return refuse(ZO_E_NOT_SUPPORTED, "a route with a map takes no ReadWrite");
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
    return call("WriteMasked", [&] {
        if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
        if (indexOffset % 2 || !modbus::inImage(indexOffset, 2)) return ZO_E_BAD_ARGUMENT;
        if (andMask < 0 || andMask > 0xFFFF || orMask < 0 || orMask > 0xFFFF)
            return ZO_E_BAD_ARGUMENT;
        if (readonly_) return refuse(ZO_E_NOT_SUPPORTED, "the route is readonly");
        if (!map_.empty())
            return refuse(ZO_E_NOT_SUPPORTED, "a route with a map takes no WriteMasked");
        // No read-modify-write here: the caller was promised an atomic change.
        modbus::Pdu answer;
        return transact(modbus::maskWriteRequest(indexOffset / 2, static_cast<uint16_t>(andMask),
                                                 static_cast<uint16_t>(orMask)),
                        answer);
    });
}

// The run indicator of a report server id answer: after a server id of one byte, or else
// last, where a device with a longer id and no further data puts it. 0xFF running, 0x00 not.
static int runIndicator(const uint8_t* bytes, size_t size) {
    if (size >= 2 && (bytes[1] == 0xFF || bytes[1] == 0x00)) return bytes[1];
    if (size >= 2 && (bytes[size - 1] == 0xFF || bytes[size - 1] == 0x00)) return bytes[size - 1];
    return -1;
}

ZoStatus ModbusLink::ReadState(int32_t* state) {
    if (!state) return ZO_E_BAD_ARGUMENT;
    startCall();
    return guarded([&]() -> ZoStatus {
        modbus::Pdu answer;
        ZoStatus s = transact(modbus::reportServerIdRequest(), answer);
        if (s < 0) return s;
        const int run = runIndicator(modbus::reportBytes(answer), modbus::reportSize(answer));
        if (run < 0) return ZO_E_PROTOCOL;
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
    // The longest a call may take: the timeout and what the route's pauses add to it.
    *milliseconds = timeoutMs_ + static_cast<int32_t>(client_.pauseAllowance().count());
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

namespace {

// `text` into the caller's buffer of `length` bytes.
ZoStatus copyText(const std::string& text, int32_t length, int32_t* cbRead, void* buffer) {
    if (!cbRead || !buffer || length < 0) return ZO_E_BAD_ARGUMENT;
    *cbRead = static_cast<int32_t>(text.size());
    if (*cbRead > length) return ZO_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.data(), text.size());
    return ZO_OK;
}

// A number of `size` bytes in holding registers from `reg`, as a map line would have it.
MapLine numberAt(int reg, int32_t size) {
    MapLine m;
    m.type = size == 2 ? ZoValueType::Int : size == 4 ? ZoValueType::Dint : ZoValueType::LReal;
    m.table = Table::Holding;
    m.address = reg;
    return m;
}

}  // namespace

ZoStatus ModbusLink::Describe(int32_t length, int32_t* cbRead, void* buffer) {
    return guarded([&] { return copyText(description_, length, cbRead, buffer); });
}

ZoStatus ModbusLink::DescribePlace(int32_t indexOffset, int32_t size, int32_t length,
                                   int32_t* cbRead, void* buffer) {
    return guarded([&] {
        if (!modbus::inImage(indexOffset, size) || size == 0) return ZO_E_BAD_ARGUMENT;
        std::string text;
        std::string changes;
        if (map_.empty()) {
            const modbus::RegisterRange r = modbus::coveringRegisters(indexOffset, size);
            const std::string registers =
                "holding:" + std::to_string(r.first) +
                (r.count > 1 ? ".." + std::to_string(r.first + r.count - 1) : "");
            text = registers + " (no map: the memory image, low byte first)";
            changes = size == 1 ? std::string("byte ") + (indexOffset % 2 ? "1" : "0") + " of " +
                                      registers
                                : registers;
        } else {
            const auto m = std::find_if(map_.begin(), map_.end(),
                                        [&](const MapLine& l) { return l.offset == indexOffset; });
            if (m == map_.end())
                return copyText("not on the map: a Read and a Write of it are refused", length,
                                cbRead, buffer);
            const std::string place = placeText(*m);
            text = mapLineName(*m) + ": " + place;
            if (m->skipWrite || m->table == Table::None)
                changes = "nothing (" + std::string(m->skipWrite ? "skip-write" : "none") + ")";
            else if (!m->writable())
                changes = "nothing: it is refused (an input)";
            else
                changes = place.substr(0, place.find(" order="));
        }
        if (readonly_) changes = "nothing: it is refused (readonly)";
        return copyText(text + "; a Write changes " + changes, length, cbRead, buffer);
    });
}

ZoStatus ModbusLink::ReadOrders(int32_t indexOffset, int32_t size, int32_t* cbRead, void* buffer) {
    return call("ReadOrders", [&] {
        if (!cbRead || !buffer || (size != 2 && size != 4 && size != 8) ||
            !modbus::inImage(indexOffset, size))
            return ZO_E_BAD_ARGUMENT;
        MapLine m = numberAt(indexOffset / 2, size);
        if (!map_.empty()) {
            const auto found = std::find_if(map_.begin(), map_.end(), [&](const MapLine& l) {
                return l.offset == indexOffset && l.callerBytes() == size &&
                       l.type != ZoValueType::Bool && l.type != ZoValueType::String &&
                       l.table != Table::None;
            });
            if (found == map_.end())
                return refuse(ZO_E_NOT_SUPPORTED, "no number on the map there");
            m = *found;
        } else if (indexOffset % 2) {
            return refuse(ZO_E_NOT_SUPPORTED, "an odd offset starts no register");
        }
        uint16_t regs[4];
        const modbus::Reply r =
            client_.readRegisters(readFunction(m), m.address, m.registers(), regs);
        if (!r.answered()) return statusOf(r);
        auto* out = static_cast<uint8_t*>(buffer);
        for (ByteOrder order :
             {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC, ByteOrder::DCBA}) {
            m.order = order;
            numberFromRegisters(m, regs, out);
            out += size;
        }
        *cbRead = 4 * size;
        return ZO_OK;
    });
}

}  // namespace component
