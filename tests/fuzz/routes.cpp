// The routes-file parser on arbitrary text: never a crash; every route it returns, to a host,
// a serial server or a serial line, has its fields within their ranges and comes from a line
// of the text; no two routes share an address and port; its map lines fit the memory and the
// device, and no two of them overlap; every refused line gets a message that names the file
// and the line.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "component/routes.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const component::RouteTable table = component::parseRoutes(text, "fuzz.routes");

    int lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
        std::size_t newline = text.find('\n', at);
        at = newline == std::string_view::npos ? text.size() : newline + 1;
    }
    FUZZ_CHECK(table.routes.size() + table.errors.size() <= static_cast<std::size_t>(lines));

    std::set<std::pair<component::NetAddress, int>> seen;
    int previousLine = 0;
    for (const component::Route& r : table.routes) {
        FUZZ_CHECK(r.port >= 0 && r.port <= 65535);
        FUZZ_CHECK(r.timeoutMs >= 1 && r.timeoutMs <= component::kMaxTimeoutMs);
        FUZZ_CHECK(r.line > previousLine && r.line <= lines);
        previousLine = r.line;
        if (r.kind == component::RouteKind::Serial) {
            // A line: an absolute path from the text without blanks or control characters,
            // settings the line can take, a unit a device on a line can have.
            const modbus::SerialLine& l = r.serial;
            FUZZ_CHECK(r.host.empty() && r.tcpPort == 0);
            FUZZ_CHECK(!l.device.empty() && l.device.front() == '/');
            for (char c : l.device) {
                const auto u = static_cast<unsigned char>(c);  // a name may be UTF-8
                FUZZ_CHECK(u > ' ' && u != 0x7F && c != '#');
            }
            FUZZ_CHECK(text.find("rtu:" + l.device) != std::string_view::npos);
            FUZZ_CHECK(modbus::baudSettable(l.baud));
            FUZZ_CHECK(l.parity == 'E' || l.parity == 'O' || l.parity == 'N');
            FUZZ_CHECK(l.dataBits == 8 && (l.stopBits == 1 || l.stopBits == 2));
            FUZZ_CHECK(r.unit >= 1 && r.unit <= 247);
        } else {
            FUZZ_CHECK(r.tcpPort >= 1 && r.tcpPort <= 65535);
            // Through a serial server the unit is one a device on its line can have.
            FUZZ_CHECK(r.serial == modbus::SerialLine{});
            if (r.kind == component::RouteKind::RtuOverTcp)
                FUZZ_CHECK(r.unit >= 1 && r.unit <= 247);
            else
                FUZZ_CHECK((r.unit >= 0 && r.unit <= 247) || r.unit == 255);
            FUZZ_CHECK(!r.host.empty());
            for (char c : r.host)
                FUZZ_CHECK(c > ' ' && c < 0x7F && c != '#' && c != '[' && c != ']');
            FUZZ_CHECK(text.find(r.host) != std::string_view::npos);
            // Our certificate and key are named on a tls: route, and only there.
            const modbus::tls::Credentials& c = r.tls.credentials;
            if (r.kind == component::RouteKind::Tls)
                FUZZ_CHECK(c.certificate.starts_with('/') && c.key.starts_with('/'));
            else
                FUZZ_CHECK(r.tls == modbus::TlsPeer{});
        }
        const modbus::Dialect& d = r.dialect;
        FUZZ_CHECK(d.maxRegisters >= 1 && d.maxRegisters <= 125);
        FUZZ_CHECK(d.pause.count() >= 0 && d.pause.count() <= component::kMaxTimeoutMs);
        FUZZ_CHECK(d.connectPause.count() >= 0 &&
                   d.connectPause.count() <= component::kMaxTimeoutMs);
        FUZZ_CHECK(!r.order || !r.map.empty());
        int previousMapLine = r.line;
        for (size_t i = 0; i < r.map.size(); ++i) {
            const component::MapLine& m = r.map[i];
            FUZZ_CHECK(m.line > previousMapLine && m.line <= lines);
            previousMapLine = m.line;
            FUZZ_CHECK(m.offset >= 0 && m.offset + m.callerBytes() <= 131072);
            FUZZ_CHECK(m.address >= 0 && m.address + m.registers() - 1 <= 65535);
            FUZZ_CHECK(m.bit >= -1 && m.bit <= 15);
            const bool oneBit = m.table == component::Table::Coil ||
                                m.table == component::Table::Discrete || m.bit >= 0;
            FUZZ_CHECK(!oneBit || m.type == ZoValueType::Bool);
            FUZZ_CHECK((m.type == ZoValueType::String) ==
                       (m.size >= 2 && m.size <= 256 && m.size % 2 == 0));
            for (size_t j = 0; j < i; ++j) FUZZ_CHECK(component::mapConflict(r.map[j], m).empty());
        }
        FUZZ_CHECK(seen.insert({r.netId, r.port}).second);
        FUZZ_CHECK(component::findRoute(table.routes, r.netId, r.port) == &r);
        // The route as described, its map lines left out, is the same route again.
        if (r.map.empty()) {
            const std::string line = component::toString(r.netId) + " " + std::to_string(r.port) +
                                     " " + component::describe(r);
            component::RouteTable again = component::parseRoutes(line, "again");
            FUZZ_CHECK(again.ok() && again.routes.size() == 1);
            again.routes[0].line = r.line;
            FUZZ_CHECK(again.routes[0] == r);
        }
    }
    for (const component::RouteError& e : table.errors) {
        FUZZ_CHECK(e.line >= 1 && e.line <= lines);
        FUZZ_CHECK(!e.reason.empty());
        FUZZ_CHECK(e.message().rfind("fuzz.routes:" + std::to_string(e.line) + ": ", 0) == 0);
    }
    return 0;
}
