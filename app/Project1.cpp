// The program: the application, the apartment the link component needs, and the one window.
#include <QApplication>

#include "app/Unit1.h"
#include "app/application.h"
#include "com/apartment.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    app::setUpApplication(application);
    com::ApartmentScope apartment;
    int result;
    {
        // The window and its references go before the apartment is left.
        TForm1 form;
        Form1 = &form;
        form.show();
        result = application.exec();
        Form1 = nullptr;
    }
    return result;
}
