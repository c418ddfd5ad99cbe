// The fair peer of the start-up benchmark: the program's own window with the same controls,
// laid out by the same code, on the same application set-up, but without the link: the
// registry is empty, so no component is loaded and no connection made. It quits once the
// window has been painted, as the start-up build of Project1 does.
//
//   same_controls_window [MESSAGE]
//
// With MESSAGE the window's failed connection start shows that text in the real message box,
// as Project1's does when its start fails, so that a failing start is measured against a peer
// that shows the same box and what remains between the two is the link's part. Without it
// the peer shows no box.
#include <QApplication>
#include <cstdlib>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/dialogs.h"

namespace {

class PeerDialogs final : public app::Dialogs {
public:
    explicit PeerDialogs(const char* text) : text_(text) {}
    void message(const QString&) override {
        if (text_) boxes_.message(QString::fromLocal8Bit(text_));
    }
    void error(const QString& title, const QString& text) override { boxes_.error(title, text); }

private:
    const char* text_;
    app::MessageBoxDialogs boxes_;
};

}  // namespace

int main(int argc, char* argv[]) {
    // Qt sees the program's name alone, as in Project1.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    app::setUpApplication(application);
    ::setenv("ZORIX_COM_REGISTRY", "", 1);
    PeerDialogs dialogs(argc > 1 ? argv[1] : nullptr);
    TForm1 form(&dialogs);
    form.show();
    return application.exec();
}
