#pragma once
// The client: resolves (network address, port) through the route table and opens a link.
#include <memory>
#include <string>

#include "com/base/object.h"
#include "component/routes.h"
#include "link/ZoRixDll_TLB.h"
#include "modbus/transport.h"

namespace component {

// A route, where it was defined ("FILE:LINE" or "built-in route"), and the frame trace its
// transport writes to (null: none).
struct FoundRoute {
    Route route;
    std::string where;
    std::shared_ptr<const modbus::Trace> trace;
};

// The route for (netId, port) in the routes the environment names, and the trace it names:
// $ZORIX_TRACE, a file appended to or "-" for standard error; unset or empty, none. On failure
// (ZO_E_ROUTES_FILE, ZO_E_UNKNOWN_ROUTE, ZO_E_UNREACHABLE for a trace file that cannot be
// opened for writing) the reason is on standard error, as Connect gives it.
ZoStatus findRoute(const NetAddress& netId, int32_t port, FoundRoute& found);

// The trace $ZORIX_TRACE names, or none; false, with the reason on standard error as Connect
// gives it, when its file cannot be opened for writing.
bool traceFromEnvironment(std::shared_ptr<const modbus::Trace>& trace);

// The transport that reaches the route's endpoint, tracing to the route's trace, not yet open.
std::unique_ptr<modbus::Transport> transportFor(const FoundRoute& found);

class ZoClient final : public com::Object<ZoClient, IZoClient> {
public:
    ZoClient() = default;

    // Reads the routes (every time, so that an edited file counts at the next Connect), finds
    // the route and opens its connection. Failures: ZO_E_BAD_ARGUMENT (null pointers),
    // ZO_E_ROUTES_FILE (the first bad lines reported on standard error as "FILE:LINE: reason",
    // the rest counted), ZO_E_UNKNOWN_ROUTE, ZO_E_UNREACHABLE (also: the trace file cannot be
    // written, and nothing is sent), ZO_E_OUT_OF_MEMORY; *rix stays empty, and one line on
    // standard error gives the reason.
    ZoStatus Connect(NemNetId* netId, int32_t port, IZoRixSync** rix) override;

private:
    friend class com::Object<ZoClient, IZoClient>;
    ~ZoClient() override = default;
};

}  // namespace component
