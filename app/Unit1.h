#pragma once
// The main window: six fields, two command buttons, and the private state the exchange works
// on. The window only wires its widgets to the exchange; the work is done there.
#include <QWidget>
#include <array>
#include <memory>

#include "app/dialogs.h"
#include "exchange/form.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class TForm1 : public QWidget, public exchange::FormView {
    Q_OBJECT

public:
    // `dialogs` shows the boxes (the real ones when null; the window does not own it).
    // `scale` maps design pixels (120 per inch) to the screen's; 0 takes it from the screen.
    // The connection start runs before the constructor returns, so its message comes before
    // the window is shown.
    explicit TForm1(app::Dialogs* dialogs = nullptr, double scale = 0, QWidget* parent = nullptr);
    ~TForm1() override;

    // exchange::FormView
    void setEditText(int edit, const rtl::UString& text) override;
    rtl::UString editText(int edit) const override;
    void showMessage(const rtl::UString& text) override;

    double scale() const { return scale_; }

    // The design resolution the layout's numbers are in.
    static constexpr double kDesignDpi = 120;

public slots:
    void Button1Click();
    void Button2Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void createControls();
    void centreOnDesktop();
    QLineEdit* edit(int number) const;

    app::Dialogs* dialogs_;
    std::unique_ptr<app::Dialogs> ownDialogs_;
    double scale_;
    bool shownBefore_ = false;

    QFrame* Bevel1 = nullptr;
    std::array<QLabel*, 6> labels_{};
    std::array<QLineEdit*, 6> edits_{};
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;

    // rix, client, netId and the exchange variables, released rix before client.
    exchange::FormState state_;
};

// The program's one window, while it exists.
extern TForm1* Form1;
