#include "app/application.h"

#include <QApplication>
#include <QIcon>

namespace app {

void setUpApplication(QApplication& application) {
    // Only the name: a display name would be appended to the window's caption on some
    // platforms.
    application.setApplicationName(QStringLiteral("Project1"));
    application.setApplicationVersion(QStringLiteral(ZORIX_VERSION));
    // Every window of the program, the boxes included, shows the project's icon.
    application.setWindowIcon(QIcon(QStringLiteral(":/icons/zorix-48.png")));
}

}  // namespace app
