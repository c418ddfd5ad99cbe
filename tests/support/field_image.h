#pragma once
// What a field of the window draws, compared with what a plain field draws, and the text its
// tooltip shows: the user's view of a field, for the tests.
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLineEdit>
#include <QTextDocumentFragment>
#include <QToolTip>

namespace testsupport {

// A plain field in the same place, font and palette, not focused, holding `text` from its
// start: what the window's field looks like when it draws `text` and nothing else.
struct PlainField {
    PlainField(QLineEdit* like, const QString& text) : field(like->parentWidget()) {
        field.setGeometry(like->geometry());
        field.setText(text);
        field.setCursorPosition(0);
        field.show();
    }
    QImage image() { return field.grab().toImage(); }
    // The whole of its text is in sight: the position at the right edge is past its end.
    bool showsAll() {
        return field.cursorPositionAt(QPoint(field.width() - 4, 4)) == field.text().size();
    }

    QLineEdit field;
};

// The text, shortened in the middle, that the field draws, found among every width's
// shortening; empty when the field draws something else.
inline QString drawnShortening(QLineEdit* e, const QString& text) {
    const QImage drawn = e->grab().toImage();
    const QFontMetrics fm(e->font());
    QString tried;
    for (int width = e->width(); width > 0; --width) {
        const QString s = fm.elidedText(text, Qt::ElideMiddle, width, Qt::TextLongestVariant);
        if (s == tried) continue;
        tried = s;
        if (PlainField(e, s).image() == drawn) return s;
    }
    return QString();
}

// The text a tooltip shows when the user rests the pointer on the field; empty when none.
inline QString toolTipShown(QLineEdit* e) {
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), e->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(e, &help);
    if (!QToolTip::isVisible()) return QString();
    const QString tip = QToolTip::text();
    QToolTip::hideText();
    // As the tooltip's label takes it: markup when it looks like markup, else the characters.
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
}

}  // namespace testsupport
