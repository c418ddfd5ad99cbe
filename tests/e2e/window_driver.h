#pragma once
// The real window, shown on the offscreen platform and driven as a user would: texts put into
// its edits, its buttons clicked with the mouse. Its boxes are recorded instead of shown.
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <array>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "support.h"  // the window tests' recording dialogs

// Readable texts in failure output; QString lives in the global namespace.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace e2etest {

using Texts = std::array<QString, 6>;

class WindowDriver {
public:
    // The connection start runs here, so its message (if any) is already recorded.
    WindowDriver() : form_(std::make_unique<TForm1>(&dialogs, 1.0)) {
        form_->show();
        if (!QTest::qWaitForWindowExposed(form_.get()))
            throw std::runtime_error("the window was not exposed");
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
    void clickRead() { click(QStringLiteral("Button1")); }
    void clickWrite() { click(QStringLiteral("Button2")); }

    apptest::RecordingDialogs dialogs;  // outlives the window

private:
    template <class W>
    W* child(const QString& name) const {
        W* w = form_->findChild<W*>(name);
        if (!w) throw std::runtime_error("the window has no " + name.toStdString());
        return w;
    }
    void click(const QString& button) { QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton); }

    std::unique_ptr<TForm1> form_;
};

}  // namespace e2etest
