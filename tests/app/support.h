#pragma once
// A window over a registration directory of the test's own, its boxes recorded.
#include <memory>

#include "app/Unit1.h"
#include "com/apartment.h"
#include "tests/servers/temp_registry.h"
#include "tests/support/recording_dialogs.h"

namespace apptest {

using testsupport::RecordingDialogs;

// A window whose connection start found nothing registered.
struct WindowWithoutComponent {
    explicit WindowWithoutComponent(double scale = 1.0)
        : form(std::make_unique<TForm1>(&dialogs, scale)) {}

    com::ApartmentScope apartment;
    testservers::TempRegistry registry;
    RecordingDialogs dialogs;
    std::unique_ptr<TForm1> form;
};

}  // namespace apptest
