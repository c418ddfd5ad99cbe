#pragma once
// A window over a registration directory of the test's own, its boxes recorded; shown and
// active, as it comes up on a screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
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

// A window without a component, shown and active.
struct ShownWindow : WindowWithoutComponent {
    ShownWindow() {
        form->show();
        QApplication::setActiveWindow(form.get());
        if (!QTest::qWaitForWindowActive(form.get())) ADD_FAILURE() << "window not active";
        dialogs.messages.clear();
    }
    template <class W = QWidget>
    W* child(const QString& name) const {
        W* w = form->findChild<W*>(name);
        if (!w) ADD_FAILURE() << "no " << name.toStdString();
        return w;
    }
    QLineEdit* edit(int n) const { return child<QLineEdit>(QStringLiteral("Edit%1").arg(n)); }
};

}  // namespace apptest
