// The program: the application, the apartment the link component needs, and the one window.
#include <QApplication>

#include "app/Unit1.h"
#include "app/application.h"
#include "com/apartment.h"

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

    // The window, and with it the link, goes before the apartment is left.
    TForm1 form;
    Form1 = &form;
    form.show();
    const int result = application.exec();
    Form1 = nullptr;
    return result;
}
