// One application object for the whole run, on the offscreen platform unless told otherwise.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "app/application.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A test program lives outside bin/, so the build's registration is named, unless the
    // caller named another one.
    setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_REGISTRY, 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    app::setUpApplication(application);
    return RUN_ALL_TESTS();
}
