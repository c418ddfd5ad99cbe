/*
 * Turns the serial line options into a modbus::SerialLine in two stages. takeRtuOption checks one
 * value at a time and stores it in RtuOptions, where an unset optional means the option was not
 * given. rtuLine then runs once all options are taken, so their order on the command line does not
 * matter, and fills in what was left out. Bad input ends in UsageError at either stage.
 */
#include "rtu_options.h"

#include <charconv>

#include "options.h"

namespace device {

// --rs485 is not among these because it takes no value; the code here only reads options.rs485.
bool isRtuOption(std::string_view name) {
    return name == "--rtu" || name == "--baud" || name == "--parity" || name == "--stop";
}

// Call it only with a name that isRtuOption accepts: the last branch treats any other name as
// --stop. An option given twice keeps its later value.
void takeRtuOption(std::string_view name, std::string_view value, RtuOptions& options) {
    // Always throws, so the lines after a call to it run only with an acceptable value.
    auto refuse = [&](const std::string& why) {
        throw UsageError(std::string(name) + ": " + why + ", got '" + std::string(value) + "'");
    };
    if (name == "--rtu") {
        // The simulator may be started from anywhere; the line is named the same from all.
        if (value.empty() || value.front() != '/') refuse("expected the line's absolute path");
        options.device = std::string(value);
    } else if (name == "--baud") {
        long baud = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), baud);
        // The number must span the whole value: "9600x" stops early and is refused, and one too
        // large for long sets ec.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || baud < 1)
            refuse("expected a rate in bits per second");
        // An empty text from baudProblem means the rate is accepted.
        if (std::string why = modbus::baudProblem(baud); !why.empty()) refuse(why);
        options.baud = baud;
    } else if (name == "--parity") {
        if (value != "E" && value != "O" && value != "N") refuse("expected E, O or N");
        options.parity = value.front();
    } else {
        if (value != "1" && value != "2") refuse("expected 1 or 2");
        options.stop = value.front() - '0';
    }
}

std::optional<modbus::SerialLine> rtuLine(const RtuOptions& options) {
    if (options.device.empty()) {
        // Settings without a line are refused rather than silently ignored.
        if (options.baud || options.parity || options.stop || options.rs485)
            throw UsageError(
                "--baud, --parity, --stop and --rs485 set up the line of --rtu, "
                "which is missing");
        return std::nullopt;
    }
    modbus::SerialLine line;
    line.device = options.device;
    // Where no option was given, the default already in SerialLine stands.
    if (options.baud) line.baud = static_cast<int>(*options.baud);
    if (options.parity) line.parity = *options.parity;
    // Must follow the parity assignment, as the default depends on it: --parity N without --stop
    // gives 2 stop bits, while an explicit --stop 1 is kept.
    line.stopBits = options.stop ? *options.stop : modbus::defaultStopBits(line.parity);
    line.rs485 = options.rs485;
    return line;
}

const char* const rtuUsage =
    "  --rtu DEVICE        serve Modbus RTU on the serial line DEVICE (an absolute path),\n"
    "                      taken for this program alone; TCP then only with --listen\n"
    "  --baud B            the line's rate (default 19200)\n"
    "  --parity E|O|N      even, odd or no parity (default E)\n"
    "  --stop 1|2          stop bits (default 1; 2 with --parity N)\n"
    "  --rs485             switch the adapter's driver to RS-485\n";

}  // namespace device
