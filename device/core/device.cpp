#include "device/core/device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "modbus/byte_image.h"
#include "modbus/codes.h"
#include "modbus/tcp_frame.h"
#include "modbus/words.h"

namespace device {

namespace {

constexpr char kServerIdText[] = "zorix-device";  // what function 17 reports after the run flag

using modbus::putWord;

unsigned word(const uint8_t* p) { return modbus::getWord(p); }

// The PDU length a request of this function must have, given its first bytes; -1 when the
// function is not served, -2 when the PDU is too short to tell.
long expectedPduLength(const uint8_t* pdu, std::size_t length) {
    namespace f = modbus::function;
    switch (pdu[0]) {
    case f::kReadCoils:
    case f::kReadDiscreteInputs:
    case f::kReadHoldingRegisters:
    case f::kReadInputRegisters:
    case f::kWriteSingleCoil:
    case f::kWriteSingleRegister: return 5;
    case f::kMaskWriteRegister: return 7;
    case f::kReportServerId: return 1;
    case f::kWriteMultipleCoils:
    case f::kWriteMultipleRegisters: return length >= 6 ? 6 + pdu[5] : -2;
    case f::kReadWriteRegisters: return length >= 10 ? 10 + pdu[9] : -2;
    // Of the encapsulated interfaces only device identification is served.
    case f::kEncapsulatedInterface:
        return length < 2 ? -2 : pdu[1] == f::kMeiDeviceIdentification ? 4 : -1;
    default: return -1;
    }
}

// The exception answer. A function code of 0x80 or more already has the exception bit set and
// keeps it: adding 0x80 would wrap it into a code a client could take for a success.
std::size_t exceptionReply(uint8_t function, int code, uint8_t* out, RequestSummary& summary) {
    out[0] = static_cast<uint8_t>(function | modbus::function::kExceptionFlag);
    out[1] = static_cast<uint8_t>(code);
    summary.exception = static_cast<uint8_t>(code);
    return 2;
}

// Big-endian register values, as the wire carries them.
void putRegisters(uint8_t* out, const uint16_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) putWord(out + 2 * i, values[i]);
}

// The objects of basic device identification (function 43/14), by object id.
constexpr const char* kIdentification[] = {"zorix", "zorix-device", ZORIX_VERSION};
constexpr uint8_t kLastObject = 2;
// Basic identification, read as a stream or one object at a time.
constexpr uint8_t kConformity = 0x81;
constexpr uint8_t kIndividualAccess = 4;

}  // namespace

Device::Device(int unit, std::size_t registers, std::unique_ptr<MemoryFile> file)
    : unit_(static_cast<unsigned>(unit)), registers_(registers) {
    if (registers_ < 1 || registers_ > 65536)
        throw std::invalid_argument("register count out of range");
    memory_.assign(registers_, 0);
    if (file) {
        auto image = file->load();
        if (image.size() != 2 * registers_)
            throw MemoryFileError("memory file " + file->path() + " does not match the size");
        for (std::size_t r = 0; r < registers_; ++r)
            memory_[r] = static_cast<uint16_t>(image[2 * r] | (image[2 * r + 1] << 8));
        commit_ = std::make_unique<GroupCommit>(std::move(file), memory_.data(), registers_, lock_);
    }
}

std::optional<std::vector<uint8_t>> Device::readBytes(std::size_t offset, std::size_t count) {
    if (offset > 2 * registers_ || count > 2 * registers_ - offset)
        throw std::out_of_range("bytes beyond the memory");
    std::vector<uint8_t> bytes(count);
    if (count == 0) return bytes;
    const std::size_t first = offset / 2, last = (offset + count - 1) / 2;
    uint64_t ticket = 0;
    {
        std::lock_guard guard(lock_);
        modbus::registersToBytes(memory_.data(), 0, static_cast<int32_t>(offset),
                                 static_cast<int32_t>(count), bytes.data());
        if (commit_) ticket = commit_->observed(first, last - first + 1);
    }
    if (ticket != 0 && !commit(ticket) && refused(ticket)) return std::nullopt;
    return bytes;
}

bool Device::writeBytes(std::size_t offset, const uint8_t* bytes, std::size_t count) {
    if (offset > 2 * registers_ || count > 2 * registers_ - offset || count > kMaxWriteBytes)
        throw std::out_of_range("bytes beyond the memory");
    if (count == 0) return true;
    const std::size_t first = offset / 2, last = (offset + count - 1) / 2;
    RequestSummary s;
    {
        std::lock_guard guard(lock_);
        // The registers as the wire carries them, with the bytes of the range put in.
        uint8_t values[kMaxWriteBytes + 2];
        for (std::size_t r = first; r <= last; ++r) putWord(values + 2 * (r - first), memory_[r]);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = offset + i - 2 * first;  // little-endian byte of the image
            values[at ^ 1] = bytes[i];                      // its place in the big-endian word
        }
        if (!writeLocked(first, last - first + 1, values, s)) return false;
    }
    return s.ticket == 0 || commit(s.ticket) || !refused(s.ticket);
}

std::size_t Device::handle(const uint8_t* frame, std::size_t length, uint8_t* out,
                           RequestSummary* summary) {
    constexpr std::size_t kMbap = modbus::tcp::kHeaderBytes;  // through the unit identifier
    if (length < kMbap + 1 || length > modbus::tcp::kMaxFrameBytes) return 0;
    RequestSummary local;
    RequestSummary& s = summary ? *summary : local;
    s.unit = frame[kMbap - 1];
    std::size_t pduLength;
    if (serves(s.unit)) {
        pduLength = handlePdu(frame + kMbap, length - kMbap, out + kMbap, &s);
    } else {
        s.function = frame[kMbap];
        pduLength =
            exceptionReply(frame[kMbap], modbus::exception::kGatewayTargetFailed, out + kMbap, s);
    }
    modbus::tcp::writeHeader(out, modbus::tcp::readHeader(frame).transaction, s.unit, pduLength);
    return kMbap + pduLength;
}

std::size_t Device::handlePdu(const uint8_t* pdu, std::size_t length, uint8_t* out,
                              RequestSummary* summary) {
    RequestSummary local;
    RequestSummary& s = summary ? *summary : local;
    s.function = pdu[0];
    s.first = s.count = 0;
    s.exception = 0;
    s.ticket = 0;
    const long expected = length ? expectedPduLength(pdu, length) : -1;
    if (expected == -1) return exceptionReply(pdu[0], modbus::exception::kIllegalFunction, out, s);
    // Values are read where the function says they are; a request whose length disagrees
    // would have them read past its end.
    if (expected < 0 || static_cast<std::size_t>(expected) != length)
        return exceptionReply(pdu[0], modbus::exception::kIllegalDataValue, out, s);
    return answer(pdu, length, out, s);
}

std::size_t Device::handlePduAndCommit(const uint8_t* pdu, std::size_t length, uint8_t* out,
                                       RequestSummary* summary) {
    RequestSummary local;
    RequestSummary& s = summary ? *summary : local;
    const std::size_t replyLength = handlePdu(pdu, length, out, &s);
    if (s.ticket != 0 && !commit(s.ticket) && refused(s.ticket))
        return exceptionReply(pdu[0], modbus::exception::kServerDeviceFailure, out, s);
    return replyLength;
}

std::size_t Device::answer(const uint8_t* pdu, std::size_t length, uint8_t* out,
                           RequestSummary& s) {
    const uint8_t function = pdu[0];
    auto inMemory = [this](std::size_t first, std::size_t count) {
        return first + count <= registers_;
    };
    switch (function) {
    case modbus::function::kReadCoils:
    case modbus::function::kReadDiscreteInputs: return readBits(pdu, out, s);
    case modbus::function::kWriteSingleCoil:
    case modbus::function::kWriteMultipleCoils: return writeBits(pdu, out, s);
    case modbus::function::kEncapsulatedInterface: return identify(pdu, out, s);
    case modbus::function::kReadHoldingRegisters:
    case modbus::function::kReadInputRegisters: {
        const std::size_t first = word(pdu + 1), count = word(pdu + 3);
        s.first = static_cast<uint16_t>(first);
        s.count = static_cast<uint16_t>(count);
        if (count < 1 || count > modbus::kMaxReadRegisters)
            return exceptionReply(function, modbus::exception::kIllegalDataValue, out, s);
        if (!inMemory(first, count))
            return exceptionReply(function, modbus::exception::kIllegalDataAddress, out, s);
        out[0] = function;
        out[1] = static_cast<uint8_t>(2 * count);
        std::lock_guard guard(lock_);
        readLocked(first, count, out + 2, s);
        return 2 + 2 * count;
    }
    case modbus::function::kWriteSingleRegister:
    case modbus::function::kMaskWriteRegister: {
        const std::size_t address = word(pdu + 1);
        s.first = static_cast<uint16_t>(address);
        s.count = 1;
        if (!inMemory(address, 1))
            return exceptionReply(function, modbus::exception::kIllegalDataAddress, out, s);
        {
            std::lock_guard guard(lock_);
            uint8_t value[2];
            if (function == modbus::function::kWriteSingleRegister) {
                std::memcpy(value, pdu + 3, 2);
            } else {
                const unsigned andMask = word(pdu + 3), orMask = word(pdu + 5);
                putWord(value, (memory_[address] & andMask) | (orMask & ~andMask));
            }
            if (!writeLocked(address, 1, value, s))
                return exceptionReply(function, modbus::exception::kServerDeviceFailure, out, s);
        }
        std::memcpy(out, pdu, length);  // the confirmation echoes the request
        return length;
    }
    case modbus::function::kWriteMultipleRegisters: {
        const std::size_t first = word(pdu + 1), count = word(pdu + 3);
        s.first = static_cast<uint16_t>(first);
        s.count = static_cast<uint16_t>(count);
        if (count < 1 || count > modbus::kMaxWriteRegisters || pdu[5] != 2 * count)
            return exceptionReply(function, modbus::exception::kIllegalDataValue, out, s);
        if (!inMemory(first, count))
            return exceptionReply(function, modbus::exception::kIllegalDataAddress, out, s);
        {
            std::lock_guard guard(lock_);
            if (!writeLocked(first, count, pdu + 6, s))
                return exceptionReply(function, modbus::exception::kServerDeviceFailure, out, s);
        }
        std::memcpy(out, pdu, 5);  // function, address, quantity
        return 5;
    }
    case modbus::function::kReadWriteRegisters: {
        const std::size_t readFirst = word(pdu + 1), readCount = word(pdu + 3);
        const std::size_t writeFirst = word(pdu + 5), writeCount = word(pdu + 7);
        s.first = static_cast<uint16_t>(readFirst);
        s.count = static_cast<uint16_t>(readCount);
        if (writeCount < 1 || writeCount > modbus::kMaxWriteReadWrite || readCount < 1 ||
            readCount > modbus::kMaxWriteReadRead || pdu[9] != 2 * writeCount)
            return exceptionReply(function, modbus::exception::kIllegalDataValue, out, s);
        if (!inMemory(readFirst, readCount) || !inMemory(writeFirst, writeCount))
            return exceptionReply(function, modbus::exception::kIllegalDataAddress, out, s);
        {
            std::lock_guard guard(lock_);
            if (!writeLocked(writeFirst, writeCount, pdu + 10, s))
                return exceptionReply(function, modbus::exception::kServerDeviceFailure, out, s);
            readLocked(readFirst, readCount, out + 2, s);  // after the write
        }
        out[0] = function;
        out[1] = static_cast<uint8_t>(2 * readCount);
        return 2 + 2 * readCount;
    }
    case modbus::function::kReportServerId: {
        constexpr std::size_t kTextLength = sizeof kServerIdText - 1;
        out[0] = function;
        out[1] = static_cast<uint8_t>(2 + kTextLength);
        out[2] = static_cast<uint8_t>(unit_);
        out[3] = 0xFF;  // run indicator: on
        std::memcpy(out + 4, kServerIdText, kTextLength);
        return 4 + kTextLength;
    }
    default: return exceptionReply(function, modbus::exception::kIllegalFunction, out, s);
    }
}

// Functions 1 and 2: coils and discrete inputs are the same bits of the memory image.
std::size_t Device::readBits(const uint8_t* pdu, uint8_t* out, RequestSummary& s) {
    const std::size_t first = word(pdu + 1), count = word(pdu + 3);
    s.first = static_cast<uint16_t>(first);
    s.count = static_cast<uint16_t>(count);
    if (count < 1 || count > modbus::kMaxReadBits)
        return exceptionReply(pdu[0], modbus::exception::kIllegalDataValue, out, s);
    if (first + count > bits())
        return exceptionReply(pdu[0], modbus::exception::kIllegalDataAddress, out, s);
    const std::size_t bytes = (count + 7) / 8;
    out[0] = pdu[0];
    out[1] = static_cast<uint8_t>(bytes);
    std::memset(out + 2, 0, bytes);
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t bit = first + i;
        if ((memory_[bit / 16] >> (bit % 16)) & 1)
            out[2 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    observeLocked(first / 16, (first + count - 1) / 16 - first / 16 + 1, s);
    return 2 + bytes;
}

// Functions 5 and 15: the registers holding the coils are written whole, with the other bits
// as they were, so the write is one write of registers for the file and for every reader.
std::size_t Device::writeBits(const uint8_t* pdu, uint8_t* out, RequestSummary& s) {
    const uint8_t function = pdu[0];
    const bool single = function == modbus::function::kWriteSingleCoil;
    const std::size_t first = word(pdu + 1);
    const std::size_t count = single ? 1 : word(pdu + 3);
    s.first = static_cast<uint16_t>(first);
    s.count = static_cast<uint16_t>(count);
    if (single) {
        const unsigned value = word(pdu + 3);
        if (value != modbus::kCoilOn && value != modbus::kCoilOff)
            return exceptionReply(function, modbus::exception::kIllegalDataValue, out, s);
    } else if (count < 1 || count > modbus::kMaxWriteBits || pdu[5] != (count + 7) / 8) {
        return exceptionReply(function, modbus::exception::kIllegalDataValue, out, s);
    }
    if (first + count > bits())
        return exceptionReply(function, modbus::exception::kIllegalDataAddress, out, s);
    auto bitOf = [&](std::size_t i) {
        return single ? pdu[3] != 0 : ((pdu[6 + i / 8] >> (i % 8)) & 1) != 0;
    };
    const std::size_t firstReg = first / 16, regs = (first + count - 1) / 16 - firstReg + 1;
    {
        std::lock_guard guard(lock_);
        uint16_t words[modbus::kMaxWriteBits / 16 + 2];
        std::memcpy(words, memory_.data() + firstReg, 2 * regs);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t bit = first + i - 16 * firstReg;
            const auto mask = static_cast<uint16_t>(1u << (bit % 16));
            words[bit / 16] =
                static_cast<uint16_t>(bitOf(i) ? words[bit / 16] | mask : words[bit / 16] & ~mask);
        }
        uint8_t values[sizeof words];
        putRegisters(values, words, regs);
        if (!writeLocked(firstReg, regs, values, s))
            return exceptionReply(function, modbus::exception::kServerDeviceFailure, out, s);
    }
    std::memcpy(out, pdu, 5);  // function, address, value or quantity
    return 5;
}

// Function 43/14, basic device identification: a stream of the objects from the one asked
// for (from the first when there is no such object), or one object.
std::size_t Device::identify(const uint8_t* pdu, uint8_t* out, RequestSummary& s) {
    const uint8_t code = pdu[2], object = pdu[3];
    if (code < 1 || code > kIndividualAccess)
        return exceptionReply(pdu[0], modbus::exception::kIllegalDataValue, out, s);
    if (code == kIndividualAccess && object > kLastObject)
        return exceptionReply(pdu[0], modbus::exception::kIllegalDataAddress, out, s);
    const uint8_t from = object > kLastObject ? 0 : object;
    const uint8_t to = code == kIndividualAccess ? object : kLastObject;
    std::size_t at = 0;
    out[at++] = pdu[0];
    out[at++] = pdu[1];
    out[at++] = code;
    out[at++] = kConformity;
    out[at++] = 0;  // no more follows
    out[at++] = 0;  // next object: none
    out[at++] = static_cast<uint8_t>(to - from + 1);
    for (uint8_t id = from; id <= to; ++id) {
        const std::size_t length = std::strlen(kIdentification[id]);
        out[at++] = id;
        out[at++] = static_cast<uint8_t>(length);
        std::memcpy(out + at, kIdentification[id], length);
        at += length;
    }
    return at;
}

// Under the lock: registers [first, first + count) take the big-endian values, and the
// reply waits for the commit of the file (its ticket in summary). False when the write is
// refused at once: the file has been damaged by an earlier failure, so nothing is kept.
bool Device::writeLocked(std::size_t first, std::size_t count, const uint8_t* values,
                         RequestSummary& summary) {
    if (commit_ && !commit_->writable()) return false;
    uint16_t before[kMaxWriteBytes / 2 + 1];
    std::memcpy(before, memory_.data() + first, 2 * count);
    for (std::size_t i = 0; i < count; ++i)
        memory_[first + i] = static_cast<uint16_t>(word(values + 2 * i));
    if (commit_) summary.ticket = std::max(summary.ticket, commit_->applied(first, count, before));
    return true;
}

// Under the lock: registers [first, first + count) into out; a value not yet durable makes
// the reply wait for it as well, so no client sees a value the device may not keep.
void Device::readLocked(std::size_t first, std::size_t count, uint8_t* out,
                        RequestSummary& summary) {
    putRegisters(out, memory_.data() + first, count);
    observeLocked(first, count, summary);
}

// Under the lock: a read of registers [first, first + count) waits for what it saw.
void Device::observeLocked(std::size_t first, std::size_t count, RequestSummary& summary) {
    if (commit_) summary.ticket = std::max(summary.ticket, commit_->observed(first, count));
}

}  // namespace device
