#include "device/core/group_commit.h"

#include <algorithm>
#include <string>

#include "device/core/request_log.h"

namespace device {

GroupCommit::GroupCommit(std::unique_ptr<MemoryFile> file, uint16_t* registers, std::size_t count,
                         std::mutex& memoryLock, Clock clock)
    : file_(std::move(file)),
      registers_(registers),
      memoryLock_(memoryLock),
      clock_(clock),
      ticketOf_(count, 0) {}

uint64_t GroupCommit::applied(std::size_t first, std::size_t count, const uint16_t* old) {
    // A write that changed nothing needs no flush of its own, but its reply must not overtake
    // an earlier write of the same values that is still waiting for one.
    if (std::equal(old, old + count, registers_ + first)) return observed(first, count);
    uint64_t ticket = ++lastTicket_;
    undo_.push_back(Undo{ticket, first, count, oldValues_.size()});
    oldValues_.insert(oldValues_.end(), old, old + count);
    std::fill(ticketOf_.begin() + static_cast<long>(first),
              ticketOf_.begin() + static_cast<long>(first + count), ticket);
    // Both sides store, then load (sequentially consistent): either the gathering leader
    // sees this ticket, or this sees the leader waiting and wakes it.
    appliedThrough_.store(ticket);
    const uint64_t awaited = gatherFor_.load();
    if (awaited != 0 && ticket >= awaited) {
        std::lock_guard gather(gatherLock_);
        gathered_.notify_one();
    }
    return ticket;
}

uint64_t GroupCommit::observed(std::size_t first, std::size_t count) const {
    if (undo_.empty()) return 0;
    auto begin = ticketOf_.begin() + static_cast<long>(first);
    return *std::max_element(begin, begin + static_cast<long>(count));
}

bool GroupCommit::refused(uint64_t ticket) const {
    if (!anyRefused_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(refusedLock_);
    for (auto [from, to] : refused_)
        if (ticket >= from && ticket <= to) return true;
    return false;
}

// The registers the records changed, merged into runs, and their present values as the file
// holds them (byte 0 of a register is its low-order byte). Memory lock held.
void GroupCommit::collect(const std::vector<Undo>& records) {
    toWrite_.clear();
    for (const Undo& u : records) toWrite_.push_back(Run{u.first, u.count});
    std::sort(toWrite_.begin(), toWrite_.end(),
              [](const Run& a, const Run& b) { return a.first < b.first; });
    std::size_t merged = 0;
    for (const Run& r : toWrite_) {
        if (merged > 0 && r.first <= toWrite_[merged - 1].first + toWrite_[merged - 1].count) {
            Run& last = toWrite_[merged - 1];
            last.count = std::max(last.first + last.count, r.first + r.count) - last.first;
        } else {
            toWrite_[merged++] = r;
        }
    }
    toWrite_.resize(merged);
    bytes_.clear();
    for (const Run& r : toWrite_)
        for (std::size_t i = r.first; i < r.first + r.count; ++i) {
            bytes_.push_back(static_cast<uint8_t>(registers_[i] & 0xFF));
            bytes_.push_back(static_cast<uint8_t>(registers_[i] >> 8));
        }
}

void GroupCommit::writeCollected() {
    std::size_t at = 0;
    for (const Run& r : toWrite_) {
        file_->write(2 * r.first, bytes_.data() + at, 2 * r.count);
        at += 2 * r.count;
    }
    file_->flush();
}

bool GroupCommit::durableThrough(uint64_t ticket) {
    if (ticket == 0) return true;
    // Whoever finds no flush running starts one for everyone; the others sleep until a flush
    // ends, all woken at once, and either find their ticket decided or start the next one.
    // (A lock that each waiter takes in turn would hand the flush over one thread at a time,
    // each finding it had nothing left to do.)
    for (;;) {
        // Read before trying to lead: a flush that ends after this is seen by wait() below.
        const uint64_t ended = flushesEnded_.load(std::memory_order_acquire);
        if (ticket <= decided_.load(std::memory_order_acquire)) return !refused(ticket);
        bool idle = false;
        if (flushing_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
            if (ticket > decided_.load(std::memory_order_acquire)) flush();
            flushing_.store(false, std::memory_order_release);
            flushesEnded_.fetch_add(1, std::memory_order_acq_rel);
            flushesEnded_.notify_all();
            continue;
        }
        flushesEnded_.wait(ended, std::memory_order_acquire);
    }
}

// The leader waits for as many writes as the last flush covered, at most half as long as
// that flush took: a writer that does not come back within it costs the others less than the
// whole flush they would otherwise wait for. A single writer never waits here.
void GroupCommit::gather() {
    if (lastGroup_ < 2) return;
    const uint64_t want = decided_.load(std::memory_order_acquire) + lastGroup_;
    if (appliedThrough_.load() >= want) return;
    std::unique_lock lock(gatherLock_);
    gatherFor_.store(want);
    gathered_.wait_for(lock, lastFlushTime_ / 2, [&] { return appliedThrough_.load() >= want; });
    gatherFor_.store(0);
}

// The leader's part: every write applied so far made durable, or refused and undone.
void GroupCommit::flush() {
    gather();
    const uint64_t before = decided_.load(std::memory_order_acquire);
    const auto started = clock_();
    uint64_t target;
    {
        std::lock_guard memory(memoryLock_);
        target = lastTicket_;
        collect(undo_);
    }
    try {
        writeCollected();
    } catch (const MemoryFileError& e) {
        lastGroup_ = 0;
        rollBack(e);
        return;
    }
    lastGroup_ = target - before;
    lastFlushTime_ = clock_() - started;
    {
        std::lock_guard memory(memoryLock_);
        auto durable = std::find_if(undo_.begin(), undo_.end(),
                                    [&](const Undo& u) { return u.ticket > target; });
        for (auto u = undo_.begin(); u != durable; ++u)
            for (std::size_t r = u->first; r < u->first + u->count; ++r)
                if (ticketOf_[r] <= target) ticketOf_[r] = 0;
        std::size_t keptFrom = durable == undo_.end() ? oldValues_.size() : durable->oldAt;
        undo_.erase(undo_.begin(), durable);
        oldValues_.erase(oldValues_.begin(), oldValues_.begin() + static_cast<long>(keptFrom));
        for (Undo& u : undo_) u.oldAt -= keptFrom;
    }
    decided_.store(target, std::memory_order_release);
}

void GroupCommit::rollBack(const MemoryFileError& cause) {
    putBack(cause);
    if (undone_) undone_();
}

void GroupCommit::putBack(const MemoryFileError& cause) {
    std::lock_guard memory(memoryLock_);
    for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
        std::copy_n(oldValues_.begin() + static_cast<long>(u->oldAt), u->count,
                    registers_ + u->first);
        std::fill_n(ticketOf_.begin() + static_cast<long>(u->first), u->count, 0);
    }
    // The failed flush may have left any of those ranges on disk in any state: write them
    // again as they were last acknowledged.
    collect(undo_);
    try {
        writeCollected();
        logLine(std::string(cause.what()) +
                "; the writes not yet acknowledged are refused, memory and file are as after "
                "the last acknowledged write");
    } catch (const MemoryFileError& again) {
        damaged_.store(true, std::memory_order_relaxed);
        logLine(std::string(cause.what()) + "; putting the file back failed as well (" +
                again.what() +
                "): it may hold writes that were never acknowledged, and every write is "
                "refused from now on");
    }
    {
        std::lock_guard lock(refusedLock_);
        refused_.emplace_back(decided_.load(std::memory_order_relaxed) + 1, lastTicket_);
    }
    anyRefused_.store(true, std::memory_order_release);
    undo_.clear();
    oldValues_.clear();
    decided_.store(lastTicket_, std::memory_order_release);
}

}  // namespace device
