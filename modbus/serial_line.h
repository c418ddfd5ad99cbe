#pragma once
// A serial line as a route names it: the device file and its line settings. Parsing and
// checking only; nothing here opens the line.
#include <string>
#include <string_view>

namespace modbus {

// The Modbus serial line defaults: 19200 baud, even parity, 8 data bits, 1 stop bit (2 stop
// bits when there is no parity, so that every character still takes 11 bits).
inline constexpr int kDefaultBaud = 19200;
inline constexpr char kDefaultParity = 'E';
inline constexpr int kRtuDataBits = 8;

struct SerialLine {
    std::string device;  // an absolute path: "/dev/ttyUSB0"
    int baud = kDefaultBaud;
    char parity = kDefaultParity;  // 'E', 'O' or 'N'
    int dataBits = kRtuDataBits;
    int stopBits = 1;
    bool rs485 = false;  // switch the adapter's driver to RS-485 (it drives the transmitter)

    friend bool operator==(const SerialLine&, const SerialLine&) = default;
};

// Whether this platform can set `baud` on a line and libmodbus knows how to ask for it: it
// maps only its own rates to the system's speed constants and quietly opens any other at
// 9600 baud.
bool baudSettable(long baud);

// Bits on the wire for one character: start, data, parity, stop.
int bitsPerCharacter(const SerialLine& line);

// Why `baud` cannot be used: empty when it can, else "baud B cannot be set on this platform
// (110, 300, ...)".
std::string baudProblem(long baud);

// Sets one line setting from its text: `key` is baud, parity, data or stop. Returns an empty
// string, or why the value is refused ("expected E, O or N"); the line is unchanged then.
std::string setLineSetting(SerialLine& line, std::string_view key, std::string_view value);

// The stop bits when none are given: 1, or 2 without parity, so that every character still
// takes 11 bits.
inline int defaultStopBits(char parity) { return parity == 'N' ? 2 : 1; }

// "/dev/ttyUSB0 19200 8E1" or "... 8N2 rs485": for messages.
std::string describe(const SerialLine& line);

}  // namespace modbus
