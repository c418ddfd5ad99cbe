#pragma once
// The real window, shown on the offscreen platform and driven as a user would: texts put into
// its edits, its buttons clicked with the mouse. Its boxes are recorded instead of shown.
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "app/Unit1.h"
#include "tests/support/recording_dialogs.h"
#include "tests/support/routes_file.h"

// Readable texts in failure output; QString lives in the global namespace.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace testsupport {

using Texts = std::array<QString, 6>;

class WindowDriver {
    // First of all: the window's connection start reads the routes.
    std::optional<RoutesFile> routes_;

public:
    RecordingDialogs dialogs;  // outlives the window

    // The window as the program opens it, with the routes in force. Its connection start runs
    // here, so its message (if any) is already recorded.
    WindowDriver() { open(); }
    // The same with the window's fixed address and port routed to 127.0.0.1:tcpPort.
    WindowDriver(int tcpPort, int timeoutMs)
        : routes_(std::in_place, routeLine(tcpPort, timeoutMs, "0.0.0.0.0.0", 801)) {
        open();
    }

    QLineEdit* edit(int number) const {
        return child<QLineEdit>(QStringLiteral("Edit%1").arg(number));
    }
    void type(const Texts& texts) {
        for (int i = 0; i < 6; ++i) edit(i + 1)->setText(texts[size_t(i)]);
    }
    Texts texts() const {
        Texts t;
        for (int i = 0; i < 6; ++i) t[size_t(i)] = edit(i + 1)->text();
        return t;
    }
    // Any control by its object name (Label3, Bevel1, ...); throws when there is none.
    template <class W = QWidget>
    W* child(const QString& name) const {
        W* w = form_->findChild<W*>(name);
        if (!w) throw std::runtime_error("the window has no " + name.toStdString());
        return w;
    }
    TForm1& form() const { return *form_; }

    // Presses Read or Write; the milliseconds until the handler returned.
    long long clickRead() { return click(QStringLiteral("Button1")); }
    long long clickWrite() { return click(QStringLiteral("Button2")); }

private:
    void open() {
        form_ = std::make_unique<TForm1>(&dialogs, 1.0);
        form_->show();
        if (!QTest::qWaitForWindowExposed(form_.get()))
            throw std::runtime_error("the window was not exposed");
    }
    long long click(const QString& button) {
        auto* b = child<QPushButton>(button);
        const auto start = std::chrono::steady_clock::now();
        QTest::mouseClick(b, Qt::LeftButton);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    std::unique_ptr<TForm1> form_;
};

}  // namespace testsupport
