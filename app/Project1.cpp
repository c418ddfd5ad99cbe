// The program: the application, the apartment the link component needs, and the one window.
#include <QApplication>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/kept_stderr.h"
#include "com/apartment.h"

namespace {

// Whether Qt has a platform to open the window on. With none of these set it would abort with
// a hint at reinstalling, where the user only has to start the program in a desktop session.
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

const char* programName = "Project1";
QtMessageHandler qtHandler = nullptr;

// Qt aborts with a hint at reinstalling when no platform plugin starts, which means the
// display named is not there or has no plugin. Its warnings before this say which; the program
// then fails. Every other message goes on to Qt's handler as it is.
void platformFailed(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg || !message.contains(QLatin1String("platform plugin"))) {
        qtHandler(type, context, message);
        return;
    }
    std::fprintf(stderr,
                 "%s: cannot open a window on this display "
                 "(start it in a desktop session, or with xvfb-run -a)\n",
                 programName);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        programName = slash ? slash + 1 : argv[0];
    }
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "%s: no display: neither DISPLAY nor WAYLAND_DISPLAY is set "
                     "(start it in a desktop session, or with xvfb-run -a)\n",
                     programName);
        return 1;
    }
    // The program takes no command line, and Qt must not take one either (-qwindowtitle,
    // -style, -platform, ...): it sees the program's name alone. The platform is still chosen
    // through QT_QPA_PLATFORM. Qt keeps these for the application's whole life.
    char fallbackName[] = "Project1";
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    qtHandler = qInstallMessageHandler(platformFailed);
    QApplication application(qtArgc, qtArgv);
    qInstallMessageHandler(qtHandler);
    app::setUpApplication(application);
    // Outlives the window and the link, whose reason lines it keeps.
    const app::StderrCopy kept(programName);
    com::ApartmentScope apartment;

    // The window, and with it the link, goes before the apartment is left.
    TForm1 form;
    Form1 = &form;
    form.show();
    const int result = application.exec();
    Form1 = nullptr;
    return result;
}
