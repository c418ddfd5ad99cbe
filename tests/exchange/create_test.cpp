// The connection start when no link component can be created. The paths through a created
// client are covered with test servers by the window's tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "com/apartment.h"
#include "exchange/exchange.h"
#include "tests/exchange/fakes.h"
#include "tests/servers/temp_registry.h"

namespace exchange::testing {
namespace {

class FormCreate : public ::testing::TestWithParam<bool> {};

TEST_P(FormCreate, WithoutAComponentShowsTheCreationMessageOnly) {
    const bool inApartment = GetParam();
    testservers::TempRegistry registry;  // empty: nothing registered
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

INSTANTIATE_TEST_SUITE_P(Apartment, FormCreate, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Joined" : "NotJoined");
});

}  // namespace
}  // namespace exchange::testing
