/*
 * Turns reads and writes of byte ranges into Modbus requests, sent one after another over a
 * PduChannel. A read fetches the registers that cover the range and cuts the bytes out of them. A
 * write sends a lone byte at either end as a mask write and the whole registers between as
 * multiple-register writes. Each request goes through one exchange(), which turns exceptions and
 * mismatched answers into errors. A transfer of several requests is not atomic: when one fails,
 * the earlier ones have already taken effect.
 */
#include "memory_requests.h"

#include "component/memory_map.h"
#include "modbus_names.h"

namespace device {
namespace {

// Modbus sends the high byte first: 0x1234 goes out as 0x12, 0x34.
void putWord(Pdu& pdu, unsigned value) {
    pdu.push_back(static_cast<uint8_t>(value >> 8));
    pdu.push_back(static_cast<uint8_t>(value & 0xFF));
}

class RequestMemory final : public MemoryAccess {
public:
    RequestMemory(std::unique_ptr<PduChannel> channel, std::string where)
        : channel_(std::move(channel)), where_(std::move(where)) {}

    std::vector<uint8_t> read(std::size_t offset, std::size_t count) override {
        check(offset, count);
        const auto o = static_cast<int32_t>(offset), n = static_cast<int32_t>(count);
        // The range may begin or end inside a register: 4 bytes from offset 3 lie in registers 1
        // to 3, so three registers are fetched.
        const zolink::RegisterRange covering = zolink::coveringRegisters(o, n);
        std::vector<uint16_t> regs;
        regs.reserve(std::size_t(covering.count));
        for (zolink::RegisterRange piece :
             zolink::splitRange(covering, zolink::kMaxReadRegisters)) {
            Pdu request{3};
            putWord(request, unsigned(piece.first));
            putWord(request, unsigned(piece.count));
            Pdu reply = exchange(request, offset, count);
            // The reply holds the function code, a byte count and two bytes per register: 3
            // registers make 8 bytes with a count of 6. The loop below indexes the reply relying
            // on this check.
            if (reply.size() != 2 + 2 * std::size_t(piece.count) || reply[1] != 2 * piece.count)
                throw std::runtime_error(where_ + ": a read answered with the wrong length");
            for (int r = 0; r < piece.count; ++r)
                regs.push_back(static_cast<uint16_t>(reply[2 + 2 * r] << 8 | reply[3 + 2 * r]));
        }
        std::vector<uint8_t> bytes(count);
        zolink::registersToBytes(regs.data(), covering.first, o, n, bytes.data());
        return bytes;
    }

    void write(std::size_t offset, const std::vector<uint8_t>& bytes) override {
        check(offset, bytes.size());
        // For 4 bytes at offset 3, byte 3 goes alone, bytes 4 and 5 as register 2, and byte 6
        // alone.
        const zolink::WritePlan plan =
            zolink::planWrite(static_cast<int32_t>(offset), static_cast<int32_t>(bytes.size()));
        auto writeByte = [&](const zolink::HalfRegister& half) {
            const zolink::Masks m = zolink::byteMasks(half.highByte, bytes[half.dataIndex]);
            // Function 22 applies the masks on the device, so the register's other byte is kept
            // without reading it first, and another client's change to it is not overwritten.
            Pdu request{22};
            putWord(request, unsigned(half.reg));
            putWord(request, m.andMask);
            putWord(request, m.orMask);
            exchange(request, offset, bytes.size());
        };
        if (plan.leading) writeByte(*plan.leading);
        if (!plan.whole.empty()) {
            std::vector<uint16_t> regs(zolink::kMaxWriteRegisters);
            const int firstReg = plan.whole.front().first;
            for (zolink::RegisterRange piece : plan.whole) {
                // A piece's data lies two bytes per register past the first whole one: a piece
                // starting 100 registers on begins 200 bytes further.
                zolink::bytesToRegisters(
                    bytes.data() + plan.wholeDataIndex + 2 * (piece.first - firstReg), piece.count,
                    regs.data());
                Pdu request{16};
                putWord(request, unsigned(piece.first));
                putWord(request, unsigned(piece.count));
                request.push_back(static_cast<uint8_t>(2 * piece.count));
                for (int r = 0; r < piece.count; ++r) putWord(request, regs[std::size_t(r)]);
                exchange(request, offset, bytes.size());
            }
        }
        if (plan.trailing) writeByte(*plan.trailing);
    }

private:
    std::string range(std::size_t offset, std::size_t count) const {
        return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + count - 1);
    }

    void check(std::size_t offset, std::size_t count) const {
        // The count is limited before its cast to int32_t. An empty range is refused too, so
        // read() and write() go on with at least one byte.
        if (count == 0 || count > 0x7FFFFFFF ||
            zolink::checkByteRange(static_cast<int32_t>(offset), static_cast<int32_t>(count)) < 0)
            throw BeyondMemory(range(offset, count) + " lie beyond any Modbus device's memory");
    }

    // offset and count are those of the caller's whole range, not of this piece, and serve only
    // the error message.
    Pdu exchange(const Pdu& request, std::size_t offset, std::size_t count) {
        Pdu reply = channel_->exchange(request);
        // An exception is the function code with its high bit set, then a code: a refused function
        // 3 comes back as 0x83, 2. Code 2, illegal data address, becomes BeyondMemory so that
        // callers can tell it from other failures.
        if (reply.size() == 2 && reply[0] == (request[0] | 0x80)) {
            if (reply[1] == 2)
                throw BeyondMemory(range(offset, count) + " lie beyond the memory of " + where_);
            throw std::runtime_error(where_ + ": " + functionName(request[0]) +
                                     " answered with "
                                     "exception " +
                                     std::to_string(reply[1]) + " (" + exceptionName(reply[1]) +
                                     ")");
        }
        if (reply.empty() || reply[0] != request[0])
            throw std::runtime_error(where_ + ": " + functionName(request[0]) +
                                     " got an answer to another request");
        return reply;
    }

    std::unique_ptr<PduChannel> channel_;
    std::string where_;
};

}  // namespace

std::unique_ptr<MemoryAccess> requestMemory(std::unique_ptr<PduChannel> channel,
                                            std::string where) {
    return std::make_unique<RequestMemory>(std::move(channel), std::move(where));
}

}  // namespace device
