// The decimal comma of a German locale, taken from the environment when the program starts:
// what the window shows after a Read and what its Write sends.
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "com/apartment.h"
#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/routes_file.h"
#include "tests/support/window_driver.h"

namespace e2etest {
namespace {

using testsupport::Bytes;
using testsupport::bytesOf;
using testsupport::DeviceMemory;
using testsupport::differences;
using testsupport::hex;
using testsupport::WindowDriver;

class WindowUnderCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = getenv("LC_ALL");
        if (!name || !*name) GTEST_SKIP() << "LC_ALL is not set; ctest runs this with de_DE.UTF-8";
        locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
        if (loc == static_cast<locale_t>(nullptr))
            GTEST_SKIP() << "the locale " << name
                         << " is not installed (scripts/install-deps generates de_DE.UTF-8)";
        std::string radix = nl_langinfo_l(RADIXCHAR, loc);
        freelocale(loc);
        // A locale that is there but has another separator would make every check below
        // meaningless, so that is a failure of the set-up, not a skip.
        ASSERT_EQ(radix, ",") << "the locale " << name << " does not use the decimal comma";

        device = std::make_unique<testsupport::DeviceProcess>();
        routes = std::make_unique<testsupport::RoutesFile>(
            testsupport::routeLine(device->port(), 2000, "0.0.0.0.0.0"));
        memory = std::make_unique<DeviceMemory>(device->port());
        window = std::make_unique<WindowDriver>();
        ASSERT_TRUE(window->dialogs.messages.empty());
    }
    void TearDown() override {
        window.reset();  // before the simulator goes
    }

    com::ApartmentScope apartment;
    std::unique_ptr<testsupport::DeviceProcess> device;
    std::unique_ptr<testsupport::RoutesFile> routes;
    std::unique_ptr<DeviceMemory> memory;
    std::unique_ptr<WindowDriver> window;
};

TEST_F(WindowUnderCommaLocale, ReadShowsTheComma) {
    memory->put(8, bytesOf(2.5f));
    memory->put(12, bytesOf(-0.125));
    window->clickRead();
    EXPECT_TRUE(window->dialogs.messages.empty());
    EXPECT_TRUE(window->dialogs.errors.empty());
    EXPECT_EQ(window->edit(4)->text(), "2,5");
    EXPECT_EQ(window->edit(5)->text(), "-0,125");
}

TEST_F(WindowUnderCommaLocale, WriteTakesTheComma) {
    window->type({"1", "2", "3", "0,5", "2,25", "x"});
    window->clickWrite();
    EXPECT_TRUE(window->dialogs.messages.empty());
    EXPECT_TRUE(window->dialogs.errors.empty());
    EXPECT_EQ(hex(memory->bytes(8, 4)), "00 00 00 3F");
    EXPECT_EQ(hex(memory->bytes(12, 8)), "00 00 00 00 00 00 02 40");
}

// The point is no separator of this locale: refused, and nothing sent.
TEST_F(WindowUnderCommaLocale, WriteRefusesThePoint) {
    Bytes before = memory->bytes(0, 20);
    window->type({"1", "2", "3", "0.5", "2,25", "x"});
    window->clickWrite();
    ASSERT_EQ(window->dialogs.errors.size(), 1u);
    EXPECT_EQ(window->dialogs.errors[0].second,
              QString::fromUtf8("'0.5' ist kein gültiger Gleitkommawert."));
    EXPECT_EQ(differences(before, memory->bytes(0, 20)), "");
}

}  // namespace
}  // namespace e2etest
