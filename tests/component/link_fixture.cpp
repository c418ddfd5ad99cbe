#include "tests/component/link_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "com/apartment.h"

namespace componenttest {

namespace {

// After each test of the local form, its server has let go of everything and ends; the next
// test then starts one of its own, with the environment (routes file) that test set.
class AwaitServerEnd final : public ::testing::EmptyTestEventListener {
public:
    explicit AwaitServerEnd(const testsupport::PrivateRuntimeDir& dir) : dir_(dir) {}
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (!dir_.waitNoServers(std::chrono::seconds(5)))
            std::fprintf(stderr, "the local server still runs 5 s after the test ended\n");
    }

private:
    const testsupport::PrivateRuntimeDir& dir_;
};

}  // namespace

void ComponentEnvironment::SetUp() {
    // ZORIX_TEST_COM_FORM=local runs the same tests against the link as a local server, each
    // test program with a runtime directory of its own.
    const char* form = std::getenv("ZORIX_TEST_COM_FORM");
    if (form && std::string(form) == "local") {
        setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_LOCAL_REGISTRY, 1);
        runtime_ = std::make_unique<testsupport::PrivateRuntimeDir>();
        ::testing::UnitTest::GetInstance()->listeners().Append(new AwaitServerEnd(*runtime_));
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
