// The window as the user meets it: caption, texts, layout, keyboard order, and what happens to
// errors that leave a handler.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <stdexcept>

#include "runtime/errors.h"
#include "tests/app/support.h"

namespace apptest {
namespace {

// Searches the form's whole object tree by object name. The result is null when no object has that
// name or when it is not a W, so a misspelt name shows up as a failed ASSERT or as a crash at the
// first use.
template <class W = QWidget>
W* child(const TForm1& form, const char* name) {
    return form.findChild<W*>(QString::fromLatin1(name));
}

TEST(Application, TitleAndVersion) {
    EXPECT_EQ(QCoreApplication::applicationName(), "Project1");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "1.0.0.0");
    EXPECT_EQ(app::applicationTitle(), "Project1");
}

TEST(Window, CaptionInitialTextsAndLabels) {
    WindowWithoutComponent w;
    EXPECT_EQ(w.form->windowTitle(), "ZoRixDLL COM sample");

    struct Row {
        const char* label;
        const char* labelText;
        const char* edit;
        const char* initialText;
    };
    for (const Row& r :
         {Row{"Label1", "BOOL<->Byte", "Edit1", "0"}, Row{"Label2", "INT<->Smallint", "Edit2", "0"},
          Row{"Label3", "DINT<->Longint", "Edit3", "0"},
          Row{"Label4", "REAL<->Single", "Edit4", "0"},
          Row{"Label5", "LREAL<->Double", "Edit5", "0"},
          Row{"Label6", "STRING<->String", "Edit6", "abc"}}) {
        SCOPED_TRACE(r.edit);
        auto* label = child<QLabel>(*w.form, r.label);
        auto* edit = child<QLineEdit>(*w.form, r.edit);
        // Must be an ASSERT: it ends the test here, before the lines below dereference either
        // pointer.
        ASSERT_TRUE(label && edit);
        EXPECT_EQ(label->text(), r.labelText);
        EXPECT_EQ(edit->text(), r.initialText);
        EXPECT_FALSE(edit->isReadOnly());
        // The label is what assistive technology announces for the field.
        EXPECT_EQ(label->buddy(), edit);
        // The field has no visible name of its own. Qt derives the accessible name from the label
        // whose buddy it is, so this also fails when the buddy link is lost.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(edit);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(QAccessible::Name), r.labelText);
    }
    EXPECT_EQ(child<QPushButton>(*w.form, "Button1")->text(), "Read");
    EXPECT_EQ(child<QPushButton>(*w.form, "Button2")->text(), "Write");
    auto* bevel = child<QFrame>(*w.form, "Bevel1");
    ASSERT_TRUE(bevel);
    EXPECT_EQ(bevel->frameShadow(), QFrame::Sunken);
    EXPECT_NE(bevel->frameShape(), QFrame::NoFrame);
}

struct Placed {
    const char* name;
    QRect design;
};
// Position and size in pixels at scale 1, as x, y, width, height. Tests walk this table by index
// or by name, and its length is also the expected number of controls, so a control added to the
// form needs a row here.
const Placed kLayout[] = {
    {"Bevel1", {10, 10, 287, 257}},  {"Label1", {32, 33, 81, 16}},
    {"Label2", {30, 72, 87, 16}},    {"Label3", {32, 111, 93, 16}},
    {"Label4", {30, 151, 91, 16}},   {"Label5", {32, 190, 104, 16}},
    {"Label6", {30, 229, 103, 16}},  {"Edit1", {158, 30, 119, 24}},
    {"Edit2", {158, 69, 119, 24}},   {"Edit3", {158, 108, 119, 24}},
    {"Edit4", {158, 148, 119, 24}},  {"Edit5", {158, 187, 119, 24}},
    {"Button1", {10, 286, 109, 30}}, {"Button2", {177, 286, 120, 30}},
    {"Edit6", {158, 226, 119, 24}},
};

QRect scaled(const QRect& r, double s) {
    return {qRound(r.x() * s), qRound(r.y() * s), qRound(r.width() * s), qRound(r.height() * s)};
}

class Geometry : public ::testing::TestWithParam<double> {};

TEST_P(Geometry, EveryControlAndTheClientAreaScaleFromDesignPixels) {
    const double s = GetParam();
    WindowWithoutComponent w(s);
    EXPECT_EQ(w.form->scale(), s);
    // At 0.8 this is 246 by 267, from 246.4 and 267.2, and the font below becomes 11 pixels, from
    // 11.2.
    EXPECT_EQ(w.form->size(), QSize(qRound(308 * s), qRound(334 * s)));
    EXPECT_EQ(w.form->font().pixelSize(), qRound(14 * s));
    // The family asked for, not the one the system finds, so the check holds on a machine without
    // that font.
    EXPECT_EQ(w.form->font().families().value(0), "MS Sans Serif");
    for (const Placed& p : kLayout) {
        QWidget* c = child(*w.form, p.name);
        ASSERT_TRUE(c) << p.name;
        const QRect expected = scaled(p.design, s);
        if (auto* label = qobject_cast<QLabel*>(c)) {
            // A label keeps its place and height and grows only as far as its text needs,
            // which depends on the font found; it never overlaps its field.
            EXPECT_EQ(label->pos(), expected.topLeft()) << p.name;
            EXPECT_EQ(label->height(), expected.height()) << p.name;
            EXPECT_GE(label->width(), expected.width()) << p.name;
            // Without this a label could have its design width and still cut off its text in a
            // wider substitute font.
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << p.name;
            // right() is the last pixel inside the rectangle, x + width - 1. For Label5 at scale 1
            // and design width that is 135, left of Edit5 at 158.
            EXPECT_LT(label->geometry().right(), label->buddy()->geometry().left()) << p.name;
        } else {
            EXPECT_EQ(c->geometry(), expected) << p.name;
        }
    }
    // Fifteen controls, no more.
    EXPECT_EQ(w.form->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(),
              qsizetype(std::size(kLayout)));
}

// The name becomes part of the test's name, where only letters, digits and underscores are
// allowed, so 0.8 is given as Percent80 and not with its decimal point.
INSTANTIATE_TEST_SUITE_P(Scales, Geometry, ::testing::Values(1.0, 0.8, 2.0), [](const auto& info) {
    return "Percent" + std::to_string(qRound(info.param * 100));
});

TEST(Window, EnlargingLeavesEveryControlInPlace) {
    WindowWithoutComponent w;
    w.form->show();
    // Lets the show and any layout it triggers finish first, otherwise the rectangles recorded
    // next might not be the settled ones.
    QApplication::processEvents();
    QVector<QRect> before;
    for (const Placed& p : kLayout) before << child(*w.form, p.name)->geometry();
    w.form->resize(900, 700);
    QApplication::processEvents();
    // Shows that the resize took effect; without it, unchanged controls would prove nothing.
    EXPECT_EQ(w.form->size(), QSize(900, 700));
    for (size_t i = 0; i < std::size(kLayout); ++i)
        EXPECT_EQ(child(*w.form, kLayout[i].name)->geometry(), before[int(i)]) << kLayout[i].name;
}

TEST(Window, TabRunsThroughTheEditsThenTheButtonsThenEdit6) {
    WindowWithoutComponent w;
    w.form->show();
    QApplication::setActiveWindow(w.form.get());
    // Only an active window has a focus widget. Without the wait, focusWidget() could still be
    // null when the key clicks below use it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.form.get()));
    child(*w.form, "Edit1")->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), child(*w.form, "Edit1"));

    QStringList visited;
    // Eight steps for eight stops: seven reach the other controls and the eighth comes back to
    // Edit1, which shows that the order is a closed ring. Each key goes to the control that has
    // the focus at that moment.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, QStringList({"Edit2", "Edit3", "Edit4", "Edit5", "Button1", "Button2",
                                    "Edit6", "Edit1"}));

    // Backwards, too.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "Edit6");
}

TEST(Window, SetEditTextStopsAtZeroAndLeavesAnEqualTextAlone) {
    WindowWithoutComponent w;
    auto* edit1 = child<QLineEdit>(*w.form, "Edit1");

    // The length is given because the literal alone would end at its zero. All five units reach
    // setEditText, which keeps the two before the zero.
    w.form->setEditText(1, rtl::UString(u"ab\0cd", 5));
    EXPECT_EQ(edit1->text(), "ab");
    EXPECT_EQ(w.form->editText(1), u"ab");

    // An equal text is not set again: the caret and the undo history stay as they were.
    edit1->setText("12345");
    edit1->setCursorPosition(2);
    edit1->insert("x");  // "12x345", caret after the x, one undo step
    w.form->setEditText(1, u"12x345");
    // Setting the text again would have moved the caret to the end, 6, and cleared the undo
    // history.
    EXPECT_EQ(edit1->cursorPosition(), 3);
    EXPECT_TRUE(edit1->isUndoAvailable());

    // No length limit, either way.
    rtl::UString longText(70000, u'z');
    // QLineEdit by itself stops at 32767 characters, so this passes only if the form raises that
    // limit.
    w.form->setEditText(6, longText);
    EXPECT_EQ(w.form->editText(6), longText);

    // Characters beyond Latin-1 and beyond the basic plane pass unchanged.
    w.form->setEditText(2, u"\u00e4\u20ac\U0001F600");
    EXPECT_EQ(child<QLineEdit>(*w.form, "Edit2")->text(), QString::fromUtf8("ä€😀"));
}

// The last character decides: a stop is added when its code is above 46, that of the full stop
// itself. So ')' (41) and '-' (45) stay bare, while '/' (47), '7' (55) and 'ä' (228) get one. An
// empty message has no last character and stays empty.
TEST(ErrorReport, AddsAFullStopOnlyAfterCharactersAboveIt) {
    struct Case {
        const char* message;
        const char* shown;
    } cases[] = {
        {"abc", "abc."},
        {"ends with a stop.", "ends with a stop."},
        {"exclaims!", "exclaims!"},
        {"closes)", "closes)"},
        {"dash-", "dash-"},     // 45
        {"slash/", "slash/."},  // 47
        {"number 7", "number 7."},
        {"", ""},
        {"Ungültig ä", "Ungültig ä."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::errorReportText(QString::fromUtf8(c.message)), QString::fromUtf8(c.shown))
            << c.message;
}

TEST(ErrorReport, EveryKindOfErrorLeavingAHandlerIsReported) {
    struct Case {
        const char* name;
        std::function<void()> handler;
        const char* shown;
    } cases[] = {
        {"runtime", [] { throw rtl::EConvertError(u"'x' ist kein gültiger Integerwert"); },
         "'x' ist kein gültiger Integerwert."},
        {"standard", [] { throw std::runtime_error("out of range"); }, "out of range."},
        {"other", [] { throw 42; }, "Unknown error."},
    };
    for (const Case& c : cases) {
        RecordingDialogs dialogs;
        // The wrapper must catch even a thrown int, which has no message and therefore gets a
        // fixed text.
        EXPECT_NO_THROW(app::runReportingErrors(dialogs, c.handler)) << c.name;
        // An ASSERT, because the next lines index the first entry; it also rules out a second
        // report of the same error.
        ASSERT_EQ(dialogs.errors.size(), 1u) << c.name;
        EXPECT_EQ(dialogs.errors[0].first, "Project1") << c.name;
        EXPECT_EQ(dialogs.errors[0].second, QString::fromUtf8(c.shown)) << c.name;
        EXPECT_TRUE(dialogs.messages.empty());
    }
    RecordingDialogs quiet;
    app::runReportingErrors(quiet, [] {});
    EXPECT_TRUE(quiet.errors.empty());
}

TEST(Window, ARefusedTextReachesTheReportNotTheEventLoop) {
    WindowWithoutComponent w;
    w.form->show();
    // Drops whatever was recorded up to here, so that the later checks see only what the two
    // clicks cause.
    w.dialogs.messages.clear();
    child<QLineEdit>(*w.form, "Edit2")->setText("not a number");

    QTest::mouseClick(child(*w.form, "Button2"), Qt::LeftButton);

    ASSERT_EQ(w.dialogs.errors.size(), 1u);
    EXPECT_EQ(w.dialogs.errors[0].first, "Project1");
    // The message already ends in a full stop, so the report adds none.
    EXPECT_EQ(w.dialogs.errors[0].second,
              QString::fromUtf8("''not a number'' ist kein gültiger Integer-Wert."));
    // The command was abandoned before it sent anything, so it said nothing of its own.
    EXPECT_TRUE(w.dialogs.messages.empty());
    // The window keeps working.
    QTest::mouseClick(child(*w.form, "Button1"), Qt::LeftButton);
    // Compares the whole list: the Read gives exactly one message, and the earlier refusal has
    // left none behind.
    EXPECT_EQ(w.dialogs.messages, std::vector<QString>{"rix.Read(...) failed!"});
}

}  // namespace
}  // namespace apptest
