// Creation by class identifier: every way a lookup can fail comes back as a failure code with
// the object cleared, and a good server creates without leaking what it made on the way.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "com/apartment.h"
#include "com/create.h"
#include "tests/servers/temp_registry.h"
#include "tests/servers/test_servers.h"

namespace {

namespace fs = std::filesystem;
using namespace testservers;

// Objects and factories of the generic server alive now; 0 when it was never loaded.
int liveObjects() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking for the
    // count never loads the server.
    void* handle = dlopen(TEST_SERVER_COM, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return 0;
    auto fn = reinterpret_cast<LiveObjectsFn>(dlsym(handle, kLiveObjectsSymbol));
    // The successful dlopen added a reference, which has to be given back or this check would
    // itself keep the server loaded. The library was resident before, so the function can still be
    // called afterwards.
    dlclose(handle);
    // -1000 matches no count a test expects, so a missing symbol shows up as a failure and not as
    // zero objects.
    return fn ? fn() : -1000;
}

// A pointer that is not null and is never dereferenced: an out parameter still holding it was not
// cleared by the call.
void* const kSentinel = reinterpret_cast<void*>(0x1234);

// One failing creation: setup prepares the registry, the next three fields are the arguments of
// the call, and expected is the code it has to return.
struct FailureCase {
    const char* name;
    std::function<void(const TempRegistry&)> setup;
    com::Guid clsid;
    com::Guid iid;
    unsigned context;
    com::HResult expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CreateFailure : public ::testing::TestWithParam<FailureCase> {};

// The apartment is joined and the registry filled before the call, so the only thing wrong is what
// the case sets up. Besides the code, each case checks the cleared object, a reason in words, and
// that no object or factory of the generic server is left alive.
TEST_P(CreateFailure, ComesBackAsFailureCode) {
    const FailureCase& c = GetParam();
    com::ApartmentScope apartment;
    TempRegistry registry;
    c.setup(registry);

    void* object = kSentinel;
    com::HResult hr = com::createInstance(c.clsid, nullptr, c.context, c.iid, &object);

    EXPECT_EQ(hr, c.expected) << com::describe(hr) << ": " << com::lastCreateError();
    EXPECT_TRUE(com::failed(hr));
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(com::lastCreateError().empty());
    EXPECT_EQ(liveObjects(), 0) << "the server was left holding objects";
}

const std::string kComServer = TEST_SERVER_COM;

// An entry naming `server`, padded with a comment to exactly `size` bytes.
std::string paddedEntry(const std::string& server, size_t size) {
    std::string line = "InprocServer=" + server + "\n";
    std::string comment = "#";
    // The subtraction leaves room for the entry line and the comment's own line end: for 65536
    // bytes and a line of 40, the comment gets 65495, and 65495 + 1 + 40 is 65536 again. The size
    // must exceed the line's length by at least 2, or the # is lost.
    comment.resize(size - line.size() - 1, 'x');
    return comment + "\n" + line;
}

// The expected codes fall into groups. An entry that is absent or has no server for the requested
// context gives REGDB_E_CLASSNOTREG, one that cannot be read gives REGDB_E_READREGDB, and a server
// file that cannot be loaded gives CO_E_DLLNOTFOUND. Once the library is loaded, the code tells
// whether the factory symbol, the class, the creation or the interface was missing or refused.
INSTANTIATE_TEST_SUITE_P(
    Lookup, CreateFailure,
    ::testing::Values(
        FailureCase{"NotRegistered", [](const TempRegistry&) {}, CLSID_Good, IID_ITestThing,
                    com::CLSCTX_SERVER, com::REGDB_E_CLASSNOTREG},
        FailureCase{"EntryWithoutServer",
                    [](const TempRegistry& r) {
                        // The entry exists and can be read, but only its comment speaks of a
                        // server; that counts as not registered.
                        r.writeEntry(CLSID_Good, "# no server here\nThreadingModel=Apartment\n");
                    },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::REGDB_E_CLASSNOTREG},
        FailureCase{
            "InprocOnlyButTheEntryNamesALocalServer",
            [](const TempRegistry& r) { r.writeEntry(CLSID_Good, "LocalServer=/bin/true\n"); },
            CLSID_Good, IID_ITestThing, com::CLSCTX_INPROC_SERVER, com::REGDB_E_CLASSNOTREG},
        FailureCase{"EmptyInprocServer",
                    [](const TempRegistry& r) { r.writeEntry(CLSID_Good, "InprocServer=\n"); },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::REGDB_E_CLASSNOTREG},
        FailureCase{"ServerFileMissing",
                    [](const TempRegistry& r) { r.registerServer(CLSID_Good, "missing.so"); },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::CO_E_DLLNOTFOUND},
        FailureCase{"ServerIsADirectory",
                    [](const TempRegistry& r) { r.registerServer(CLSID_Good, "."); }, CLSID_Good,
                    IID_ITestThing, com::CLSCTX_SERVER, com::CO_E_DLLNOTFOUND},
        FailureCase{"ServerNotALibrary",
                    [](const TempRegistry& r) {
                        // The file is there, so this failure comes from loading it and not from
                        // finding it.
                        r.writeFile("junk.so", "this is text, not a shared library\n");
                        r.registerServer(CLSID_Good, "junk.so");
                    },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::CO_E_DLLNOTFOUND},
        FailureCase{
            "NoFactorySymbol",
            [](const TempRegistry& r) { r.registerServer(CLSID_Good, TEST_SERVER_NO_FACTORY); },
            CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::CO_E_ERRORINDLL},
        FailureCase{"ServerDoesNotKnowTheClass",
                    [](const TempRegistry& r) { r.registerServer(CLSID_Unknown, kComServer); },
                    CLSID_Unknown, IID_ITestThing, com::CLSCTX_SERVER,
                    com::CLASS_E_CLASSNOTAVAILABLE},
        FailureCase{
            "FactoryRefuses",
            [](const TempRegistry& r) { r.registerServer(CLSID_FactoryRefuses, kComServer); },
            CLSID_FactoryRefuses, IID_ITestThing, com::CLSCTX_SERVER, com::E_OUTOFMEMORY},
        FailureCase{"InterfaceRefused",
                    [](const TempRegistry& r) { r.registerServer(CLSID_Good, kComServer); },
                    CLSID_Good, IID_INobody, com::CLSCTX_SERVER, com::E_NOINTERFACE},
        // An entry that is not a small regular file is refused at once: a FIFO must not wait
        // for a writer, a link to a device must not be read until memory runs out.
        FailureCase{"EntryIsAFifo",
                    [](const TempRegistry& r) {
                        // A fatal assertion returns only from this lambda; the test body goes on
                        // with the creation.
                        ASSERT_EQ(mkfifo(r.entryPath(CLSID_Good).c_str(), 0600), 0);
                    },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::REGDB_E_READREGDB},
        FailureCase{
            "EntryLinksToDevZero",
            [](const TempRegistry& r) { fs::create_symlink("/dev/zero", r.entryPath(CLSID_Good)); },
            CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::REGDB_E_READREGDB},
        FailureCase{"EntryIsADirectory",
                    [](const TempRegistry& r) { fs::create_directory(r.entryPath(CLSID_Good)); },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::REGDB_E_READREGDB},
        FailureCase{"EntryOneByteOver64KiB",
                    [](const TempRegistry& r) {
                        // 65537 bytes, one too many; the form Exactly64KiB below creates its
                        // object from 65536, so the two pin the limit from both sides.
                        r.writeEntry(CLSID_Good, paddedEntry(kComServer, 64 * 1024 + 1));
                    },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_SERVER, com::REGDB_E_READREGDB},
        FailureCase{"LocalServerOnly",
                    [](const TempRegistry& r) { r.registerServer(CLSID_Good, kComServer); },
                    CLSID_Good, IID_ITestThing, com::CLSCTX_LOCAL_SERVER,
                    com::REGDB_E_CLASSNOTREG}),
    [](const auto& info) { return std::string(info.param.name); });

// The class is registered with a working server, so the missing apartment is the only cause of
// failure. It is tried both before any join and after a join that has ended.
TEST(CreateInstance, OutsideAnApartmentFailsEvenWhenRegistered) {
    TempRegistry registry;
    registry.registerServer(CLSID_Good, kComServer);
    com::Ref<ITestThing> thing;

    EXPECT_EQ(com::createInstance(CLSID_Good, com::CLSCTX_SERVER, thing), com::CO_E_NOTINITIALIZED);
    EXPECT_FALSE(thing);

    // Joined, then left again: out of the apartment once more.
    { com::ApartmentScope apartment; }
    EXPECT_EQ(com::createInstance(CLSID_Good, com::CLSCTX_SERVER, thing), com::CO_E_NOTINITIALIZED);
}

// An empty ZORIX_COM_REGISTRY names no directory; it must not turn into the working directory,
// whose registrations anyone who chooses where the program starts could have put there.
TEST(CreateInstance, EmptyRegistryVariableDoesNotSearchTheWorkingDirectory) {
    com::ApartmentScope apartment;
    TempRegistry registry;
    registry.registerServer(CLSID_Good, kComServer);
    const fs::path cwd = fs::current_path();
    // The working directory now holds a valid entry for the class, so a lookup that fell back to
    // it would succeed and be noticed.
    fs::current_path(registry.dir());
    setenv("ZORIX_COM_REGISTRY", "", 1);

    EXPECT_EQ(com::registryDirectory(), "");
    com::Ref<ITestThing> thing;
    com::HResult hr = com::createInstance(CLSID_Good, com::CLSCTX_SERVER, thing);
    // The working directory is process-wide, so it is restored before the checks and later tests
    // start from the usual place.
    fs::current_path(cwd);

    EXPECT_EQ(hr, com::REGDB_E_CLASSNOTREG) << com::lastCreateError();
    EXPECT_FALSE(thing);
    // The reason has to name the variable, so that the user can see which setting to correct.
    EXPECT_NE(com::lastCreateError().find("ZORIX_COM_REGISTRY"), std::string::npos)
        << com::lastCreateError();
}

// A relative registry directory whose entry names a bare file name: "./libgood.so" normalises
// to "libgood.so", which dlopen would look for along the library path instead of here. The
// library must be the very file beside the entry.
TEST(CreateInstance, RelativeRegistryWithABareServerNameLoadsTheFileBesideTheEntry) {
    com::ApartmentScope apartment;
    TempRegistry registry;
    // The link has a file name of its own, and the entry gives just that name, without any
    // directory.
    fs::create_symlink(kComServer, registry.dir() / "libgood-bare.so");
    registry.registerServer(CLSID_Good, "libgood-bare.so");
    const fs::path cwd = fs::current_path();
    fs::current_path(registry.dir());
    // With "." as the registry, the entry's own path is relative too, so the server's path is
    // built from two relative parts.
    setenv("ZORIX_COM_REGISTRY", ".", 1);

    com::Ref<ITestThing> thing;
    com::HResult hr = com::createInstance(CLSID_Good, com::CLSCTX_SERVER, thing);
    // Restored before the ASSERT below, which would leave the test at once and skip anything after
    // it.
    fs::current_path(cwd);

    ASSERT_EQ(hr, com::S_OK) << com::lastCreateError();
    EXPECT_EQ(thing->answer(), 42);
}

// The first join returns S_OK and a nested one S_FALSE. Leaving the inner scope must only lower
// the count: the thread stays in the apartment until the outer scope ends.
TEST(Apartment, NestedJoinsAreCounted) {
    EXPECT_FALSE(com::inApartment());
    {
        com::ApartmentScope outer;
        EXPECT_EQ(outer.result(), com::S_OK);
        {
            com::ApartmentScope inner;
            EXPECT_EQ(inner.result(), com::S_FALSE);
        }
        EXPECT_TRUE(com::inApartment());
    }
    EXPECT_FALSE(com::inApartment());
}

TEST(CreateInstance, RefusesAggregationAndAMissingOutParameter) {
    com::ApartmentScope apartment;
    TempRegistry registry;
    registry.registerServer(CLSID_Good, kComServer);

    EXPECT_EQ(com::createInstance(CLSID_Good, nullptr, com::CLSCTX_SERVER, IID_ITestThing, nullptr),
              com::E_POINTER);
    // An outer object just good enough to be passed: it lives on the stack, so its AddRef and
    // Release count nothing and delete nothing.
    struct : com::IUnknown {
        com::HResult QueryInterface(const com::Guid&, void**) override { return com::E_NOTIMPL; }
        uint32_t AddRef() override { return 1; }
        uint32_t Release() override { return 1; }
    } outer;
    void* object = kSentinel;
    EXPECT_EQ(com::createInstance(CLSID_Good, &outer, com::CLSCTX_SERVER, IID_ITestThing, &object),
              com::CLASS_E_NOAGGREGATION);
    // A refusal of aggregation clears the out parameter too, just as the failed lookups do.
    EXPECT_EQ(object, nullptr);
}

// The forms an entry may take: absolute or relative to the entry's own directory, comments,
// spaces around the key and value, CR LF line ends.
struct EntryForm {
    const char* name;
    std::function<void(const TempRegistry&)> setup;
};

void PrintTo(const EntryForm& c, std::ostream* os) { *os << c.name; }

class CreateFromEntry : public ::testing::TestWithParam<EntryForm> {};

// The inner block bounds the life of the only reference. One object is alive inside it and none
// after it, so a factory or an extra reference kept by the creation would show in one of the two
// counts.
TEST_P(CreateFromEntry, CreatesTheObjectAndKeepsNothingElse) {
    com::ApartmentScope apartment;
    TempRegistry registry;
    GetParam().setup(registry);

    {
        com::Ref<ITestThing> thing;
        ASSERT_EQ(com::createInstance(CLSID_Good, com::CLSCTX_SERVER, thing), com::S_OK)
            << com::lastCreateError();
        ASSERT_TRUE(thing);
        EXPECT_EQ(thing->answer(), 42);
        // A success leaves no reason behind, so a text found here after a call belongs to a
        // failure.
        EXPECT_TRUE(com::lastCreateError().empty());
        // The object alone: the factory that made it is gone.
        EXPECT_EQ(liveObjects(), 1);
    }
    EXPECT_EQ(liveObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CreateFromEntry,
    ::testing::Values(EntryForm{"Absolute",
                                [](const TempRegistry& r) {
                                    r.registerServer(CLSID_Good, kComServer);
                                }},
                      EntryForm{"RelativeToTheEntry",
                                [](const TempRegistry& r) {
                                    fs::create_directory(r.dir() / "lib");
                                    // The directory has to exist before the link is made in it.
                                    // The entry then names the link by a path that holds only from
                                    // the registry directory.
                                    fs::create_symlink(kComServer, r.dir() / "lib" / "libgood.so");
                                    r.registerServer(CLSID_Good, "lib/libgood.so");
                                }},
                      EntryForm{"Exactly64KiB",
                                [](const TempRegistry& r) {
                                    r.writeEntry(CLSID_Good, paddedEntry(kComServer, 64 * 1024));
                                }},
                      EntryForm{"CommentsSpacesAndCrLf",
                                [](const TempRegistry& r) {
                                    // The key has blanks on both sides, the path has blanks and a
                                    // CR behind it. All of them have to be trimmed: a CR left on
                                    // the path would name a file that does not exist.
                                    r.writeEntry(CLSID_Good,
                                                 "# test server\r\n\r\nThreadingModel=Apartment\r\n"
                                                 "  InprocServer = " +
                                                     kComServer + "  \r\n");
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
