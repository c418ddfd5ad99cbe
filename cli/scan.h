#pragma once
// `zorix scan`: finds the devices on an endpoint by asking each unit for one holding register,
// on a serial line at each line setting in turn, and prints a route line for each device that
// answers. It sends reads only, and never to unit 0, the broadcast address.
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The time a unit is given to answer, by default: 247 silent units take about 26 s over TCP.
inline constexpr int kDefaultScanTimeoutMs = 100;
// The rates and parities tried on a serial line when none are given.
inline constexpr int kDefaultScanBauds[] = {9600, 19200, 38400, 57600, 115200};
inline constexpr char kDefaultScanParities[] = {'E', 'N', 'O'};

struct ScanOptions {
    std::string endpoint;    // "HOST:PORT", "rtu:DEVICE" or "rtu-tcp:HOST:PORT"; empty: the route
    std::vector<int> units;  // ascending, each once, 1..247
    std::vector<int> bauds;  // in the order tried; empty: none given
    std::vector<char> parities;
    int timeoutMs = kDefaultScanTimeoutMs;  // a unit's time to answer
};

// The parsers of the options' texts: an empty string, or why the text is refused, naming the
// option.
// "1-10,17": units and ranges of units, 1..247.
std::string parseUnits(std::string_view text, std::vector<int>& out);
// "9600,19200": rates the platform can set.
std::string parseBauds(std::string_view text, std::vector<int>& out);
// "E,N,O"
std::string parseParities(std::string_view text, std::vector<char>& out);

// Exit status: 0 a device found, 1 none found or the endpoint cannot be reached (said once on
// standard error), 2 options that do not fit the endpoint.
int scanCommand(const ScanOptions& options);

}  // namespace cli
