#include "device/page/change_feed.h"

namespace device {

void ChangeFeed::changed() {
    version_.fetch_add(1);
    // A waiter counts itself under the mutex before it looks at the version: either it sees
    // this change, or it is counted here and the notify below reaches it once it sleeps.
    if (waiters_.load() == 0) return;
    { std::lock_guard<std::mutex> hold(mutex_); }
    wake_.notify_all();
}

uint64_t ChangeFeed::waitPast(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    waiters_.fetch_add(1);
    wake_.wait_for(hold, timeout, [&] { return version_.load() != seen || stopped_.load(); });
    waiters_.fetch_sub(1);
    return version_.load();
}

void ChangeFeed::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_.store(true);
    }
    wake_.notify_all();
}

}  // namespace device
