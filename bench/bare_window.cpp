// The baseline of the start-up benchmark: a Qt program that shows one empty window and quits
// once it has been painted, as the start-up build of Project1 does.
#include <QApplication>
#include <QWidget>

#include "app/quit_after_first_paint.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    app::QuitAfterFirstPaint quitter;
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(385, 418);
    window.installEventFilter(&quitter);
    window.show();
    return application.exec();
}
