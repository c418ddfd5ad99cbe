// Objects in a local server: creation through the surrogate, calls through proxies, the
// server's life bound to the references held and to its caller, and the faults it exists for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "com/apartment.h"
#include "com/create.h"
#include "com/local/proxy.h"
#include "link/ZoRixDll_TLB.h"
#include "link/ZoRixDll_marshal.h"
#include "tests/servers/temp_registry.h"
#include "tests/servers/test_servers.h"
#include "tests/support/local_servers.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using testservers::TempRegistry;

class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        registerLinkInterfaces();
        sockets_ = testsupport::openSockets();
    }
    void TearDown() override {
        EXPECT_EQ(testsupport::openSockets(), sockets_) << "a proxy or its connection was left";
        EXPECT_TRUE(testsupport::waitNoLocalServers(5s)) << "the local server still runs";
    }

    int sockets_ = 0;  // before the test: each connection to a local server adds one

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

    com::ApartmentScope apartment;
    TempRegistry registry;
};

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

TEST_F(LocalServer, CallsCrossAndTheServerEndsWithTheLastReference) {
    registry.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_OK);
    // The server needs no place in the file system.
    unsetenv("XDG_RUNTIME_DIR");
    {
        IZoClientPtr client;
        ASSERT_EQ(createClient(client), com::S_OK) << com::lastCreateError();
        EXPECT_EQ(testsupport::localServers().size(), 1u);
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

        // A second creation gets a server of its own, with the environment of its time.
        IZoClientPtr second;
        ASSERT_EQ(createClient(second), com::S_OK) << com::lastCreateError();
        EXPECT_EQ(testsupport::localServers().size(), 2u);
        EXPECT_EQ(testsupport::openSockets(), sockets_ + 2);
    }
    // The channel reaps its server: none is left, not even unreaped.
    EXPECT_TRUE(testsupport::localServers().empty());
    siginfo_t ended{};
    waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(ended.si_pid, 0) << "a server was left for someone to reap";
}

// The server ends with its caller, even when the caller dies in the middle of a call that
// the server will not finish.
TEST_F(LocalServer, EndsWithItsCallerKilledInTheMiddleOfACall) {
    registry.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_READ_HANGS);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        IZoClientPtr client;
        IZoRixSyncPtr rix;
        if (connectThrough(TEST_SERVER_LINK_READ_HANGS, client, rix) != ZO_OK) _exit(1);
        const std::vector<pid_t> servers = testsupport::localServers();
        if (servers.size() != 1) _exit(2);
        if (write(report[1], &servers[0], sizeof(pid_t)) != sizeof(pid_t)) _exit(3);
        int32_t cbRead = 0;
        uint8_t buffer[2];
        rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &cbRead, buffer);
        _exit(4);
    }
    close(report[1]);
    pid_t server = 0;
    const bool reported = read(report[0], &server, sizeof server) == sizeof server;
    close(report[0]);
    // Well inside the call's bound, so that the caller cannot have stopped the server itself.
    std::this_thread::sleep_for(50ms);
    kill(caller, SIGKILL);
    int status = 0;
    waitpid(caller, &status, 0);
    ASSERT_TRUE(reported) << "the caller ended with status " << status;
    EXPECT_TRUE(testsupport::waitProcessGone(server, 2s)) << "the server outlived its caller";
}

// One caller's server stopped (or hung) neither delays another creation nor touches its
// calls.
TEST_F(LocalServer, AStoppedServerHoldsNoOtherCaller) {
    IZoClientPtr stuck;
    IZoRixSyncPtr stuckRix;
    ASSERT_EQ(connectThrough(TEST_SERVER_LINK_OK, stuck, stuckRix), ZO_OK);
    const std::vector<pid_t> first = testsupport::localServers();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(kill(first[0], SIGSTOP), 0);

    const auto start = std::chrono::steady_clock::now();
    IZoClientPtr client;
    IZoRixSyncPtr rix;
    EXPECT_EQ(connectThrough(TEST_SERVER_LINK_OK, client, rix), ZO_OK);
    int32_t cbRead = 0;
    uint8_t buffer[2];
    EXPECT_EQ(rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &cbRead, buffer), ZO_E_NOT_SUPPORTED);
    EXPECT_LT(millisecondsSince(start), 2000) << "the new caller waited for the stopped server";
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
    const char* reason;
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
    testsupport::StderrCapture err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rix->Read(ZO_INDEX_GROUP_MEMORY, 0, 2, &cbRead, buffer), GetParam().status);
    EXPECT_LE(millisecondsSince(start), bound + 500);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(rix->Write(ZO_INDEX_GROUP_MEMORY, 0, 2, buffer), ZO_E_NOT_CONNECTED);
    EXPECT_EQ(client->Connect(&netId, 801, rix.put()), ZO_E_NOT_CONNECTED);
    EXPECT_FALSE(rix);
    // Each failed call says how the server ended, in one line.
    const std::string line = std::string("zorixcom: a call failed: the local server is gone: ") +
                             GetParam().reason + "\n";
    EXPECT_EQ(err.text(), line + line + line);
    // Waiting for the dead server would take the whole bound for each call; failing at once
    // takes no noticeable time, so the bound tells the two apart on a machine however busy.
    EXPECT_LT(millisecondsSince(start), bound) << "a call after the fault waited for the server";
    EXPECT_TRUE(testsupport::localServers().empty());

    // The next creation starts a fresh server.
    client = nullptr;
    IZoClientPtr fresh;
    ASSERT_EQ(createClient(fresh), com::S_OK) << com::lastCreateError();
    EXPECT_EQ(fresh->Connect(&netId, 801, rix.put()), ZO_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LocalServerFault,
    ::testing::Values(FaultCase{"ReadAborts", TEST_SERVER_LINK_READ_ABORTS, ZO_E_NOT_CONNECTED,
                                "it ended on signal 6 (Aborted)"},
                      FaultCase{"ReadHangs", TEST_SERVER_LINK_READ_HANGS, ZO_E_TIMEOUT,
                                "it did not answer within 1200 ms, and was stopped"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way a local creation can fail comes back as a failure with its reason, and leaves no
// server, connection or proxy behind.
struct CreateCase {
    const char* name;
    std::function<void(const TempRegistry&)> setup;
    com::HResult expected;
    const char* reason;  // a part of the reason
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class LocalCreateFailure : public LocalServer, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(LocalCreateFailure, ComesBackWithItsReason) {
    const CreateCase& c = GetParam();
    c.setup(registry);
    IZoClientPtr client;
    com::HResult hr = createClient(client);
    EXPECT_EQ(hr, c.expected) << com::describe(hr) << ": " << com::lastCreateError();
    EXPECT_FALSE(client);
    EXPECT_NE(com::lastCreateError().find(c.reason), std::string::npos) << com::lastCreateError();
}

INSTANTIATE_TEST_SUITE_P(
    Start, LocalCreateFailure,
    ::testing::Values(
        CreateCase{"ProgramMissing",
                   [](const TempRegistry& r) {
                       r.writeEntry(CLSID_ZoClient, "LocalServer=no-such-server\n");
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "no-such-server: local server program not found"},
        CreateCase{
            "ProgramEndsWithoutServing",
            [](const TempRegistry& r) { r.writeEntry(CLSID_ZoClient, "LocalServer=/bin/true\n"); },
            com::CO_E_SERVER_EXEC_FAILURE, "it ended without saying why"},
        CreateCase{"HostedFileIsNotALibrary",
                   [](const TempRegistry& r) {
                       r.writeFile("junk.so", "this is text, not a shared library\n");
                       r.registerSurrogate(CLSID_ZoClient, "junk.so");
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "junk.so"},
        CreateCase{"HostedLibraryHasNoFactory",
                   [](const TempRegistry& r) {
                       r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_NO_FACTORY);
                   },
                   com::CO_E_SERVER_EXEC_FAILURE, "no DllGetClassObject"},
        CreateCase{
            "HostedLibraryDoesNotKnowTheClass",
            [](const TempRegistry& r) { r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_COM); },
            com::CLASS_E_CLASSNOTAVAILABLE, "class factory refused"},
        CreateCase{"ObjectIsNotAClient",
                   [](const TempRegistry& r) {
                       r.registerSurrogate(CLSID_ZoClient, TEST_SERVER_LINK_NOT_A_CLIENT);
                   },
                   com::E_NOINTERFACE, "object or interface refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
