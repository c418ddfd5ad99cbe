// The program: the application, the apartment the link component needs, and the one window.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Unit1.h"
#include "app/application.h"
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

}  // namespace

int main(int argc, char* argv[]) {
    if (!hasDisplay()) {
        const char* path = argc > 0 && argv[0] ? argv[0] : "Project1";
        const char* slash = std::strrchr(path, '/');
        std::fprintf(stderr,
                     "%s: no display: neither DISPLAY nor WAYLAND_DISPLAY is set "
                     "(start it in a desktop session, or with xvfb-run -a)\n",
                     slash ? slash + 1 : path);
        return 1;
    }
    // The program takes no command line, and Qt must not take one either (-qwindowtitle,
    // -style, -platform, ...): it sees the program's name alone. The platform is still chosen
    // through QT_QPA_PLATFORM. Qt keeps these for the application's whole life.
    char programName[] = "Project1";
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : programName, nullptr};
    QApplication application(qtArgc, qtArgv);
    app::setUpApplication(application);
    com::ApartmentScope apartment;

    // The window, and with it the link, goes before the apartment is left.
    TForm1 form;
    Form1 = &form;
    form.show();
    const int result = application.exec();
    Form1 = nullptr;
    return result;
}
