#pragma once
// The route table: which Modbus device serves a (network address, port) pair, over TCP, over
// TLS (Modbus/TCP Security), over a serial line (RTU), or behind a serial server that passes
// RTU frames over TCP unchanged.
//
// One route a line:
//   NETID PORT HOST:TCPPORT [unit=N] [timeout=MS]
//   NETID PORT tls:HOST[:TCPPORT] cert=FILE key=FILE [ca=FILE] [server-name=NAME] [unit=N]
//              [timeout=MS]
//   NETID PORT rtu:DEVICE [baud=B] [parity=E|O|N] [data=8] [stop=1|2] [rs485] unit=N
//              [timeout=MS]
//   NETID PORT rtu-tcp:HOST:TCPPORT unit=N [timeout=MS]   (the server sets its line)
//   NETID    six dotted decimal bytes 0..255 ("192.168.0.10.1.1")
//   PORT     the link port the program asks for, 0..65535
//   HOST     an IPv4 address, a host name, or an IPv6 address in brackets ("[::1]:502")
//   TCPPORT  1..65535
//   DEVICE   the serial device's absolute path ("/dev/ttyUSB0")
//   tls:     TCPPORT 802 by default; cert= and key= our certificate and its key (readable by
//            its owner only), ca= the authority that signs the device's certificate (the
//            system's store when left out), server-name= the name that certificate must hold
//            (the HOST by default); absolute paths of PEM files
//   unit     the Modbus unit identifier; over TCP and TLS 0..247 or 255 (248..254 are reserved),
//            default 1; on a serial line and rtu-tcp: 1..247 and required (0 is the
//            broadcast address, which no device answers)
//   timeout  milliseconds that bound each call of the link as a whole (opening the connection,
//            every request of the call, a reconnect and repeat), 1..kMaxTimeoutMs; default 1000
//   baud, parity, data, stop, rs485: the line settings (serial_line.h); 19200 baud, even
//            parity, 8 data bits, 1 stop bit by default, 2 stop bits when parity is N
// What the device accepts, on either kind of route:
//   readonly          every write is refused, nothing is sent
//   max-registers=N   1..125 registers a request, reads and writes
//   pause=MS          least time from an answer to the next request
//   connect-pause=MS  wait after opening a connection before its first request
//   write=multiple|single  functions 16 and 15 (the default), or only 6 and 5
//   mask-write=off    never send function 22
//   reconnect=each    a fresh connection for every request
//   order=ABCD|CDAB|BADC|DCBA  the default of the route's map lines
//   gather-gap=N      a Read's request may take in up to N registers between two places
//                     (0..123, default 0: only places that abut)
//   gather=off        every Read sends its own requests (component/modbus_link.h)
// Lines that begin with "map" belong to the route above them (register_map.h). A route with
// map lines reaches only what they name.
// '#' starts a comment that runs to the end of the line; blank lines are ignored.
//
// Parsing is a pure function of the text, so that it can be fed anything.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/register_map.h"
#include "link/ZoRixStatus.h"
#include "modbus/client.h"
#include "modbus/serial_line.h"
#include "modbus/tcp_transport.h"

namespace component {

using NetAddress = std::array<uint8_t, 6>;

inline constexpr int kDefaultUnit = 1;
inline constexpr int kDefaultTimeoutMs = 1000;
inline constexpr int kMaxTimeoutMs = ZO_MAX_TIMEOUT_MS;
// The widest gap one request can span: two places of one register each around it.
inline constexpr int kMaxGatherGap = modbus::kMaxReadRegisters - 2;

// How the link reaches the device: Modbus TCP, Modbus/TCP Security (tls:), RTU on a serial
// line (rtu:), or RTU frames to a serial server over TCP (rtu-tcp:).
enum class RouteKind { Tcp, Tls, Serial, RtuOverTcp };

struct Route {
    NetAddress netId{};
    int port = 0;  // link port, 0..65535
    RouteKind kind = RouteKind::Tcp;
    std::string host;           // Tcp, Tls, RtuOverTcp: without the brackets of an IPv6 address
    int tcpPort = 0;            // Tcp, Tls, RtuOverTcp: 1..65535
    modbus::TlsPeer tls;        // Tls: our certificate, whom we trust, the name asked for
    modbus::SerialLine serial;  // Serial: the line
    int unit = kDefaultUnit;
    int timeoutMs = kDefaultTimeoutMs;
    bool readonly = false;
    modbus::Dialect dialect;
    std::optional<ByteOrder> order;  // the map lines' default
    bool gather = true;              // a Read gathers the places beside its own
    int gatherGap = 0;               // registers or bits a gathered request may take in between
    std::vector<MapLine> map;
    int line = 0;  // where it was defined, 0 for the built-in route

    friend bool operator==(const Route&, const Route&) = default;
};

// One line that does not parse.
struct RouteError {
    std::string file;
    int line = 0;  // 0: the file as a whole (unreadable, too large)
    std::string reason;

    // "FILE:LINE: reason", or "FILE: reason" for the file as a whole.
    std::string message() const;
};

// At most this many bad lines of one file are kept (and reported); the rest are counted.
inline constexpr size_t kMaxRouteErrors = 30;

struct RouteTable {
    std::string file;  // where the routes were read from; empty for the built-in route
    std::vector<Route> routes;
    std::vector<RouteError> errors;  // the first bad lines; the table must not be used if any
    size_t moreErrors = 0;           // bad lines beyond kMaxRouteErrors

    bool ok() const { return errors.empty(); }
};

// Parses the text of a routes file; `fileName` only names it in the errors.
RouteTable parseRoutes(std::string_view text, std::string_view fileName);

// The route used when there is no routes file: where the shipped simulator listens by default.
Route builtInRoute();

// The route for (netId, port), or null.
const Route* findRoute(const std::vector<Route>& routes, const NetAddress& netId, int32_t port);

// "a.b.c.d.e.f"
std::string toString(const NetAddress& netId);
// The route's endpoint and options as its line gives them, without the address, the port and
// the map lines: "192.168.0.20:502 unit=1 timeout=1000 readonly". The parser takes it back.
std::string describe(const Route& route);

}  // namespace component
