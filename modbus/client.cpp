/*
 * Carries out register and coil operations as Modbus requests, following the device's dialect for
 * pauses, request sizes and write functions. Each operation builds its requests and passes them to
 * transact, which opens the connection when needed and decides on repeats, while exchangeOnce
 * sends one request and checks its answer. They share the deadline set by beginCall, which
 * therefore comes first in a call. The count of openings ties a remembered refusal to the
 * connection it came on.
 */
#include "modbus/client.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace modbus {
namespace {

using std::chrono::milliseconds;

// How long a device that said "busy" is left alone before it is asked again.
constexpr milliseconds kBusyWait{20};
// The requests of a call whose pauses are added to its time limit.
constexpr int kPausedRequests = 16;

// Exceptions by which a device says it does not take function 22 here.
bool refusesMaskWrite(const Reply& r) {
    // Busy lies outside this range, so a device still busy at the deadline does not send
    // writeMasked to its fallback.
    return r.exception && r.code >= exception::kIllegalFunction &&
           r.code <= exception::kServerDeviceFailure;
}

}  // namespace

void Client::beginCall(Deadline deadline) {
    deadline_ = deadline;
    extended_ = milliseconds(0);
}

milliseconds Client::pauseAllowance() const {
    const milliseconds each =
        dialect_.pause + (dialect_.reconnectEach ? dialect_.connectPause : milliseconds(0));
    // With a pause of 10 ms, a connect pause of 50 ms and a reconnect for each request, this is 50
    // + 16 * 60 = 1010 ms.
    return dialect_.connectPause + kPausedRequests * each;
}

void Client::pauseFor(milliseconds pause) {
    if (pause <= milliseconds(0)) return;
    std::this_thread::sleep_for(pause);
    // The pause is slept in full, but the deadline moves only by what the allowance has left: with
    // 1000 of 1010 ms used, a pause of 50 ms adds 10.
    const milliseconds added = std::min(pause, pauseAllowance() - extended_);
    deadline_ += added;
    extended_ += added;
}

Outcome Client::open() {
    // Counted before the attempt, so a failed opening also ends what was remembered for the
    // earlier connection.
    ++openings_;
    Outcome o = transport_->open(deadline_);
    if (o.ok()) pauseFor(dialect_.connectPause);
    return o;
}

Reply Client::exchangeOnce(const Pdu& request, Pdu& answer) {
    if (lastAnswer_ && dialect_.pause > milliseconds(0)) {
        // Time since the last exchange ended counts towards the pause: 4 ms after it, a pause of
        // 10 ms leaves 6. Rounding up keeps the request from going out early.
        const auto wait = *lastAnswer_ + dialect_.pause - Clock::now();
        if (wait > Clock::duration::zero()) pauseFor(std::chrono::ceil<milliseconds>(wait));
    }
    // The time ran out with nothing sent, so even a write cannot have taken effect.
    if (Clock::now() >= deadline_) return {{Failure::TimedOut, nullptr, 0, true}};
    const Outcome o = transport_->exchange(request, answer, deadline_);
    lastAnswer_ = Clock::now();
    if (dialect_.reconnectEach) transport_->close();
    if (!o.ok()) return {o};
    const AnswerCheck check = checkAnswer(request, answer);
    if (check.verdict == AnswerCheck::Mismatch) {
        // More of a stray answer may still be on its way; closing keeps it from being read as the
        // answer to the next request.
        transport_->close();
        return {{Failure::Mismatch, check.mismatch}};
    }
    return {{}, check.verdict == AnswerCheck::Exception, check.exception};
}

Reply Client::transact(const Pdu& request, Pdu& answer) {
    const bool write = isWrite(request.function());
    bool repeated = false;
    while (true) {
        if (!transport_->isOpen()) {
            if (Outcome o = open(); !o.ok()) return {o, false, 0, repeated};
        }
        Reply r = exchangeOnce(request, answer);
        // Busy is an answer, so writes are asked again too, without using up the one repeat. This
        // wait does not extend the deadline.
        if (r.exception && r.code == exception::kServerDeviceBusy) {
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) return r;
            std::this_thread::sleep_for(std::min<Clock::duration>(kBusyWait, left));
            if (Clock::now() >= deadline_) return r;
            continue;
        }
        const Outcome& o = r.outcome;
        // A write lost after sending may already have been carried out, so it is repeated only
        // when it never left.
        const bool mayRepeat = !write || o.unsent;
        if (o.failure == Failure::Lost && !repeated && mayRepeat) {
            repeated = true;
            continue;
        }
        r.write = write;
        r.maybeApplied = write && !o.ok() && !o.unsent;
        return r;
    }
}

Reply Client::readRegisters(uint8_t function, int first, int count, uint16_t* out, int* upToZero) {
    Pdu answer;
    const int most = std::min(dialect_.maxRegisters, kMaxReadRegisters);
    for (RegisterRange piece : splitRange({first, count}, most)) {
        Reply r = transact(readRequest(function, piece.first, piece.count), answer);
        // Pieces read before the failure are already in `out`.
        if (!r.answered()) return r;
        uint16_t* got = out + (piece.first - first);
        answerRegisters(answer, got);
        // With `upToZero`, reading stops after the first piece that has a zero byte in either half
        // of a register. For 129 registers in pieces of 125, a zero in the first leaves 125 there
        // and the last 4 are not requested.
        if (!upToZero) continue;
        *upToZero = piece.first + piece.count - first;
        if (std::any_of(got, got + piece.count,
                        [](uint16_t v) { return (v & 0xFF00) == 0 || (v & 0x00FF) == 0; }))
            break;
    }
    return {};
}

Reply Client::writeRegisters(int first, int count, const uint16_t* values) {
    const int most =
        dialect_.writes == Writes::Single ? 1 : std::min(dialect_.maxRegisters, kMaxWriteRegisters);
    std::vector<RegisterRange> pieces = splitRange({first, count}, most);
    // Pieces A, B, C go out as C, A, B, so an end beyond the device's memory is refused before the
    // rest is written. `count` must be at least 1, as there has to be a last piece.
    std::rotate(pieces.begin(), pieces.end() - 1, pieces.end());  // the end first
    Pdu answer;
    for (const RegisterRange& piece : pieces) {
        const uint16_t* v = values + (piece.first - first);
        const Pdu request = dialect_.writes == Writes::Single
                                ? writeRegisterRequest(piece.first, *v)
                                : writeRegistersRequest(piece.first, piece.count, v);
        Reply r = transact(request, answer);
        if (!r.answered()) {
            // The pieces answered so far, in sending order: if B fails after C and A, these are C
            // and A. The index comes from the address of `piece`, which must stay a reference into
            // `pieces`.
            r.written.assign(pieces.begin(), pieces.begin() + (&piece - pieces.data()));
            return r;
        }
    }
    return {};
}

Reply Client::writeMasked(int reg, Masks masks) {
    Pdu answer;
    // A refusal holds for the connection it came on: a new one may lead to another device.
    if (dialect_.maskWrite && !maskWriteUnanswered_ && maskWriteRefusedOn_ != openings_) {
        Reply r = transact(maskWriteRequest(reg, masks.andMask, masks.orMask), answer);
        // Only its own silence: not a read before it unanswered, nor a connection that died.
        if (r.outcome.failure == Failure::TimedOut && !r.outcome.unsent) {
            // Unlike a refusal, this is not tied to one connection. The timeout itself is returned
            // without falling back, since the device may still have applied the masks.
            maskWriteUnanswered_ = true;
            r.maskWriteUnanswered = true;
        }
        if (!refusesMaskWrite(r)) return r;
        maskWriteRefusedOn_ = openings_;
    }
    // Not atomic: a change to this register by someone else in between is lost.
    uint16_t current = 0;
    if (Reply r = readRegisters(function::kReadHoldingRegisters, reg, 1, &current); !r.answered())
        return r;
    const uint16_t value = applyMasks(current, masks);
    return writeRegisters(reg, 1, &value);
}

Reply Client::readBits(uint8_t function, int first, int count, uint16_t* out) {
    Pdu answer;
    // Sent as one request without splitting, so `count` must fit a single answer. `out` is filled
    // only when the device answered.
    Reply r = transact(readRequest(function, first, count), answer);
    if (r.answered())
        for (int i = 0; i < count; ++i) out[i] = answerBit(answer, i);
    return r;
}

Reply Client::writeCoil(int address, bool on) {
    Pdu answer;
    const uint8_t bits = on ? 1 : 0;
    const Pdu multiple = writeCoilsRequest(address, 1, &bits);
    if (dialect_.writes == Writes::Multiple) return transact(multiple, answer);
    // Function 15 of some devices writes whole bytes: the coil's seven neighbours with it.
    if (dialect_.writes == Writes::Single || singleCoilRefusedOn_ != openings_) {
        Reply r = transact(writeCoilRequest(address, on), answer);
        const bool refused = r.exception && r.code == exception::kIllegalFunction;
        // Only an illegal function leads on to function 15; other exceptions, such as a bad
        // address, go back to the caller.
        if (dialect_.writes == Writes::Single || !refused) return r;
        singleCoilRefusedOn_ = openings_;
    }
    return transact(multiple, answer);
}

}  // namespace modbus
