// The link in a host process that already holds more than 1,100 descriptors: its socket gets a
// number that select() cannot watch (1024 and more), and every call still works.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/component/link_fixture.h"
#include "tests/support/device_process.h"

namespace componenttest {
namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;
constexpr int kHeld = 1100;

// Descriptors on /dev/null held open while it lives.
class HeldDescriptors {
public:
    explicit HeldDescriptors(int n) {
        for (int i = 0; i < n; ++i) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~HeldDescriptors() {
        for (int fd : fds_) close(fd);
    }
    size_t count() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// The highest descriptor of this process that is a socket.
int highestSocket() {
    int highest = -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
            highest = std::max(highest, std::atoi(e->d_name));
    }
    closedir(dir);
    return highest;
}

TEST(Descriptors, ReadsAndWritesWithTheLinkSocketPastDescriptor1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = kHeld + 100;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;
    const rlimit before = limit;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        limit.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    testsupport::DeviceProcess device;
    RoutesFile routes(routeLine(device.port(), 2000));
    {
        HeldDescriptors held(kHeld);
        ASSERT_EQ(held.count(), static_cast<size_t>(kHeld));

        Connection c = connectTo();
        ASSERT_EQ(c.status, ZO_OK);
        ASSERT_GE(highestSocket(), 1024) << "the link's socket did not get a high number";

        const std::vector<uint8_t> data = pattern(300, 0x41);
        // Whole registers in two requests, and an odd start and end (two mask writes).
        EXPECT_EQ(c.rix->Write(G, 100, 300, data.data()), ZO_OK);
        EXPECT_EQ(c.rix->Write(G, 1, 3, data.data()), ZO_OK);
        std::vector<uint8_t> back(300);
        int32_t cb = 0;
        EXPECT_EQ(c.rix->Read(G, 100, 300, &cb, back.data()), ZO_OK);
        EXPECT_EQ(cb, 300);
        EXPECT_EQ(back, data);
        EXPECT_EQ(c.rix->Read(G, 1, 3, &cb, back.data()), ZO_OK);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 3),
                  std::vector<uint8_t>(data.begin(), data.begin() + 3));
        // A reconnect gets a high number again.
        EXPECT_EQ(c.rix->Reconnect(), ZO_OK);
        EXPECT_EQ(c.rix->Read(G, 100, 4, &cb, back.data()), ZO_OK);
    }
    setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace componenttest
