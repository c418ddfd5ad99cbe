/*
 * Turns a network address and port into an open link. Connect has findRoute load the table afresh,
 * look up the route and open the trace; transportFor then builds the matching transport, and a
 * ModbusLink takes it over and opens it. The steps stop at the first failure, whose status goes
 * back to the caller.
 */
#include "component/zo_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "component/modbus_link.h"
#include "component/reasons.h"
#include "component/routes_source.h"
#include "modbus/rtu_transport.h"
#include "modbus/tcp_transport.h"
#include "posix/stderr_line.h"

namespace component {
namespace {

// The table's bad lines, then the failure of Connect, on standard error.
void reportRoutesFile(const RouteTable& table) {
    if (table.errors.size() == 1 && table.errors.front().line == 0) {
        reportFailure("Connect", table.file, "", table.errors.front().reason);
        return;
    }
    for (const RouteError& e : table.errors) posix::writeStderr(e.message() + "\n");
    // The table keeps at most kMaxRouteErrors errors, so the total needs both parts: 30 kept and
    // 12 more give "42 bad lines".
    const size_t bad = table.errors.size() + table.moreErrors;
    if (table.moreErrors)
        posix::writeStderr(table.file + ": " + std::to_string(table.moreErrors) +
                           " more bad lines not shown\n");
    reportFailure(
        "Connect", table.file, "",
        std::to_string(bad) + (bad == 1 ? " bad line" : " bad lines") + ", no route used");
}

std::string whereDefined(const RouteTable& table, const Route& route) {
    // Only a table built without a file has an empty name here, which is how the built-in route is
    // recognised.
    if (table.file.empty()) return "built-in route";
    return table.file + ":" + std::to_string(route.line);
}

}  // namespace

bool traceFromEnvironment(std::shared_ptr<const modbus::Trace>& trace) {
    const char* file = std::getenv("ZORIX_TRACE");
    if (!file || !*file) return true;
    trace = modbus::Trace::open(file);
    if (trace) return true;
    reportFailure(
        "Connect", file, "",
        std::string("cannot open the trace file (") + std::strerror(errno) + "), nothing sent");
    return false;
}

ZoStatus findRoute(const NetAddress& netId, int32_t port, FoundRoute& found) {
    const RouteTable table = loadRoutesFromEnvironment();
    if (!table.ok()) {
        reportRoutesFile(table);
        return ZO_E_ROUTES_FILE;
    }
    // Points into the local table, so the route must be copied into `found` before this function
    // returns.
    const Route* route = findRoute(table.routes, netId, port);
    if (!route) {
        reportFailure("Connect", table.file.empty() ? "built-in route" : table.file, "",
                      "no route for " + toString(netId) + " " + std::to_string(port));
        return ZO_E_UNKNOWN_ROUTE;
    }
    std::shared_ptr<const modbus::Trace> trace;
    // Opened only once a route is known, so a failed lookup never touches the trace file. `found`
    // is assigned last and stays unchanged on failure.
    if (!traceFromEnvironment(trace)) return ZO_E_UNREACHABLE;
    found = {*route, whereDefined(table, *route), std::move(trace)};
    return ZO_OK;
}

std::unique_ptr<modbus::Transport> transportFor(const FoundRoute& found) {
    const Route& route = found.route;
    const auto unit = static_cast<uint8_t>(route.unit);
    std::unique_ptr<modbus::Transport> transport;
    switch (route.kind) {
    case RouteKind::Serial:
        transport = std::make_unique<modbus::RtuTransport>(route.serial, unit);
        break;
    case RouteKind::RtuOverTcp:
        transport = std::make_unique<modbus::RtuTransport>(route.host, route.tcpPort, unit);
        break;
    case RouteKind::Tls:
        transport =
            std::make_unique<modbus::TcpTransport>(route.host, route.tcpPort, unit, route.tls);
        break;
    case RouteKind::Tcp:
        transport = std::make_unique<modbus::TcpTransport>(route.host, route.tcpPort, unit);
        break;
    }
    // Relies on the switch covering every RouteKind: a new kind without a case would leave the
    // pointer null here.
    transport->setTrace(found.trace);
    return transport;
}

ZoStatus ZoClient::Connect(NemNetId* netId, int32_t port, IZoRixSync** rix) {
    // Checked first because *rix is cleared next; from then on each failure leaves the caller with
    // a null link.
    if (!rix) return ZO_E_BAD_ARGUMENT;
    *rix = nullptr;
    if (!netId) return ZO_E_BAD_ARGUMENT;
    try {
        NetAddress address;
        for (size_t i = 0; i < address.size(); ++i) address[i] = netId->b[i];
        FoundRoute found;
        if (const ZoStatus s = findRoute(address, port, found); s < 0) return s;
        ModbusLink* link = ModbusLink::create(transportFor(found), found.route, found.where);
        if (!link) return ZO_E_OUT_OF_MEMORY;
        const ZoStatus s = link->open();
        if (s < 0) {
            // Gives up the reference from create(), since the link is not handed to the caller.
            link->Release();
            return s;
        }
        *rix = link;  // the one reference create() handed out
        return ZO_OK;
    } catch (const std::exception&) {
        return ZO_E_OUT_OF_MEMORY;
    }
}

}  // namespace component
