/*
 * Checks serial line settings given as key and value text, stores the good ones in a SerialLine,
 * and derives from it the bits per character and a short description. Problems come back as text
 * for the user: an empty string means success, and a refused value leaves the line as it was.
 * Rates must be in a table that depends on what the system headers define.
 */
#include "modbus/serial_line.h"

#include <termios.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace modbus {
namespace {

// libmodbus's own table of rates, less those the system headers lack. 2000000 is not in it:
// asked for that, libmodbus opens the line at 9600.
constexpr auto kBaudRates = std::to_array<int>({
    110,     300, 600, 1200, 2400, 4800, 9600, 19200, 38400,
#ifdef B57600
    57600,
#endif
#ifdef B115200
    115200,
#endif
#ifdef B230400
    230400,
#endif
#ifdef B460800
    460800,
#endif
#ifdef B500000
    500000,
#endif
#ifdef B576000
    576000,
#endif
#ifdef B921600
    921600,
#endif
#ifdef B1000000
    1000000,
#endif
#ifdef B1152000
    1152000,
#endif
#ifdef B1500000
    1500000,
#endif
#ifdef B2500000
    2500000,
#endif
#ifdef B3000000
    3000000,
#endif
#ifdef B3500000
    3500000,
#endif
#ifdef B4000000
    4000000,
#endif
});

}  // namespace

// Takes a long so that a rate is looked up before it is narrowed; one beyond int matches nothing.
bool baudSettable(long baud) {
    return std::find(kBaudRates.begin(), kBaudRates.end(), baud) != kBaudRates.end();
}

// The leading 1 is the start bit: 8E1 gives 1 + 8 + 1 + 1 = 11, 8N1 gives 10. The transport's
// character time and frame gap are computed from this.
int bitsPerCharacter(const SerialLine& line) {
    return 1 + line.dataBits + (line.parity == 'N' ? 0 : 1) + line.stopBits;
}

std::string baudProblem(long baud) {
    if (baudSettable(baud)) return {};
    std::string rates;
    for (int r : kBaudRates) rates += (rates.empty() ? "" : ", ") + std::to_string(r);
    return "baud " + std::to_string(baud) + " cannot be set on this platform (" + rates + ")";
}

std::string setLineSetting(SerialLine& line, std::string_view key, std::string_view value) {
    if (key == "baud") {
        long baud = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), baud);
        // The end check refuses "9600x", of which from_chars would take the digits; the length
        // check refuses a rate padded with zeros beyond 10 characters.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || baud < 1 ||
            value.size() > 10)
            return "expected a rate in bits per second";
        if (std::string why = baudProblem(baud); !why.empty()) return why;
        // The cast loses nothing, since baudProblem() let through only values from a table of int.
        line.baud = static_cast<int>(baud);
    } else if (key == "parity") {
        if (value != "E" && value != "O" && value != "N") return "expected E, O or N";
        line.parity = value.front();
    } else if (key == "data") {
        // Seven data bits is the ASCII mode's framing; an RTU character carries a whole byte.
        if (value != "8") return "RTU sends 8 data bits";
    } else if (key == "stop") {
        if (value != "1" && value != "2") return "expected 1 or 2";
        line.stopBits = value.front() - '0';
    } else {
        return "not a line setting";
    }
    return {};
}

std::string describe(const SerialLine& line) {
    std::string out = line.device + " " + std::to_string(line.baud) + " " +
                      std::to_string(line.dataBits) + line.parity + std::to_string(line.stopBits);
    if (line.rs485) out += " rs485";
    return out;
}

}  // namespace modbus
