// The boxes the program really shows, opened on the offscreen platform and looked at while they
// are up: title, icon, buttons and the text as it is displayed.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <optional>
#include <stdexcept>

#include "app/dialogs.h"
#include "runtime/errors.h"
#include "tests/app/support.h"

namespace apptest {
namespace {

// What a box showed, read while it was up.
struct ShownBox {
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    int buttonCount = 0;
    // The text as displayed (markup rendered away, if the box had rendered any) and as given.
    QString displayedText;
    bool modal = false;
};

// Runs `open`, which is to show one modal box; reads the box while it is up and dismisses it
// with its OK button. Empty when no box came up.
std::optional<ShownBox> whileUp(const std::function<void()>& open) {
    std::optional<ShownBox> seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || seen) return;
        ShownBox s;
        s.title = box->windowTitle();
        s.icon = box->icon();
        s.buttonCount = int(box->buttons().size());
        for (QAbstractButton* b : box->buttons()) s.buttons << box->standardButton(b);
        s.modal = box->isModal();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label))
                s.displayedText = a->text(QAccessible::Name);
        seen = s;
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
    poll.start(10);
    // Should no box come up, nothing would end the test but this.
    QTimer::singleShot(10000, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    open();
    return seen;
}

const QString kTyped = QStringLiteral("<b>x</b> &amp; <i>y</i>");

TEST(RealBoxes, AMessageHasTheApplicationTitleNoIconAndOneOkButton) {
    app::MessageBoxDialogs dialogs;
    auto box = whileUp([&] { dialogs.message(QStringLiteral("rix.Read(...) failed!")); });
    ASSERT_TRUE(box) << "no box came up";
    EXPECT_EQ(box->title, "Project1");
    EXPECT_EQ(box->icon, QMessageBox::NoIcon);
    EXPECT_EQ(box->buttonCount, 1);
    EXPECT_EQ(box->buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    EXPECT_TRUE(box->modal);
    EXPECT_EQ(box->displayedText, "rix.Read(...) failed!");
}

TEST(RealBoxes, TheErrorReportHasTheErrorIconAndOneOkButton) {
    app::MessageBoxDialogs dialogs;
    auto box = whileUp(
        [&] { app::runReportingErrors(dialogs, [] { throw rtl::EConvertError(u"kaputt"); }); });
    ASSERT_TRUE(box) << "no box came up";
    EXPECT_EQ(box->title, "Project1");
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_EQ(box->buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    EXPECT_TRUE(box->modal);
    EXPECT_EQ(box->displayedText, "kaputt.");
}

TEST(RealBoxes, MarkupIsShownAsTyped) {
    app::MessageBoxDialogs dialogs;
    auto message = whileUp([&] { dialogs.message(kTyped); });
    ASSERT_TRUE(message);
    EXPECT_EQ(message->displayedText, kTyped);

    // The report's text is the error's message, which here carries what the user typed.
    auto report = whileUp([&] {
        app::runReportingErrors(dialogs, [] {
            throw rtl::EConvertError(u"'<b>x</b>' ist kein g\u00fcltiger Integerwert");
        });
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->displayedText,
              QString::fromUtf8("'<b>x</b>' ist kein gültiger Integerwert."));
}

TEST(RealBoxes, TheReportAddsAFullStopOnlyAfterACharacterAboveIt) {
    struct Case {
        const char* message;
        const char* shown;
    } cases[] = {{"abc", "abc."}, {"dash-", "dash-"}, {"done.", "done."}, {"slash/", "slash/."}};
    app::MessageBoxDialogs dialogs;
    for (const Case& c : cases) {
        auto box = whileUp([&] {
            app::runReportingErrors(dialogs, [&] { throw std::runtime_error(c.message); });
        });
        ASSERT_TRUE(box) << c.message;
        EXPECT_EQ(box->displayedText, c.shown) << c.message;
    }
}

TEST(RealBoxes, TheWindowShowsTheRealBoxesWhenGivenNone) {
    com::ApartmentScope apartment;
    testservers::TempRegistry registry;  // nothing registered: creation fails
    std::unique_ptr<TForm1> form;
    auto box = whileUp([&] { form = std::make_unique<TForm1>(nullptr, 1.0); });
    ASSERT_TRUE(box) << "the connection start showed no box";
    EXPECT_EQ(box->displayedText, "CoZoClient.Create() failed!");
    EXPECT_EQ(box->icon, QMessageBox::NoIcon);
    ASSERT_TRUE(form);
}

}  // namespace
}  // namespace apptest
