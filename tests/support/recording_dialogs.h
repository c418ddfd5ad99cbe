#pragma once
// The window's boxes recorded instead of shown.
#include <QApplication>
#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

#include "app/dialogs.h"

namespace testsupport {

class RecordingDialogs final : public app::Dialogs {
public:
    void message(const QString& text) override {
        messages.push_back(text);
        for (QWidget* w : QApplication::topLevelWidgets()) shownWhileVisible |= w->isVisible();
    }
    void error(const QString& title, const QString& text) override {
        errors.emplace_back(title, text);
    }
    // Forgets what was recorded, before the next command.
    void clear() {
        messages.clear();
        errors.clear();
    }

    std::vector<QString> messages;
    std::vector<std::pair<QString, QString>> errors;
    // Whether any window was visible when a message came up.
    bool shownWhileVisible = false;
};

}  // namespace testsupport
