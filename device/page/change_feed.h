#pragma once
// Tells the page's live streams that the memory changed. The serving threads call changed()
// after every write; with nobody waiting that is two atomic operations, so a page that is not
// open, or one between two of its updates, costs the requests nothing more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace device {

class ChangeFeed {
public:
    void changed();
    // Returns the version once it differs from `seen`, or when the timeout passes or stop()
    // was called (then it may still equal `seen`).
    uint64_t waitPast(uint64_t seen, std::chrono::milliseconds timeout);
    uint64_t version() const { return version_.load(); }
    // Wakes every waiter for good: the page is shutting down.
    void stop();
    bool stopped() const { return stopped_.load(); }

private:
    std::atomic<uint64_t> version_{1};
    std::atomic<int> waiters_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

}  // namespace device
