#include "component/modbus_link.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "component/reasons.h"
#include "modbus/byte_image.h"

namespace component {

static_assert(ZO_MEMORY_LIMIT == modbus::kImageBytes, "the link promises the whole image");

namespace {

// What a failed exchange means for the call.
ZoStatus failureStatus(modbus::Failure failure) {
    // A failure without a case of its own counts as not connected.
    switch (failure) {
    case modbus::Failure::None: return ZO_OK;
    case modbus::Failure::TimedOut: return ZO_E_TIMEOUT;
    case modbus::Failure::Mismatch: return ZO_E_PROTOCOL;
    case modbus::Failure::OutOfMemory: return ZO_E_OUT_OF_MEMORY;
    default: return ZO_E_NOT_CONNECTED;
    }
}

// How a device says that a gathered request reaches beyond what it serves.
bool refusesGathering(const modbus::Reply& r) {
    if (r.exception)
        return r.code == modbus::exception::kIllegalDataAddress ||
               r.code == modbus::exception::kIllegalDataValue;
    const modbus::Outcome& o = r.outcome;
    return o.failure == modbus::Failure::Mismatch && o.registersAnswered >= 0 &&
           o.registersAnswered < o.registersAsked;
}

bool isBit(Table table) { return table == Table::Coil || table == Table::Discrete; }

}  // namespace

ModbusLink::ModbusLink(std::unique_ptr<modbus::Transport> transport, const Route& route,
                       std::string where)
    : client_(std::move(transport), route.dialect),
      timeoutMs_(route.timeoutMs),
      readonly_(route.readonly),
      rtu_(route.kind == RouteKind::Serial || route.kind == RouteKind::RtuOverTcp),
      tls_(route.kind == RouteKind::Tls),
      placement_(route.map),
      description_(where + ": " + describe(route)),
      where_(std::move(where)),
      gather_(route.gather),
      gatherGap_(route.gatherGap) {
    if (const size_t n = route.map.size())
        description_ += ", " + std::to_string(n) + (n == 1 ? " map line" : " map lines");
    startCall();
}

void ModbusLink::startCall() {
    client_.beginCall(modbus::Clock::now() + std::chrono::milliseconds(timeoutMs_));
    reason_.clear();
    slot_ = nullptr;
}

// For use before a request has gone out, since the text it keeps says that nothing was sent.
ZoStatus ModbusLink::refuse(ZoStatus status, std::string why) {
    reason_ = std::move(why) + ", nothing sent";
    return status;
}

void ModbusLink::report(const char* call, ZoStatus status) noexcept {
    lastFailure_.clear();
    try {
        lastFailure_ = reason_.empty() ? statusText(status) : reason_;
        if (quiet_) return;
        reportFailure(call, slot_ ? where_ + ": " + mapLineName(*slot_) : where_,
                      client_.endpoint(), lastFailure_);
    } catch (const std::exception&) {
        // No memory for the words: the status still tells the caller.
    }
}

template <class Body>
ZoStatus ModbusLink::call(const char* name, Body&& body, bool read) noexcept {
    startCall();
    ZoStatus s = ZO_E_OUT_OF_MEMORY;
    try {
        s = body();
    } catch (const std::exception&) {
        // Allocation failures must not cross the interface as exceptions.
    }
    if (s < 0 || !read) gathered_ = {};
    if (s < 0) report(name, s);
    return s;
}

ZoStatus ModbusLink::openNow() {
    const modbus::Outcome o = client_.open();
    if (o.ok()) return ZO_OK;
    reason_ = outcomeText(o, timeoutMs_);
    return o.failure == modbus::Failure::OutOfMemory ? ZO_E_OUT_OF_MEMORY : ZO_E_UNREACHABLE;
}

ZoStatus ModbusLink::open() {
    return call("Connect", [&] { return openNow(); });
}

ZoStatus ModbusLink::transact(const modbus::Pdu& request, modbus::Pdu& answer) {
    return statusOf(client_.transact(request, answer));
}

ZoStatus ModbusLink::statusOf(const modbus::Reply& reply) {
    if (reply.answered()) return ZO_OK;
    reason_ = replyText(reply, timeoutMs_);
    if (tls_ && reply.write && reply.exception && reply.code == modbus::exception::kIllegalFunction)
        reason_ +=
            "; over TLS this is how a device refuses a write to the role in our certificate "
            "(cert=)";
    return reply.exception ? zoDeviceException(reply.code) : failureStatus(reply.outcome.failure);
}

ZoStatus ModbusLink::Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                          void* buffer) {
    return call(
        "Read", [&] { return readValue(indexGroup, indexOffset, length, cbRead, buffer, gather_); },
        true);
}

ZoStatus ModbusLink::readValue(int32_t indexGroup, int32_t indexOffset, int32_t length,
                               int32_t* cbRead, void* buffer, bool gather) {
    if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
    if (!buffer || !cbRead || !modbus::inImage(indexOffset, length)) return ZO_E_BAD_ARGUMENT;
    const Reach reach = placement_.read(indexOffset, length);
    if (reach.refused < 0) return refuse(reach.refused, reach.why);
    slot_ = reach.line;
    auto* out = static_cast<uint8_t*>(buffer);
    const int place = gather ? placement_.placeAt(indexOffset, length) : -1;
    if (place >= 0 && handOut(place, reach, out)) {
        *cbRead = length;
        return ZO_OK;
    }
    gathered_ = {};
    if (place >= 0 && !gatherRefused_) {
        if (const std::optional<ZoStatus> s = readGathered(place, reach, out)) {
            if (*s == ZO_OK) *cbRead = length;
            return *s;
        }
    }
    // The caller's buffer changes only once every piece has come.
    std::vector<uint16_t> regs(static_cast<size_t>(reach.count));
    int have = reach.count;
    const uint8_t function = readFunction(reach.table);
    modbus::Reply r;
    if (isBit(reach.table)) {
        r = client_.readBits(function, reach.first, 1, regs.data());
    } else if (reach.count > 0) {
        r = client_.readRegisters(function, reach.first, reach.count, regs.data(),
                                  reach.text() ? &have : nullptr);
    }
    if (!r.answered()) return statusOf(r);
    placement_.fromDevice(reach, regs.data(), have, out);
    *cbRead = length;
    return ZO_OK;
}

bool ModbusLink::handOut(int place, const Reach& reach, uint8_t* out) {
    std::vector<int>& waiting = gathered_.waiting;
    const auto at = std::find(waiting.begin(), waiting.end(), place);
    if (at == waiting.end() || modbus::Clock::now() >= gathered_.until) return false;
    waiting.erase(at);
    fromGathered(reach, out);
    return true;
}

void ModbusLink::fromGathered(const Reach& reach, uint8_t* out) const {
    const size_t from = static_cast<size_t>(reach.first - gathered_.run.first);
    placement_.fromDevice(reach, gathered_.values.data() + from, reach.count, out);
}

std::optional<ZoStatus> ModbusLink::readGathered(int place, const Reach& reach, uint8_t* out) {
    const int most = std::min(client_.dialect().maxRegisters, modbus::kMaxReadRegisters);
    Gathering run = placement_.gathering(place, gatherGap_, most);
    if (run.places.size() < 2) return std::nullopt;
    std::vector<uint16_t> values(static_cast<size_t>(run.count));
    const uint8_t function = readFunction(run.table);
    const modbus::Clock::time_point sent = modbus::Clock::now();
    const modbus::Reply r =
        isBit(run.table) ? client_.readBits(function, run.first, run.count, values.data())
                         : client_.readRegisters(function, run.first, run.count, values.data());
    if (!r.answered()) {
        if (!refusesGathering(r)) return statusOf(r);
        gatherRefused_ = true;
        return std::nullopt;
    }
    // The call's own value, however long its request took; the others' only while fresh.
    gathered_.waiting = run.places;
    std::erase(gathered_.waiting, place);
    gathered_.run = std::move(run);
    gathered_.values = std::move(values);
    gathered_.until = sent + std::chrono::milliseconds(timeoutMs_);
    fromGathered(reach, out);
    return ZO_OK;
}

ZoStatus ModbusLink::Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                           const void* data) {
    return call("Write", [&] {
        if (indexGroup != ZO_INDEX_GROUP_MEMORY) return ZO_E_UNSUPPORTED_GROUP;
        if (!data || !modbus::inImage(indexOffset, length)) return ZO_E_BAD_ARGUMENT;
        if (readonly_) return refuse(ZO_E_NOT_SUPPORTED, "the route is readonly");
        std::vector<uint16_t> regs;
        uint16_t kept[2];
        const Reach reach =
            placement_.write(indexOffset, length, static_cast<const uint8_t*>(data), regs, kept);
        if (reach.refused < 0) return refuse(reach.refused, reach.why);
        slot_ = reach.line;
        if (reach.table == Table::None) return ZO_OK;
        if (reach.table == Table::Coil) return statusOf(client_.writeCoil(reach.first, regs[0]));
        if (reach.count == 1 && kept[0])
            return statusOf(client_.writeMasked(reach.first, {kept[0], regs[0]}));
        // The registers at a ragged edge: the bits kept go back as the device has them.
        for (int side = 0; side < 2; ++side) {
            if (!kept[side]) continue;
            const size_t at = side ? size_t(reach.count) - 1 : 0;
            uint16_t current = 0;
            const modbus::Reply r = client_.readRegisters(modbus::function::kReadHoldingRegisters,
                                                          reach.first + int(at), 1, &current);
            if (!r.answered()) return statusOf(r);
            regs[at] = modbus::applyMasks(current, {kept[side], regs[at]});
        }
        return statusOf(client_.writeRegisters(reach.first, reach.count, regs.data()));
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
        if (placement_.lines() != 0)
            return refuse(ZO_E_NOT_SUPPORTED, "a route with a map takes no ReadWrite");
        std::vector<uint16_t> out;
        uint16_t kept[2];
        const Reach w = placement_.write(writeOffset, writeLength,
                                         static_cast<const uint8_t*>(writeData), out, kept);
        const Reach r = placement_.read(readOffset, readLength);
        modbus::Pdu answer;
        ZoStatus s = transact(
            modbus::readWriteRequest(r.first, r.count, w.first, w.count, out.data()), answer);
        if (s < 0) return s;
        uint16_t in[modbus::kMaxWriteReadRead];
        modbus::answerRegisters(answer, in);
        placement_.fromDevice(r, in, r.count, static_cast<uint8_t*>(readBuffer));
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
        if (placement_.lines() != 0)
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
    // The second byte is tried first: 11 FF 00 gives 0xFF, although the last byte is 00. In 41 42
    // 43 00 the second byte is neither value, so the last one decides.
    if (size >= 2 && (bytes[1] == 0xFF || bytes[1] == 0x00)) return bytes[1];
    if (size >= 2 && (bytes[size - 1] == 0xFF || bytes[size - 1] == 0x00)) return bytes[size - 1];
    return -1;
}

ZoStatus ModbusLink::ReadState(int32_t* state) {
    return call("ReadState", [&] {
        if (!state) return ZO_E_BAD_ARGUMENT;
        modbus::Pdu answer;
        if (ZoStatus s = transact(modbus::reportServerIdRequest(), answer); s < 0) return s;
        const int run = runIndicator(modbus::reportBytes(answer), modbus::reportSize(answer));
        if (run < 0) return ZO_E_PROTOCOL;
        *state = run == 0xFF ? ZO_STATE_RUNNING : ZO_STATE_STOPPED;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) {
    return call("ReadDeviceId", [&] {
        if (!cbRead || !buffer || length < 0) return ZO_E_BAD_ARGUMENT;
        modbus::Pdu answer;
        if (ZoStatus s = transact(modbus::reportServerIdRequest(), answer); s < 0) return s;
        const auto count = static_cast<int32_t>(modbus::reportSize(answer));
        *cbRead = count;
        if (count > length) return ZO_E_BUFFER_TOO_SMALL;
        std::memcpy(buffer, modbus::reportBytes(answer), static_cast<size_t>(count));
        return ZO_OK;
    });
}

ZoStatus ModbusLink::GetTimeout(int32_t* milliseconds) {
    return call("GetTimeout", [&] {
        if (!milliseconds) return ZO_E_BAD_ARGUMENT;
        // The longest a call may take: the timeout, what the route's pauses add to it, and
        // on an RTU route the read that gets the line in step before a request.
        *milliseconds = timeoutMs_ + (rtu_ ? timeoutMs_ : 0) +
                        static_cast<int32_t>(client_.pauseAllowance().count());
        return ZO_OK;
    });
}

ZoStatus ModbusLink::SetTimeout(int32_t milliseconds) {
    return call("SetTimeout", [&] {
        if (milliseconds < 1 || milliseconds > kMaxTimeoutMs) return ZO_E_BAD_ARGUMENT;
        timeoutMs_ = milliseconds;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::Disconnect() {
    return call("Disconnect", [&] {
        client_.close();
        return ZO_OK;
    });
}

ZoStatus ModbusLink::Reconnect() {
    return call("Reconnect", [&] { return openNow(); });
}

namespace {

// `text` into the caller's buffer of `length` bytes.
ZoStatus copyText(const std::string& text, int32_t length, int32_t* cbRead, void* buffer) {
    if (!cbRead || !buffer || length < 0) return ZO_E_BAD_ARGUMENT;
    *cbRead = static_cast<int32_t>(text.size());
    // As in ReadDeviceId, *cbRead already holds the needed size when the buffer is too small; no
    // zero is added after the text.
    if (*cbRead > length) return ZO_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.data(), text.size());
    return ZO_OK;
}

}  // namespace

// No call of its own, which would forget the failure it tells of.
ZoStatus ModbusLink::LastFailure(int32_t length, int32_t* cbRead, void* buffer) {
    return copyText(lastFailure_, length, cbRead, buffer);
}

ZoStatus ModbusLink::QuietReasons(int32_t quiet) {
    quiet_ = quiet != 0;
    return ZO_OK;
}

ZoStatus ModbusLink::Describe(int32_t length, int32_t* cbRead, void* buffer) {
    return call("Describe", [&] { return copyText(description_, length, cbRead, buffer); });
}

ZoStatus ModbusLink::DescribePlace(int32_t indexOffset, int32_t size, int32_t length,
                                   int32_t* cbRead, void* buffer) {
    return call("DescribePlace", [&] {
        if (!modbus::inImage(indexOffset, size) || size == 0) return ZO_E_BAD_ARGUMENT;
        return copyText(placement_.describe(indexOffset, size, readonly_), length, cbRead, buffer);
    });
}

ZoStatus ModbusLink::ReadOrders(int32_t indexOffset, int32_t size, int32_t* cbRead, void* buffer) {
    return call("ReadOrders", [&] {
        if (!cbRead || !buffer || (size != 2 && size != 4 && size != 8) ||
            !modbus::inImage(indexOffset, size))
            return ZO_E_BAD_ARGUMENT;
        Reach reach = placement_.number(indexOffset, size);
        if (reach.refused < 0) return refuse(reach.refused, reach.why);
        slot_ = reach.line;
        uint16_t regs[4];
        const modbus::Reply r =
            client_.readRegisters(readFunction(reach.table), reach.first, reach.count, regs);
        if (!r.answered()) return statusOf(r);
        auto* out = static_cast<uint8_t*>(buffer);
        for (ByteOrder order :
             {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC, ByteOrder::DCBA}) {
            reach.order = order;
            placement_.fromDevice(reach, regs, reach.count, out);
            out += size;
        }
        *cbRead = 4 * size;
        return ZO_OK;
    });
}

ZoStatus ModbusLink::MapLines(int32_t* count) {
    return call("MapLines", [&] {
        if (!count) return ZO_E_BAD_ARGUMENT;
        *count = static_cast<int32_t>(placement_.lines());
        return ZO_OK;
    });
}

ZoStatus ModbusLink::ReadInRequestsOf(int32_t registers, int32_t indexOffset, int32_t length,
                                      int32_t* cbRead, void* buffer) {
    if (registers < 1 || registers > modbus::kMaxReadRegisters)
        return call("Read", [] { return ZO_E_BAD_ARGUMENT; });
    const int routes = client_.dialect().maxRegisters;
    client_.setMaxRegisters(registers);
    // The count under test alone: no value kept from before, none gathered.
    const ZoStatus s = call("Read", [&] {
        return readValue(ZO_INDEX_GROUP_MEMORY, indexOffset, length, cbRead, buffer, false);
    });
    client_.setMaxRegisters(routes);
    return s;
}

}  // namespace component
