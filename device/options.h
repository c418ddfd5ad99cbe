#pragma once
// The simulator's command line: serving, on its own or while a command runs
// (`-- COMMAND [ARG...]`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/ZoRixValues.h"
#include "modbus/serial_line.h"
#include "modbus/tls.h"

namespace device {

enum class LogLevel {
    Off,          // the listening line only
    Connections,  // --log: a line per connection opened or closed
    Requests,     // -v: and a line per request
};

// --tls: Modbus/TCP Security beside plain TCP, on the same memory.
struct TlsOptions {
    std::string host;
    uint16_t port = 0;
    modbus::tls::Credentials credentials;  // the authority signs the clients' certificates
    std::vector<std::string> writeRoles;   // empty: every client may write
};

struct Options {
    std::string host{ZO_SIMULATOR_HOST};  // anything but loopback only when asked for by --listen
    uint16_t port = ZO_SIMULATOR_PORT;
    bool listenGiven = false;  // with --rtu, Modbus TCP is served only when asked for
    std::optional<modbus::SerialLine> rtuLine;  // --rtu: the line to serve, settings filled in
    std::optional<TlsOptions> tls;
    int unit = 1;
    std::size_t size = 131072;  // bytes of memory, two per holding register
    std::string memoryFile;     // empty: memory lives in RAM only
    LogLevel log = LogLevel::Off;
    bool http = false;  // the page, at httpHost:httpPort
    std::string httpHost;
    uint16_t httpPort = 0;
    unsigned threads = 0;              // 0: one worker per processor available
    std::size_t maxConnections = 0;    // 0: the default, bounded by the descriptor limit
    std::vector<std::string> command;  // after "--": run it, routed here; TCP is served then
    std::string help;                  // --help: the text to print
    bool version = false;
};

// A command line that cannot be used; the message says which argument and why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the command line; throws UsageError naming the argument and why.
Options parseOptions(int argc, const char* const* argv);
// "zorix-device 1.0.0.0": the project's version.
std::string versionText();

// The warning printed when the simulator serves `what` on an address others can reach.
std::string exposedWarning(const std::string& what, const std::string& address);

}  // namespace device
