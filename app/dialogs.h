#pragma once
// The two kinds of box the program shows, behind an interface the tests replace: the window's
// message and the application's default error report.
#include <QString>
#include <functional>

class QWidget;

namespace app {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A modal box with the text and one OK button; returns when it is dismissed.
    virtual void message(const QString& text) = 0;
    // A modal box with the error icon, the title, the text and one OK button.
    virtual void error(const QString& title, const QString& text) = 0;
};

// The real boxes, over the application's active window.
class MessageBoxDialogs final : public Dialogs {
public:
    void message(const QString& text) override;
    void error(const QString& title, const QString& text) override;
};

// The application's title: the box title of both kinds of box.
QString applicationTitle();

// The report's text: the message, with a full stop added when its last character's code is
// above that of the full stop.
QString errorReportText(const QString& message);

// Runs a handler; an error leaving it is shown by the default error report instead of reaching
// the event loop, and the program carries on.
void runReportingErrors(Dialogs& dialogs, const std::function<void()>& handler) noexcept;

}  // namespace app
