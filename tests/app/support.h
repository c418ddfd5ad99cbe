#pragma once
// What the window's tests share: boxes that are recorded instead of shown, and a window over a
// registration directory of the test's own.
#include <QApplication>
#include <QString>
#include <QWidget>
#include <memory>
#include <utility>
#include <vector>

#include "app/Unit1.h"
#include "app/dialogs.h"
#include "com/apartment.h"
#include "temp_registry.h"

namespace apptest {

class RecordingDialogs final : public app::Dialogs {
public:
    void message(const QString& text) override {
        messages.push_back(text);
        for (QWidget* w : QApplication::topLevelWidgets()) shownWhileVisible |= w->isVisible();
    }
    void error(const QString& title, const QString& text) override {
        errors.emplace_back(title, text);
    }

    std::vector<QString> messages;
    std::vector<std::pair<QString, QString>> errors;
    // Whether any window was visible when a message came up.
    bool shownWhileVisible = false;
};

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
