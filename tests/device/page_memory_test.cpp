// The simulator's own memory as its page reads it, while clients write it: a read holds every
// write entirely or not at all, as every Modbus reader's does, and a write the memory file
// refuses after the page was told of it is shown undone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/core/device.h"
#include "device/page/change_feed.h"
#include "device/page/device_access.h"
#include "device/page/page_server.h"
#include "device/page/page_state.h"
#include "device/watchers.h"
#include "tests/device/faulty_disk.h"
#include "tests/device/modbus_client.h"
#include "tests/support/socket_io.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> writeRegisters(uint16_t first, uint16_t count, uint16_t value) {
    std::vector<uint8_t> pdu{0x10,           uint8_t(first >> 8),
                             uint8_t(first), uint8_t(count >> 8),
                             uint8_t(count), uint8_t(2 * count)};
    for (uint16_t i = 0; i < count; ++i) {
        pdu.push_back(uint8_t(value >> 8));
        pdu.push_back(uint8_t(value));
    }
    return pdu;
}

uint16_t registerIn(const std::vector<uint8_t>& bytes, std::size_t reg) {
    return uint16_t(bytes[2 * reg] | bytes[2 * reg + 1] << 8);
}

// Requests of at most 125 registers would cut the page's 512 bytes after registers 124 and
// 249; each write here spans one of those places.
TEST(PageMemory, AReadHoldsEveryWriteOfSeveralRegistersEntirelyOrNotAtAll) {
    struct Span {
        uint16_t first, count;
    };
    constexpr Span spans[] = {{120, 10}, {245, 10}};
    constexpr int kMinReads = 2000;
    constexpr int kMinChanges = 200;  // reads that found a span changed since the last read
    constexpr int kMaxReads = 1000000;

    device::Device device(1, 4096);
    device::ChangeFeed feed;
    device::MemoryAccess memory(device, feed);
    std::atomic<bool> done{false};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        uint8_t reply[device::Device::kMaxPduLength];
        for (uint16_t value = 1; !done.load(); ++value) {
            for (const Span& s : spans) {
                const auto pdu = writeRegisters(s.first, s.count, value);
                EXPECT_EQ(device.handlePduAndCommit(pdu.data(), pdu.size(), reply), 5u);
            }
            ++writes;
        }
    });
    while (writes.load() == 0) std::this_thread::yield();

    int reads = 0, changes = 0, torn = 0;
    std::string firstTorn;
    std::vector<uint16_t> last(std::size(spans), 0);
    for (; reads < kMinReads || changes < kMinChanges; ++reads) {
        if (reads == kMaxReads) break;
        const std::vector<uint8_t> bytes = memory.read(0, device::kPageBytes);
        for (std::size_t k = 0; k < std::size(spans); ++k) {
            const Span& s = spans[k];
            const uint16_t head = registerIn(bytes, s.first);
            for (std::size_t r = s.first; r < s.first + s.count; ++r) {
                if (registerIn(bytes, r) == head) continue;
                if (torn++ == 0)
                    firstTorn = "register " + std::to_string(r) + " holds " +
                                std::to_string(registerIn(bytes, r)) + ", register " +
                                std::to_string(s.first) + " " + std::to_string(head);
                break;
            }
            if (head != last[k]) ++changes;
            last[k] = head;
        }
    }
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "reads that held part of a write, of " << reads
                       << "; first: " << firstTorn;
    EXPECT_GE(changes, kMinChanges) << "the writes hardly ever landed while the page read";
}

// The port of a page's url.
uint16_t portOf(const device::PageServer& page) {
    return static_cast<uint16_t>(std::stoi(page.url().substr(page.url().rfind(':') + 1)));
}

// The page on 127.0.0.1 and its live stream, read on a thread of its own over HTTP/1.0 (no
// chunks to take apart); the stream ends with the page.
class LivePage {
public:
    LivePage(device::MemoryAccess& memory, std::size_t size, device::ChangeFeed& changes)
        : page_(std::make_unique<device::PageServer>(memory, size, changes, "127.0.0.1", 0)),
          fd_(testsupport::connectLoopback(portOf(*page_))),
          reader_([this] { read(); }) {}
    ~LivePage() {
        page_.reset();
        reader_.join();
        ::close(fd_);
    }

    // The next update's JSON, or nothing when none comes within `bound`.
    std::optional<std::string> next(std::chrono::milliseconds bound) {
        std::unique_lock hold(lock_);
        if (!arrived_.wait_for(hold, bound, [&] { return !updates_.empty(); })) return {};
        std::string update = std::move(updates_.front());
        updates_.pop_front();
        return update;
    }

private:
    void read() {
        const std::string request =
            "GET /events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(portOf(*page_)) +
            "\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
        for (;;) {
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard hold(lock_);
            pending_.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
                const std::string event = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                if (const auto at = event.find("data: "); at != std::string::npos)
                    updates_.push_back(event.substr(at + 6));
            }
            arrived_.notify_all();
        }
    }

    std::unique_ptr<device::PageServer> page_;
    int fd_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::string pending_;
    std::deque<std::string> updates_;
    std::thread reader_;
};

uint64_t versionOf(const std::string& update) {
    const std::string key = "\"version\":";
    return std::stoull(update.substr(update.find(key) + key.size()));
}

std::string bytesOf(const std::string& update) {
    const std::string key = "\"bytes\":\"";
    const auto from = update.find(key) + key.size();
    return update.substr(from, update.find('"', from) - from);
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// The page is told of a write as it is answered, before it is durable; the flush that fails
// then undoes it. Whichever thread leads that flush (the page's own read, which waits for
// the write it saw, or the writer's commit), the page goes on to show the memory as it is.
TEST(PageMemory, AWriteRefusedAfterThePageWasToldOfItIsShownUndone) {
    constexpr std::size_t kRegisters = 4096;
    // Not a speed target: how long a page may stay silent before it is taken for stuck.
    constexpr auto kSilence = 10s;
    const struct {
        const char* name;
        bool writerCommits;
    } cases[] = {{"the page's read leads the failing flush", false},
                 {"the writer's commit leads the failing flush", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        devicetest::FaultyDisk disk;
        device::Device device(
            1, kRegisters,
            std::make_unique<device::MemoryFile>(dir.file("memory.bin"), 2 * kRegisters, disk));
        device::ChangeFeed changes;
        device::MemoryAccess memory(device, changes);
        device::Watchers watchers(device::LogLevel::Off, &changes);
        LivePage page(memory, 2 * kRegisters, changes);

        // Answered and announced as the serving threads do it, the commit left to the caller.
        auto answer = [&](const std::vector<uint8_t>& pdu) {
            device::RequestSummary summary;
            uint8_t reply[device::Device::kMaxPduLength];
            EXPECT_EQ(device.handlePdu(pdu.data(), pdu.size(), reply, &summary), 5u);
            watchers.lineRequest("a test", summary);
            return summary.ticket;
        };
        // The first update at or after `version` that shows `bytes`.
        auto shows = [&](uint64_t version, const std::string& bytes) {
            std::string last = "(no update at all)";
            while (const auto update = page.next(kSilence)) {
                if (versionOf(*update) >= version && bytesOf(*update) == bytes) return true;
                last = *update;
            }
            ADD_FAILURE() << "the page's last update: " << last;
            return false;
        };

        std::vector<uint8_t> kept(device::kPageBytes, 0);
        ASSERT_TRUE(device.commit(answer(writeRegisters(0, 2, 0x1234))));
        kept[0] = kept[2] = 0x34;
        kept[1] = kept[3] = 0x12;
        ASSERT_TRUE(shows(changes.version(), hex(kept)));

        disk.failingFlushes = 1;
        const uint64_t ticket = answer(writeRegisters(0, 2, 0xBEEF));
        const uint64_t told = changes.version();
        if (c.writerCommits) {
            EXPECT_FALSE(device.commit(ticket));
        }
        EXPECT_TRUE(shows(told, hex(kept)));
        EXPECT_FALSE(device.commit(ticket));
        EXPECT_TRUE(device.refused(ticket));
        EXPECT_EQ(memory.read(0, device::kPageBytes), kept);
    }
}

// A write from the page is answered only once it is durable: while the disk holds the flush
// no answer comes, and once the flush is done the file holds what the answer acknowledges.
TEST(PageMemory, AWriteIsAnsweredOnlyOnceItIsDurable) {
    testsupport::TempDir dir;
    const std::string path = dir.file("memory.bin");
    devicetest::FaultyDisk disk;
    device::Device device(1, 512, std::make_unique<device::MemoryFile>(path, 1024, disk));
    device::ChangeFeed changes;
    device::MemoryAccess memory(device, changes);
    device::PageServer page(memory, 1024, changes, "127.0.0.1", 0);
    const std::string own = "127.0.0.1:" + std::to_string(portOf(page));

    disk.holdFlushes = true;
    const int fd = testsupport::connectLoopback(portOf(page));
    const std::string request = "POST /slots/INT HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" +
                                own + "\r\nConnection: close\r\nContent-Length: 4\r\n\r\n1234";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    for (int i = 0; i < 5000 && disk.flushes == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(disk.flushes.load(), 0) << "the write never reached the disk";
    EXPECT_FALSE(testsupport::readable(fd, 200)) << "answered before the write was durable";
    disk.holdFlushes = false;

    std::string answer;
    while (testsupport::readable(fd, 2000)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    const std::vector<uint8_t> file = devicetest::readFile(path);
    ASSERT_EQ(file.size(), 1024u);
    EXPECT_EQ(file[2] | file[3] << 8, 1234);
}

}  // namespace
