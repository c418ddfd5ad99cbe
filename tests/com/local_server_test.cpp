// Objects in a local server: creation through the surrogate, calls through proxies, the
// server's life bound to the references held, the faults it exists for, and who may reach it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "com/apartment.h"
#include "com/create.h"
#include "com/local/local_socket.h"
#include "com/local/proxy.h"
#include "link/ZoRixDll_TLB.h"
#include "link/ZoRixDll_marshal.h"
#include "tests/servers/temp_registry.h"
#include "tests/servers/test_servers.h"
#include "tests/support/runtime_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using com::marshal::Channel;
using testservers::TempRegistry;

class LocalServer : public ::testing::Test {
protected:
    void SetUp() override { registerLinkInterfaces(); }
    void TearDown() override {
        EXPECT_EQ(Channel::liveChannels(), 0) << "a proxy or its connection was left";
        EXPECT_TRUE(runtime.waitNoServers(5s)) << "the local server still runs";
    }

    com::HResult createClient(IZoClientPtr& client) {
        return com::createInstance(CLSID_ZoClient, com::CLSCTX_SERVER, client);
    }
    // A client of `server` in the local form, and what its Connect gave.
    ZoStatus connectThrough(const char* server, IZoClientPtr& client, IZoRixSyncPtr& rix) {
        registry.registerSurrogate(CLSID_ZoClient, server);
        com::HResult hr = createClient(client);
        EXPECT_EQ(hr, com::S_OK) << com::lastCreateError();
        if (com::failed(hr)) return ZO_E_NOT_CONNECTED;
        NemNetId netId{};
        return client->Connect(&netId, 801, rix.put());
    }
    std::string socketPath() const {
        return runtime.path() + "/zorix-com-" + com::toString(CLSID_ZoClient) + ".socket";
    }

    com::ApartmentScope apartment;
    testsupport::PrivateRuntimeDir runtime;
    TempRegistry registry;
};

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

TEST_F(LocalServer, CallsCrossAndTheServerEndsWithTheLastReference) {
    registry.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_OK);
    {
        IZoClientPtr client;
        ASSERT_EQ(createClient(client), com::S_OK) << com::lastCreateError();
        EXPECT_EQ(runtime.servers().size(), 1u);
        NemNetId netId{{1, 2, 3, 4, 5, 6}};
        IZoRixSyncPtr rix;
        EXPECT_EQ(client->Connect(&netId, 801, rix.put()), ZO_OK);
        ASSERT_TRUE(rix);
        // The stand-in's own refusal comes back, and a refused Read leaves count and buffer.
        int32_t cbRead = -7;
        uint8_t buffer[4] = {9, 9, 9, 9};
        EXPECT_EQ(rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 4, &cbRead, buffer), ZO_E_NOT_SUPPORTED);
        EXPECT_EQ(cbRead, -7);
        EXPECT_EQ(buffer[0], 9);

        // An interface no proxy can carry is refused; IUnknown is the proxy itself.
        com::Ref<testservers::ITestThing> thing;
        EXPECT_EQ(rix.query(thing), com::E_NOINTERFACE);
        com::Ref<com::IUnknown> unknown;
        EXPECT_EQ(client.query(unknown), com::S_OK);
        IZoClientPtr again;
        EXPECT_EQ(unknown.query(again), com::S_OK);
        EXPECT_EQ(again.get(), client.get());

        // A second client of the same user reaches the same server.
        IZoClientPtr second;
        ASSERT_EQ(createClient(second), com::S_OK) << com::lastCreateError();
        EXPECT_EQ(runtime.servers().size(), 1u);
        EXPECT_EQ(Channel::liveChannels(), 2);
    }
    EXPECT_TRUE(runtime.waitNoServers(5s));
    EXPECT_FALSE(fs::exists(socketPath())) << "the ended server left its socket";
}

TEST_F(LocalServer, AFailedCallsStatusAndEmptyOutReferenceCross) {
    IZoClientPtr client;
    IZoRixSyncPtr rix;
    EXPECT_EQ(connectThrough(TEST_SERVER_LINK_CONNECT_FAILS, client, rix), ZO_E_UNREACHABLE);
    EXPECT_FALSE(rix);
}

TEST_F(LocalServer, ACallFromAnotherThreadFailsUnsent) {
    IZoClientPtr client;
    IZoRixSyncPtr rix;
    ASSERT_EQ(connectThrough(TEST_SERVER_LINK_OK, client, rix), ZO_OK);
    int32_t cbRead = 0;
    uint8_t buffer[2];
    ZoStatus fromOther = ZO_OK;
    std::thread([&] {
        fromOther = rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &cbRead, buffer);
    }).join();
    EXPECT_EQ(fromOther, ZO_E_NOT_CONNECTED);
    // The apartment's own thread is still served.
    EXPECT_EQ(rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &cbRead, buffer), ZO_E_NOT_SUPPORTED);
}

// A server that dies or hangs inside a call: that call and every later one come back negative
// within the link's timeout and the margin, nothing of the server is left, and the next
// creation starts a fresh one.
struct FaultCase {
    const char* name;
    const char* server;
    ZoStatus status;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LocalServerFault : public LocalServer, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LocalServerFault, EveryCallFailsWithinTheBoundTheServerIsGoneAndANewOneStarts) {
    IZoClientPtr client;
    IZoRixSyncPtr rix;
    ASSERT_EQ(connectThrough(GetParam().server, client, rix), ZO_OK);
    NemNetId netId{};
    int32_t cbRead = 0;
    uint8_t buffer[2] = {};

    const auto bound = testservers::kFaultyLinkTimeoutMs + com::marshal::kCallMargin.count();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &cbRead, buffer), GetParam().status);
    EXPECT_LE(millisecondsSince(start), bound + 500);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 2, buffer), ZO_E_NOT_CONNECTED);
    EXPECT_EQ(client->Connect(&netId, 801, rix.put()), ZO_E_NOT_CONNECTED);
    EXPECT_FALSE(rix);
    // Waiting for the dead server would take the whole bound for each call; failing at once
    // takes no noticeable time, so the bound tells the two apart on a machine however busy.
    EXPECT_LT(millisecondsSince(start), bound) << "a call after the fault waited for the server";
    EXPECT_TRUE(runtime.waitNoServers(2s));

    // The next creation starts a fresh server in place of the socket the dead one left.
    client = nullptr;
    IZoClientPtr fresh;
    ASSERT_EQ(createClient(fresh), com::S_OK) << com::lastCreateError();
    EXPECT_EQ(fresh->Connect(&netId, 801, rix.put()), ZO_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LocalServerFault,
    ::testing::Values(FaultCase{"ReadAborts", TEST_SERVER_LINK_READ_ABORTS, ZO_E_NOT_CONNECTED},
                      FaultCase{"ReadHangs", TEST_SERVER_LINK_READ_HANGS, ZO_E_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way a local creation can fail comes back as a failure with its reason, and leaves no
// server, connection or proxy behind.
struct CreateCase {
    const char* name;
    std::function<void(const TempRegistry&, const testsupport::PrivateRuntimeDir&)> setup;
    com::HResult expected;
    const char* reason;  // a part of the reason
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class LocalCreateFailure : public LocalServer, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(LocalCreateFailure, ComesBackWithItsReason) {
    const CreateCase& c = GetParam();
    c.setup(registry, runtime);
    IZoClientPtr client;
    com::HResult hr = createClient(client);
    EXPECT_EQ(hr, c.expected) << com::describe(hr) << ": " << com::lastCreateError();
    EXPECT_FALSE(client);
    EXPECT_NE(com::lastCreateError().find(c.reason), std::string::npos) << com::lastCreateError();
    chmod(runtime.path().c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(
    Start, LocalCreateFailure,
    ::testing::Values(
        CreateCase{"NoRuntimeDirectory",
                   [](const TempRegistry& r, const auto&) {
                       r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_OK);
                       unsetenv("XDG_RUNTIME_DIR");
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "XDG_RUNTIME_DIR is not set"},
        CreateCase{"RuntimeDirectoryOpenToOthers",
                   [](const TempRegistry& r, const testsupport::PrivateRuntimeDir& d) {
                       r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_OK);
                       chmod(d.path().c_str(), 0755);
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "mode 0700"},
        CreateCase{"ProgramMissing",
                   [](const TempRegistry& r, const auto&) {
                       r.writeEntry(CLSID_ZoClient, "LocalServer=no-such-server\n");
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "no-such-server: local server program not found"},
        CreateCase{"ProgramEndsWithoutServing",
                   [](const TempRegistry& r, const auto&) {
                       r.writeEntry(CLSID_ZoClient, "LocalServer=/bin/true\n");
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "it ended without saying why"},
        CreateCase{"HostedFileIsNotALibrary",
                   [](const TempRegistry& r, const auto&) {
                       r.writeFile("junk.so", "this is text, not a shared library\n");
                       r.registerSurrogate(CLSID_ZoClient, "junk.so");
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "junk.so"},
        CreateCase{"HostedLibraryHasNoFactory",
                   [](const TempRegistry& r, const auto&) {
                       r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_NO_FACTORY);
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "no DllGetClassObject"},
        CreateCase{"HostedLibraryDoesNotKnowTheClass",
                   [](const TempRegistry& r, const auto&) {
                       r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_COM);
                   },
                   com::CLASS_E_CLASSNOTAVAILABLE, "class factory refused"},
        CreateCase{"ObjectIsNotAClient",
                   [](const TempRegistry& r, const auto&) {
                       r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_NOT_A_CLIENT);
                   },
                   com::E_NOINTERFACE, "object or interface refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the check of the caller's user stands between another user and the server here: the
// directory and socket are opened to everyone for the test.
TEST_F(LocalServer, RefusesACallerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a caller under another uid";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody' to run the caller as";
    registry.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_OK);
    IZoClientPtr client;
    ASSERT_EQ(createClient(client), com::S_OK) << com::lastCreateError();
    const std::string socket = socketPath();
    ASSERT_EQ(chmod(runtime.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
        int fd = com::connectTo(socket);
        if (fd < 0) _exit(11);
        // A request for the class factory; a refused caller gets no answer, only the end.
        uint8_t frame[4 + 1 + 2 * sizeof(com::Guid)];
        const uint32_t length = sizeof frame - 4;
        std::memcpy(frame, &length, 4);
        frame[4] = 'G';
        std::memcpy(frame + 5, &CLSID_ZoClient, sizeof(com::Guid));
        std::memcpy(frame + 5 + sizeof(com::Guid), &com::IID_IClassFactory, sizeof(com::Guid));
        if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) != ssize_t(sizeof frame)) _exit(0);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) _exit(12);
        uint8_t answer[64];
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        _exit(n <= 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(runtime.path().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connection, 12: neither "
                                         "answered nor closed, 13: answered";
    // The server still serves its own user.
    NemNetId netId{};
    IZoRixSyncPtr rix;
    EXPECT_EQ(client->Connect(&netId, 801, rix.put()), ZO_OK);
}

}  // namespace
