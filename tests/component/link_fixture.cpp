#include "link_fixture.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "com/apartment.h"
#include "socket_io.h"

namespace componenttest {

void ComponentEnvironment::SetUp() {
    // The registration the build wrote, unless the caller chose another one.
    setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_REGISTRY, 0);
    ASSERT_TRUE(com::succeeded(com::initializeApartment()));
}

void ComponentEnvironment::TearDown() { com::uninitializeApartment(); }

namespace {
::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ComponentEnvironment);
}  // namespace

NemNetId netIdOf(const char* text) {
    NemNetId id{};
    unsigned v[6] = {};
    if (std::sscanf(text, "%u.%u.%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        throw std::runtime_error("bad net id in test");
    for (int i = 0; i < 6; ++i) id.b[i] = static_cast<uint8_t>(v[i]);
    return id;
}

Connection connectTo(const char* netId, int32_t port) {
    IZoClientPtr client = CoZoClient::Create();
    NemNetId id = netIdOf(netId);
    Connection c;
    c.status = client->Connect(&id, port, c.rix.put());
    return c;
}

namespace {

using testsupport::listenLoopback;
using testsupport::readable;
using testsupport::sendAll;

}  // namespace

int closedPort() {
    int port = 0;
    int fd = listenLoopback(port);
    close(fd);
    return port;
}

FakePeer::FakePeer(Mode mode, std::chrono::milliseconds dripDelay)
    : mode_(mode), dripDelay_(dripDelay) {
    listenFd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
}

FakePeer::~FakePeer() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
}

void FakePeer::run() {
    std::vector<std::thread> clients;
    while (!stop_) {
        if (!readable(listenFd_, 20)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& t : clients) t.join();
}

void FakePeer::serve(int fd) {
    std::vector<uint8_t> in;
    while (!stop_) {
        if (!readable(fd, 20)) continue;
        uint8_t chunk[512];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received_ += static_cast<size_t>(n);
        in.insert(in.end(), chunk, chunk + n);
        // One whole request: the MBAP header says how much follows the first six bytes.
        while (in.size() >= 8) {
            size_t total = 6 + ((in[4] << 8) | in[5]);
            if (in.size() < total) break;
            std::vector<uint8_t> req(in.begin(), in.begin() + static_cast<long>(total));
            in.erase(in.begin(), in.begin() + static_cast<long>(total));
            int count = req.size() >= 12 ? ((req[10] << 8) | req[11]) : 1;
            std::vector<uint8_t> rsp = {req[0], req[1], 0, 0, 0, 0, req[6], req[7],
                                        static_cast<uint8_t>(2 * count)};
            rsp.resize(rsp.size() + 2 * static_cast<size_t>(count), 0x5A);
            size_t length = rsp.size() - 6;
            rsp[4] = static_cast<uint8_t>(length >> 8);
            rsp[5] = static_cast<uint8_t>(length & 0xFF);
            switch (mode_) {
            case Mode::Silent:
                break;
            case Mode::HalfFrame:
                sendAll(fd, rsp.data(), rsp.size() / 2);
                break;
            case Mode::Drip:
                for (size_t i = 0; i < rsp.size() && !stop_; ++i) {
                    sendAll(fd, &rsp[i], 1);
                    std::this_thread::sleep_for(dripDelay_);
                }
                break;
            case Mode::Garbage:
                rsp[1] ^= 0x55;  // another transaction's answer
                sendAll(fd, rsp.data(), rsp.size());
                break;
            case Mode::Late:
                std::this_thread::sleep_for(dripDelay_);
                sendAll(fd, rsp.data(), rsp.size());
                break;
            }
        }
    }
    close(fd);
}

NoMaskWriteDevice::NoMaskWriteDevice(int registers) : registers_(registers) {
    listenFd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
}

NoMaskWriteDevice::~NoMaskWriteDevice() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
}

void NoMaskWriteDevice::run() {
    modbus_mapping_t* map = modbus_mapping_new(0, 0, registers_, 0);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    while (!stop_) {
        if (!readable(listenFd_, 20)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        modbus_set_socket(ctx, fd);
        while (!stop_) {
            if (!readable(fd, 20)) continue;
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            int rc = modbus_receive(ctx, query);
            if (rc < 0) break;
            if (rc == 0) continue;
            int function = query[modbus_get_header_length(ctx)];
            ++counts_[function];
            if (function == 0x16)
                modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
            else
                modbus_reply(ctx, query, rc, map);
        }
        close(fd);
    }
    modbus_free(ctx);
    modbus_mapping_free(map);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 8) * 11);
    return out;
}

}  // namespace componenttest
