// The program: the application, the apartment the link component needs, and the one window.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/describe_window.h"
#include "app/quit_after_first_paint.h"
#include "com/apartment.h"

namespace {

// The start-up benchmark builds this same file a second time with ZORIX_QUIT_AFTER_SHOW
// defined, so that it can run the program as a whole fresh process that ends by itself: any
// modal box (the connection start's failure message comes before the window is shown) is
// closed as soon as it is up, and the program quits once the window has been painted for the
// first time. The program itself is built without it and reads no environment.
#ifdef ZORIX_QUIT_AFTER_SHOW
constexpr bool kQuitAfterShow = true;
#else
constexpr bool kQuitAfterShow = false;
#endif
// The tests of the program as a whole build it once more with ZORIX_DESCRIBE_WINDOW as well,
// to see what its window looked like to the user.
#ifdef ZORIX_DESCRIBE_WINDOW
constexpr bool kDescribeWindow = true;
#else
constexpr bool kDescribeWindow = false;
#endif

}  // namespace

int main(int argc, char* argv[]) {
    // The program takes no command line, and Qt must not take one either (-qwindowtitle,
    // -style, -platform, ...): it sees the program's name alone. The platform is still chosen
    // through QT_QPA_PLATFORM. Qt keeps these for the application's whole life.
    char programName[] = "Project1";
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : programName, nullptr};
    QApplication application(qtArgc, qtArgv);
    app::setUpApplication(application);
    com::ApartmentScope apartment;

    QTimer modalCloser;
    app::QuitAfterFirstPaint quitter;
    if (kQuitAfterShow) {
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
        if (kQuitAfterShow) form.installEventFilter(&quitter);
        form.show();
        result = application.exec();
        if (kDescribeWindow) app::describeWindow(form);
        Form1 = nullptr;
    }
    return result;
}
