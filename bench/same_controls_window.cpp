// The fair peer of the start-up benchmark: the program's own window with the same controls,
// laid out by the same code, on the same application set-up, but without the link: no
// component is created and no connection made. It quits once the window has been painted,
// as the start-up build of Project1 does.
//
//   same_controls_window [MESSAGE]
//
// With MESSAGE it first shows that text in the window's own message box, as Project1's
// connection start does when it fails, and closes the box the way the start-up build of
// Project1 does: a failing start is then measured against a peer that shows the same box,
// so what remains between the two is the link's part.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/quit_after_first_paint.h"

int main(int argc, char* argv[]) {
    // Qt sees the program's name alone, as in Project1.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    app::setUpApplication(application);
    QTimer modalCloser;
    QObject::connect(&modalCloser, &QTimer::timeout, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    modalCloser.start(0);
    app::QuitAfterFirstPaint quitter;
    TForm1 form(TForm1::withoutLink);
    if (argc > 1) form.showMessage(QString::fromLocal8Bit(argv[1]).toStdU16String());
    form.installEventFilter(&quitter);
    form.show();
    return application.exec();
}
