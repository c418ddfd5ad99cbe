#include "app/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "runtime/errors.h"

namespace app {

namespace {

QWidget* boxParent() { return QApplication::activeWindow(); }

}  // namespace

void MessageBoxDialogs::message(const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, boxParent());
    box.exec();
}

void MessageBoxDialogs::error(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, boxParent());
    box.exec();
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
    } catch (...) {
    }
}

}  // namespace app
