// A running simulator's memory through libmodbus, one TCP connection.
#include <errno.h>
#include <modbus/modbus.h>

#include <string>

#include "component/modbus_context.h"
#include "frame.h"
#include "memory_requests.h"
#include "posix/host_port.h"

namespace device {
namespace {

// Holds one TCP connection for its whole life: the constructor returns connected or throws, and
// each exchange sends one request and waits for its reply. An exception reply comes back as an
// ordinary PDU, not as a throw.
class ModbusChannel final : public PduChannel {
public:
    ModbusChannel(const std::string& where, const std::string& host, uint16_t port, int unit)
        : where_(where), unit_(static_cast<uint8_t>(unit)) {
        ctx_.reset(modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str()));
        if (!ctx_) throw std::runtime_error("cannot connect to " + where_ + ": " + reason());
        // Two seconds and no microseconds, set before connecting because libmodbus bounds the
        // connect by the same timeout.
        modbus_set_response_timeout(ctx_.get(), 2, 0);
        // A failed connect leaves no descriptor open.
        if (modbus_set_slave(ctx_.get(), unit) != 0 || modbus_connect(ctx_.get()) != 0)
            throw std::runtime_error("cannot connect to " + where_ + ": " + reason());
    }
    // Closes the connection only; ctx_ still holds the context and lets go of it after this body.
    // Not run when the constructor throws.
    ~ModbusChannel() override { modbus_close(ctx_.get()); }

    Pdu exchange(const Pdu& request) override {
        // libmodbus wants the unit followed by the PDU and puts the rest of the MBAP header in
        // front itself.
        Pdu raw{unit_};
        raw.insert(raw.end(), request.begin(), request.end());
        uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = -1;
        if (modbus_send_raw_request(ctx_.get(), raw.data(), static_cast<int>(raw.size())) >= 0)
            n = modbus_receive_confirmation(ctx_.get(), reply);
        if (n < 0) throw std::runtime_error(where_ + ": " + reason());
        // The MBAP header, the unit included, comes first.
        constexpr int header = int(frame::headerLength);
        // At least the function code must follow the header. The answer to reading one register is
        // 11 bytes: 7 of header, then a PDU of 4.
        if (n < header + 1) throw std::runtime_error(where_ + ": a reply too short to read");
        return Pdu(reply + header, reply + n);
    }

private:
    static std::string reason() { return modbus_strerror(errno); }

    std::string where_;
    uint8_t unit_;
    zolink::ModbusContext ctx_;
};

}  // namespace

std::unique_ptr<MemoryAccess> connectModbus(const std::string& host, uint16_t port, int unit) {
    const std::string where = posix::joinHostPort(host, port);
    return requestMemory(std::make_unique<ModbusChannel>(where, host, port, unit), where);
}

}  // namespace device
