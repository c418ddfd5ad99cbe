/*
 * Connects a caller to the device that a network id and port stand for. Connect loads the routes,
 * finds the one that matches, creates a link for it and opens that link. The caller gets the link
 * only once it is open; on a failure *rix stays null.
 */
#include "component/client.h"

#include <cstdio>
#include <new>

#include "component/modbus_link.h"
#include "component/routes_source.h"

namespace zolink {

ZoStatus ZoClient::Connect(NemNetId* netId, int32_t port, IZoRixSync** rix) {
    if (!rix) return ZO_E_BAD_ARGUMENT;
    *rix = nullptr;
    if (!netId) return ZO_E_BAD_ARGUMENT;
    try {
        RouteTable table = loadRoutesFromEnvironment();
        if (!table.ok()) {
            for (const RouteError& e : table.errors) std::fprintf(stderr, "%s\n", e.message().c_str());
            return ZO_E_ROUTES_FILE;
        }
        NetAddress address;
        for (size_t i = 0; i < address.size(); ++i) address[i] = netId->b[i];
        const Route* route = findRoute(table.routes, address, port);
        if (!route) return ZO_E_UNKNOWN_ROUTE;

        ModbusLink* link = ModbusLink::create(*route);
        if (!link) return ZO_E_OUT_OF_MEMORY;
        ZoStatus s = link->open();
        if (s < 0) {
            // The caller has not seen this link, so the reference from create() is given up here.
            link->Release();
            return s;
        }
        *rix = link;  // the one reference create() handed out
        return ZO_OK;
    } catch (const std::exception&) {
        return ZO_E_OUT_OF_MEMORY;
    }
}

}  // namespace zolink
