#include "link_fixture.h"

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

int closedPort() {
    int port = 0;
    int fd = testsupport::listenLoopback(port);
    close(fd);
    return port;
}

}  // namespace componenttest
