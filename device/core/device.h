#pragma once
// The device itself: holding registers over a little-endian memory image, one lock, answering
// Modbus requests; coils, discrete inputs and input registers are views of the same memory. It
// knows no sockets: the TCP workers, the serial line, the page and the fuzz targets reach the same
// memory through the same calls, from any thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "device/core/group_commit.h"
#include "device/core/memory_file.h"
#include "modbus/tcp_frame.h"

namespace device {

// What a request was, for a log; filled only when the caller asks for it.
struct RequestSummary {
    uint8_t unit = 0;
    uint8_t function = 0;
    uint16_t first = 0;  // first register, coil or input (the read part for function 23)
    uint16_t count = 0;
    uint8_t exception = 0;  // 0: answered normally
    // The newest write this answer depends on (it made it, or read what it made); 0 when it
    // depends on nothing that could still be refused. See commit().
    uint64_t ticket = 0;
};

class Device {
public:
    // The most bytes a reply PDU can take (function code included), and a Modbus TCP reply frame.
    static constexpr std::size_t kMaxPduLength = modbus::kMaxPduBytes;
    static constexpr std::size_t kMaxReplyFrameLength = modbus::tcp::kMaxFrameBytes;

    // registers: the memory size in holding registers (1..65536). With a file, the memory is
    // loaded from it, and a write is acknowledged only once it is durable there (group
    // commit: see commit()); a write the file cannot take is refused with exception 4 and
    // leaves memory and file as they were.
    Device(int unit, std::size_t registers, std::unique_ptr<MemoryFile> file = nullptr);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Whether requests to this unit identifier are this device's: its own unit, 0 and 255
    // (a Modbus TCP device answers both as itself).
    bool serves(unsigned unit) const { return unit == unit_ || unit == 0 || unit == 0xFF; }

    // One complete Modbus TCP frame (MBAP header and PDU, as delimited by modbus::tcp::frameLength)
    // in; its reply frame written to out, which has room for kMaxReplyFrameLength bytes.
    // Returns the reply's length, 0 when the frame gets no answer. Thread-safe.
    std::size_t handle(const uint8_t* frame, std::size_t length, uint8_t* out,
                       RequestSummary* summary = nullptr);

    // A bare request PDU (function code first) for this device, whatever framing carried it:
    // the reply PDU written to out (room for kMaxPduLength bytes), its length returned (never
    // 0). The caller has checked serves(unit). Thread-safe: a write is applied under the
    // memory lock, whole; it is on the file only once commit() has returned for its ticket.
    std::size_t handlePdu(const uint8_t* pdu, std::size_t length, uint8_t* out,
                          RequestSummary* summary = nullptr);

    // handlePdu for a caller that answers one request at a time (the serial line):
    // the reply is held back until its write is durable, and is exception 4 when the write
    // was refused. Thread-safe.
    std::size_t handlePduAndCommit(const uint8_t* pdu, std::size_t length, uint8_t* out,
                                   RequestSummary* summary = nullptr);

    // Where a caller releases replies: called with no lock held and the largest
    // ticket among the replies it is about to send, it returns once every write up to that
    // ticket is durable or refused; true when none of them was refused. One flush of the file
    // covers every write before it, from any thread. After false, a reply whose ticket is
    // refused() must not go out as it is: its write was undone (by whichever thread's flush
    // failed), so it becomes exception 4.
    bool commit(uint64_t upTo) { return !commit_ || commit_->durableThrough(upTo); }
    bool refused(uint64_t ticket) const { return commit_ && commit_->refused(ticket); }
    // Called once writes refused by a failed flush are undone, on the thread whose flush
    // failed and with no lock held: the memory changed back although no request changed it.
    // Set before anything is served. Without a memory file nothing is ever undone.
    void onUndo(std::function<void()> undone) {
        if (commit_) commit_->onUndo(std::move(undone));
    }

    std::size_t registers() const { return registers_; }
    // Coils and discrete inputs are views of the memory image: bit n is bit n mod 8 of byte
    // n div 8 (bit n mod 16 of register n div 16), as far as 16-bit addresses reach. Input
    // register n is holding register n.
    std::size_t bits() const { return std::min<std::size_t>(16 * registers_, 65536); }
    // The most bytes one writeBytes() may set: a STRING slot and more.
    static constexpr std::size_t kMaxWriteBytes = 2 * 130;

    // The bytes [offset, offset + count) of the memory's little-endian image, all of them
    // within it, for a caller that shows the memory rather than serve requests (the page).
    // Thread-safe, each one copy or one write under the lock, so it is seen entirely or not
    // at all, however many registers it spans. Like a request, a read returns only once what
    // it copied is durable, and a write once it is durable itself; a read of a write that was
    // refused and undone gives nullopt, and a refused write returns false, keeping nothing.
    std::optional<std::vector<uint8_t>> readBytes(std::size_t offset, std::size_t count);
    bool writeBytes(std::size_t offset, const uint8_t* bytes, std::size_t count);

private:
    std::size_t answer(const uint8_t* pdu, std::size_t length, uint8_t* out,
                       RequestSummary& summary);
    bool writeLocked(std::size_t first, std::size_t count, const uint8_t* values,
                     RequestSummary& summary);
    void readLocked(std::size_t first, std::size_t count, uint8_t* out, RequestSummary& summary);
    void observeLocked(std::size_t first, std::size_t count, RequestSummary& summary);
    std::size_t readBits(const uint8_t* pdu, uint8_t* out, RequestSummary& summary);
    std::size_t writeBits(const uint8_t* pdu, uint8_t* out, RequestSummary& summary);
    std::size_t identify(const uint8_t* pdu, uint8_t* out, RequestSummary& summary);

    const unsigned unit_;
    const std::size_t registers_;
    mutable std::mutex lock_;  // over memory_: held only to copy a range in or out
    std::vector<uint16_t> memory_;
    std::unique_ptr<GroupCommit> commit_;  // only with a memory file
};

}  // namespace device
