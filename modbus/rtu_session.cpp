/*
 * Sorts the bytes that come back after a request into its answer, its echo, late answers to
 * earlier requests and bytes that make no frame. A caller exchanges the read ahead() asks for,
 * calls start(), sends the frame and feeds take() until it returns Answer or Mismatch, or reports
 * unanswered(). Inside, take() fills buffer_, scan() cuts whole frames off its head and
 * frameIsAnswer() judges them. missing_, pastUnknown_ and echo_ carry over to the next request.
 */
#include "modbus/rtu_session.h"

#include <algorithm>
#include <cstring>

#include "modbus/words.h"

namespace modbus {
namespace {

bool isAnswer(const Pdu& request, const Pdu& answer) {
    return checkAnswer(request, answer).verdict == AnswerCheck::Answer;
}

// The answer `request` gets when all goes well, its data zero where only the device knows it;
// none when its size is the answer's own.
std::optional<Pdu> modelAnswer(const Pdu& request) {
    const size_t size = expectedAnswerSize(request);
    if (size == 0) return std::nullopt;
    Pdu model;
    model.size = size;
    if (size <= request.size) {  // a confirmation echoes the request's first bytes
        std::copy(request.bytes.begin(), request.bytes.begin() + size, model.bytes.begin());
        if (isAnswer(request, model)) return model;
    }
    // A read of one register can get here too: its answer has 4 bytes and its request 5, so the
    // copy was tried first, but an address byte stood where the count 2 belongs.
    model.bytes.fill(0);  // data behind a byte count
    model.bytes[0] = request.function();
    model.bytes[1] = static_cast<uint8_t>(size - 2);
    if (isAnswer(request, model)) return model;
    return std::nullopt;
}

}  // namespace

// Without a model the answer's shape is unknown, so the request counts as one that could be
// confused, and ahead() puts a read before it when an answer is missing.
bool RtuSession::distinct(const Pdu& request) const {
    const std::optional<Pdu> model = modelAnswer(request);
    if (!model) return false;
    return std::none_of(missing_.begin(), missing_.end(), [&](const Pdu& m) {
        return checkAnswer(m, *model).verdict != AnswerCheck::Mismatch;
    });
}

std::optional<Pdu> RtuSession::ahead(const Pdu& request) const {
    const bool echoUnknown = echo_ == Echo::Unknown && isAnswer(request, request);
    if (!pastUnknown_ && !echoUnknown && (missing_.empty() || distinct(request)))
        return std::nullopt;
    // A register the request names, which the device most likely has.
    const int first = request.size >= 3 ? getWord(&request.bytes[1]) : 0;
    const std::optional<Pdu> model = modelAnswer(request);
    // A read of n registers is answered with 2 + 2n bytes, so another count gives another shape:
    // with a read of one register missing, count 1 is refused and count 2 goes out.
    for (int count = 1; count <= kMaxReadRegisters; ++count) {
        Pdu read = readRegistersRequest(std::min(first, 0x10000 - count), count);
        // After it the request's answer must not be taken for the read's own.
        if (pastUnknown_ && model && checkAnswer(read, *model).verdict != AnswerCheck::Mismatch)
            continue;
        if (distinct(read) || missing_.empty()) return read;
    }
    return readRegistersRequest(0, 1);  // unreachable: kMaxMissing is far below the counts
}

size_t RtuSession::start(const Pdu& request, uint8_t* frame) {
    request_ = request;
    sentSize_ = rtu::encode(unit_, request, sent_);
    std::copy(sent_, sent_ + sentSize_, frame);
    echoSeen_ = false;
    copyIsAnswer_ = isAnswer(request, request);
    have_ = 0;
    traced_ = 0;
    mismatch_ = nullptr;
    registersAnswered_ = -1;
    badCrc_ = false;
    return sentSize_;
}

void RtuSession::unanswered() {
    missing_.push_back(request_);
    // scan() has room for kMaxMissing sizes besides two of its own; a longer list would write past
    // its array.
    if (missing_.size() > kMaxMissing) missing_.erase(missing_.begin());
    if (have_ > traced_) trace(Trace::Seen::Incomplete, buffer_ + traced_, have_ - traced_);
    have_ = 0;
    traced_ = 0;
}

void RtuSession::trace(Trace::Seen seen, const uint8_t* bytes, size_t size) {
    if (!trace_) return;
    traceStray();
    trace_->frame(*endpoint_, Trace::Framing::Rtu, seen, bytes, size);
}

void RtuSession::traceStray() {
    if (!trace_ || strays_ == 0) return;
    trace_->frame(*endpoint_, Trace::Framing::Rtu, Trace::Seen::Stray, stray_, strays_);
    strays_ = 0;
}

bool RtuSession::frameIsAnswer(size_t size, Pdu& answer, Step& step) {
    const uint8_t* f = buffer_;
    const bool copy = size == sentSize_ && std::memcmp(f, sent_, size) == 0;
    // The first copy is taken for the echo, a second is judged like other frames. On an echoing
    // line a function 6 write thus comes back twice, echo then answer; on a line known not to
    // echo, its single copy is the answer.
    if (copy && !echoSeen_ && !(copyIsAnswer_ && echo_ == Echo::No)) {
        trace(Trace::Seen::Echo, f, size);
        echoSeen_ = true;
        echo_ = Echo::Yes;
        return false;
    }
    const Pdu pdu = rtu::pduOf(f, size);
    if (f[0] != unit_) {
        trace(Trace::Seen::Answer, f, size);
        mismatch_ = "unit id";
        step = Step::Mismatch;
        return true;
    }
    // Tried before the current request, so a frame that fits both counts as late. With A, B and C
    // missing, a frame that fits B removes A and B and leaves C.
    for (size_t i = 0; i < missing_.size(); ++i) {
        if (checkAnswer(missing_[i], pdu).verdict != AnswerCheck::Mismatch) {
            trace(Trace::Seen::Late, f, size);
            // Answers come in order: those asked before it will not come any more.
            missing_.erase(missing_.begin(), missing_.begin() + static_cast<long>(i) + 1);
            return false;
        }
    }
    const AnswerCheck check = checkAnswer(request_, pdu);
    if (check.verdict == AnswerCheck::Mismatch) {
        if (pastUnknown_) {  // an answer to someone before
            trace(Trace::Seen::Late, f, size);
            return false;
        }
        trace(Trace::Seen::Answer, f, size);
        mismatch_ = check.mismatch;
        // A shorter but well-formed register answer: 10 asked and a count byte of 8 make 10 bytes
        // instead of 22, which gives 4 registers.
        if (isRegisterRead(request_) && pdu.function() == request_.function() &&
            pdu.size == 2 + size_t{pdu.bytes[1]} && pdu.bytes[1] % 2 == 0 &&
            pdu.size < expectedAnswerSize(request_))
            registersAnswered_ = pdu.bytes[1] / 2;
        step = Step::Mismatch;
        return true;
    }
    trace(Trace::Seen::Answer, f, size);
    if (echo_ == Echo::Unknown) echo_ = echoSeen_ ? Echo::Yes : Echo::No;
    missing_.clear();
    // The read's own answer may still be due, so it goes into the list just cleared, and ahead()
    // may ask for one more read of another shape.
    if (pastUnknown_) {
        pastUnknown_ = false;
        missing_.push_back(request_);  // what came may have been the earlier answer
    }
    answer = pdu;
    step = Step::Answer;
    return true;
}

RtuSession::Step RtuSession::scan(Pdu& answer) {
    while (have_ > 0) {
        bool pending = false;
        size_t answerCrcWrong = 0;  // the size of the answer's frame, its CRC wrong
        size_t sizes[2 + kMaxMissing];
        size_t count = 0;
        // The start of an echo is enough: with 3 of 8 bytes in, the size 8 exceeds have_ and sets
        // pending, so the bytes are kept.
        if (!echoSeen_ && std::memcmp(buffer_, sent_, std::min(have_, sentSize_)) == 0)
            sizes[count++] = sentSize_;
        const size_t answerAt = count;
        sizes[count++] = rtu::answerSize(request_, buffer_, have_);
        for (const Pdu& m : missing_) sizes[count++] = rtu::answerSize(m, buffer_, have_);
        size_t whole = 0;
        for (size_t i = 0; i < count && whole == 0; ++i) {
            const size_t s = sizes[i];
            if (s == rtu::kNeedMore) {
                pending = true;
            } else if (s >= rtu::kMinFrameBytes && s <= rtu::kMaxFrameBytes) {
                if (s > have_)
                    pending = true;
                else if (rtu::crcOk(buffer_, s))
                    whole = s;
                else if (i == answerAt && buffer_[0] == unit_)
                    answerCrcWrong = s;  // the answer's unit, function and size
            }
        }
        if (whole > 0) {
            Step step = Step::More;
            const bool done = frameIsAnswer(whole, answer, step);
            drop(whole);
            traced_ = traced_ > whole ? traced_ - whole : 0;
            if (done) return step;
            continue;
        }
        if (pending) break;  // a longer frame, a late answer, may still be whole
        badCrc_ = badCrc_ || answerCrcWrong;
        if (trace_) passOver(answerCrcWrong);
        drop(1);  // no frame begins here
    }
    // One scan passes over at most a bufferful, so flushing here keeps strays_ within stray_.
    traceStray();
    return Step::More;
}

void RtuSession::passOver(size_t crcWrong) {
    // A 9-byte frame with a wrong CRC is traced whole, once; its bytes are then dropped one by one
    // while traced_ counts down from 9, so that none is reported again as a stray.
    if (traced_ == 0 && crcWrong > 0) {
        trace(Trace::Seen::Answer, buffer_, crcWrong);
        traced_ = crcWrong;
    }
    if (traced_ > 0)
        --traced_;
    else
        stray_[strays_++] = buffer_[0];
}

size_t RtuSession::awaited() const noexcept {
    if (have_ == 0) return 0;
    const size_t size = rtu::answerSize(request_, buffer_, have_);
    if (size < rtu::kMinFrameBytes || size > rtu::kMaxFrameBytes || size <= have_) return 0;
    return size - have_;
}

void RtuSession::drop(size_t n) {
    std::memmove(buffer_, buffer_ + n, have_ - n);
    have_ -= n;
}

RtuSession::Step RtuSession::take(const uint8_t* bytes, size_t size, Pdu& answer) {
    while (size > 0) {
        // A frame that scan() waits for by its size is longer than have_ and at most
        // kMaxFrameBytes, half the buffer, so there is room for the next piece.
        const size_t n = std::min(size, sizeof buffer_ - have_);
        std::copy(bytes, bytes + n, buffer_ + have_);
        have_ += n;
        bytes += n;
        size -= n;
        if (Step step = scan(answer); step != Step::More) {
            // What came after the frame that ends the wait was asked for by nobody.
            if (have_ > traced_) trace(Trace::Seen::Stray, buffer_ + traced_, have_ - traced_);
            if (size > 0) trace(Trace::Seen::Stray, bytes, size);
            have_ = 0;
            traced_ = 0;
            return step;
        }
    }
    return Step::More;
}

}  // namespace modbus
