// The one main of the tests that drive the window: one application object for the whole run,
// on the offscreen platform unless told otherwise, and the component found through the
// registration this build wrote unless the caller named another one (a test program lives
// outside bin/, where the program would look).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "app/application.h"

int main(int argc, char** argv) {
    // Listing the tests at build time happens without a display, too.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_REGISTRY, 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    app::setUpApplication(application);
    return RUN_ALL_TESTS();
}
