#pragma once
// A field for one value. While it is not being edited, a text wider than the field is drawn
// shortened in the middle, so that its start and its end (a number's exponent) stay in
// sight, and the tooltip shows the whole text. Only the drawing is shortened: text(), which
// the commands convert and assistive tools read, is always the whole text. The field is
// drawn left-aligned, as the window's fields are. Its text ends before the first zero character
// it is given.
#include <QLineEdit>

namespace app {

class ValueField final : public QLineEdit {
public:
    explicit ValueField(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The text as it is drawn into `width` pixels while the field is not being edited.
    QString shownText(int width) const;
    // Where QLineEdit puts its line of text.
    QRect lineRect() const;
    void updateToolTip();
};

}  // namespace app
