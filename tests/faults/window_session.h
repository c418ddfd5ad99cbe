#pragma once
// The real window connected through the real component to a device on 127.0.0.1, with its boxes
// recorded instead of shown, and a second client that looks at the device's memory directly.
#include <modbus/modbus.h>

#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "routes_file.h"
#include "support.h"

namespace faultstest {

class WindowSession {
public:
    // The window's fixed address and port routed to 127.0.0.1:tcpPort.
    WindowSession(int tcpPort, int timeoutMs)
        : routes_(testsupport::routeLine(tcpPort, timeoutMs, "0.0.0.0.0.0", 801)),
          form_(std::make_unique<TForm1>(&dialogs, 1.0)) {}

    apptest::RecordingDialogs dialogs;

    QLineEdit* edit(int n) const {
        auto* e = form_->findChild<QLineEdit*>(QStringLiteral("Edit%1").arg(n));
        if (!e) throw std::runtime_error("no Edit" + std::to_string(n));
        return e;
    }
    void setTexts(const std::array<QString, 6>& texts) const {
        for (int i = 0; i < 6; ++i) edit(i + 1)->setText(texts[size_t(i)]);
    }
    std::array<QString, 6> texts() const {
        std::array<QString, 6> out;
        for (int i = 0; i < 6; ++i) out[size_t(i)] = edit(i + 1)->text();
        return out;
    }
    // Presses Read or Write the way a user does; the milliseconds until the handler returned.
    long long clickRead() const { return click(QStringLiteral("Button1")); }
    long long clickWrite() const { return click(QStringLiteral("Button2")); }
    void forget() {
        dialogs.messages.clear();
        dialogs.errors.clear();
    }

private:
    long long click(const QString& name) const {
        auto* button = form_->findChild<QPushButton*>(name);
        if (!button) throw std::runtime_error("no button " + name.toStdString());
        auto start = std::chrono::steady_clock::now();
        button->click();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    testsupport::RoutesFile routes_;
    std::unique_ptr<TForm1> form_;
};

// A plain libmodbus client of the simulator: the memory image as bytes, past the component.
class DeviceMemory {
public:
    explicit DeviceMemory(int port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        if (!ctx_) throw std::runtime_error("modbus_new_tcp failed");
        modbus_set_response_timeout(ctx_, 2, 0);
        if (modbus_connect(ctx_) != 0) {
            modbus_free(ctx_);
            throw std::runtime_error("cannot connect to the simulator");
        }
    }
    ~DeviceMemory() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    DeviceMemory(const DeviceMemory&) = delete;
    DeviceMemory& operator=(const DeviceMemory&) = delete;

    // Bytes [0, 2 * registers): byte o is the low byte of register o / 2 when o is even.
    std::vector<uint8_t> read(int registers) {
        std::vector<uint16_t> regs(static_cast<size_t>(registers));
        for (int first = 0; first < registers; first += 125) {
            int n = std::min(125, registers - first);
            if (modbus_read_registers(ctx_, first, n, regs.data() + first) != n)
                throw std::runtime_error(std::string("read failed: ") + modbus_strerror(errno));
        }
        std::vector<uint8_t> bytes;
        for (uint16_t r : regs) {
            bytes.push_back(uint8_t(r & 0xFF));
            bytes.push_back(uint8_t(r >> 8));
        }
        return bytes;
    }
    void write(const std::vector<uint8_t>& bytes) {
        std::vector<uint16_t> regs(bytes.size() / 2);
        for (size_t i = 0; i < regs.size(); ++i)
            regs[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        for (size_t first = 0; first < regs.size(); first += 123) {
            int n = int(std::min<size_t>(123, regs.size() - first));
            if (modbus_write_registers(ctx_, int(first), n, regs.data() + first) != n)
                throw std::runtime_error(std::string("write failed: ") + modbus_strerror(errno));
        }
    }

private:
    modbus_t* ctx_;
};

}  // namespace faultstest
