#pragma once
// A libmodbus context that frees itself. Freeing does not close its descriptor: whoever
// opened the connection closes it first (modbus_close).
#include <modbus/modbus.h>

#include <memory>

namespace modbus {

struct ModbusFree {
    void operator()(modbus_t* ctx) const noexcept { modbus_free(ctx); }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusFree>;

}  // namespace modbus
