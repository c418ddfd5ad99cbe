#include "app/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "runtime/errors.h"

namespace app {

namespace {

// The text is shown as it stands: an error's message can carry what the user typed, and
// markup in it must show as typed rather than be rendered.
void showBox(QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, QString(), QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.exec();
}

}  // namespace

void MessageBoxDialogs::message(const QString& text) {
    showBox(QMessageBox::NoIcon, applicationTitle(), text);
}

void MessageBoxDialogs::error(const QString& title, const QString& text) {
    showBox(QMessageBox::Critical, title, text);
}

QString applicationTitle() { return QCoreApplication::applicationName(); }

QString errorReportText(const QString& message) {
    return QString::fromStdU16String(rtl::reportText(message.toStdU16String()));
}

void runReportingErrors(Dialogs& dialogs, const std::function<void()>& handler) noexcept {
    QString text;
    try {
        handler();
        return;
    } catch (const rtl::Exception& e) {
        text = QString::fromStdU16String(e.message());
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("Unknown error");
    }
    // A failing box must not take the program down either.
    try {
        dialogs.error(applicationTitle(), errorReportText(text));
    } catch (...) {}
}

}  // namespace app
