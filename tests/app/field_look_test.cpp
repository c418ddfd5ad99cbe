// What a field draws of a text wider than itself, as a user sees it, and the tooltip that
// shows the whole text. The tests run at one device pixel per pixel and, as a second set, at
// two (QT_SCALE_FACTOR=2: 192 dots per inch).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>

#include "tests/app/support.h"
#include "tests/support/field_image.h"

namespace apptest {
namespace {

using testsupport::drawnShortening;
using testsupport::PlainField;
using testsupport::toolTipShown;

struct Wide {
    const char* name;
    int edit;
    QString text;
    QString start, end;  // what must be seen of it
};
void PrintTo(const Wide& c, std::ostream* os) { *os << c.name; }

class WideText : public ::testing::TestWithParam<Wide> {};

TEST_P(WideText, IsDrawnShortenedInTheMiddleWithTheWholeTextKept) {
    const Wide& c = GetParam();
    ShownWindow w;
    QLineEdit* e = w.edit(c.edit);
    const double ratio = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                             ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                             : 1.0;
    ASSERT_EQ(e->grab().devicePixelRatio(), ratio);
    ASSERT_NE(QApplication::focusWidget(), e);

    // As a Read sets it.
    w.form->setEditText(c.edit, c.text.toStdU16String());
    EXPECT_EQ(e->text(), c.text);
    const QString drawn = drawnShortening(e, c.text);
    ASSERT_FALSE(drawn.isEmpty()) << "not drawn as a shortened text";
    EXPECT_TRUE(drawn.startsWith(c.start)) << drawn.toStdString();
    EXPECT_TRUE(drawn.endsWith(c.end)) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(u'\u2026')) << drawn.toStdString();
    EXPECT_TRUE(PlainField(e, drawn).showsAll()) << drawn.toStdString();
    EXPECT_EQ(toolTipShown(e), c.text);

    // Being edited, the field shows its own text; left, the shortening again.
    const QImage shortened = e->grab().toImage();
    e->setFocus(Qt::TabFocusReason);
    EXPECT_NE(e->grab().toImage(), shortened);
    w.edit(1)->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(e->grab().toImage(), shortened);
    EXPECT_EQ(e->text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WideText,
    ::testing::Values(
        Wide{"Real", 4, "9.99999974737875E-5", "9.99", "E-5"},
        Wide{"LReal", 5, "-1.23456789012345E300", "-1.23", "E300"},
        Wide{"Markup", 6, "<b>not bold</b> &amp;  two spaces and more", "<b>n", "more"},
        // A character that elsewhere separates variants of a text.
        Wide{"Separator", 6, QString::fromUtf16(u"1234567890\u009c1234567890E99"), "1234", "E99"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldLook, ATextThatFitsIsDrawnAsItIsWithoutATooltip) {
    ShownWindow w;
    for (int n = 2; n <= 6; ++n) {
        SCOPED_TRACE(n);
        QLineEdit* e = w.edit(n);
        w.form->setEditText(n, u"-2.5");
        EXPECT_EQ(e->grab().toImage(), PlainField(e, "-2.5").image());
        EXPECT_EQ(toolTipShown(e), "");
    }
}

}  // namespace
}  // namespace apptest
