#include "modbus/client.h"

#include <cstring>
#include <vector>

#include "modbus/byte_image.h"

namespace modbus {

Outcome Client::open(Deadline deadline) {
    ++openings_;
    return transport_->open(deadline);
}

Reply Client::transact(const Pdu& request, Pdu& answer, Deadline deadline) {
    if (!transport_->isOpen()) {
        if (Outcome o = open(deadline); !o.ok()) return {o};
    }
    for (int attempt = 0;; ++attempt) {
        if (Clock::now() >= deadline) return {{Failure::TimedOut}};
        const Outcome o = transport_->exchange(request, answer, deadline);
        if (o.ok()) {
            const AnswerCheck check = checkAnswer(request, answer);
            if (check.verdict == AnswerCheck::Mismatch) {
                transport_->close();
                return {{Failure::Mismatch, check.mismatch}};
            }
            return {{}, check.verdict == AnswerCheck::Exception, check.exception};
        }
        if (o.failure != Failure::Lost || attempt > 0) return {o};
        if (Outcome reopened = open(deadline); !reopened.ok()) return {reopened, false, 0, true};
    }
}

Reply Client::readBytes(int32_t offset, int32_t length, uint8_t* out, Deadline deadline) {
    if (length == 0) return {};
    const RegisterRange covering = coveringRegisters(offset, length);
    std::vector<uint16_t> regs(static_cast<size_t>(covering.count));
    Pdu answer;
    for (RegisterRange piece : splitRange(covering, kMaxReadRegisters)) {
        Reply r = transact(readRegistersRequest(piece.first, piece.count), answer, deadline);
        if (!r.answered()) return r;
        answerRegisters(answer, regs.data() + (piece.first - covering.first));
    }
    registersToBytes(regs.data(), covering.first, offset, length, out);
    return {};
}

Reply Client::writeByte(int reg, bool highByte, uint8_t value, Deadline deadline) {
    const Masks masks = byteMasks(highByte, value);
    Pdu answer;
    // A refusal holds for the connection it came on: a new one may lead to another device.
    if (maskWriteRefusedOn_ != openings_) {
        Reply r = transact(maskWriteRequest(reg, masks.andMask, masks.orMask), answer, deadline);
        if (!r.exception || r.code != exception::kIllegalFunction) return r;
        maskWriteRefusedOn_ = openings_;
    }
    // Not atomic: a write to the other byte of this register by someone else in between is lost.
    Reply r = transact(readRegistersRequest(reg, 1), answer, deadline);
    if (!r.answered()) return r;
    uint16_t current = 0;
    answerRegisters(answer, &current);
    return transact(writeRegisterRequest(reg, applyMasks(current, masks)), answer, deadline);
}

Reply Client::writeBytes(int32_t offset, int32_t length, const uint8_t* data, Deadline deadline) {
    const WritePlan plan = planWrite(offset, length);
    if (plan.leading) {
        Reply r = writeByte(plan.leading->reg, true, data[plan.leading->dataIndex], deadline);
        if (!r.answered()) return r;
    }
    uint16_t regs[kMaxWriteRegisters];
    Pdu answer;
    for (RegisterRange piece : plan.whole) {
        const int firstReg = plan.whole.front().first;
        bytesToRegisters(data + plan.wholeDataIndex + 2 * (piece.first - firstReg), piece.count,
                         regs);
        Reply r = transact(writeRegistersRequest(piece.first, piece.count, regs), answer, deadline);
        if (!r.answered()) return r;
    }
    if (plan.trailing)
        return writeByte(plan.trailing->reg, false, data[plan.trailing->dataIndex], deadline);
    return {};
}

std::string outcomeText(const Outcome& o, int timeoutMs) {
    auto withError = [&](std::string text) {
        if (o.error != 0) text += std::string(" (") + std::strerror(o.error) + ")";
        return text;
    };
    switch (o.failure) {
    case Failure::None: return "no failure";
    case Failure::TimedOut: return "timed out after " + std::to_string(timeoutMs) + " ms";
    case Failure::Lost: return withError("connection lost");
    case Failure::Refused: return "connection refused";
    case Failure::NotResolved:
        return std::string("name not resolved") +
               (o.detail ? std::string(" (") + o.detail + ")" : "");
    case Failure::Unreachable:
        return withError(o.detail ? std::string("cannot connect: ") + o.detail : "cannot connect");
    case Failure::Mismatch:
        return std::string("answer did not match") +
               (o.detail ? std::string(" (") + o.detail + ")" : "");
    case Failure::OutOfMemory: return "out of memory";
    }
    return "unknown failure";
}

}  // namespace modbus
