// Linked into a build of the program (or of a window like it) that is to end by itself, for
// start-up measurements and tests of the whole program: as soon as the application exists, a
// modal box is closed once it is up, and the application quits once the main window has been
// painted for the first time.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace {

class QuitAfterFirstPaint final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !quitting_ && watched->inherits("TForm1")) {
            quitting_ = true;
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool quitting_ = false;
};

void install() {
    // A zero timer runs whenever an event loop is idle, a box's own loop included.
    auto* closer = new QTimer(qApp);
    QObject::connect(closer, &QTimer::timeout, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    closer->start(0);
    qApp->installEventFilter(new QuitAfterFirstPaint(qApp));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
