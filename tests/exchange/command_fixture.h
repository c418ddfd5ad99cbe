#pragma once
// What the Read and Write tests start from: the window's state linked to a fake link, a fake
// window, and "." as the decimal separator while a test runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/form.h"
#include "runtime/ansistring.h"
#include "runtime/convert.h"
#include "tests/exchange/fakes.h"
#include "tests/support/locale_scope.h"

namespace exchange::testing {

// Texts in UTF-8, for readable comparisons.
using Texts = std::vector<std::string>;

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override { state.rix = IZoRixSyncPtr::share(link.get()); }

    const testsupport::LocaleScope locale{"C"};  // the point, unless a test says otherwise

    // Values in every variable that no test's device or text holds.
    void setOldValues() {
        state.valBool = 0;
        state.valInt = 7;
        state.valDint = 8;
        state.valReal = 1.5f;
        state.valLReal = 3.25;
        state.valString = rtl::AnsiString("old");
    }

    com::Ref<FakeLink> link = FakeLink::make();
    FormState state;
    FakeView view;
};

}  // namespace exchange::testing
