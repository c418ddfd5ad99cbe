#pragma once
// Durable writes by group commit. A write changes the memory at once and is handed here with
// the values it replaced; it is acknowledged only once a flush of the memory file has covered
// it. One flush covers every write applied before it, from any thread, so writes that arrive
// while a flush runs share the next one instead of each waiting for its own.
//
// A client that waits for each reply sends its next write only after the flush that covered
// its last one; were the next flush started by the first such write to arrive, the others
// would arrive while it ran and wait for yet another, and the writers would settle into
// groups that take turns, each waiting two flushes a write. So a flush first waits, briefly,
// for as many writes as the last flush covered.
//
// A flush that fails refuses every write not yet durable: the memory and the file are put
// back as they were after the last acknowledged write, and every reply that depends on a
// refused write must become an exception, reads included: a read that may have seen a
// refused value is refused as well, so no client ever sees a value the device did not keep.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "device/core/memory_file.h"

namespace device {

class GroupCommit {
public:
    // How long a flush takes is told by this clock; a test gives one of its own, so that
    // what it checks does not depend on how fast the machine is.
    using Clock = std::chrono::steady_clock::time_point (*)();

    // The memory is registers[0, count), guarded by memoryLock; it must already hold the
    // file's image.
    GroupCommit(std::unique_ptr<MemoryFile> file, uint16_t* registers, std::size_t count,
                std::mutex& memoryLock, Clock clock = std::chrono::steady_clock::now);
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Tickets: 0 stands for "nothing that is not yet durable".
    //
    // With the memory lock held. False once the file could not even be put back after a
    // failed flush: its content is then unknown, and every write must be refused at once.
    bool writable() const { return !damaged_.load(std::memory_order_relaxed); }
    // With the memory lock held, right after a write changed registers [first, first +
    // count); old holds their values before it. Returns the ticket the write's reply waits
    // for.
    uint64_t applied(std::size_t first, std::size_t count, const uint16_t* old);
    // With the memory lock held, for a read of registers [first, first + count): the ticket
    // of the newest write among them that is not yet durable.
    uint64_t observed(std::size_t first, std::size_t count) const;
    // Without the memory lock. Returns true once every write up to ticket is durable; false
    // when the write of that ticket (or one it depends on) was refused and rolled back.
    bool durableThrough(uint64_t ticket);
    // Without the memory lock: whether the write of that ticket was refused. A caller that
    // collects the replies of a turn asks this for each of them when durableThrough() of the
    // turn's largest ticket said false: another thread's failed flush may have refused an
    // earlier write of the turn while a later one is durable.
    bool refused(uint64_t ticket) const;

    // Called after a failed flush once the refused writes are undone, on the thread whose
    // flush failed, with no lock held: the memory changed back without any request changing
    // it, and whoever shows it must look again. Set before any thread writes.
    void onUndo(std::function<void()> undone) { undone_ = std::move(undone); }

private:
    struct Undo {
        uint64_t ticket;
        std::size_t first, count;
        std::size_t oldAt;  // where its values before are in oldValues_
    };

    struct Run {
        std::size_t first, count;
    };

    void gather();
    void collect(const std::vector<Undo>& records);
    void writeCollected();
    void flush();
    void rollBack(const MemoryFileError& cause);
    void putBack(const MemoryFileError& cause);  // takes the memory lock

    std::unique_ptr<MemoryFile> file_;
    uint16_t* registers_;
    std::mutex& memoryLock_;
    Clock clock_;

    // Under memoryLock_.
    uint64_t lastTicket_ = 0;
    std::vector<uint64_t> ticketOf_;  // per register: its newest write not yet durable, or 0
    std::vector<Undo> undo_;          // writes not yet durable, oldest first
    std::vector<uint16_t> oldValues_;

    // Every ticket up to this one is decided: durable, or refused.
    std::atomic<uint64_t> decided_{0};
    std::atomic<bool> damaged_{false};
    std::atomic<bool> anyRefused_{false};

    std::atomic<bool> flushing_{false};      // one flush at a time; its leader owns the scratch
    std::atomic<uint64_t> flushesEnded_{0};  // what waiters sleep on
    std::vector<Run> toWrite_;
    std::vector<uint8_t> bytes_;

    // The leader's wait for the writers of the last flush (gather()). The tickets given so
    // far, and the one a gathering leader waits for (0: none), are atomics the appliers
    // check without the leader's lock.
    std::atomic<uint64_t> appliedThrough_{0};
    std::atomic<uint64_t> gatherFor_{0};
    std::mutex gatherLock_;
    std::condition_variable gathered_;
    uint64_t lastGroup_ = 0;                    // writes the last flush covered; the leader's
    std::chrono::nanoseconds lastFlushTime_{};  // how long it took; the leader's

    mutable std::mutex refusedLock_;
    std::vector<std::pair<uint64_t, uint64_t>> refused_;  // closed ranges of refused tickets

    std::function<void()> undone_;
};

}  // namespace device
