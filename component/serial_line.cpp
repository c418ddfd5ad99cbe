/*
 * Gathers the options of a serial line one by one, checks them, and describes the result. A caller
 * passes take() each option whose key isSerialKey accepts, then calls finish(), which settles the
 * stop bits if none were given. The line and the record of which options were seen persist between
 * calls, which is how a repeat is noticed. Baud rates are checked against a table fixed at compile
 * time.
 */
#include "component/serial_line.h"

#include <termios.h>

#include <algorithm>
#include <array>

#include "component/route_text.h"

namespace zolink {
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

std::string twice(std::string_view key) { return std::string(key) + " given twice"; }

}  // namespace

std::span<const int> settableBaudRates() { return kBaudRates; }

bool baudSettable(long baud) {
    return std::find(kBaudRates.begin(), kBaudRates.end(), baud) != kBaudRates.end();
}

// The leading 1 is the start bit. 8E1 and 8N2 both come to 11 bits: 1+8+1+1 and 1+8+0+2.
int bitsPerCharacter(const SerialLine& line) {
    return 1 + line.dataBits + (line.parity == 'N' ? 0 : 1) + line.stopBits;
}

bool SerialOptions::isSerialKey(std::string_view key) {
    return key == "baud" || key == "parity" || key == "data" || key == "stop" || key == "rs485";
}

std::string SerialOptions::take(std::string_view key, bool hasValue, std::string_view value) {
    if (key == "rs485") {
        if (haveRs485_) return twice(key);
        // Marked before the option is judged, here and for the other keys, so a second one is
        // called a repeat even if the first was refused.
        haveRs485_ = true;
        if (hasValue) return "rs485 takes no value";
        line_.rs485 = true;
        return {};
    }
    if (!hasValue) return std::string(key) + " needs a value (" + std::string(key) + "=...)";
    if (key == "baud") {
        if (haveBaud_) return twice(key);
        haveBaud_ = true;
        // The upper bound fits an int, so the cast below loses nothing. A well-formed number that
        // is no known rate, such as 12345, passes here and gets the reason that lists the rates.
        auto baud = decimal(value, 1, 1L << 30);
        if (!baud) return "bad baud " + quoted(value) + " (a rate in bits per second)";
        if (!baudSettable(*baud)) {
            std::string rates;
            for (int r : kBaudRates) rates += (rates.empty() ? "" : ", ") + std::to_string(r);
            return "baud " + std::to_string(*baud) + " cannot be set on this platform (" + rates +
                   ")";
        }
        line_.baud = static_cast<int>(*baud);
    } else if (key == "parity") {
        if (haveParity_) return twice(key);
        haveParity_ = true;
        if (value != "E" && value != "O" && value != "N")
            return "bad parity " + quoted(value) + " (E, O or N)";
        line_.parity = value.front();
    } else if (key == "data") {
        if (haveData_) return twice(key);
        haveData_ = true;
        // Seven data bits is the ASCII mode's framing; an RTU character carries a whole byte.
        if (value != "8") return "bad data bits " + quoted(value) + " (RTU sends 8)";
        line_.dataBits = kRtuDataBits;
    } else {
        // Any key not matched above is treated as "stop", so callers must pass only keys that
        // isSerialKey accepts.
        if (haveStop_) return twice(key);
        haveStop_ = true;
        if (value != "1" && value != "2") return "bad stop bits " + quoted(value) + " (1 or 2)";
        line_.stopBits = value.front() - '0';
    }
    return {};
}

void SerialOptions::finish() {
    // This cannot be done in take(), because the parity may come after other options. "parity=N"
    // alone gives two stop bits, while an explicit stop=1 is kept.
    if (!haveStop_) line_.stopBits = line_.parity == 'N' ? 2 : 1;
}

std::string describe(const SerialLine& line) {
    // Gives text such as "/dev/ttyUSB0 19200 8E1".
    std::string out = line.device + " " + std::to_string(line.baud) + " " +
                      std::to_string(line.dataBits) + line.parity + std::to_string(line.stopBits);
    if (line.rs485) out += " rs485";
    return out;
}

}  // namespace zolink
