#pragma once
// A device of 65536 registers behind a transport that a test scripts, for the client and the
// link above it: no socket, no timing but the test's own.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "modbus/transport.h"
#include "modbus/words.h"

namespace testsupport {

using namespace modbus;

// A device of 65536 registers behind a transport: it answers functions 3, 6, 16 and 22 from
// its memory, or with exception 1 for 22 when `maskWrite` is off; and functions 1, 5 and 15
// from its coils, with exception 1 for 5 when `writeSingleCoil` is off. With `wholeCoilBytes`
// function 15 writes every coil of the bytes it sends, as some soft PLCs do. A function 16 of
// more than `mostWritten` registers gets exception 3. Each request is
// recorded; `failures` holds outcomes to give instead of the answers after the next `answersFirst`.
class ScriptedTransport final : public Transport {
public:
    std::vector<uint16_t> memory = std::vector<uint16_t>(65536, 0);
    std::vector<Pdu> requests;
    std::deque<Outcome> failures;
    int answersFirst = 0;
    bool maskWrite = true;
    std::vector<bool> coils = std::vector<bool>(65536, false);
    bool writeSingleCoil = true;
    bool wholeCoilBytes = false;
    int mostWritten = kMaxWriteRegisters;
    uint8_t maskWriteRefusal = exception::kIllegalFunction;  // the exception when it is off
    int busy = 0;                                            // answers of exception 6 to give first
    int opens = 0;
    std::vector<Clock::time_point> openedAt, sentAt;

    Outcome open(Deadline) override {
        ++opens;
        openedAt.push_back(Clock::now());
        open_ = true;
        return {};
    }
    void close() noexcept override { open_ = false; }
    bool isOpen() const noexcept override { return open_; }
    const std::string& endpoint() const noexcept override { return endpoint_; }

    Outcome exchange(const Pdu& request, Pdu& answer, Deadline) override {
        requests.push_back(request);
        sentAt.push_back(Clock::now());
        if (!failures.empty() && answersFirst-- <= 0) {
            const Outcome f = failures.front();
            failures.pop_front();
            open_ = false;
            return f;
        }
        if (busy > 0) {
            --busy;
            answer.bytes[0] = request.function() | function::kExceptionFlag;
            answer.bytes[1] = exception::kServerDeviceBusy;
            answer.size = 2;
            return {};
        }
        answer = answerTo(request);
        return {};
    }

private:
    Pdu answerTo(const Pdu& request) {
        const uint8_t* p = request.bytes.data();
        Pdu out;
        out.bytes[0] = p[0];
        switch (p[0]) {
        case function::kReadHoldingRegisters: {
            const int first = getWord(p + 1), count = getWord(p + 3);
            out.bytes[1] = static_cast<uint8_t>(2 * count);
            for (int i = 0; i < count; ++i) putWord(&out.bytes[2 + 2 * i], memory[first + i]);
            out.size = 2 + 2 * static_cast<size_t>(count);
            return out;
        }
        case function::kReadCoils: {
            const int first = getWord(p + 1), count = getWord(p + 3);
            out.bytes[1] = static_cast<uint8_t>((count + 7) / 8);
            std::fill(out.bytes.begin() + 2, out.bytes.begin() + 2 + out.bytes[1], 0);
            for (int i = 0; i < count; ++i)
                if (coils[first + i]) out.bytes[2 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
            out.size = 2 + out.bytes[1];
            return out;
        }
        case function::kWriteSingleCoil:
            if (!writeSingleCoil) {
                out.bytes[0] = p[0] | function::kExceptionFlag;
                out.bytes[1] = exception::kIllegalFunction;
                out.size = 2;
                return out;
            }
            coils[getWord(p + 1)] = p[3] == 0xFF;
            break;
        case function::kWriteMultipleCoils: {
            const int first = getWord(p + 1), count = getWord(p + 3);
            const int written = wholeCoilBytes ? 8 * p[5] : count;
            for (int i = 0; i < written; ++i) coils[first + i] = (p[6 + i / 8] >> (i % 8)) & 1;
            out.size = 5;
            std::copy(p, p + 5, out.bytes.begin());
            return out;
        }
        case function::kWriteSingleRegister: memory[getWord(p + 1)] = getWord(p + 3); break;
        case function::kWriteMultipleRegisters: {
            const int first = getWord(p + 1), count = getWord(p + 3);
            if (count > mostWritten) {
                out.bytes[0] = p[0] | function::kExceptionFlag;
                out.bytes[1] = exception::kIllegalDataValue;
                out.size = 2;
                return out;
            }
            for (int i = 0; i < count; ++i) memory[first + i] = getWord(p + 6 + 2 * i);
            out.size = 5;
            std::copy(p, p + 5, out.bytes.begin());
            return out;
        }
        case function::kMaskWriteRegister: {
            if (!maskWrite) {
                out.bytes[0] = p[0] | function::kExceptionFlag;
                out.bytes[1] = maskWriteRefusal;
                out.size = 2;
                return out;
            }
            const unsigned andMask = getWord(p + 3), orMask = getWord(p + 5);
            uint16_t& r = memory[getWord(p + 1)];
            r = static_cast<uint16_t>((r & andMask) | (orMask & ~andMask));
            break;
        }
        }
        std::copy(p, p + request.size, out.bytes.begin());  // the confirmation echoes
        out.size = request.size;
        return out;
    }

    bool open_ = false;
    std::string endpoint_ = "scripted";
};

// The function codes of the requests sent, in order.
inline std::vector<uint8_t> functionsOf(const std::vector<Pdu>& requests) {
    std::vector<uint8_t> codes;
    for (const Pdu& r : requests) codes.push_back(r.function());
    return codes;
}

}  // namespace testsupport
