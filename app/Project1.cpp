// The program: the application, the apartment the link component needs, and the one window.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <cstring>

#include "app/Unit1.h"
#include "app/application.h"
#include "com/apartment.h"

namespace {

// ZORIX_EXIT_AFTER_SHOW=1 exists for the start-up benchmark only, which runs the program as a
// whole fresh process and needs it to end by itself: any modal box (the connection start's
// failure message comes before the window is shown) is closed as soon as it is up, and the
// program quits once the window has been painted for the first time. Nothing else reads it
// and it changes nothing else.
bool exitAfterShowRequested() {
    const char* value = std::getenv("ZORIX_EXIT_AFTER_SHOW");
    return value && std::strcmp(value, "1") == 0;
}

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
    app::setUpApplication(application);
    com::ApartmentScope apartment;

    const bool exitAfterShow = exitAfterShowRequested();
    QTimer modalCloser;
    QuitAfterFirstPaint quitter;
    if (exitAfterShow) {
        // A zero timer runs whenever an event loop is idle, the box's own loop included.
        QObject::connect(&modalCloser, &QTimer::timeout, [] {
            if (QWidget* box = QApplication::activeModalWidget()) box->close();
        });
        modalCloser.start(0);
    }

    int result;
    {
        // The window and its references go before the apartment is left.
        TForm1 form;
        Form1 = &form;
        if (exitAfterShow) form.installEventFilter(&quitter);
        form.show();
        result = application.exec();
        Form1 = nullptr;
    }
    return result;
}
