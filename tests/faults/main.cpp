// One application object and one apartment for the whole run; the component is found through
// the registration this build wrote unless the caller named another one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "app/application.h"
#include "com/apartment.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("ZORIX_COM_REGISTRY", ZORIX_TEST_REGISTRY, 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    app::setUpApplication(application);
    com::ApartmentScope apartment;
    return RUN_ALL_TESTS();
}
