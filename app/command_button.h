#pragma once
// A push button that Return and keypad Enter click while it has the focus, as Space does: the
// keyboard behaviour users of the platform the window imitates expect of a focused button.
// Qt's own buttons do that only when they act as a dialog's default button.
#include <QPushButton>

namespace app {

class CommandButton final : public QPushButton {
public:
    CommandButton(const QString& text, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace app
