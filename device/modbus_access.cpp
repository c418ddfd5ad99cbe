// A running simulator's memory through libmodbus, cut into requests the way the link
// component cuts them.
#include <errno.h>
#include <modbus/modbus.h>

#include <string>

#include "component/memory_map.h"
#include "memory_access.h"

namespace device {
namespace {

class ModbusAccess final : public MemoryAccess {
public:
    ModbusAccess(const std::string& host, uint16_t port, int unit)
        : where_(host + ":" + std::to_string(port)) {
        ctx_ = modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str());
        if (!ctx_) throw std::runtime_error("cannot connect to " + where_ + ": " + reason());
        modbus_set_response_timeout(ctx_, 2, 0);
        if (modbus_set_slave(ctx_, unit) != 0 || modbus_connect(ctx_) != 0) {
            std::string why = reason();
            modbus_free(ctx_);
            throw std::runtime_error("cannot connect to " + where_ + ": " + why);
        }
    }
    ~ModbusAccess() override {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }

    std::vector<uint8_t> read(std::size_t offset, std::size_t count) override {
        check(offset, count);
        const auto o = static_cast<int32_t>(offset), n = static_cast<int32_t>(count);
        zolink::RegisterRange covering = zolink::coveringRegisters(o, n);
        std::vector<uint16_t> regs(static_cast<std::size_t>(covering.count));
        for (zolink::RegisterRange piece : zolink::splitRange(covering, zolink::kMaxReadRegisters))
            done(modbus_read_registers(ctx_, piece.first, piece.count,
                                       regs.data() + (piece.first - covering.first)),
                 offset, count);
        std::vector<uint8_t> bytes(count);
        zolink::registersToBytes(regs.data(), covering.first, o, n, bytes.data());
        return bytes;
    }

    void write(std::size_t offset, const std::vector<uint8_t>& bytes) override {
        check(offset, bytes.size());
        const zolink::WritePlan plan = zolink::planWrite(static_cast<int32_t>(offset),
                                                         static_cast<int32_t>(bytes.size()));
        auto writeByte = [&](const zolink::HalfRegister& half) {
            zolink::Masks m = zolink::byteMasks(half.highByte, bytes[half.dataIndex]);
            done(modbus_mask_write_register(ctx_, half.reg, m.andMask, m.orMask), offset,
                 bytes.size());
        };
        if (plan.leading) writeByte(*plan.leading);
        if (!plan.whole.empty()) {
            std::vector<uint16_t> regs(zolink::kMaxWriteRegisters);
            const int firstReg = plan.whole.front().first;
            for (zolink::RegisterRange piece : plan.whole) {
                zolink::bytesToRegisters(
                    bytes.data() + plan.wholeDataIndex + 2 * (piece.first - firstReg),
                    piece.count, regs.data());
                done(modbus_write_registers(ctx_, piece.first, piece.count, regs.data()), offset,
                     bytes.size());
            }
        }
        if (plan.trailing) writeByte(*plan.trailing);
    }

private:
    static std::string reason() { return modbus_strerror(errno); }

    static void check(std::size_t offset, std::size_t count) {
        if (zolink::checkByteRange(static_cast<int32_t>(offset), static_cast<int32_t>(count)) < 0 ||
            count > 0x7FFFFFFF)
            throw BeyondMemory("bytes " + std::to_string(offset) + " to " +
                               std::to_string(offset + count - 1) +
                               " lie beyond any Modbus device's memory");
    }

    void done(int rc, std::size_t offset, std::size_t count) {
        if (rc >= 0) return;
        const int err = errno;
        if (err == EMBXILADD)
            throw BeyondMemory("bytes " + std::to_string(offset) + " to " +
                               std::to_string(offset + count - 1) + " lie beyond the memory of " +
                               where_);
        throw std::runtime_error(where_ + ": " + modbus_strerror(err));
    }

    std::string where_;
    modbus_t* ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<MemoryAccess> connectModbus(const std::string& host, uint16_t port, int unit) {
    return std::make_unique<ModbusAccess>(host, port, unit);
}

}  // namespace device
