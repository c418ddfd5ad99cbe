#include "app/value_field.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextDocument>

namespace app {

ValueField::ValueField(QWidget* parent) : QLineEdit(parent) {
    // The field keeps its text up to the first zero character, however the text came in.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (const qsizetype zero = text.indexOf(QChar(0)); zero >= 0) setText(text.left(zero));
    });
    connect(this, &QLineEdit::textChanged, this, &ValueField::updateToolTip);
}

QString ValueField::shownText(int width) const {
    // TextLongestVariant: the whole text is shortened; a U+009C in it is a character like any
    // other, not the start of a shorter variant to show instead.
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, width, Qt::TextLongestVariant);
}

QRect ValueField::lineRect() const {
    // QLineEdit's own geometry: its contents less the text margins, less 2 pixels on either
    // side, and one line high, centred.
    constexpr int kHorizontalMargin = 2;
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect r = style()
                        ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
                        .marginsRemoved(textMargins());
    const QFontMetrics fm = fontMetrics();
    const int height = qMax(fm.boundingRect(text()).height(), fm.height());
    return QRect(r.x() + kHorizontalMargin, r.y() + (r.height() - height + 1) / 2,
                 r.width() - 2 * kHorizontalMargin, height);
}

void ValueField::paintEvent(QPaintEvent* event) {
    const QRect line = lineRect();
    const QString shown = shownText(line.width());
    if (hasFocus() || shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter p(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
    p.setClipRect(style()->subElementRect(QStyle::SE_LineEditContents, &panel, this));
    p.setPen(palette().text().color());
    p.drawText(QPoint(line.left(), line.top() + fontMetrics().ascent()), shown);
}

void ValueField::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    updateToolTip();
}

void ValueField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateToolTip();
}

void ValueField::updateToolTip() {
    const QString whole = text();
    if (shownText(lineRect().width()) == whole) {
        setToolTip(QString());
        return;
    }
    // A tooltip that looks like markup is shown as rich text; escaped, it shows the characters
    // themselves, spaces kept and on one line.
    setToolTip(Qt::mightBeRichText(whole) ? QStringLiteral("<p style='white-space:pre'>") +
                                                whole.toHtmlEscaped() + QStringLiteral("</p>")
                                          : whole);
}

}  // namespace app
