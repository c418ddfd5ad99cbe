/*
 * Reads the text of a routes file into a RouteTable, collecting the refused lines with their
 * numbers and reading on after each. parseRoutes hands a "map" line to parseMap, which adds it to
 * the latest route, and any other line to parseLine, which settles the endpoint and its kind first
 * because options are judged by that kind. The parsers return an empty string on success and
 * otherwise the reason; those returning an optional give nullopt for a key that is not theirs. A
 * refused Route may be half filled and is dropped. findRoute, toString and describe work on
 * finished routes.
 */
#include "component/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "component/route_text.h"
#include "link/ZoRixValues.h"
#include "modbus/serial_line.h"
#include "posix/host_port.h"

namespace component {
namespace {

// Splits at the dots and needs exactly as many pieces as a NetAddress has bytes.
std::optional<NetAddress> netAddress(std::string_view s) {
    NetAddress out{};
    size_t part = 0;
    while (true) {
        size_t dot = s.find('.');
        std::string_view piece = s.substr(0, dot);
        // The count is checked before the store below, so a piece too many cannot write past the
        // array. The length limit refuses a padded piece such as "0001".
        if (part >= out.size() || piece.size() > 3) return std::nullopt;
        auto value = decimal(piece, 0, 255);
        if (!value) return std::nullopt;
        out[part++] = static_cast<uint8_t>(*value);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    // Catches too few pieces: "1.2.3" stops with part at 3.
    if (part != out.size()) return std::nullopt;
    return out;
}

bool isIpv4Text(std::string_view host) {
    for (char c : host)
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Its caller passes only digits and dots, so the zero byte that validIpv6 looks for cannot occur
// here.
bool validIpv4(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool validIpv6(const std::string& host) {
    // inet_pton stops at a zero byte, which would let "::1\0junk" pass as "::1".
    if (host.find('\0') != std::string::npos) return false;
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Host names as resolvers accept them: dot-separated labels of letters, digits and '-', no
// label empty, longer than 63 or starting or ending with '-'; at most 253 characters.
bool validHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // Only one dot is dropped. "." becomes empty and "a.." becomes "a.", and both are then refused
    // for an empty label.
    if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
    while (true) {
        size_t dot = host.find('.');
        std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

// Splits at blanks and tabs. The words are views into the line, so the text behind it must outlive
// them.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of the line leave start equal to i, which would otherwise add an empty
        // word.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// HOST:TCPPORT or [IPV6]:TCPPORT into route.host and route.tcpPort; the reason when it is not.
std::string parseTcpEndpoint(std::string_view endpoint, Route& route) {
    posix::HostPort split;
    if (std::string why = posix::splitHostPort(endpoint, split, "TCPPORT"); !why.empty())
        return "bad endpoint " + quoted(endpoint) + " (" + why + ")";
    const std::string_view hostText = split.host;
    const std::string_view tcpPortText = split.port;
    // Brackets mark an IPv6 address, whose own colons could not be told from the one before the
    // port.
    if (endpoint.front() == '[') {
        if (!validIpv6(std::string(hostText))) return "bad IPv6 address " + quoted(hostText);
    } else if (isIpv4Text(hostText)) {
        if (!validIpv4(std::string(hostText))) return "bad IPv4 address " + quoted(hostText);
    } else if (!validHostName(hostText)) {
        return "bad host name " + quoted(hostText);
    }
    // Stored before the port is judged. This does no harm, as a refused route is not kept.
    route.host = std::string(hostText);
    auto tcpPort = decimal(tcpPortText, 1, 65535);
    if (!tcpPort) return "bad TCP port " + quoted(tcpPortText) + " (1..65535)";
    route.tcpPort = static_cast<int>(*tcpPort);
    return {};
}

constexpr std::string_view kSerialScheme = "rtu:";
constexpr std::string_view kTlsScheme = "tls:";

// The endpoint after "tls:", whose port may be left out.
std::string parseTlsEndpoint(std::string_view endpoint, Route& route) {
    route.kind = RouteKind::Tls;
    const bool bracketed = endpoint.starts_with('[');
    // An IPv6 address is full of colons, so within brackets only "]:" shows a port: "[::1]:900"
    // has one and "[::1]" has none. An address without brackets counts as having a port and is
    // left to parseTcpEndpoint to judge.
    const bool hasPort = bracketed ? endpoint.find("]:") != std::string_view::npos
                                   : endpoint.find(':') != std::string_view::npos;
    if (hasPort) return parseTcpEndpoint(endpoint, route);
    // The joined text is a temporary that lives until the call returns. That is long enough,
    // because the route keeps a copy of the host.
    return parseTcpEndpoint(std::string(endpoint) + ":" + std::to_string(modbus::tls::kPort),
                            route);
}

// A PEM file named on a tls: route.
std::string parseFile(std::string_view key, std::string_view path, std::string& out) {
    // Routes are read by programs started from anywhere: a relative path would name a
    // different file from one to the next.
    if (path.empty() || path.front() != '/')
        return "bad " + std::string(key) + " " + quoted(path) + " (an absolute path)";
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "bad " + std::string(key) + " " + quoted(path) + " (control character)";
    out = std::string(path);
    return {};
}

// An option of a tls: route; nullopt when `key` is none of them.
std::optional<std::string> parseTlsOption(std::string_view key, std::string_view value,
                                          Route& route) {
    modbus::TlsPeer& t = route.tls;
    if (key == "cert") return parseFile(key, value, t.credentials.certificate);
    if (key == "key") return parseFile(key, value, t.credentials.key);
    if (key == "ca") return parseFile(key, value, t.credentials.authority);
    if (key == "server-name") {
        if (!validHostName(value)) return "bad server-name " + quoted(value) + " (a host name)";
        t.serverName = std::string(value);
        return "";
    }
    // Tells the caller that the key is unknown, as opposed to an empty string, which means it was
    // accepted.
    return std::nullopt;
}

// Must name the same keys as parseTlsOption, because parseOption dereferences that function's
// result on the strength of this test.
bool isTlsOption(std::string_view key) {
    return key == "cert" || key == "key" || key == "ca" || key == "server-name";
}
// RTU frames over TCP to a serial server, which passes them to its line unchanged.
constexpr std::string_view kSerialServerScheme = "rtu-tcp:";

// The device path after "rtu:".
std::string parseSerialDevice(std::string_view path, Route& route) {
    // The program's working directory is nobody's choice, so a relative path would name a
    // different file from run to run.
    if (path.empty() || path.front() != '/')
        return "bad serial device " + quoted(path) + " (an absolute path, rtu:/dev/ttyUSB0)";
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "bad serial device " + quoted(path) + " (control character)";
    // Set only once the path is accepted. The options that follow depend on it: line settings are
    // refused on other kinds.
    route.kind = RouteKind::Serial;
    route.serial.device = std::string(path);
    return {};
}

// unit=N: over TCP 0..247 or 255; on a serial line 1..247.
std::string parseUnit(std::string_view value, bool serial, Route& route) {
    // The whole range is read first so that 0 and the reserved numbers can each have a reason of
    // their own. `serial` is also true for an rtu-tcp: route, as there is a serial line behind its
    // server.
    auto unit = decimal(value, 0, 255);
    if (!unit) return "bad unit " + quoted(value) + (serial ? " (1..247)" : " (0..255)");
    if (serial && *unit == 0)
        return "unit 0 is the broadcast address, which no device on the line answers (use "
               "1..247)";
    if (serial && *unit >= 248)
        return "unit " + std::to_string(*unit) + " is reserved on a serial line (use 1..247)";
    // On a serial route everything from 248 up is gone by now. Over TCP 255 is allowed, so only
    // 248 to 254 are refused.
    if (*unit >= 248 && *unit <= 254)
        return "unit " + std::to_string(*unit) + " is reserved (use 0..247 or 255)";
    route.unit = static_cast<int>(*unit);
    return {};
}

// One line setting of an rtu: route; the reason when it is refused.
std::string parseLineSetting(std::string_view key, bool hasValue, std::string_view value,
                             modbus::SerialLine& line) {
    if (key == "rs485") {
        // An "=" with nothing after it counts as a value too, so "rs485=" is refused.
        if (hasValue) return "rs485 takes no value";
        line.rs485 = true;
        return {};
    }
    if (!hasValue) return std::string(key) + " needs a value (" + std::string(key) + "=...)";
    // setLineSetting judges the value and returns the reason alone; the key and the quoted value
    // are added below.
    std::string why = modbus::setLineSetting(line, key, value);
    if (why.empty()) return {};
    if (why.starts_with("baud ")) return why;  // a rate this platform cannot set, with the list
    std::string what(key);
    // Makes the message read "bad data bits" or "bad stop bits".
    if (key == "data" || key == "stop") what += " bits";
    return "bad " + what + " " + quoted(value) + " (" + why + ")";
}

// A key missing from this list never reaches parseLineSetting and ends as an unknown option.
bool isLineSetting(std::string_view key) {
    return key == "baud" || key == "parity" || key == "data" || key == "stop" || key == "rs485";
}

// A number of milliseconds, low..kMaxTimeoutMs, into `out`.
std::string parseMilliseconds(std::string_view key, std::string_view value, long low,
                              std::chrono::milliseconds& out) {
    // `out` is changed only when the number is accepted.
    auto ms = decimal(value, low, kMaxTimeoutMs);
    if (!ms)
        return "bad " + std::string(key) + " " + quoted(value) + " (" + std::to_string(low) + ".." +
               std::to_string(kMaxTimeoutMs) + " ms)";
    out = std::chrono::milliseconds(*ms);
    return {};
}

// An option that says what the device accepts; nullopt when `key` is none of them.
std::optional<std::string> parseDialectOption(std::string_view option, std::string_view key,
                                              std::string_view value, Route& route) {
    modbus::Dialect& d = route.dialect;
    // Options with one fixed form are compared as a whole, so "readonly=1" or "mask-write=on"
    // matches nothing here and ends as an unknown option.
    if (option == "readonly") {
        route.readonly = true;
        return "";
    }
    if (key == "max-registers") {
        auto n = decimal(value, 1, modbus::kMaxReadRegisters);
        if (!n) return "bad max-registers " + quoted(value) + " (1..125)";
        d.maxRegisters = static_cast<int>(*n);
        return "";
    }
    // Zero is allowed for both pauses, while parseOption asks for a timeout of at least 1 ms.
    if (key == "pause") return parseMilliseconds(key, value, 0, d.pause);
    if (key == "connect-pause") return parseMilliseconds(key, value, 0, d.connectPause);
    if (key == "write") {
        if (value != "multiple" && value != "single")
            return "bad write " + quoted(value) + " (multiple or single)";
        // Without write= the dialect keeps its own default, which describe can tell from both of
        // these.
        d.writes = value == "single" ? modbus::Writes::Single : modbus::Writes::Multiple;
        return "";
    }
    if (option == "mask-write=off") {
        d.maskWrite = false;
        return "";
    }
    if (option == "reconnect=each") {
        d.reconnectEach = true;
        return "";
    }
    if (option == "gather=off") {
        route.gather = false;
        return "";
    }
    if (key == "gather-gap") {
        auto n = decimal(value, 0, kMaxGatherGap);
        if (!n)
            return "bad gather-gap " + quoted(value) + " (0.." + std::to_string(kMaxGatherGap) +
                   ")";
        route.gatherGap = static_cast<int>(*n);
        return "";
    }
    if (key == "order") {
        ByteOrder order{};
        if (!parseByteOrder(value, order))
            return "bad order " + quoted(value) + " (ABCD, CDAB, BADC or DCBA)";
        // Kept as an optional, so that order=ABCD written out differs from no order= at all.
        // parseRoutes needs this to refuse an order on a route without map lines.
        route.order = order;
        return "";
    }
    return std::nullopt;
}

// One option after the endpoint; the reason when it is refused.
std::string parseOption(std::string_view option, Route& route) {
    const size_t eq = option.find('=');
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view key = option.substr(0, eq);
    const std::string_view value = hasValue ? option.substr(eq + 1) : "";
    const bool serial = route.kind == RouteKind::Serial;
    // A serial server passes frames on to a line, so its units follow the rules of a line although
    // the route itself uses TCP.
    const bool rtu = serial || route.kind == RouteKind::RtuOverTcp;
    if (key == "unit" && hasValue) return parseUnit(value, rtu, route);
    if (key == "timeout" && hasValue) {
        std::chrono::milliseconds ms{};
        std::string why = parseMilliseconds(key, value, 1, ms);
        // When the value is refused, ms is still zero and so is the timeout; the reason returned
        // below makes the caller drop the route.
        route.timeoutMs = static_cast<int>(ms.count());
        return why;
    }
    // Tests whether there is a result, not whether it is empty: an empty string inside the
    // optional means the option was accepted.
    if (auto why = parseDialectOption(option, key, value, route)) return *why;
    if (isTlsOption(key)) {
        // The key is known but belongs to another kind of route, which gets a clearer reason than
        // an unknown option would.
        if (route.kind != RouteKind::Tls)
            return quoted(option) + " is a TLS option (tls: routes only)";
        if (!hasValue) return std::string(key) + " needs a value (" + std::string(key) + "=...)";
        return *parseTlsOption(key, value, route);
    }
    if (isLineSetting(key)) {
        // The device on the line is set up by the server, so these settings would have nothing to
        // act on here.
        if (route.kind == RouteKind::RtuOverTcp)
            return quoted(option) + " is a serial line option (the serial server sets its line)";
        if (!serial) return quoted(option) + " is a serial line option (rtu: routes only)";
        return parseLineSetting(key, hasValue, value, route.serial);
    }
    return "unknown option " + quoted(option) +
           (serial ? " (expected baud=B, parity=E|O|N, data=8, stop=1|2, rs485, unit=N, "
                     "timeout=MS or a device option)"
            : route.kind == RouteKind::Tls
                ? " (expected cert=FILE, key=FILE, ca=FILE, server-name=NAME, unit=N, "
                  "timeout=MS or a device option)"
                : " (expected unit=N, timeout=MS or a device option)") +
           "; device options: readonly, max-registers=N, pause=MS, connect-pause=MS, "
           "write=multiple|single, mask-write=off, reconnect=each, order=ABCD|CDAB|BADC|DCBA, "
           "gather-gap=N, "
           "gather=off";
}

// Parses one non-empty line into `route`; an empty string on success, else the reason.
std::string parseLine(const std::vector<std::string_view>& t, Route& route) {
    // Three words are the least a route can have, and they are indexed below without further
    // tests.
    if (t.size() < 3)
        return "expected NETID PORT HOST:TCPPORT [unit=N] [timeout=MS], NETID PORT "
               "tls:HOST[:TCPPORT] cert=FILE key=FILE [ca=FILE] [unit=N] [timeout=MS], NETID "
               "PORT rtu:DEVICE [LINE OPTIONS] unit=N [timeout=MS] or NETID PORT "
               "rtu-tcp:HOST:TCPPORT unit=N [timeout=MS]";

    auto net = netAddress(t[0]);
    if (!net) return "bad network address " + quoted(t[0]) + " (six dotted bytes 0..255)";
    route.netId = *net;

    auto port = decimal(t[1], 0, 65535);
    if (!port) return "bad port " + quoted(t[1]) + " (0..65535)";
    route.port = static_cast<int>(*port);

    std::string reason;
    // None of the schemes is the beginning of another, since "rtu:" and "rtu-tcp:" differ in their
    // fourth character, so the order of these tests is free.
    if (t[2].starts_with(kSerialScheme)) {
        reason = parseSerialDevice(t[2].substr(kSerialScheme.size()), route);
    } else if (t[2].starts_with(kTlsScheme)) {
        reason = parseTlsEndpoint(t[2].substr(kTlsScheme.size()), route);
    } else if (t[2].starts_with(kSerialServerScheme)) {
        route.kind = RouteKind::RtuOverTcp;
        reason = parseTcpEndpoint(t[2].substr(kSerialServerScheme.size()), route);
    } else {
        // The kind is not touched here, so a plain endpoint keeps the default of a new Route.
        reason = parseTcpEndpoint(t[2], route);
    }
    if (!reason.empty()) return reason;

    std::vector<std::string_view> seen;
    for (size_t i = 3; i < t.size(); ++i) {
        const std::string_view option = t[i];
        // An option counts as repeated by its key, whatever the values, and the second one is
        // refused. The keys collected here also answer the questions after the loop about which
        // options were given.
        const std::string_view key = option.substr(0, option.find('='));
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            return std::string(key) + " given twice";
        seen.push_back(key);
        reason = parseOption(option, route);
        if (!reason.empty()) return reason;
    }
    // No default unit on a line: a wrong guess would talk to another device on the bus.
    const auto given = [&](std::string_view key) {
        return std::find(seen.begin(), seen.end(), key) != seen.end();
    };
    // Asked only after all options are read, since they may come in any order.
    if (route.kind == RouteKind::Tls && (!given("cert") || !given("key")))
        return "a tls: route needs cert=FILE and key=FILE: the device asks for our certificate";
    if ((route.kind == RouteKind::Serial || route.kind == RouteKind::RtuOverTcp) && !given("unit"))
        return std::string("an ") + (route.kind == RouteKind::Serial ? "rtu:" : "rtu-tcp:") +
               " route needs unit=N (1..247)";
    // The stop bits depend on the parity, which may stand anywhere on the line, so the default can
    // be chosen only now. A stop= that was given stays as it is.
    if (route.kind == RouteKind::Serial && !given("stop"))
        route.serial.stopBits = modbus::defaultStopBits(route.serial.parity);
    return {};
}

// Why `route` cannot join `routes`: one of them has its address and port already.
std::string duplicateOf(const std::vector<Route>& routes, const Route& route) {
    // Only accepted routes are in the list, so a route may reuse the address and port of one
    // refused earlier.
    const Route* first = findRoute(routes, route.netId, route.port);
    if (!first) return {};
    return "duplicate route for " + toString(route.netId) + " " + std::to_string(route.port) +
           " (first at line " + std::to_string(first->line) + ")";
}

// Some editors put these bytes at the start of a UTF-8 file. Left in place, they would become part
// of the first word.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A map line (its words, "map" first) added to `route`; the reason when it is refused.
std::string parseMap(const std::vector<std::string_view>& words, int lineNumber, Route& route) {
    MapLine m;
    // Kept so that a later line in conflict with this one can name it.
    m.line = lineNumber;
    std::string reason =
        parseMapLine({words.begin() + 1, words.end()}, route.order.value_or(ByteOrder::ABCD), m);
    if (!reason.empty()) return reason;
    // The new line is compared with each one accepted before it, and the first conflict is the one
    // reported. It joins the map only when there is none.
    for (const MapLine& other : route.map)
        if (std::string conflict = mapConflict(other, m); !conflict.empty()) return conflict;
    route.map.push_back(m);
    return {};
}

}  // namespace

std::string RouteError::message() const {
    // Lines are counted from 1, so 0 stands for an error that belongs to no line.
    if (line == 0) return file + ": " + reason;
    return file + ":" + std::to_string(line) + ": " + reason;
}

RouteTable parseRoutes(std::string_view text, std::string_view fileName) {
    RouteTable table;
    table.file = std::string(fileName);
    // Keeps the first kMaxRouteErrors reasons and only counts the rest, so a file of the wrong
    // sort does not fill the list.
    auto refuse = [&](int line, std::string reason) {
        if (table.errors.size() < kMaxRouteErrors)
            table.errors.push_back({std::string(fileName), line, std::move(reason)});
        else
            ++table.moreErrors;
    };
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    int lineNumber = 0;
    bool lastRouteBad = false;  // its map lines are not judged: the file fails already
    while (!text.empty()) {
        // Counted before anything is skipped, so blank lines and comments are included and the
        // number is the one an editor shows.
        ++lineNumber;
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a newline. Then everything is removed, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

        // A "#" starts a comment wherever it stands, even within a word, so a file or device path
        // cannot contain one.
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        // Files with Windows line ends leave a carriage return here. On a line with a comment it
        // has already gone with the comment.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto t = tokens(line);
        if (t.empty()) continue;

        if (t.front() == "map") {
            // Without this, the map lines of a refused route would be added to the accepted route
            // above it.
            if (lastRouteBad) continue;
            if (table.routes.empty()) {
                refuse(lineNumber, "a map line needs a route above it");
                continue;
            }
            std::string reason = parseMap(t, lineNumber, table.routes.back());
            // Only the map line is dropped; its route stays in the table, and the lines after it
            // are still judged.
            if (!reason.empty()) refuse(lineNumber, std::move(reason));
            continue;
        }
        Route route;
        route.line = lineNumber;
        std::string reason = parseLine(t, route);
        // Looked up only when the line itself is good, so that a line gives one reason at most.
        if (reason.empty()) reason = duplicateOf(table.routes, route);
        // Set on both outcomes, so a good route ends the skipping of map lines that a bad one
        // began.
        lastRouteBad = !reason.empty();
        if (lastRouteBad) {
            refuse(lineNumber, std::move(reason));
            continue;
        }
        table.routes.push_back(std::move(route));
    }
    // A route's line is whole only once its map lines are known.
    std::erase_if(table.routes, [&](const Route& r) {
        // A route stays if it has no order= or has at least one map line. The test also records
        // the error, which works because each route is visited once. These errors follow those of
        // the loop, so the list need not be in line order.
        if (!r.order || !r.map.empty()) return false;
        refuse(r.line, "order= is the default of map lines, and this route has none");
        return true;
    });
    return table;
}

// Fields not set here keep the defaults of a new Route.
Route builtInRoute() {
    Route r;
    r.netId = ZO_WINDOW_NET_ID;
    r.port = ZO_WINDOW_PORT;
    r.host = ZO_SIMULATOR_HOST;
    r.tcpPort = ZO_SIMULATOR_PORT;
    return r;
}

// Returns the first match or null. The pointer leads into the vector and is no longer valid once
// that grows or is destroyed.
const Route* findRoute(const std::vector<Route>& routes, const NetAddress& netId, int32_t port) {
    for (const Route& r : routes)
        if (r.netId == netId && r.port == port) return &r;
    return nullptr;
}

// Writes the form that netAddress reads, with dots between the bytes and none at the end.
std::string toString(const NetAddress& netId) {
    std::string out;
    for (size_t i = 0; i < netId.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(netId[i]);
    }
    return out;
}

// Writes a route on one line in the words of the routes file. The unit and timeout are always
// shown, most other settings only where they were given or differ from the default. Map lines are
// not part of it.
std::string describe(const Route& r) {
    std::string out;
    const modbus::SerialLine& l = r.serial;
    switch (r.kind) {
    case RouteKind::Serial:
        out = std::string(kSerialScheme) + l.device + " baud=" + std::to_string(l.baud) +
              " parity=" + l.parity + " stop=" + std::to_string(l.stopBits) +
              (l.rs485 ? " rs485" : "");
        break;
    case RouteKind::RtuOverTcp:
        out = std::string(kSerialServerScheme) + posix::joinHostPort(r.host, r.tcpPort);
        break;
    case RouteKind::Tcp: out = posix::joinHostPort(r.host, r.tcpPort); break;
    case RouteKind::Tls: {
        const modbus::tls::Credentials& c = r.tls.credentials;
        // Shows the paths of the files, not what is in them.
        out = std::string(kTlsScheme) + posix::joinHostPort(r.host, r.tcpPort) +
              " cert=" + c.certificate + " key=" + c.key;
        if (!c.authority.empty()) out += " ca=" + c.authority;
        if (!r.tls.serverName.empty()) out += " server-name=" + r.tls.serverName;
        break;
    }
    }
    out += " unit=" + std::to_string(r.unit) + " timeout=" + std::to_string(r.timeoutMs);
    const modbus::Dialect& d = r.dialect;
    if (r.readonly) out += " readonly";
    // Compared with a new Dialect, so the default is written down in one place only.
    if (d.maxRegisters != modbus::Dialect{}.maxRegisters)
        out += " max-registers=" + std::to_string(d.maxRegisters);
    if (d.pause.count()) out += " pause=" + std::to_string(d.pause.count());
    if (d.connectPause.count()) out += " connect-pause=" + std::to_string(d.connectPause.count());
    // Two separate tests, because a route without write= has neither value and shows nothing.
    if (d.writes == modbus::Writes::Single) out += " write=single";
    if (d.writes == modbus::Writes::Multiple) out += " write=multiple";
    if (!d.maskWrite) out += " mask-write=off";
    if (d.reconnectEach) out += " reconnect=each";
    // Shown whenever it was given, even when it is ABCD.
    if (r.order) out += " order=" + std::string(byteOrderName(*r.order));
    if (r.gatherGap) out += " gather-gap=" + std::to_string(r.gatherGap);
    if (!r.gather) out += " gather=off";
    return out;
}

}  // namespace component
