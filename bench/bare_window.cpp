// The baseline of the start-up benchmark: a Qt program that shows one empty window and quits
// once it has been painted, as the start-up build of Project1 does.
#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace {

class QuitAfterFirstPaint final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !quitting_) {
            quitting_ = true;
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool quitting_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QuitAfterFirstPaint quitter;
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(385, 418);
    window.installEventFilter(&quitter);
    window.show();
    return application.exec();
}
