/*
 * Lets a write run through the link while its write requests stay unsent. connectDryRun finds the
 * window's route, wraps the route's transport in a DryRunTransport and leaves an opened link in
 * the form state. Reads the link then makes pass to the device, while its writes end in
 * exchange(), which hands them to the callback and makes up the confirmation. That callback gives
 * the caller two texts for each write, one from requestText and one from frameText.
 */
#include "cli/dry_run.h"

#include <algorithm>

#include "component/modbus_link.h"
#include "component/zo_client.h"
#include "link/ZoRixValues.h"
#include "modbus/codes.h"
#include "modbus/rtu_frame.h"
#include "modbus/tcp_frame.h"
#include "modbus/words.h"

namespace cli {
namespace {

namespace f = modbus::function;

std::string hex(const uint8_t* bytes, size_t count, const char* between = " ") {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += between;
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string word(const uint8_t* p) { return hex(p, 2, ""); }

unsigned number(const uint8_t* p) { return modbus::getWord(p); }

}  // namespace

modbus::Outcome DryRunTransport::exchange(const modbus::Pdu& request, modbus::Pdu& answer,
                                          modbus::Deadline deadline) {
    size_t confirmed = 0;  // the request's bytes that its confirmation echoes
    switch (request.function()) {
    case f::kReadCoils:
    case f::kReadDiscreteInputs:
    case f::kReadHoldingRegisters:
    case f::kReadInputRegisters: return device_->exchange(request, answer, deadline);
    case f::kWriteSingleCoil:
    case f::kWriteSingleRegister:
    case f::kWriteMultipleCoils:
    // Function, address, and value or count: the byte count and data of a multiple write are not
    // echoed.
    case f::kWriteMultipleRegisters: confirmed = 5; break;
    // A mask write is echoed whole, both masks included.
    case f::kMaskWriteRegister: confirmed = 7; break;
    default: return {modbus::Failure::Mismatch, "not sent: a dry run sends reads alone", 0, true};
    }
    // Reads and refused functions have returned by now, so the callback sees writes alone.
    shown_(request);
    answer = {};
    std::copy_n(request.bytes.begin(), confirmed, answer.bytes.begin());
    answer.size = confirmed;
    return {};
}

// Offsets count from the function code at p[0]: the address is at p + 1, the value or count at p +
// 3.
std::string requestText(const modbus::Pdu& request) {
    const uint8_t* p = request.bytes.data();
    std::string text =
        modbus::functionName(request.function()) + " (" + std::to_string(request.function()) + ")";
    auto at = [&](const char* what) {
        return ", " + std::string(what) + " " + std::to_string(number(p + 1));
    };
    auto count = [&] { return ", count " + std::to_string(number(p + 3)); };
    switch (request.function()) {
    case f::kWriteSingleCoil: return text + at("coil") + ": " + (p[3] ? "on" : "off");
    case f::kWriteSingleRegister: return text + at("register") + ": " + word(p + 3);
    case f::kWriteMultipleCoils: {
        text += at("coil") + count() + ":";
        // Coils are packed lowest bit first after the byte count at p[5], so i = 9 is bit 1 of
        // p[7].
        for (unsigned i = 0; i < number(p + 3); ++i)
            text += (p[6 + i / 8] >> (i % 8)) & 1 ? " 1" : " 0";
        return text;
    }
    case f::kWriteMultipleRegisters: {
        text += at("register") + count() + ":";
        for (unsigned i = 0; i < number(p + 3); ++i) text += " " + word(p + 6 + 2 * i);
        return text;
    }
    case f::kMaskWriteRegister:
        return text + at("register") + ": and " + word(p + 3) + ", or " + word(p + 5);
    default: return text;
    }
}

std::string frameText(const modbus::Pdu& request, bool rtu, uint8_t unit) {
    uint8_t frame[modbus::tcp::kMaxFrameBytes];
    if (rtu) return hex(frame, modbus::rtu::encode(unit, request, frame));
    modbus::tcp::writeHeader(frame, 0, unit, request.size);
    std::copy_n(request.bytes.begin(), request.size, frame + modbus::tcp::kHeaderBytes);
    // Skips the two bytes of the placeholder transaction id 0, which would otherwise pass for a
    // real one.
    return "xx xx " + hex(frame + 2, modbus::tcp::kHeaderBytes - 2 + request.size);
}

ZoStatus connectDryRun(
    exchange::FormState& state,
    std::function<void(const std::string& request, const std::string& frame)> shown) {
    component::FoundRoute found;
    if (const ZoStatus s = component::findRoute(ZO_WINDOW_NET_ID, ZO_WINDOW_PORT, found); s < 0)
        return s;
    // RTU over TCP counts as RTU: its frames keep the CRC and have no TCP header.
    const bool rtu = found.route.kind == component::RouteKind::Serial ||
                     found.route.kind == component::RouteKind::RtuOverTcp;
    const auto unit = static_cast<uint8_t>(found.route.unit);
    // The callback is moved into the lambda, since the transport outlives this call.
    auto transport = std::make_unique<DryRunTransport>(
        component::transportFor(found),
        [shown = std::move(shown), rtu, unit](const modbus::Pdu& request) {
            shown(requestText(request), frameText(request, rtu, unit));
        });
    component::ModbusLink* link =
        component::ModbusLink::create(std::move(transport), found.route, found.where);
    if (!link) return ZO_E_OUT_OF_MEMORY;
    *state.rix.put() = link;  // the one reference create() handed out
    // The state already holds the link here, so it keeps it even when opening fails.
    return link->open();
}

}  // namespace cli
