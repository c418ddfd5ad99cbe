// The fair peer of the start-up benchmark: the program's own window with the same controls,
// laid out by the same code, on the same application set-up, but without the link: no
// component is created and no connection made. It quits once the window has been painted,
// as the start-up build of Project1 does.
#include <QApplication>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/quit_after_first_paint.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    app::setUpApplication(application);
    app::QuitAfterFirstPaint quitter;
    TForm1 form(TForm1::withoutLink);
    form.installEventFilter(&quitter);
    form.show();
    return application.exec();
}
