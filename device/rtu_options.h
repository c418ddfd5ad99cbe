#pragma once
// The simulator's serial line options: --rtu DEVICE [--baud B] [--parity E|O|N] [--stop 1|2]
// [--rs485], with the Modbus serial line defaults (19200 baud, even parity, 1 stop bit; 2 stop
// bits without parity unless --stop says otherwise).
#include <optional>
#include <string>
#include <string_view>

#include "modbus/serial_line.h"

namespace device {

struct RtuOptions {
    std::string device;  // empty: no serial line
    std::optional<long> baud;
    std::optional<char> parity;
    std::optional<int> stop;
    bool rs485 = false;
};

// Whether `name` is one of --rtu, --baud, --parity, --stop (each takes a value).
bool isRtuOption(std::string_view name);
// Takes one of them; throws UsageError naming the option and why.
void takeRtuOption(std::string_view name, std::string_view value, RtuOptions& options);
// The line to serve, or none without --rtu. Throws UsageError for line settings without --rtu.
std::optional<modbus::SerialLine> rtuLine(const RtuOptions& options);

// The lines of the usage text for these options.
extern const char* const rtuUsage;

}  // namespace device
