#include "tests/component/link_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "com/apartment.h"
#include "tests/support/local_servers.h"

namespace componenttest {

namespace {

// After each test of the local form, every server it started has ended: a server ends, and is
// reaped, when its caller lets go of the last reference to it.
class CheckServersEnded final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (!testsupport::localServers().empty())
            std::fprintf(stderr, "a local server still runs after the test ended\n");
    }
};

}  // namespace

void ComponentEnvironment::SetUp() {
    // ZORIX_TEST_COM_FORM=local runs the same tests against the link as a local server, each
    // creation with a server of its own.
    const char* form = std::getenv("ZORIX_TEST_COM_FORM");
    if (form && std::string(form) == "local") {
        setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_LOCAL_REGISTRY, 1);
        ::testing::UnitTest::GetInstance()->listeners().Append(new CheckServersEnded);
    } else {
        // The registration the build wrote, unless the caller chose another one.
        setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_REGISTRY, 0);
    }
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

}  // namespace componenttest
