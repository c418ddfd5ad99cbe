#pragma once
// `zorix write --dry-run`: the link's whole write path over a transport that sends no write.
// Reads go to the device, as the write needs them (a bit's register before writing it back);
// each write request is shown and answered as a device that took it answers, so the link goes
// on exactly as it would. Anything else is refused unsent.
#include <functional>
#include <memory>
#include <string>

#include "exchange/form.h"
#include "modbus/transport.h"

namespace cli {

class DryRunTransport final : public modbus::Transport {
public:
    using Shown = std::function<void(const modbus::Pdu& request)>;
    DryRunTransport(std::unique_ptr<modbus::Transport> device, Shown shown)
        : device_(std::move(device)), shown_(std::move(shown)) {}

    modbus::Outcome open(modbus::Deadline deadline) override { return device_->open(deadline); }
    void close() noexcept override { device_->close(); }
    bool isOpen() const noexcept override { return device_->isOpen(); }
    const std::string& endpoint() const noexcept override { return device_->endpoint(); }
    // Functions 1 to 4 go to the device; 5, 6, 15, 16 and 22 are shown and confirmed; every
    // other function is refused as a mismatch, with nothing sent.
    modbus::Outcome exchange(const modbus::Pdu& request, modbus::Pdu& answer,
                             modbus::Deadline deadline) override;

private:
    std::unique_ptr<modbus::Transport> device_;
    Shown shown_;
};

// A request as a person reads it: "write multiple registers (16), register 2, count 2: 86a0
// 0001", "write single coil (5), coil 16: on", "mask write register (22), register 0: and
// ff00, or 0001".
std::string requestText(const modbus::Pdu& request);
// The request's frame in hex, as the route carries it: on RTU the unit id, the PDU and the
// CRC; on TCP the header before the unit id and the PDU, with the transaction id, given only
// when a request is sent, as "xx xx".
std::string frameText(const modbus::Pdu& request, bool rtu, uint8_t unit);

// Puts in state.rix a link of the window's route over a DryRunTransport, opened; each write
// goes to `shown` as requestText and frameText. ZO_OK, or the status of finding the route or
// of opening it, whose reason is on standard error.
ZoStatus connectDryRun(
    exchange::FormState& state,
    std::function<void(const std::string& request, const std::string& frame)> shown);

}  // namespace cli
