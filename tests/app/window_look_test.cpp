// The window as it comes up on a screen: its colour, place, focus, title and icon, how a long
// text shows in a field, and what Return does on a button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QWindow>

#include "tests/app/support.h"

namespace apptest {
namespace {

TEST(WindowLook, TheBackgroundIsTheButtonFaceColour) {
    // Two colours the platform keeps apart, so that a window left in its own colour shows.
    const QPalette saved = QApplication::palette();
    QPalette p = saved;
    p.setColor(QPalette::Window, QColor(0x20, 0x40, 0x60));
    p.setColor(QPalette::Button, QColor(0xd4, 0xd0, 0xc8));
    QApplication::setPalette(p);
    {
        ShownWindow w;
        const QImage shot = w.form->grab().toImage();
        const double s = w.form->scale();
        // Bare background: a corner, and the gap between the two buttons.
        for (QPoint design : {QPoint(3, 3), QPoint(148, 300), QPoint(303, 330)}) {
            const QPoint at(qRound(design.x() * s), qRound(design.y() * s));
            EXPECT_EQ(shot.pixelColor(at), QColor(0xd4, 0xd0, 0xc8))
                << design.x() << "," << design.y();
        }
    }
    QApplication::setPalette(saved);
}

TEST(WindowLook, CentredOnItsScreenWithTheFocusOnEdit1AndTheCaptionShown) {
    ShownWindow w;
    const QRect screen = w.form->screen()->availableGeometry();
    const QRect frame = w.form->frameGeometry();
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1) << frame.x();
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1) << frame.y();
    EXPECT_EQ(QApplication::focusWidget(), w.edit(1));
    ASSERT_TRUE(w.form->windowHandle());
    EXPECT_EQ(w.form->windowHandle()->title(), "ZoRixDLL COM sample");
}

// The field that has the focus at start has its text selected, as one reached with Tab has:
// what the user types replaces it.
TEST(WindowLook, TypingIntoTheFirstFieldAtStartReplacesItsZero) {
    ShownWindow w;
    ASSERT_EQ(QApplication::focusWidget(), w.edit(1));
    EXPECT_EQ(w.edit(1)->selectedText(), "0");
    QTest::keyClicks(w.edit(1), "5");
    EXPECT_EQ(w.edit(1)->text(), "5");
}

TEST(WindowLook, TheIconIsTheProjectsIcon) {
    ShownWindow w;
    const QImage project(QStringLiteral(ZORIX_PROJECT_ICON));
    ASSERT_FALSE(project.isNull());
    ASSERT_FALSE(w.form->windowIcon().isNull());
    const QImage shown = w.form->windowIcon().pixmap(project.size()).toImage();
    // Premultiplied, so that fully transparent pixels compare equal whatever colour they keep.
    EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
              project.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

// The character position at the left edge of the field's text area, as it is drawn.
int firstVisiblePosition(QLineEdit* e) {
    e->grab();  // lays out the text as a paint would
    QStyleOptionFrame option;
    option.initFrom(e);
    const QRect text = e->style()->subElementRect(QStyle::SE_LineEditContents, &option, e);
    return e->cursorPositionAt(QPoint(text.left() + 1, e->height() / 2));
}

TEST(WindowLook, ALongTextSetIntoAFieldShowsItsStart) {
    ShownWindow w;
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(firstVisiblePosition(w.edit(n)), 0) << "the initial text";
        // As a Read sets them: a REAL's long text, a string longer than the field.
        const QString text =
            n == 6 ? QString(300, u'm') : QStringLiteral("0,100000001490116119384765625");
        w.form->setEditText(n, text.toStdU16String());
        ASSERT_EQ(w.edit(n)->text(), text);
        EXPECT_EQ(firstVisiblePosition(w.edit(n)), 0);
    }
    // Also in the field that has the focus.
    w.edit(3)->setFocus(Qt::TabFocusReason);
    w.form->setEditText(3, u"123456789012345678901234567890");
    EXPECT_EQ(firstVisiblePosition(w.edit(3)), 0);
}

TEST(WindowLook, ReturnAndEnterClickAFocusedButtonButDoNothingInAnEdit) {
    struct Case {
        const char* widget;
        const char* keyName;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<QString> messages;
    } cases[] = {
        {"Button1", "Return", Qt::Key_Return, Qt::NoModifier, {"rix.Read(...) failed!"}},
        {"Button1", "Enter", Qt::Key_Enter, Qt::KeypadModifier, {"rix.Read(...) failed!"}},
        {"Button1", "Space", Qt::Key_Space, Qt::NoModifier, {"rix.Read(...) failed!"}},
        {"Button2", "Return", Qt::Key_Return, Qt::NoModifier, {"rix.Write(...) failed!"}},
        {"Button2", "Enter", Qt::Key_Enter, Qt::KeypadModifier, {"rix.Write(...) failed!"}},
        {"Edit1", "Return", Qt::Key_Return, Qt::NoModifier, {}},
        {"Edit6", "Enter", Qt::Key_Enter, Qt::KeypadModifier, {}},
    };
    ShownWindow w;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.widget) + " " + c.keyName);
        QWidget* target = w.child(QString::fromLatin1(c.widget));
        target->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), target);
        w.dialogs.messages.clear();
        QTest::keyClick(target, c.key, c.modifiers);
        EXPECT_EQ(w.dialogs.messages, c.messages);
        EXPECT_TRUE(w.dialogs.errors.empty());
    }
}

TEST(WindowLook, AHeldReturnClicksOnce) {
    ShownWindow w;
    QWidget* read = w.child(QStringLiteral("Button1"));
    read->setFocus(Qt::TabFocusReason);
    QTest::sendKeyEvent(QTest::KeyAction::Press, read, Qt::Key_Return, QString(), Qt::NoModifier);
    for (int i = 0; i < 3; ++i) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(read, &repeat);
    }
    QTest::sendKeyEvent(QTest::KeyAction::Release, read, Qt::Key_Return, QString(), Qt::NoModifier);
    EXPECT_EQ(w.dialogs.messages, std::vector<QString>{"rix.Read(...) failed!"});
}

}  // namespace
}  // namespace apptest
