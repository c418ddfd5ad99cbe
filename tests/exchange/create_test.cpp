// The connection start when no link component can be created. The paths through a created
// client are covered with test servers by the window's tests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "com/apartment.h"
#include "exchange/exchange.h"
#include "fakes.h"

namespace exchange::testing {
namespace {

namespace fs = std::filesystem;

// Points the component layer at an empty registration directory for one test.
class EmptyRegistry {
public:
    EmptyRegistry() {
        std::string pattern = (fs::temp_directory_path() / "zorix-empty-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        if (const char* old = getenv("ZORIX_COM_REGISTRY")) old_ = old;
        setenv("ZORIX_COM_REGISTRY", dir_.c_str(), 1);
    }
    ~EmptyRegistry() {
        if (old_) setenv("ZORIX_COM_REGISTRY", old_->c_str(), 1);
        else unsetenv("ZORIX_COM_REGISTRY");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

private:
    fs::path dir_;
    std::optional<std::string> old_;
};

class FormCreate : public ::testing::TestWithParam<bool> {};

TEST_P(FormCreate, WithoutAComponentShowsTheCreationMessageOnly) {
    const bool inApartment = GetParam();
    EmptyRegistry registry;
    std::optional<com::ApartmentScope> apartment;
    if (inApartment) apartment.emplace();

    FormState state;
    for (auto& b : state.netId.b) b = 0xAB;
    FakeView view;

    EXPECT_NO_THROW(formCreate(state, view));

    EXPECT_EQ(view.messages(), std::vector<std::string>{"CoZoClient.Create() failed!"});
    EXPECT_EQ(view.events.size(), 1u);
    EXPECT_FALSE(state.client);
    EXPECT_FALSE(state.rix);
    for (auto b : state.netId.b) EXPECT_EQ(b, 0);

    // The commands still run and report their own failures.
    readCommand(state, view);
    EXPECT_EQ(view.messages().back(), "rix.Read(...) failed!");
}

INSTANTIATE_TEST_SUITE_P(Apartment, FormCreate, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "Joined" : "NotJoined");
                         });

}  // namespace
}  // namespace exchange::testing
